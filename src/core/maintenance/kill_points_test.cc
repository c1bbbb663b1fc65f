// Calls that make or replace a store's files, killed at every operation: a
// forked child runs the call over a store in a folder whose every write,
// cut, sync, creation, rename and removal a recorder counts (testing/
// power_cut.h, the catalog's SQLite writes included), and is ended right
// after the N-th of them, for every N - a kill there: what it wrote stays,
// nothing after it happens. What is left must then open as the store, read
// only and for writing, with every series reading back exactly, or be
// leftovers that the call (or a create) replaces; once the call returned,
// only the store:
// - open_copy: the copy, or leftovers a new copy and a create replace,
//   leaving no temporary of it; the source is never changed; on each kind of
//   file system (testing/file_systems.h), every step of its makes counted
//   too, the create-or-open loop returns the copy or a new store, nothing of
//   the copy is left after a compaction, and a create where the array file
//   was moved away never takes the catalog;
// - create(overwrite=True) on each kind of file system: the old store, the
//   new one, or leftovers the owner's create-or-open loop replaces, after
//   which a member's opens;
// - a create over what a create killed while SQLite made its catalog left:
//   the new store, or leftovers a create replaces, never a log without its
//   file;
// - open_without_catalog of an array file whose catalog is gone: the array
//   file with its new catalog, or an array file that takes
//   open_without_catalog again; every array stays readable;
// - compact(), and persist_to() onto the store's own path, of a store whose
//   catalog is in memory: the store as the call left it, or as it was
//   before; never a pair that does not match, and never, once its array
//   file is moved away, leftovers that a create, copy or rebuild replaces;
//   a journal a kill left beside the catalog it replaced is gone after the
//   next writer (rolled back where it may be hot, taken away where it holds
//   nothing).
// KESTRAVA_STOP_POINT_STRIDE=k takes every k-th point only (sanitizer runs).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "maintenance/maintenance.h"
#include "metadata/metadata_store.h"
#include "storage/hdf5/backend.h"
#include "store/generation.h"
#include "store/store.h"
#include "testing/disk_store.h"
#include "testing/file_systems.h"
#include "testing/outcome.h"
#include "testing/power_cut.h"
#include "testing/store_workload.h"
#include "testing/temp_dir.h"
#include "testing/users.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
namespace pc = testing::power_cut;
using testing::ok;
using testing::workload::append_line;
using testing::workload::each_point;
using testing::workload::id_of;
using testing::workload::in_child;
using testing::workload::mixed_batch;
using testing::workload::read_bytes;
using testing::workload::rows_wrong;

constexpr int kKilled = 77;
const std::string kArrayFile = "store.h5";
const std::string kCatalog = kArrayFile + ".sqlite";
const std::string kCopy = "copy.h5";

// The store the calls start from: six series of the three kinds, closed.
std::vector<AddRequest> base_requests() { return mixed_batch("base", 6); }

std::map<std::string, TypedArray> values_of(const std::vector<AddRequest>& requests) {
  std::map<std::string, TypedArray> out;
  for (const AddRequest& r : requests) out.emplace(r.time_series.name(), r.time_series.data());
  return out;
}

std::set<std::string> names_of(const std::vector<AddRequest>& requests) {
  std::set<std::string> out;
  for (const AddRequest& r : requests) out.insert(r.time_series.name());
  return out;
}

void make_base(const fs::path& dir) {
  fs::create_directories(dir);
  Store s = ok(Store::create_with_catalog(dir / kArrayFile, false, CompressionPolicy::none(),
                                          CatalogMode::Attached));
  ok(s.add_time_series_bulk(base_requests()));
  ok(s.close());
}

bool returned(const fs::path& dir) {
  return read_bytes(dir / "log").find("returned") != std::string::npos;
}

// What opening the store at `path` read-only, then for writing, found:
// whether each opened, and what `wrong` found wrong with each that did.
struct Opened {
  bool read_only = false;
  bool read_write = false;
  std::string error;  // the first open's refusal
  std::vector<std::string> wrong;
};

Opened open_both(const fs::path& path,
                 const std::function<std::vector<std::string>(Store&)>& wrong) {
  Opened o;
  for (bool read_only : {true, false}) {
    auto opened = Store::open_with_catalog(path, read_only, CatalogMode::Attached);
    if (!opened) {
      if (o.error.empty()) o.error = opened.error().to_string();
      continue;
    }
    (read_only ? o.read_only : o.read_write) = true;
    for (std::string& w : wrong(*opened))
      o.wrong.push_back((read_only ? "read-only: " : "") + std::move(w));
  }
  return o;
}

