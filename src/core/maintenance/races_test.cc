// Two processes at one store path. One runs a call and stands still right
// after each of its operations on the store's files in turn (a recorder's
// pause: never timing luck) while the other runs a whole call there; then
// the first goes on. What returned must hold and what was refused must have
// changed nothing: a path is claimed once, no call deletes or replaces what
// another process is making or holds, a copy is one committed state, a
// save to a destination is never mixed with another's, and "in use" is
// always Io, whatever step the first call is at.
// KESTRAVA_STOP_POINT_STRIDE=k takes every k-th point only (sanitizer runs).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "maintenance/maintenance.h"
#include "store/path_lock.h"
#include "store/store.h"
#include "testing/disk_store.h"
#include "testing/holder.h"
#include "testing/power_cut.h"
#include "testing/processes.h"
#include "testing/store_workload.h"
#include "testing/temp_dir.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
namespace pc = testing::power_cut;
using testing::ok;
using testing::processes::add;
using testing::processes::become_another_user;
using testing::processes::in_other_process;
using testing::processes::in_use;
using testing::processes::kBase;
using testing::processes::make_store;
using testing::processes::outcome_of;
using testing::processes::read_to_end;
using testing::processes::store_wrong;
using testing::processes::StoreHolder;
using testing::processes::strays;
using testing::processes::values_of;
using testing::processes::write_all;
using testing::workload::each_point;
using testing::workload::read_bytes;
using testing::workload::rows_wrong;

const std::string kArrayFile = "store.h5";

// --- outcomes -------------------------------------------------------------------

bool store_exists(const std::string& outcome) { return outcome.starts_with("StoreExists "); }

// The outcomes of several calls, one per line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Marks in `dir` that A's save returned, for B to tell which side of it it
// ran on.
void mark_saved(const fs::path& dir) { testing::workload::append_line(dir / "saved", "saved"); }
// "after " when A's save had returned when B began, else "before ".
std::string side(const fs::path& dir) { return fs::exists(dir / "saved") ? "after " : "before "; }

// B's outcome with its side: whether it began after A's save returned, and
// what it answered, which must be success or "in use".
struct Sided {
  bool after = false;
  std::string outcome;
  bool refused_otherwise() const { return outcome != "ok" && !in_use(outcome); }
};
Sided sided(const std::string& b) { return {b.starts_with("after "), b.substr(b.find(' ') + 1)}; }

// --- the race ---------------------------------------------------------------------

struct RaceRun {
  std::string a;  // the call that stood still
  std::string b;  // the call that ran meanwhile
};