// What is wrong when `o` is not a store that opens both ways although it
// must: `call` returned, or one of the opens took it.
std::string refusal(const Opened& o, const std::string& call) {
  if (o.read_only) return "it opens read-only, not for writing: " + o.error;
  if (o.read_write) return "it opens for writing, not read-only: " + o.error;
  return call + " returned, it does not open: " + o.error;
}

// Whether what a kill left in `dir`, opened as `o` says, is settled: it
// opened both ways (`opened` is set), or it opened one way only, or `call`
// returned and it does not open (`wrong` says so). Otherwise it is
// leftovers, for the caller to check.
bool settled(const Opened& o, const fs::path& dir, const std::string& call, bool& opened,
             std::vector<std::string>& wrong) {
  if (o.read_only && o.read_write) {
    opened = true;
    return true;
  }
  if (o.read_only || o.read_write || returned(dir)) {
    wrong.push_back(refusal(o, call));
    return true;
  }
  return false;
}

// One kill table.
struct Table {
  std::string name;
  // The folder the call runs in, made from the base store in `base`.
  std::function<void(const fs::path& base, const fs::path& dir)> setup;
  // Runs the call in `dir`; the kill points lie after `arm()`. Appends
  // "returned" to dir/log once the call returned.
  std::function<void(const fs::path& dir, const std::function<void()>& arm)> work;
  // What is wrong with what a kill left in `dir`, `base` holding the store
  // the call began from; sets `opened` when the store opened (rather than
  // being leftovers).
  std::function<std::vector<std::string>(const fs::path& base, const fs::path& dir, bool& opened)>
      check;
  // Whether the folders lie where other users reach them (the call or the
  // check runs as one).
  bool other_users = false;
};

struct TableRun {
  uint64_t ops = 0;
  testing::workload::PointRun run;
  size_t opened = 0;
  size_t leftovers = 0;
  // What the checks noted of what kills left (note), by word.
  std::map<std::string, size_t> noted;
};

// Notes `word` of what a kill left, for a check given the base store's
// folder `base`: counted in the table's TableRun::noted.
void note(const fs::path& base, const std::string& word) {
  append_line(base.parent_path() / "noted", word);
}

// Runs `t` whole, then killed after each of its operations in turn.
TableRun kill_everywhere(const Table& t) {
  const auto began = std::chrono::steady_clock::now();
  testing::TempDir tmp =
      t.other_users ? testing::TempDir(testing::reachable_by_any_user()) : testing::TempDir();
  const fs::path root = fs::canonical(tmp.path());
  if (t.other_users) fs::permissions(root, fs::perms::all);
  const fs::path base = root / "base";
  make_base(base);
  TableRun out;
  // Not killed, the call counts its operations and must itself hold.
  {
    const fs::path whole = root / "whole";
    t.setup(base, whole);
    const int status = in_child([&] {
      pc::Recorder recorder(whole);
      size_t from = 0;
      t.work(whole, [&] { from = pc::disk_ops(recorder.ops()); });
      append_line(root / "ops", std::to_string(pc::disk_ops(recorder.ops()) - from));
    });
    EXPECT_EQ(status, 0);
    out.ops = std::stoull(read_bytes(root / "ops"));
    bool opened = false;
    EXPECT_EQ(t.check(base, whole, opened), std::vector<std::string>{});
    EXPECT_TRUE(opened);
  }
  const fs::path outcomes = root / "outcomes";
  out.run = each_point(out.ops, root / "points", [&](uint64_t point, const fs::path& dir) {
    t.setup(base, dir);
    std::vector<std::string> wrong;
    const int status = in_child([&] {
      pc::Recorder recorder(dir);
      t.work(dir, [&] { recorder.stop_after(point + 1, kKilled); });
    });
    if (status != kKilled) wrong.push_back("not killed (" + std::to_string(status) + ")");
    bool opened = false;
    for (std::string& w : t.check(base, dir, opened)) wrong.push_back(std::move(w));
    append_line(outcomes, opened ? "opened" : "leftovers");
    return wrong;
  });
  std::istringstream lines(read_bytes(outcomes));
  for (std::string word; lines >> word;) ++(word == "opened" ? out.opened : out.leftovers);
  std::istringstream noted(read_bytes(root / "noted"));
  for (std::string line; std::getline(noted, line);) ++out.noted[line];
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("kill points, %s: %llu ops, %llu points covered, %zu opened, %zu leftovers, %zu "
              "failures, %.1f s\n",
              t.name.c_str(), static_cast<unsigned long long>(out.ops),
              static_cast<unsigned long long>(out.run.covered), out.opened, out.leftovers,
              out.run.failures.size(), seconds);
  for (const auto& [word, n] : out.noted) std::printf("  %s: %zu\n", word.c_str(), n);
  for (size_t i = 0; i < out.run.failures.size() && i < 20; ++i)
    std::printf("  %s\n", out.run.failures[i].c_str());
  return out;
}

void copy_files(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const fs::directory_entry& e : testing::entries(from))
    if (e.is_regular_file()) fs::copy_file(e.path(), to / e.path().filename());
}

// Everything wrong with a store that must hold exactly the base series.
std::vector<std::string> holds_the_base(Store& s) {
  return rows_wrong(s, values_of(base_requests()), {names_of(base_requests())});
}

// --- open_copy -------------------------------------------------------------------

std::vector<std::string> copy_wrong(const fs::path& base, const fs::path& dir, bool& opened) {
  std::vector<std::string> wrong;
  for (const std::string& f : {kArrayFile, kCatalog})
    if (read_bytes(dir / f) != read_bytes(base / f))
      wrong.push_back("the source's " + f + " changed");
  const pc::Files left = pc::snapshot(dir);
  const pc::Links left_links = pc::links_in(dir);
  const Opened o = open_both(dir / kCopy, holds_the_base);
  wrong.insert(wrong.end(), o.wrong.begin(), o.wrong.end());
  if (settled(o, dir, "the copy", opened, wrong)) return wrong;
  // Leftovers: a new copy replaces them, and so does a create (over them as
  // the kill left them); neither leaves a temporary of the killed copy.
  const auto temporaries_left = [&](const fs::path& at, const std::string& call) {
    for (const auto& e : testing::entries(at))
      if (e.path().filename().string().find(".copy-") != std::string::npos)
        wrong.push_back(call + " left " + e.path().filename().string());
  };
  {
    auto copied = Store::open_copy(dir / kArrayFile, dir / kCopy, CatalogMode::Attached);
    if (!copied) {
      wrong.push_back("a copy over the leftovers (" + o.error + "): " + copied.error().to_string());
    } else {
      for (std::string& w : holds_the_base(*copied)) wrong.push_back("the new copy: " + w);
    }
  }
  temporaries_left(dir, "a copy over the leftovers");
  const fs::path again = dir.string() + "-create";
  pc::write_files(left, again, left_links);
  if (auto created = Store::create_with_catalog(again / kCopy, false, CompressionPolicy::none(),
                                                CatalogMode::Attached);
      !created)
    wrong.push_back("a create over the leftovers (" + o.error +
                    "): " + created.error().to_string());
  temporaries_left(again, "a create over the leftovers");
  fs::remove_all(again);
  return wrong;
}

TEST(KillPoints, ACopyKilledAnywhereOpensOrIsLeftoversACopyOrCreateReplaces) {
  const Table t{
      "open_copy",
      [](const fs::path& base, const fs::path& dir) { copy_files(base, dir); },
      [](const fs::path& dir, const std::function<void()>& arm) {
        arm();
        Store s = ok(Store::open_copy(dir / kArrayFile, dir / kCopy, CatalogMode::Attached));
        append_line(dir / "log", "returned");
        ok(s.close());
      },
      copy_wrong};
  const TableRun r = kill_everywhere(t);
  EXPECT_GT(r.opened, 0u);
  EXPECT_EQ(r.run.failures, std::vector<std::string>{});
}

// --- a copy and an overwrite on every kind of file system ----------------------------

// Has this process make its files as on `file_system`, each step of every
// make counted as a point to stop at (right before it).
void emulate_counting(const testing::FileSystem& file_system) {
  testing::emulate(file_system, [](MakeStep s) {
    pc::count_step(testing::step_name(s));
    return 0;
  });
}

// The README's create-or-open loop, once: a create, or, where a store is
// there, an open for writing (`opened` set).
Result<Store> create_or_open(const fs::path& at, bool* opened = nullptr) {
  auto made = Store::create_with_catalog(at, false, CompressionPolicy::none(),
                                         CatalogMode::Attached);
  if (made || !made.error().is(TimeSeriesError::Kind::StoreExists)) return made;
  if (opened) *opened = true;
  return Store::open_with_catalog(at, false, CatalogMode::Attached);
}

// The names in `dir` that only a stopped call's files carry: its
// temporaries and the private names of its makes.
std::vector<std::string> stopped_calls_names(const fs::path& dir) {
  std::vector<std::string> left;
  for (const auto& e : testing::entries(dir)) {
    const std::string name = e.path().filename().string();
    for (std::string_view infix : {".copy-", ".overwrite-", ".persist-", ".repack-", ".new-"})
      if (name.find(infix) != std::string::npos) left.push_back(name);
  }
  return left;
}

// What is wrong with what a copy killed on `file_system` left in `dir` (the
// copy at kCopy, of the store `base` holds, at kArrayFile): the source is
// as it was, the create-or-open loop at the copy's path returns the copy or
// a new store, which takes an add and a compaction, after which nothing of
// a stopped call is left; then, its array file moved away, a create there
// is refused and the catalog, which holds rows, stays.
std::vector<std::string> copy_taken_wrong(const testing::FileSystem& file_system,
                                          const fs::path& base, const fs::path& dir,
                                          bool& opened) {
  testing::emulate(file_system);
  std::vector<std::string> wrong;
  for (const std::string& f : {kArrayFile, kCatalog})
    if (read_bytes(dir / f) != read_bytes(base / f))
      wrong.push_back("the source's " + f + " changed");
  const fs::path at = dir / kCopy;
  {
    Result<Store> s = create_or_open(at);
    if (!s) {
      wrong.push_back("the create-or-open loop: " + s.error().to_string());
      return wrong;
    }
    opened = !ok(s->list_metadata(ListFilter{})).empty();
    if (opened)
      for (std::string& w : holds_the_base(*s)) wrong.push_back("the copy: " + w);
    if (auto added = s->add_time_series_bulk(mixed_batch("after", 1)); !added)
      wrong.push_back("an add: " + added.error().to_string());
    if (auto compacted = Maintenance(*s).compact(); !compacted)
      wrong.push_back("the compaction: " + compacted.error().to_string());
    ok(s->close());
  }
  for (const std::string& name : stopped_calls_names(dir))
    wrong.push_back(name + " is left after the compaction");
  fs::rename(at, dir / "moved.h5");
  auto again =
      Store::create_with_catalog(at, false, CompressionPolicy::none(), CatalogMode::Attached);
  if (again || !again.error().is(TimeSeriesError::Kind::StoreExists))
    wrong.push_back("a create where the array file was moved away: " +
                    (again ? std::string("it returned") : again.error().to_string()));
  if (!fs::exists(dir / (kCopy + ".sqlite"))) wrong.push_back("the catalog with rows is gone");
  testing::stop_emulating();
  return wrong;
}

TEST(KillPoints, ACopyKilledAnywhereOnEveryFileSystemLeavesWhatTheNextCallsTake) {
  for (const testing::FileSystem& file_system : testing::kFileSystems) {
    SCOPED_TRACE(file_system.name);
    const Table t{
        std::string("open_copy on ") + file_system.name,
        [](const fs::path& base, const fs::path& dir) { copy_files(base, dir); },
        [&](const fs::path& dir, const std::function<void()>& arm) {
          emulate_counting(file_system);
          arm();
          Store s = ok(Store::open_copy(dir / kArrayFile, dir / kCopy, CatalogMode::Attached));
          append_line(dir / "log", "returned");
          ok(s.close());
        },
        [&](const fs::path& base, const fs::path& dir, bool& opened) {
          return copy_taken_wrong(file_system, base, dir, opened);
        }};
    const TableRun r = kill_everywhere(t);
    EXPECT_GT(r.opened, 0u);
    EXPECT_GT(r.leftovers, 0u);
    EXPECT_EQ(r.run.failures, std::vector<std::string>{});
  }
}

// The owner of a store in a folder of the group it shares with a member,
// and that member.
constexpr gid_t kGroup = 2000;
const testing::User kOwner{1001, 1001, {kGroup}};
const testing::User kMember{1002, 1002, {kGroup}};

// What the create-or-open loop at `at` came to as `user` on `file_system`:
// "opened" (the old store, whole, or the new one, empty), "created" (a new
// store in place of what a kill left), or what went wrong.
std::string create_or_open_as(const testing::User& user, const testing::FileSystem& file_system,
                              const fs::path& at) {
  const fs::path said = at.parent_path() / ("said-" + std::to_string(user.uid));
  const int code = testing::as_user(user, [&] {
    ::umask(002);
    testing::emulate(file_system);
    bool opened = false;
    Result<Store> s = create_or_open(at, &opened);
    if (!s) {
      append_line(said, s.error().to_string());
      return 1;
    }
    const std::vector<TimeSeriesMetadata> rows = ok(s->list_metadata(ListFilter{}));
    const std::vector<std::string> wrong = rows.empty() ? std::vector<std::string>{}
                                                        : holds_the_base(*s);
    for (const std::string& w : wrong) append_line(said, w);
    ok(s->close());
    return !wrong.empty() ? 2 : opened ? 10 : 11;
  });
  if (code == 10) return "opened";
  if (code == 11) return "created";
  return "failed (" + std::to_string(code) + "): " + read_bytes(said);
}

TEST(KillPoints, AnOverwriteKilledAnywhereOnEveryFileSystemLeavesWhatItsUsersNextCallsTake) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may run calls as other users";
  for (const testing::FileSystem& file_system : testing::kFileSystems) {
    SCOPED_TRACE(file_system.name);
    const Table t{
        std::string("create(overwrite) on ") + file_system.name,
        [](const fs::path& base, const fs::path& dir) {
          copy_files(base, dir);
          for (const auto& e : testing::entries(dir)) {
            ASSERT_EQ(::chown(e.path().c_str(), kOwner.uid, kGroup), 0);
            fs::permissions(e.path(), fs::perms(0660));
          }
          ASSERT_EQ(::chown(dir.c_str(), kOwner.uid, kGroup), 0);
          ASSERT_EQ(::chmod(dir.c_str(), 02770), 0);
        },
        [&](const fs::path& dir, const std::function<void()>& arm) {
          if (!testing::become(kOwner)) ::_exit(testing::kCouldNotBecome);
          ::umask(002);
          emulate_counting(file_system);
          arm();
          Store s = ok(Store::create_replacing(dir / kArrayFile, CompressionPolicy::none(),
                                               CatalogMode::Attached));
          append_line(dir / "log", "returned");
          ok(s.close());
        },
        [&](const fs::path&, const fs::path& dir, bool& opened) {
          std::vector<std::string> wrong;
          for (const testing::User& user : {kOwner, kMember}) {
            const std::string outcome = create_or_open_as(user, file_system, dir / kArrayFile);
            // The owner's loop found a store, the old or the new one, or
            // leftovers it replaced; the member's, then, a store.
            if (user.uid == kOwner.uid) opened = outcome == "opened";
            if (outcome != "opened" && (outcome != "created" || user.uid != kOwner.uid))
              wrong.push_back("the create-or-open loop of uid " + std::to_string(user.uid) +
                              ": " + outcome);
          }
          return wrong;
        },
        true};
    const TableRun r = kill_everywhere(t);
    EXPECT_GT(r.opened, 0u);
    EXPECT_GT(r.leftovers, 0u);
    EXPECT_EQ(r.run.failures, std::vector<std::string>{});
  }
}

// --- create over a killed create's leftovers ---------------------------------------

// What a kill left of a create over what an earlier create, killed while
// SQLite made its catalog, left (`leftovers`, made in a folder): the new
// store, or leftovers a create replaces; never a log without its file,
// which no create replaces.
Table a_create_over(std::string name, std::function<void(const fs::path& dir)> leftovers) {
  return Table{
      std::move(name),
      [=](const fs::path&, const fs::path& dir) {
        fs::create_directories(dir);
        leftovers(dir);
      },
      [](const fs::path& dir, const std::function<void()>& arm) {
        arm();
        Store s = ok(Store::create_with_catalog(dir / kArrayFile, false, CompressionPolicy::none(),
                                                CatalogMode::Attached));
        append_line(dir / "log", "returned");
        ok(s.close());
      },
      [](const fs::path&, const fs::path& dir, bool& opened) {
        const Opened o = open_both(dir / kArrayFile, [](Store& s) -> std::vector<std::string> {
          if (!ok(s.list_metadata(ListFilter{})).empty()) return {"the new store holds rows"};
          return {};
        });
        std::vector<std::string> wrong = o.wrong;
        if (settled(o, dir, "the create", opened, wrong)) return wrong;
        if (auto again = Store::create_with_catalog(dir / kArrayFile, false,
                                                    CompressionPolicy::none(),
                                                    CatalogMode::Attached);
            !again)
          wrong.push_back("a create over the leftovers (" + o.error +
                          "): " + again.error().to_string());
        std::set<std::string> left;
        for (const auto& e : testing::entries(dir)) left.insert(e.path().filename());
        if (left != std::set<std::string>{kArrayFile, kCatalog})
          wrong.push_back("the create over the leftovers left other files beside the store");
        return wrong;
      }};
}

TEST(KillPoints, ACreateOverAKilledCreatesLeftoversKilledAnywhereIsTheStoreOrLeftovers) {
  for (const Table& t : {
           a_create_over("create over a catalog SQLite was killed making",
                         [](const fs::path& dir) {
                           ok(Hdf5Backend::create((dir / kArrayFile).string(),
                                                  CompressionPolicy::none(),
                                                  store::mint_generation()));
                           testing::leave_hot_rollback_journal(dir / kCatalog);
                         }),
           a_create_over("create over a catalog killed before its stamp",
                         [](const fs::path& dir) {
                           ok(Hdf5Backend::create((dir / kArrayFile).string(),
                                                  CompressionPolicy::none(),
                                                  store::mint_generation()));
                           ASSERT_EQ(testing::workload::in_child([&] {
                                       MetadataStore m = ok(MetadataStore::open_path(
                                           dir / kCatalog, false));
                                       ::_exit(kKilled);
                                     }),
                                     kKilled);
                         }),
       }) {
    SCOPED_TRACE(t.name);
    const TableRun r = kill_everywhere(t);
    EXPECT_GT(r.opened, 0u);
    EXPECT_GT(r.leftovers, 0u);
    EXPECT_EQ(r.run.failures, std::vector<std::string>{});
  }
}

// --- open_without_catalog ---------------------------------------------------------

// Everything wrong with the array file under `s`: every array and time axis
// of the base store reads back, and the catalog finds nothing wrong.
std::vector<std::string> arrays_wrong(Store& s, const std::vector<TimeSeriesMetadata>& rows) {
  std::vector<std::string> wrong;
  const std::map<std::string, TypedArray> values = values_of(base_requests());
  for (const TimeSeriesMetadata& row : rows) {
    const TypedArray& want = values.at(row.name);
    auto got = s.backend().get_array(row.data_hash, want.dtype());
    if (!got) {
      wrong.push_back(row.name + "'s array: " + got.error().to_string());
    } else if (*got != want) {
      wrong.push_back(row.name + "'s array differs");
    }
    if (row.timestamps_hash)
      if (auto axis = s.backend().get_timestamps(*row.timestamps_hash); !axis)
        wrong.push_back(row.name + "'s time axis: " + axis.error().to_string());
  }
  auto problems = Maintenance(s).verify_integrity();
  if (!problems) return {"verify_integrity: " + problems.error().to_string()};
  for (const std::string& p : *problems) wrong.push_back("verify_integrity: " + p);
  return wrong;
}

TEST(KillPoints, ARebuiltCatalogKilledAnywhereOpensOrTakesTheRebuildAgain) {
  std::vector<TimeSeriesMetadata> rows;
  const Table t{
      "open_without_catalog",
      [&](const fs::path& base, const fs::path& dir) {
        if (rows.empty()) {
          Store s = ok(Store::open_with_catalog(base / kArrayFile, true, CatalogMode::Attached));
          rows = ok(s.list_metadata(ListFilter{}));
        }
        copy_files(base, dir);
        fs::remove(dir / kCatalog);
      },
      [](const fs::path& dir, const std::function<void()>& arm) {
        arm();
        Store s = ok(Store::open_without_catalog(dir / kArrayFile, CatalogMode::Attached));
        append_line(dir / "log", "returned");
        ok(s.close());
      },
      [&](const fs::path&, const fs::path& dir, bool& opened) {
        auto arrays = [&](Store& s) { return arrays_wrong(s, rows); };
        const Opened o = open_both(dir / kArrayFile, arrays);
        std::vector<std::string> wrong = o.wrong;
        if (settled(o, dir, "the rebuild", opened, wrong)) return wrong;
        {
          auto again = Store::open_without_catalog(dir / kArrayFile, CatalogMode::Attached);
          if (!again) {
            wrong.push_back("the rebuild again (" + o.error + "): " + again.error().to_string());
            return wrong;
          }
          for (std::string& w : arrays(*again)) wrong.push_back("rebuilt again: " + w);
        }
        const Opened after = open_both(dir / kArrayFile, arrays);
        if (!after.read_only || !after.read_write)
          wrong.push_back("rebuilt again, it does not open: " + after.error);
        for (const std::string& w : after.wrong) wrong.push_back("rebuilt again: " + w);
        return wrong;
      }};
  const TableRun r = kill_everywhere(t);
  EXPECT_GT(r.opened, 0u);
  EXPECT_EQ(r.run.failures, std::vector<std::string>{});
}

// --- compact() and persist_to() onto the store's path, the catalog in memory ------

// Everything wrong when the pair at `dir` is split by hand, its array file
// moved away: a create, a copy and a rebuild of the catalog at the store's
// path must each be refused with StoreExists and change nothing, whatever
// the save left beside the catalog. Done on a copy of `dir`.
std::vector<std::string> split_pair_wrong(const fs::path& dir) {
  const fs::path split = dir.string() + "-split";
  copy_files(dir, split);
  fs::rename(split / kArrayFile, split / "moved.h5");
  const pc::Files before = pc::snapshot(split);
  const fs::path at = split / kArrayFile;
  std::vector<std::string> wrong;
  auto refused = [&](const std::string& call, const Result<Store>& made) {
    if (made) wrong.push_back(call + " took the split pair for leftovers");
    else if (!made.error().is(TimeSeriesError::Kind::StoreExists))
      wrong.push_back(call + " over the split pair: " + made.error().to_string());
  };
  refused("create", Store::create_with_catalog(at, false, CompressionPolicy::none(),
                                               CatalogMode::Attached));
  refused("open_copy", Store::open_copy(dir / kArrayFile, at, CatalogMode::Attached));
  refused("open_without_catalog", Store::open_without_catalog(at, CatalogMode::Attached));
  if (pc::snapshot(split) != before) wrong.push_back("the split pair's files changed");
  fs::remove_all(split);
  return wrong;
}

// What the catalog's rollback journal at `journal` is by SQLite's test:
// "a journal holding nothing" (empty, or its first byte zero) or "a journal
// that may be hot".
std::string journal_kind(const fs::path& journal) {
  const std::string bytes = read_bytes(journal);
  return bytes.empty() || bytes[0] == 0 ? "a journal holding nothing" : "a journal that may be hot";
}

// A store opened with its catalog in memory, series added and removed, then
// `save` killed anywhere: the store opens, both ways, with the rows it had
// before the call or those it saved; split by hand, it is never taken for
// leftovers.
Table saved_with_the_catalog_in_memory(std::string name,
                                       std::function<void(Store&, const fs::path&)> save) {
  const std::vector<AddRequest> added = mixed_batch("added", 3);
  std::vector<AddRequest> all = base_requests();
  all.insert(all.end(), added.begin(), added.end());
  // Removed: a base series the catalog file lists, and one of the added.
  const std::vector<std::string> removed = {"base1", "added0"};
  std::set<std::string> after = names_of(all);
  for (const std::string& n : removed) after.erase(n);
  return Table{
      std::move(name),
      [](const fs::path& base, const fs::path& dir) { copy_files(base, dir); },
      [=](const fs::path& dir, const std::function<void()>& arm) {
        Store s = ok(Store::open_with_catalog(dir / kArrayFile, false, CatalogMode::Memory));
        ok(s.add_time_series_bulk(added));
        std::vector<TimeSeriesId> ids;
        for (const std::string& n : removed) ids.push_back(id_of(s, n));
        ok(s.remove_by_ids(ids));
        arm();
        save(s, dir);
        append_line(dir / "log", "returned");
        ok(s.close());
      },
      [=](const fs::path&, const fs::path& dir, bool& opened) {
        // The catalog file is the one the store was opened with until the
        // call saved it.
        std::vector<std::set<std::string>> allowed = {after};
        if (!returned(dir)) allowed.push_back(names_of(base_requests()));
        // The switch of the catalog it replaces to rollback mode keeps its
        // journal in memory: a kill leaves none beside the catalog.
        const fs::path journal = dir / (kCatalog + "-journal");
        if (fs::exists(journal))
          return std::vector<std::string>{"the kill left " + journal_kind(journal) +
                                          " beside the catalog"};
        const Opened o = open_both(dir / kArrayFile, [&](Store& s) {
          return rows_wrong(s, values_of(all), allowed);
        });
        std::vector<std::string> wrong = o.wrong;
        opened = o.read_only && o.read_write;
        if (!opened) wrong.push_back("the store does not open: " + o.error);
        for (std::string& w : split_pair_wrong(dir)) wrong.push_back(std::move(w));
        return wrong;
      }};
}

// Kills in the switch of a catalog in rollback mode back to the write-ahead
// log left its journal both ways.
void expect_both_journals(const TableRun& r) {
  const auto count = [&](const std::string& kind) {
    const auto found = r.noted.find(kind);
    return found == r.noted.end() ? 0 : found->second;
  };
  // Every point only: a stride may pass over the few that leave one.
  if (testing::workload::stride() != 1) return;
  EXPECT_GT(count("a journal holding nothing"), 0u);
  EXPECT_GT(count("a journal that may be hot"), 0u);
}

TEST(KillPoints, ACompactionOfACatalogInMemoryKilledAnywhereLeavesAStoreBeforeOrAfterIt) {
  const TableRun r = kill_everywhere(saved_with_the_catalog_in_memory(
      "compact, the catalog in memory",
      [](Store& s, const fs::path&) { ok(Maintenance(s).compact()); }));
  EXPECT_EQ(r.run.failures, std::vector<std::string>{});
}

TEST(KillPoints, ASaveOntoItsOwnPathOfACatalogInMemoryKilledAnywhereLeavesAStoreBeforeOrAfterIt) {
  const TableRun r = kill_everywhere(saved_with_the_catalog_in_memory(
      "persist_to its own path, the catalog in memory",
      [](Store& s, const fs::path& dir) { ok(Maintenance(s).persist_to(dir / kArrayFile)); }));
  EXPECT_EQ(r.run.failures, std::vector<std::string>{});
}

// --- an open for writing of a catalog in rollback mode ----------------------------

// What a program of SQLite's own answers running `sql` (one statement whose
// rows are one text each) on the database at `db` through the system's VFS,
// opened for writing: the rows joined by ";", or "failed: ...".
std::string stock_answer(const fs::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  std::string out;
  int rc = sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, "unix");
  sqlite3_stmt* stmt = nullptr;
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr);
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out += (out.empty() ? "" : ";") + std::string(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  if (rc != SQLITE_DONE) out = std::string("failed: ") + sqlite3_errstr(rc);
  sqlite3_finalize(stmt);
  sqlite3_close_v2(conn);
  return out;
}

// A store whose catalog another program put into rollback mode, opened for
// writing (which switches it back to the write-ahead log through a rollback
// journal) and added to, killed anywhere: the next writer rolls back the
// journal a kill left hot before anything else, so that every add that
// returns after it is in the catalog as SQLite's own programs read it, and
// SQLite's own read-write open, which would roll back a journal left hot,
// finds the catalog whole.
TEST(KillPoints, ACatalogInRollbackModeKilledAnywhereInItsSwitchIsRolledBackByTheNextWriter) {
  const std::vector<AddRequest> added = mixed_batch("added", 2);
  // Enough rows that the catalog grows past the size a stale journal would cut it back to.
  const std::vector<AddRequest> after = mixed_batch("after", 40);
  std::vector<AddRequest> all = base_requests();
  all.insert(all.end(), added.begin(), added.end());
  all.insert(all.end(), after.begin(), after.end());
  std::set<std::string> without = names_of(base_requests());
  without.merge(names_of(after));
  const std::set<std::string> with = names_of(all);
  const Table t{
      "open for writing of a catalog in rollback mode",
      [](const fs::path& base, const fs::path& dir) {
        copy_files(base, dir);
        ASSERT_EQ(stock_answer(dir / kCatalog, "PRAGMA journal_mode=DELETE"), "delete");
      },
      [=](const fs::path& dir, const std::function<void()>& arm) {
        arm();
        Store s = ok(Store::open_with_catalog(dir / kArrayFile, false, CatalogMode::Attached));
        ok(s.add_time_series_bulk(added));
        append_line(dir / "log", "returned");
        ok(s.close());
      },
      [=](const fs::path& base, const fs::path& dir, bool& opened) -> std::vector<std::string> {
        std::vector<std::string> wrong;
        // A kill in the switch may leave its journal: the next writer rolls
        // it back where it is hot, and takes it away where it holds nothing.
        if (const fs::path journal = dir / (kCatalog + "-journal"); fs::exists(journal))
          note(base, journal_kind(journal));
        {
          // A reader first: it reads the rows of a state the store had (the
          // switch changes nothing but the catalog's header), and changes
          // nothing.
          const pc::Files before = pc::snapshot(dir);
          std::set<std::string> added_names = names_of(base_requests());
          added_names.merge(names_of(added));
          auto reader = Store::open_with_catalog(dir / kArrayFile, true, CatalogMode::Attached);
          if (!reader) return {"the reader: " + reader.error().to_string()};
          for (std::string& w : rows_wrong(*reader, values_of(all),
                                           {names_of(base_requests()), added_names}))
            wrong.push_back("the reader: " + w);
          reader = fail(TimeSeriesError::io("closed"));
          if (pc::snapshot(dir) != before) wrong.push_back("the reader changed the store's files");
        }
        {
          auto next = Store::open_with_catalog(dir / kArrayFile, false, CatalogMode::Attached);
          if (!next) return {"the next writer: " + next.error().to_string()};
          if (Result<std::vector<TimeSeriesId>> ids = next->add_time_series_bulk(after); !ids)
            return {"the next writer's add: " + ids.error().to_string()};
          ok(next->close());
        }
        if (fs::exists(dir / (kCatalog + "-journal")))
          wrong.push_back("a rollback journal is left beside the catalog");
        const std::string checked = stock_answer(dir / kCatalog, "PRAGMA integrity_check");
        if (checked != "ok") wrong.push_back("SQLite's integrity check: " + checked);
        std::vector<std::set<std::string>> allowed = {with};
        if (!returned(dir)) allowed.push_back(without);
        const Opened o = open_both(dir / kArrayFile, [&](Store& s) {
          return rows_wrong(s, values_of(all), allowed);
        });
        opened = o.read_only && o.read_write;
        if (!opened) wrong.push_back("after SQLite's own open the store does not open: " + o.error);
        wrong.insert(wrong.end(), o.wrong.begin(), o.wrong.end());
        return wrong;
      }};
  const TableRun r = kill_everywhere(t);
  EXPECT_EQ(r.run.failures, std::vector<std::string>{});
  expect_both_journals(r);
}

}  // namespace
}  // namespace kestrava