// A runs `a` in a process of its own under a recorder of `dir`, standing
// still right after its `point`-th operation there while B runs `b` to its
// end in another process; then A goes on to its end.
// `a_fails` makes A's operations of the journal layer fail as it answers.
RaceRun race(const fs::path& dir, uint64_t point, const std::function<std::string()>& a,
             const std::function<std::string()>& b,
             const std::function<int(hdf5::journal::IoOp)>& a_fails) {
  int to_parent[2], to_a[2];
  if (::pipe(to_parent) != 0 || ::pipe(to_a) != 0) return {"no pipe", "no pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(to_parent[0]);
    ::close(to_a[1]);
    std::string answer;
    try {
      pc::Recorder recorder(dir);
      recorder.fail_with(a_fails);
      recorder.pause_after(point, [&] {
        write_all(to_parent[1], "p");
        char go = 0;
        (void)!::read(to_a[0], &go, 1);
      });
      answer = a();
    } catch (const std::exception& e) {
      answer = std::string("threw ") + e.what();
    }
    write_all(to_parent[1], "d" + answer);
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(to_a[0]);
  RaceRun run;
  char c = 0;
  if (::read(to_parent[0], &c, 1) == 1 && c == 'p') {
    run.b = in_other_process(b);
    write_all(to_a[1], "g");
    if (::read(to_parent[0], &c, 1) != 1) c = 0;
  } else {
    run.b = "the point was never reached";
  }
  run.a = c == 'd' ? read_to_end(to_parent[0]) : "died";
  ::close(to_parent[0]);
  ::close(to_a[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return run;
}

// One race: A's call and B's, over the folder `setup` makes, and what is
// wrong with their outcomes and what they left.
struct Table {
  std::string name;
  std::function<void(const fs::path& dir)> setup;
  std::function<std::string(const fs::path& dir)> a;
  std::function<std::string(const fs::path& dir)> b;
  std::function<std::vector<std::string>(const fs::path& dir, const RaceRun& run)> check;
  // How A's operations of the journal layer fail (a failing disk); none by
  // default.
  std::function<int(hdf5::journal::IoOp)> a_fails = {};
};

// Runs `t` with A standing still after each of its operations in turn.
void race_everywhere(const Table& t) {
  const auto began = std::chrono::steady_clock::now();
  testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  // A's operations, counted in a whole run.
  {
    const fs::path whole = root / "whole";
    fs::create_directories(whole);
    t.setup(whole);
    const int status = testing::workload::in_child([&] {
      pc::Recorder recorder(whole);
      recorder.fail_with(t.a_fails);
      const std::string answer = t.a(whole);
      testing::workload::append_line(root / "ops", std::to_string(pc::disk_ops(recorder.ops())));
      testing::workload::append_line(root / "answer", answer);
    });
    ASSERT_EQ(status, 0);
    ASSERT_EQ(read_bytes(root / "answer"), "ok\n") << t.name;
  }
  const uint64_t ops = std::stoull(read_bytes(root / "ops"));
  ASSERT_GT(ops, 0u);
  const testing::workload::PointRun run =
      each_point(ops, root / "points", [&](uint64_t point, const fs::path& dir) {
        fs::create_directories(dir);
        t.setup(dir);
        const RaceRun r = race(dir, point + 1, [&] { return t.a(dir); }, [&] { return t.b(dir); },
                               t.a_fails);
        std::vector<std::string> wrong = t.check(dir, r);
        if (!wrong.empty()) wrong.push_back("(A: " + r.a + "; B: " + r.b + ")");
        return wrong;
      });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("races, %s: %llu ops, %llu points, %zu failures, %.1f s\n", t.name.c_str(),
              static_cast<unsigned long long>(ops), static_cast<unsigned long long>(run.covered),
              run.failures.size(), seconds);
  for (size_t i = 0; i < run.failures.size() && i < 10; ++i)
    std::printf("  %s\n", run.failures[i].c_str());
  EXPECT_EQ(run.failures, std::vector<std::string>{});
}

// --- the calls ------------------------------------------------------------------------

// Creates the store at `path`, adds `names` and closes it.
std::string create_add_close(const fs::path& path, const std::set<std::string>& names) {
  auto s = Store::create_with_catalog(path, false, CompressionPolicy::none(),
                                      CatalogMode::Attached);
  if (!s) return outcome_of(s);
  if (Status added = add(*s, names); !added) return outcome_of(added);
  return outcome_of(s->close());
}

// Opens the store at `path` for writing, adds `names` and closes it.
std::string open_add_close(const fs::path& path, const std::set<std::string>& names,
                           CatalogMode mode = CatalogMode::Attached) {
  auto s = Store::open_with_catalog(path, false, mode);
  if (!s) return outcome_of(s);
  if (Status added = add(*s, names); !added) return outcome_of(added);
  if (mode == CatalogMode::Memory)
    if (Status saved = Maintenance(*s).persist_catalog(); !saved) return outcome_of(saved);
  return outcome_of(s->close());
}

// Every open of `path` another process makes while a call holds it, one
// outcome a line: for writing, read-only, with the catalog in memory, and a
// rebuild of its catalog.
std::string every_open(const fs::path& path) {
  std::string out;
  out += outcome_of(Store::open_with_catalog(path, false, CatalogMode::Attached)) + "\n";
  out += outcome_of(Store::open_with_catalog(path, true, CatalogMode::Attached)) + "\n";
  out += outcome_of(Store::open_with_catalog(path, false, CatalogMode::Memory)) + "\n";
  out += outcome_of(Store::open_without_catalog(path, CatalogMode::Attached)) + "\n";
  return out;
}

std::vector<std::string> all_in_use(const std::string& outcomes, const std::string& what) {
  std::vector<std::string> wrong;
  for (const std::string& o : lines_of(outcomes))
    if (!in_use(o)) wrong.push_back(what + " was not refused as in use: " + o);
  return wrong;
}

void append(std::vector<std::string>& to, std::vector<std::string> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// --- the races --------------------------------------------------------------------------

// Two creates at one path: the first holds the path from before it looks;
// the second is refused as an existing store and deletes nothing.
TEST(Races, ACreateAgainstACreateClaimsThePathOnce) {
  race_everywhere(Table{
      "create against create", [](const fs::path&) {},
      [](const fs::path& dir) { return create_add_close(dir / kArrayFile, {"a"}); },
      [](const fs::path& dir) { return create_add_close(dir / kArrayFile, {"bb"}); },
      [](const fs::path& dir, const RaceRun& r) {
        std::vector<std::string> wrong;
        if (r.a != "ok") wrong.push_back("A's create: " + r.a);
        if (!store_exists(r.b)) wrong.push_back("B's create was not refused as existing: " + r.b);
        append(wrong, store_wrong(dir / kArrayFile, {{"a"}}, "the store"));
        append(wrong, strays(dir, {kArrayFile}));
        return wrong;
      }});
}

// Every open of a path whose store another process is making is refused as
// in use, and makes and deletes nothing there.
TEST(Races, AnOpenDuringACreateIsRefusedAndDeletesNothing) {
  race_everywhere(Table{
      "open during a create", [](const fs::path&) {},
      [](const fs::path& dir) { return create_add_close(dir / kArrayFile, {"a"}); },
      [](const fs::path& dir) { return every_open(dir / kArrayFile); },
      [](const fs::path& dir, const RaceRun& r) {
        std::vector<std::string> wrong = all_in_use(r.b, "an open");
        if (r.a != "ok") wrong.push_back("the create: " + r.a);
        append(wrong, store_wrong(dir / kArrayFile, {{"a"}}, "the store"));
        append(wrong, strays(dir, {kArrayFile}));
        return wrong;
      }});
}

// A create that replaces the store while another process holds it is
// refused before it deletes anything.
TEST(Races, AnOverwriteWhileAnotherProcessHoldsTheStoreDeletesNothing) {
  race_everywhere(Table{
      "overwrite against a holder",
      [](const fs::path& dir) { make_store(dir / kArrayFile, kBase); },
      [](const fs::path& dir) { return open_add_close(dir / kArrayFile, {"a"}); },
      [](const fs::path& dir) {
        return outcome_of(Store::create_replacing(dir / kArrayFile, CompressionPolicy::none(),
                                                  CatalogMode::Attached));
      },
      [](const fs::path& dir, const RaceRun& r) {
        std::vector<std::string> wrong = all_in_use(r.b, "the overwrite");
        if (r.a != "ok") wrong.push_back("the holder: " + r.a);
        std::set<std::string> after = kBase;
        after.insert("a");
        append(wrong, store_wrong(dir / kArrayFile, {after}, "the store"));
        return wrong;
      }});
}

// A compaction keeps the store from its start to its reopen: every open
// another process makes meanwhile is refused, and the store holds every row.
TEST(Races, AnOpenDuringACompactionIsRefusedAndTheStoreKeepsEveryRow) {
  for (CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
    const bool memory = mode == CatalogMode::Memory;
    race_everywhere(Table{
        memory ? "open during a compaction, the catalog in memory"
               : "open during a compaction",
        [](const fs::path& dir) { make_store(dir / kArrayFile, kBase); },
        [mode](const fs::path& dir) {
          auto s = Store::open_with_catalog(dir / kArrayFile, false, mode);
          if (!s) return outcome_of(s);
          if (Status added = add(*s, {"a"}); !added) return outcome_of(added);
          auto removed = s->remove_by_ids(
              std::vector<TimeSeriesId>{testing::workload::id_of(*s, "base01")});
          if (!removed) return outcome_of(removed);
          if (auto compacted = Maintenance(*s).compact(); !compacted) return outcome_of(compacted);
          if (Status added = add(*s, {"after"}); !added) return outcome_of(added);
          if (mode == CatalogMode::Memory)
            if (Status saved = Maintenance(*s).persist_catalog(); !saved) return outcome_of(saved);
          return outcome_of(s->close());
        },
        [](const fs::path& dir) { return every_open(dir / kArrayFile); },
        [](const fs::path& dir, const RaceRun& r) {
          std::vector<std::string> wrong = all_in_use(r.b, "an open");
          if (r.a != "ok") wrong.push_back("the compaction: " + r.a);
          std::set<std::string> after = kBase;
          after.erase("base01");
          after.insert({"a", "after"});
          append(wrong, store_wrong(dir / kArrayFile, {after}, "the store"));
          append(wrong, strays(dir, {kArrayFile}));
          return wrong;
        }});
  }
}

// A copy reads one committed state of its source: a writer there is kept
// out until both halves are copied, and the copy holds the rows of that
// state, every array among them.
TEST(Races, AWriterDuringACopyNeverSplitsIt) {
  race_everywhere(Table{
      "writer during a copy",
      [](const fs::path& dir) { make_store(dir / "src.h5", kBase); },
      [](const fs::path& dir) {
        auto copy = Store::open_copy(dir / "src.h5", dir / "copy.h5", CatalogMode::Attached);
        return copy ? outcome_of(copy->close()) : outcome_of(copy);
      },
      [](const fs::path& dir) { return open_add_close(dir / "src.h5", {"b"}); },
      [](const fs::path& dir, const RaceRun& r) {
        std::vector<std::string> wrong;
        if (r.a != "ok") wrong.push_back("the copy: " + r.a);
        if (r.b != "ok" && !in_use(r.b)) wrong.push_back("the writer: " + r.b);
        std::set<std::string> src = kBase;
        if (r.b == "ok") src.insert("b");
        append(wrong, store_wrong(dir / "src.h5", {src}, "the source"));
        // The copy: the source's state before the writer, or after it.
        std::set<std::string> with_b = kBase;
        with_b.insert("b");
        append(wrong, store_wrong(dir / "copy.h5", {kBase, with_b}, "the copy"));
        append(wrong, strays(dir, {"src.h5", "copy.h5"}));
        return wrong;
      }});
}

// A copy whose last step, opening the copy, fails (its disk refuses the
// journal) takes its files away while it still holds its destination: a
// process trying to open the destination meanwhile is refused as in use at
// every step, so no call of it returns over files the copy then deletes.
TEST(Races, ACopyWhoseOpenFailsCleansUpUnderItsLock) {
  race_everywhere(Table{
      "a copy whose open fails, against an open of its destination",
      [](const fs::path& dir) { make_store(dir / "src.h5", kBase); },
      [](const fs::path& dir) {
        auto copy = Store::open_copy(dir / "src.h5", dir / "copy.h5", CatalogMode::Attached);
        if (copy) return std::string("the copy opened");
        // The failure injected at its open is what it answers.
        return copy.error().is(TimeSeriesError::Kind::Io) && copy.error().code() == EIO
                   ? std::string("ok")
                   : outcome_of(copy);
      },
      [](const fs::path& dir) { return open_add_close(dir / "copy.h5", {"b"}); },
      [](const fs::path& dir, const RaceRun& r) {
        std::vector<std::string> wrong;
        if (r.a != "ok") wrong.push_back("the copy: " + r.a);
        if (!in_use(r.b)) wrong.push_back("the open of its destination was not refused: " + r.b);
        append(wrong, store_wrong(dir / "src.h5", {kBase}, "the source"));
        append(wrong, strays(dir, {"src.h5"}));
        return wrong;
      },
      [](hdf5::journal::IoOp op) { return op == hdf5::journal::IoOp::JournalHeader ? EIO : 0; }});
}

// A save from one process runs to its end under A's call. Its destination
// is `dest`; `mark` says so in the folder once the save returned.
std::string save_to(const fs::path& from, const fs::path& dest, bool mark) {
  auto s = Store::open_with_catalog(from, false, CatalogMode::Attached);
  if (!s) return outcome_of(s);
  if (Status saved = Maintenance(*s).persist_to(dest); !saved) return outcome_of(saved);
  if (mark) mark_saved(dest.parent_path());
  return outcome_of(s->close());
}

// Saves of two stores to one destination: the second is refused while the
// first holds the destination, the destination is always one store's pair
// (the one saved last), and no save deletes the other's temporaries.
TEST(Races, TwoSavesToOneDestinationNeverMixTheirHalves) {
  race_everywhere(Table{
      "two saves to one destination",
      [](const fs::path& dir) {
        make_store(dir / "one.h5", {"one"});
        make_store(dir / "two.h5", {"two2"});
        make_store(dir / "dest.h5", {"old"});
      },
      [](const fs::path& dir) { return save_to(dir / "one.h5", dir / "dest.h5", true); },
      [](const fs::path& dir) {
        return side(dir) + save_to(dir / "two.h5", dir / "dest.h5", false);
      },
      [](const fs::path& dir, const RaceRun& r) {
        std::vector<std::string> wrong;
        if (r.a != "ok") wrong.push_back("the first save: " + r.a);
        const Sided b = sided(r.b);
        if (b.refused_otherwise()) wrong.push_back("the second save: " + b.outcome);
        const std::set<std::string> last = b.after && b.outcome == "ok"
                                               ? std::set<std::string>{"two2"}
                                               : std::set<std::string>{"one"};
        append(wrong, store_wrong(dir / "dest.h5", {last}, "the destination"));
        append(wrong, store_wrong(dir / "two.h5", {{"two2"}}, "the second source"));
        append(wrong, strays(dir, {"one.h5", "two.h5", "dest.h5"}));
        return wrong;
      }});
}

// A save holds its destination from its check to its last rename: a writer
// there is refused meanwhile, so nothing it adds goes into files the save
// then replaces once the writer's call returned; a writer's call made once
// the save returned keeps its rows.
TEST(Races, AnOpenDuringASaveIsRefusedUntilItsLastRename) {
  race_everywhere(Table{
      "open during a save",
      [](const fs::path& dir) {
        make_store(dir / "one.h5", {"one"});
        make_store(dir / "dest.h5", {"old"});
      },
      [](const fs::path& dir) {
        const std::string saved = save_to(dir / "one.h5", dir / "dest.h5", true);
        if (saved != "ok") return saved;
        return open_add_close(dir / "dest.h5", {"kept"});
      },
      [](const fs::path& dir) { return side(dir) + open_add_close(dir / "dest.h5", {"b"}); },
      [](const fs::path& dir, const RaceRun& r) {
        std::vector<std::string> wrong;
        if (r.a != "ok") wrong.push_back("the save: " + r.a);
        const Sided b = sided(r.b);
        if (b.refused_otherwise()) wrong.push_back("the writer: " + b.outcome);
        std::set<std::string> held = {"one", "kept"};
        if (b.after && b.outcome == "ok") held.insert("b");
        append(wrong, store_wrong(dir / "dest.h5", {held}, "the destination"));
        append(wrong, strays(dir, {"one.h5", "dest.h5"}));
        return wrong;
      }});
}

// While a process opens a store and rolls back what a killed writer left,
// every open another process makes is refused as in use, never as a file
// that is not a store.
TEST(Races, AnOpenDuringAnotherOpensRecoveryIsRefusedAsInUse) {
  race_everywhere(Table{
      "open during another's open and recovery",
      [](const fs::path& dir) {
        make_store(dir / kArrayFile, kBase);
        testing::kill_a_writer(dir / kArrayFile);
      },
      [](const fs::path& dir) {
        auto s = Store::open_with_catalog(dir / kArrayFile, false, CatalogMode::Attached);
        return s ? outcome_of(s->close()) : outcome_of(s);
      },
      [](const fs::path& dir) { return every_open(dir / kArrayFile); },
      [](const fs::path& dir, const RaceRun& r) {
        std::vector<std::string> wrong = all_in_use(r.b, "an open");
        if (r.a != "ok") wrong.push_back("the recovering open: " + r.a);
        {
          auto s = Store::open_with_catalog(dir / kArrayFile, false, CatalogMode::Attached);
          if (!s) return std::vector<std::string>{"the store does not open: " +
                                                  s.error().to_string()};
          // What the killed writer committed stays: every row reads back.
          auto problems = Maintenance(*s).verify_integrity();
          if (!problems || !problems->empty()) wrong.push_back("verify_integrity finds problems");
          for (const TimeSeriesMetadata& row : ok(s->list_metadata(ListFilter{})))
            if (!s->read_by_id(*row.id, ReadWindow{})) wrong.push_back(row.name + " does not read");
        }
        append(wrong, strays(dir, {kArrayFile}));
        return wrong;
      }});
}

// --- where two processes miss each other at the lock ------------------------------------

// The calls that delete or replace the files at a store's path, each made
// by a process that missed the store's holder at the lock.
struct Replacing {
  std::string name;
  std::function<std::string(const fs::path& dir)> call;
};
const std::vector<Replacing>& replacing_calls() {
  static const std::vector<Replacing> calls = {
      {"an overwrite",
       [](const fs::path& dir) {
         return outcome_of(Store::create_replacing(dir / kArrayFile, CompressionPolicy::none(),
                                                   CatalogMode::Attached));
       }},
      {"a create",
       [](const fs::path& dir) {
         return outcome_of(Store::create_with_catalog(dir / kArrayFile, false,
                                                      CompressionPolicy::none(),
                                                      CatalogMode::Attached));
       }},
      {"a copy to it",
       [](const fs::path& dir) {
         return outcome_of(Store::open_copy(dir / "other.h5", dir / kArrayFile,
                                            CatalogMode::Attached));
       }},
      {"a save to it", [](const fs::path& dir) { return save_to(dir / "other.h5", dir / kArrayFile, false); }},
      {"a save of arrays to it",
       [](const fs::path& dir) {
         auto s = Store::open_with_catalog(dir / "other.h5", false, CatalogMode::Attached);
         if (!s) return outcome_of(s);
         return outcome_of(Maintenance(*s).persist_arrays_to(dir / kArrayFile));
       }},
      {"a rebuild of its catalog",
       [](const fs::path& dir) {
         return outcome_of(Store::open_without_catalog(dir / kArrayFile, CatalogMode::Attached));
       }},
  };
  return calls;
}

// One way a call misses the holder of a store at the folder's lock.
struct Miss {
  std::string name;
  bool reader = false;           // the holder only reads the store
  bool holder_elsewhere = false;  // the holder is another user, who may not write the folder
  bool caller_elsewhere = false;  // the other call is another user's
  mode_t folder = 0755;
  // After the stores are made, before the holder opens; while it holds.
  std::function<void(const fs::path& dir)> before = [](const fs::path&) {};
  std::function<void(const fs::path& dir)> meanwhile = [](const fs::path&) {};
  // What the caller's operating system answers at the lock's steps.
  std::function<int(store::LockStep)> steps = {};
  // How the overwrite is refused: "in use", or the start of its outcome.
  std::string overwrite = "in use";
};

void chmod_all(const fs::path& dir, mode_t files) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != store::kLockFileName) ::chmod(e.path().c_str(), files);
}

// A process that holds a store, and another that would delete or replace its
// files but misses the holder at the folder's lock, in each of `misses`: the
// call is refused (the overwrite as the case says), the holder's calls all
// return, and the store keeps every row they wrote. What is wrong, case by
// case.
std::vector<std::string> misses_wrong(const std::vector<Miss>& misses) {
  std::vector<std::string> wrong;
  for (const Miss& m : misses) {
    for (const Replacing& call : replacing_calls()) {
      const std::string what = m.name + ", " + call.name + ": ";
      testing::TempDir tmp(testing::reachable_by_any_user());
      const fs::path dir = tmp.path() / "shared";
      fs::create_directory(dir);
      ::chmod(tmp.path().c_str(), 0755);
      ::chmod(dir.c_str(), m.folder);
      make_store(dir / kArrayFile, kBase);
      make_store(dir / "other.h5", {"other"});
      m.before(dir);
      StoreHolder holder(dir / kArrayFile, m.reader, m.holder_elsewhere);
      m.meanwhile(dir);
      const std::string outcome = in_other_process([&] {
        if (m.caller_elsewhere && !become_another_user()) return std::string("could not give up root");
        store::set_lock_steps(m.steps);
        return call.call(dir);
      });
      const std::string held = holder.finish();
      if (held != "ok") wrong.push_back(what + "the holder: " + held);
      if (outcome == "ok") wrong.push_back(what + "returned");
      if (call.name == "an overwrite" &&
          !(m.overwrite == "in use" ? in_use(outcome) : outcome.starts_with(m.overwrite)))
        wrong.push_back(what + "refused otherwise than " + m.overwrite + ": " + outcome);
      std::set<std::string> rows = kBase;
      if (!m.reader) rows.insert({"a", "a2"});
      for (std::string& w : store_wrong(dir / kArrayFile, {rows}, "the store"))
        wrong.push_back(what + w);
      for (std::string& w : strays(dir, {kArrayFile, "other.h5"})) wrong.push_back(what + w);
    }
  }
  return wrong;
}

// The lock file deleted while held, one the caller fails to open or lock, a
// file system without such locks; and, with the lock file gone, a test of
// the holder's own file locks that cannot tell (over NFS, flock(2) refuses
// an exclusive lock through a read-only descriptor with EBADF), which
// proves nothing free.
TEST(Races, ACallThatMissesAHolderAtTheLockNeverDeletesItsStore) {
  const fs::path lock_file_name(store::kLockFileName);
  const auto delete_lock_file = [&](const fs::path& dir) { fs::remove(dir / lock_file_name); };
  const auto cannot_tell = [](store::LockStep s) {
    return s == store::LockStep::FileTest ? EBADF : 0;
  };
  const std::string untold = "Io " + std::to_string(EBADF) +
                             " io error: cannot tell whether another process has the store at ";
  const std::vector<Miss> misses = {
      {.name = "the lock file deleted while the store is open for writing",
       .meanwhile = delete_lock_file},
      {.name = "the lock file deleted while the store is open read-only",
       .reader = true,
       .meanwhile = delete_lock_file},
      {.name = "the lock file not to be had for writing (EACCES)",
       .steps = [](store::LockStep s) { return s == store::LockStep::Open ? EACCES : 0; }},
      {.name = "a file system that keeps no locks",
       .steps = [](store::LockStep s) { return s == store::LockStep::Lock ? EOPNOTSUPP : 0; }},
      {.name = "opening the lock file fails (EMFILE)",
       .steps = [](store::LockStep s) { return s == store::LockStep::Open ? EMFILE : 0; },
       .overwrite = "Io " + std::to_string(EMFILE) + " io error: cannot open the lock file "},
      {.name = "locking it fails (ENOLCK)",
       .steps = [](store::LockStep s) { return s == store::LockStep::Lock ? ENOLCK : 0; },
       .overwrite = "Io " + std::to_string(ENOLCK) + " io error: cannot lock the store at "},
      {.name = "the lock file deleted, the files' locks not to be tested, a writer holding",
       .meanwhile = delete_lock_file,
       .steps = cannot_tell,
       .overwrite = untold},
      {.name = "the lock file deleted, the files' locks not to be tested, a reader holding",
       .reader = true,
       .meanwhile = delete_lock_file,
       .steps = cannot_tell,
       .overwrite = untold},
  };
  EXPECT_EQ(misses_wrong(misses), std::vector<std::string>{});
}

// Where the caller, or the holder, is another user of a shared folder: a
// lock file the caller may not write, or a folder where a read-only holder
// can make none. Changing users takes root: elsewhere the test is skipped.
TEST(Races, ACallOfAnotherUserThatMissesAHolderAtTheLockNeverDeletesItsStore) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing users takes root";
  const fs::path lock_file_name(store::kLockFileName);
  const std::vector<Miss> misses = {
      {.name = "a lock file another user made under umask 022",
       .caller_elsewhere = true,
       .folder = 0777,
       .before = [&](const fs::path& dir) { chmod_all(dir, 0666); },
       .meanwhile = [&](const fs::path& dir) { ::chmod((dir / lock_file_name).c_str(), 0644); }},
      {.name = "a lock file with its folder's bits, the caller another user",
       .caller_elsewhere = true,
       .folder = 0777,
       .before = [&](const fs::path& dir) { chmod_all(dir, 0666); }},
      {.name = "a read-only holder in a folder where it can make no lock file",
       .reader = true,
       .holder_elsewhere = true,
       .before = [&](const fs::path& dir) { fs::remove(dir / lock_file_name); }},
  };
  EXPECT_EQ(misses_wrong(misses), std::vector<std::string>{});
}

// The sweep of what killed calls left beside a store, which a compaction and
// every save run first: a temporary another process holds stays, the others
// go; one whose lock cannot be tested stays too, and the call goes on: where
// a lock test cannot tell (EBADF), and where the caller is another user than
// the killed call's, whose temporary (0600) it may not open. A refusal there
// would keep every compaction of the store out for good.
TEST(Races, TheSweepOfKilledCallsTemporariesDeletesOnlyWhatItProvedFree) {
  testing::TempDir tmp(testing::reachable_by_any_user());
  const fs::path dir = fs::canonical(tmp.path()) / "shared";
  fs::create_directory(dir);
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(dir.c_str(), 0777);
  const fs::path path = dir / kArrayFile;
  make_store(path, kBase);
  const fs::path held = store::temporary_path(path, store::kCopyTemporary, "0123456789abcdef");
  const fs::path free = store::temporary_path(store::catalog_file(path), store::kSaveTemporary,
                                              "fedcba9876543210");
  const fs::path theirs = store::temporary_path(path, store::kRepackTemporary, "00112233445566aa");
  // The store's files, as a compaction left them, open to every user.
  const auto make_temporaries = [&] {
    for (const fs::path& t : {held, free, theirs}) testing::workload::append_line(t, "x");
    chmod_all(dir, 0666);
    ::chmod(free.c_str(), 0644);
    ::chmod(theirs.c_str(), 0600);
  };
  make_temporaries();
  const testing::Holder other = testing::file_holder(held, LOCK_SH);
  ASSERT_TRUE(other.took());
  using Call = std::function<std::string(Store&)>;
  const std::vector<std::pair<std::string, Call>> calls = {
      {"a compaction", [](Store& s) { return outcome_of(Maintenance(s).compact()); }},
      {"a save of the catalog", [](Store& s) { return outcome_of(Maintenance(s).persist_catalog()); }},
  };
  struct Caller {
    std::string name;
    bool untold = false;        // every lock test answers EBADF
    bool another_user = false;  // the caller may not open `theirs`
    std::set<fs::path> stay;
  };
  std::vector<Caller> callers = {
      {.name = "the caller tests every one", .stay = {held}},
      {.name = "no lock test can tell", .untold = true, .stay = {held, free, theirs}},
  };
  // Changing users takes root.
  if (::geteuid() == 0)
    callers.push_back({.name = "the caller another user", .another_user = true,
                       .stay = {held, theirs}});
  std::vector<std::string> wrong;
  for (const auto& [name, call] : calls) {
    for (const Caller& c : callers) {
      const std::string outcome = in_other_process([&] {
        if (c.another_user && !become_another_user()) return std::string("could not give up root");
        if (c.untold)
          store::set_lock_steps([](store::LockStep s) {
            return s == store::LockStep::FileTest ? EBADF : 0;
          });
        auto s = Store::open_with_catalog(path, false, CatalogMode::Attached);
        if (!s) return "open: " + outcome_of(s);
        return call(*s);
      });
      const std::string what = name + ", " + c.name + ": ";
      if (outcome != "ok") wrong.push_back(what + outcome);
      for (const fs::path& t : {held, free, theirs}) {
        if (fs::exists(t) != c.stay.contains(t))
          wrong.push_back(what + t.filename().string() +
                          (fs::exists(t) ? " stays" : " was deleted"));
      }
      for (std::string& w : store_wrong(path, {kBase}, "the store")) wrong.push_back(what + w);
      make_temporaries();
    }
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

// --- readers where no lock file can be had ------------------------------------------

// How each kind of reader reads the store at `path` whole: read-only with the
// catalog attached or in memory, or a copy into `copies` (a folder of its
// own, whose lock file is there). "ok", or what went wrong.
std::string read_as(const std::string& kind, const fs::path& path, const fs::path& copies) {
  std::optional<Store> s;
  if (kind == "copy") {
    auto copied = Store::open_copy(path, copies / path.filename(), CatalogMode::Attached);
    if (!copied) return "copy: " + outcome_of(copied);
    s.emplace(std::move(*copied));
  } else {
    auto opened = Store::open_with_catalog(
        path, true, kind == "memory" ? CatalogMode::Memory : CatalogMode::Attached);
    if (!opened) return kind + ": " + outcome_of(opened);
    s.emplace(std::move(*opened));
  }
  const std::vector<std::string> wrong = rows_wrong(*s, values_of(kBase), {kBase});
  if (!wrong.empty()) return kind + ": " + wrong.front();
  return kind + ": " + outcome_of(s->close());
}

const std::vector<std::string> kReaders = {"attached", "memory", "copy"};

// Readers of a store whose folder has no lock file and where none can be
// made for a reason of the folder or its file system (no permission, a
// read-only file system, no room, a quota): no one holds a lock in a file
// that is not there, so each goes on, resting on the files' own locks,
// and reads every row. A failure of the process itself still refuses.
TEST(Races, ReadersGetInWhereNoLockFileCanBeMade) {
  testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path dir = root / "store";
  const fs::path copies = root / "copies";
  fs::create_directories(dir);
  fs::create_directories(copies);
  make_store(dir / kArrayFile, kBase);
  // The copies' own folder has its lock file: only the source's is missing.
  make_store(copies / "other.h5", {"other"});
  fs::remove(dir / store::kLockFileName);
  std::vector<std::string> wrong;
  for (const int err : {EACCES, EPERM, EROFS, ENOSPC, EDQUOT, EMFILE}) {
    for (const std::string& kind : kReaders) {
      const std::string outcome = in_other_process([&] {
        store::set_lock_steps([&](store::LockStep s) { return s == store::LockStep::Make ? err : 0; });
        return read_as(kind, dir / kArrayFile, copies);
      });
      // A copy's refusal names its destination first (store::naming).
      const bool refused = err == EMFILE;
      const std::string want =
          refused ? kind + ": Io " + std::to_string(EMFILE) + " io error: " : kind + ": ok";
      if (!outcome.starts_with(want) ||
          (refused && outcome.find("cannot make the lock file ") == std::string::npos))
        wrong.push_back(fmt::format("errno {}, {}: {}", err, kind, outcome));
      fs::remove(copies / kArrayFile);
      fs::remove(copies / (kArrayFile + ".sqlite"));
    }
  }
  EXPECT_FALSE(fs::exists(dir / store::kLockFileName));
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

// A tmpfs mounted for a test, and unmounted with it.
class Mount {
 public:
  Mount(const fs::path& at, const std::string& options) : at_(at) {
    fs::create_directories(at);
    const std::string command = "mount -t tmpfs -o " + options + " tmpfs '" + at.string() +
                                "' 2>/dev/null";
    mounted_ = std::system(command.c_str()) == 0;
  }
  ~Mount() {
    if (mounted_) (void)std::system(("umount '" + at_.string() + "'").c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// The same on a file system with no inode left, as a store restored into a
// full folder (or one over its user's inode quota) is: every reader reads
// every row, and the folder is as it was.
TEST(Races, ReadersGetInOnAFileSystemWithNoRoomForALockFile) {
  testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const Mount mount(root / "full", "size=16m,nr_inodes=64");
  if (!mount.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (that takes root)";
  const fs::path dir = root / "full";
  const fs::path copies = root / "copies";
  fs::create_directories(copies);
  make_store(dir / kArrayFile, kBase);
  make_store(copies / "other.h5", {"other"});
  fs::remove(dir / store::kLockFileName);
  // Every inode taken.
  for (int i = 0;; ++i) {
    const fs::path filler = dir / fmt::format("filler{}", i);
    const int fd = ::open(filler.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC);
      break;
    }
    ::close(fd);
  }
  std::vector<std::string> wrong;
  for (const std::string& kind : kReaders) {
    const std::string outcome =
        in_other_process([&] { return read_as(kind, dir / kArrayFile, copies); });
    if (outcome != kind + ": ok") wrong.push_back(outcome);
    fs::remove(copies / kArrayFile);
    fs::remove(copies / (kArrayFile + ".sqlite"));
  }
  EXPECT_FALSE(fs::exists(dir / store::kLockFileName));
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

// A store is never made at the name of its folder's lock file, nor through a
// link that leads to it: the call is refused and the lock file, and the
// locks it holds for the store another process has open, stay.
TEST(Races, TheLockFileIsNeverTakenForAStore) {
  testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  make_store(dir / kArrayFile, kBase);
  make_store(dir / "other.h5", {"other"});
  fs::create_symlink(store::kLockFileName, dir / "latest.h5");
  StoreHolder holder(dir / kArrayFile, false, false);
  std::vector<std::string> wrong;
  for (const char* name : {".kestrava.lock", "latest.h5"}) {
    const fs::path at = dir / name;
    const std::string outcomes = in_other_process([&] {
      std::string out;
      out += outcome_of(Store::create_replacing(at, CompressionPolicy::none(),
                                                CatalogMode::Attached)) + "\n";
      out += outcome_of(Store::create_with_catalog(at, false, CompressionPolicy::none(),
                                                   CatalogMode::Attached)) + "\n";
      out += outcome_of(Store::open_copy(dir / "other.h5", at, CatalogMode::Attached)) + "\n";
      out += save_to(dir / "other.h5", at, false) + "\n";
      out += outcome_of(Store::open_with_catalog(at, true, CatalogMode::Attached)) + "\n";
      out += outcome_of(Store::open_without_catalog(at, CatalogMode::Attached));
      return out;
    });
    for (const std::string& o : lines_of(outcomes))
      if (!o.starts_with("InvalidParameter ") ||
          o.find("leads to a lock file (.kestrava.lock)") == std::string::npos)
        wrong.push_back(std::string(name) + ": not refused as a lock file: " + o);
  }
  EXPECT_EQ(fs::file_size(dir / store::kLockFileName), 0u);
  // The holder's lock is where it was: another writer is still refused.
  EXPECT_TRUE(in_use(in_other_process([&] { return open_add_close(dir / kArrayFile, {"b"}); })));
  EXPECT_EQ(holder.finish(), "ok");
  std::set<std::string> rows = kBase;
  rows.insert({"a", "a2"});
  append(wrong, store_wrong(dir / kArrayFile, {rows}, "the store"));
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrava
