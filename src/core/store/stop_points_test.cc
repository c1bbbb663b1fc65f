// A store stopped at every write: a forked child runs calls that create many
// datasets (a transaction of mixed adds and removals, a bulk add of mixed
// kinds, a single forecast) over a store whose array groups are already full
// enough for those calls to split their symbol-table nodes and B-tree, and is
// made to stop at its N-th write to the array file or its journal - before
// the write, halfway through it (the whole sectors of its first half, as a
// disk leaves a write cut short), or after it - for every N. After each stop:
// - the file seen read-only (the journal laid over it) is the file as it
//   stood at its last completed flush, and looking changes nothing on disk;
// - the rollback, itself stopped after and halfway through each record and
//   run again, gives that file byte for byte and leaves the journal empty;
// - the store opens and holds exactly the rows of the calls that returned
//   (or those and the rows of the interrupted call, whole), every one
//   reading back its own values.
// A create, and the catalog-only commit after it, are stopped at every write
// too: what is left opens as the store with what returned, or is leftovers
// that a create at the same path replaces.
// KESTRAVA_STOP_POINT_STRIDE=k takes every k-th point only (sanitizer runs);
// a create's few points are all taken.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalog_tables/store_attributes.h"
#include "storage/hdf5/journal.h"
#include "store/store.h"
#include "testing/add_requests.h"
#include "testing/disk_store.h"
#include "testing/store_workload.h"
#include "testing/temp_dir.h"
#include "types/hash.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
namespace journal = hdf5::journal;
using testing::add_request;
using testing::kHourMs;
using testing::ok;

constexpr int kStoppedExit = 77;

using namespace testing::workload;


// What a file's groups are made of, by the signatures of their parts: the
// group B-tree nodes ("TREE", node type 0) and symbol-table nodes ("SNOD")
// (a split adds one), and the size and address of each local heap's data
// ("HEAP"; a heap that fills up grows, moving when it cannot grow in place).
struct GroupParts {
  size_t trees = 0;
  size_t symbols = 0;
  std::set<std::pair<uint64_t, uint64_t>> heap_data;
};

GroupParts group_parts(const fs::path& p) {
  const std::string bytes = read_bytes(p);
  GroupParts parts;
  for (size_t at = bytes.find("TREE"); at != std::string::npos; at = bytes.find("TREE", at + 1))
    if (at + 4 < bytes.size() && bytes[at + 4] == 0) ++parts.trees;
  for (size_t at = bytes.find("SNOD"); at != std::string::npos; at = bytes.find("SNOD", at + 1))
    ++parts.symbols;
  // "HEAP", version 0, three reserved bytes, then the data size, the free
  // list's offset and the data's address, 8 bytes each.
  for (size_t at = bytes.find("HEAP"); at != std::string::npos; at = bytes.find("HEAP", at + 1)) {
    if (at + 32 > bytes.size() || bytes[at + 4] != 0) continue;
    uint64_t size = 0, address = 0;
    std::memcpy(&size, bytes.data() + at + 8, sizeof size);
    std::memcpy(&address, bytes.data() + at + 24, sizeof address);
    parts.heap_data.emplace(size, address);
  }
  return parts;
}

// --- the rig ---------------------------------------------------------------------

// Counts the writes (each with three stop points: before it, halfway through
// it, after it) and stops the process at the chosen point; logs the array
// file's digest at every commit.
class StopRig : public journal::IoHook {
 public:
  StopRig(uint64_t point, fs::path log) : point_(point), log_(std::move(log)) {}

  static bool is_write(journal::IoOp op) { return op != journal::IoOp::Committed; }

  size_t before(journal::IoOp op, size_t len) override {
    if (!is_write(op)) return len;
    const uint64_t first = 3 * writes_++;
    if (op == journal::IoOp::JournalHeader) ++headers_;
    if (point_ == first || (point_ == first + 1 && len / 2 == 0)) stop();
    if (point_ == first + 1) return len / 2;
    return len;
  }
  void after(journal::IoOp op, std::string_view file) override {
    if (op == journal::IoOp::Committed) {
      file_ = file;
      log_commit();
      return;
    }
    if (op == journal::IoOp::JournalHeader) {
      file_ = file;
      // A header written after the first is a commit: once it is written
      // (a header lies in one sector, written whole or not at all), the
      // flushed file stands.
      if (headers_ > 1) log_commit();
    }
    if (point_ == 3 * (writes_ - 1) + 2) stop();
  }
  [[noreturn]] void stop() override { ::_exit(kStoppedExit); }
  uint64_t writes() const { return writes_; }

 private:
  void log_commit() { append_line(log_, "commit " + hex(file_digest(file_))); }

  uint64_t point_;
  fs::path log_;
  std::string file_;
  uint64_t writes_ = 0;
  uint64_t headers_ = 0;
};

// Stops a rollback after (or halfway through) its stretch of saved bytes
// `record`.
class RollbackRig : public journal::IoHook {
 public:
  RollbackRig(size_t record, bool halfway) : record_(record), halfway_(halfway) {}
  size_t before(journal::IoOp op, size_t len) override {
    if (op == journal::IoOp::RollbackRecord && seen_ == record_ && halfway_) return len / 2;
    return len;
  }
  void after(journal::IoOp op, std::string_view) override {
    if (op == journal::IoOp::RollbackRecord && seen_++ == record_) stop();
  }
  [[noreturn]] void stop() override { ::_exit(kStoppedExit); }

 private:
  size_t record_;
  bool halfway_;
  size_t seen_ = 0;
};

// --- one stop point -------------------------------------------------------------

class Case {
 public:
  Case(fs::path dir, const fs::path& base_dir, CompressionPolicy policy)
      : dir_(std::move(dir)), policy_(policy) {
    fs::create_directories(dir_);
    for (const char* f : {"store.h5", "store.h5.sqlite"})
      fs::copy_file(base_dir / f, dir_ / f, fs::copy_options::overwrite_existing);
    base_digest_ = hex(file_digest(store()));
  }
  fs::path store() const { return dir_ / "store.h5"; }
  // The child reaches the store through a symbolic link to its folder; the
  // checks, through the real path: one file has one journal by either name.
  fs::path linked_store() const {
    const fs::path link = dir_.parent_path() / (dir_.filename().string() + "-link");
    if (!fs::is_symlink(link)) fs::create_directory_symlink(dir_, link);
    return link / "store.h5";
  }
  fs::path journal_file() const { return journal::journal_path(store().native()); }
  fs::path log() const { return dir_ / "log"; }

  // Runs the calls in a child stopped at `point`; its exit status.
  int run(uint64_t point, uint64_t* writes = nullptr) {
    fs::remove(log());
    const fs::path count = dir_ / "writes";
    const int status = in_child([&] {
      StopRig rig(point, log());
      journal::set_io_hook(&rig);
      {
        Store s = ok(Store::open_with_catalog(linked_store(), false, CatalogMode::Attached));
        size_t k = 0;
        for (const Call& c : the_calls()) {
          run_call(s, c);
          append_line(log(), "call " + std::to_string(++k));
        }
      }
      append_line(count, std::to_string(rig.writes()));
      journal::set_io_hook(nullptr);
    });
    if (writes) *writes = std::stoull(read_bytes(count));
    return status;
  }

  // Everything wrong with the store as the stopped child left it.
  std::vector<std::string> check() {
    std::vector<std::string> wrong;
    std::string expected = base_digest_;
    size_t done = 0;
    std::istringstream lines(read_bytes(log()));
    for (std::string word, value; lines >> word >> value;) {
      if (word == "commit") expected = value;
      if (word == "call") done = std::stoul(value);
    }
    const std::string& want = expected;

    const std::string crashed = read_bytes(store());
    const bool has_journal = fs::exists(journal_file());
    const std::string crashed_journal = has_journal ? read_bytes(journal_file()) : "";

    // The read-only view: the journal over the file, nothing written.
    if (has_journal) {
      journal::Fd file(::open(store().c_str(), O_RDONLY));
      journal::Fd fd(::open(journal_file().c_str(), O_RDONLY));
      auto view = journal::View::read(file.get(), store().native(), fd, journal_file().native());
      if (!view) {
        wrong.push_back("view: " + view.error().to_string());
      } else {
        std::string seen = crashed;
        const uint64_t size = *view ? (*view)->size() : crashed.size();
        seen.resize(size, '\0');
        if (*view) {
          auto span = std::span(reinterpret_cast<uint8_t*>(seen.data()), seen.size());
          if (!(*view)->overlay(0, span)) wrong.push_back("view: overlay failed");
        }
        if (hex(digest(seen)) != want) wrong.push_back("view: not the file of the last flush");
      }
    } else if (hex(digest(crashed)) != want) {
      wrong.push_back("no journal, and the file is not that of the last flush");
    }
    check_rows(done, true, wrong);
    check_copy(want, done, wrong);
    if (read_bytes(store()) != crashed ||
        (has_journal && read_bytes(journal_file()) != crashed_journal))
      wrong.push_back("a read-only open changed the files");

    // The rollback, stopped after and halfway through each record, then run
    // again.
    if (has_journal) {
      journal::Fd fd(::open(journal_file().c_str(), O_RDONLY));
      auto contents = journal::read_contents(fd.get(), journal_file().native());
      // The rollback puts back one stretch of saved bytes at a time.
      journal::RangeSet saved;
      if (contents)
        for (const journal::Record& r : contents->records)
          if (r.kind == journal::Record::Kind::Save) saved.add(r.offset, r.end());
      const size_t records = saved.ranges().size();
      for (size_t r = 0; r < records; ++r) {
        for (bool halfway : {false, true}) {
          const int status = in_child([&] {
            RollbackRig rig(r, halfway);
            journal::set_io_hook(&rig);
            (void)journal::roll_back(store().native());
          });
          if (status != kStoppedExit) wrong.push_back("an interrupted rollback did not stop");
          ++rollbacks_tried_;
          roll_back_and_compare(want, "rollback after an interrupted one", wrong);
          restore(crashed, crashed_journal);
        }
      }
    }
    roll_back_and_compare(want, "rollback", wrong);
    check_rows(done, false, wrong);
    if (fs::exists(journal_file())) wrong.push_back("a journal stayed after a clean close");
    if (hex(file_digest(store())) != want)
      wrong.push_back("an open for writing that wrote nothing changed the file");
    return wrong;
  }

  size_t rollbacks_tried() const { return rollbacks_tried_; }

  // A copy of the store's folder as the stopped child left it (new inodes,
  // the journal included, as cp -r or a restored backup makes it) is
  // recovered like the original: the store of the last flush, every row
  // right. The original stays as it was.
  void check_copy(const std::string& want, size_t done, std::vector<std::string>& wrong) {
    const fs::path copy = dir_.parent_path() / (dir_.filename().string() + "-copy");
    fs::create_directories(copy);
    for (const fs::directory_entry& e : testing::entries(dir_))
      if (e.path().filename().string().starts_with("store.h5"))
        fs::copy_file(e.path(), copy / e.path().filename(), fs::copy_options::overwrite_existing);
    for (std::string& w : rows_of(copy / "store.h5", done)) wrong.push_back("copy: " + w);
    if (hex(file_digest(copy / "store.h5")) != want)
      wrong.push_back("copy: not the file of the last flush");
    fs::remove_all(copy);
  }

  // The calls completed before the stop, by the log.
  size_t calls_done() const {
    size_t done = 0;
    std::istringstream lines(read_bytes(log()));
    for (std::string word, value; lines >> word >> value;)
      if (word == "call") done = std::stoul(value);
    return done;
  }

  // Whether the stopped child left a journal holding records.
  bool journal_holds_records() const {
    if (!fs::exists(journal_file())) return false;
    journal::Fd fd(::open(journal_file().c_str(), O_RDONLY));
    auto contents = journal::read_contents(fd.get(), journal_file().native());
    return contents && contents->hot && !contents->records.empty();
  }

  // Everything wrong with the store at `path` against the calls done.
  std::vector<std::string> rows_of(const fs::path& path, size_t done) {
    std::vector<std::string> wrong;
    check_rows_at(path, done, false, wrong);
    return wrong;
  }

 private:
  void restore(const std::string& file, const std::string& journal) {
    std::ofstream(store(), std::ios::binary | std::ios::trunc) << file;
    std::ofstream(journal_file(), std::ios::binary | std::ios::trunc) << journal;
  }

  void roll_back_and_compare(const std::string& want, const std::string& what,
                             std::vector<std::string>& wrong) {
    if (auto rolled = journal::roll_back(store().native()); !rolled)
      wrong.push_back(what + ": " + rolled.error().to_string());
    if (hex(file_digest(store())) != want) wrong.push_back(what + ": not the file of the last flush");
    if (fs::exists(journal_file())) {
      journal::Fd fd(::open(journal_file().c_str(), O_RDONLY));
      auto contents = journal::read_contents(fd.get(), journal_file().native());
      if (!contents || contents->hot) wrong.push_back(what + ": the journal is not empty");
    }
  }

  // The rows are those of the first `done` calls, or of one more when the
  // interrupted call committed before the stop, and read back exactly.
  void check_rows(size_t done, bool read_only, std::vector<std::string>& wrong) {
    check_rows_at(store(), done, read_only, wrong);
  }
  void check_rows_at(const fs::path& path, size_t done, bool read_only,
                     std::vector<std::string>& wrong) {
    const std::string how = read_only ? "read-only: " : "";
    auto opened = Store::open_with_catalog(path, read_only, CatalogMode::Attached);
    if (!opened) {
      wrong.push_back(how + "open: " + opened.error().to_string());
      return;
    }
    Store& s = *opened;
    std::set<std::string> names;
    const std::vector<TimeSeriesMetadata> rows = ok(s.list_metadata(ListFilter{}));
    std::vector<TimeSeriesId> ids;
    for (const TimeSeriesMetadata& row : rows) {
      names.insert(row.name);
      ids.push_back(*row.id);
    }
    auto read = s.read_by_ids(ids, ReadWindow{});
    if (!read) {
      wrong.push_back(how + "read: " + read.error().to_string());
      return;
    }
    for (size_t i = 0; i < rows.size(); ++i)
      if ((*read)[i].data() != values().at(rows[i].name))
        wrong.push_back(how + rows[i].name + ": values differ");
    if (names != names_after(done) && names != names_after(done + 1))
      wrong.push_back(how + "the rows are not those of " + std::to_string(done) + " calls");
  }

  // Built again when the base's size changed since.
  static const std::map<std::string, TypedArray>& values() {
    static std::map<std::string, TypedArray> v;
    static size_t built_for = 0;
    if (built_for != base_series) {
      v = all_values();
      built_for = base_series;
    }
    return v;
  }

  fs::path dir_;
  CompressionPolicy policy_;
  std::string base_digest_;
  size_t rollbacks_tried_ = 0;
};

// --- the test --------------------------------------------------------------------

// A compression policy, and the size of the base store, chosen so that the
// calls split the group's B-tree or grow its heap (each only happens at
// certain numbers of links).
struct Setting {
  CompressionPolicy policy;
  size_t base_series;
  bool splits_btree;
  bool grows_heap;
};

class StopPoints : public ::testing::TestWithParam<Setting> {};

TEST_P(StopPoints, EveryStopLeavesTheStoreOfTheLastCompletedFlush) {
  const Setting& setting = GetParam();
  const CompressionPolicy policy = setting.policy;
  base_series = setting.base_series;
  testing::TempDir tmp;
  const fs::path base = tmp.file("base");
  fs::create_directories(base);
  make_base(base, policy);

  // A run that is never stopped counts the writes and must itself hold.
  uint64_t writes = 0;
  {
    Case whole(tmp.file("whole"), base, policy);
    const GroupParts before = group_parts(whole.store());
    ASSERT_EQ(whole.run(UINT64_MAX, &writes), 0);
    // The calls split the groups' nodes and grow a heap that filled up:
    // what tears when a kill lands in the library's own rewrite of them.
    const GroupParts after = group_parts(whole.store());
    EXPECT_GT(after.symbols, before.symbols);
    if (setting.splits_btree) {
      EXPECT_GT(after.trees, before.trees);
    }
    if (setting.grows_heap) {
      EXPECT_NE(after.heap_data, before.heap_data);
    }
    std::printf("group nodes: B-tree %zu -> %zu, symbol table %zu -> %zu; heaps (size@address):",
                before.trees, after.trees, before.symbols, after.symbols);
    for (const auto& [size, address] : before.heap_data) std::printf(" %llu@%llu",
        static_cast<unsigned long long>(size), static_cast<unsigned long long>(address));
    std::printf(" ->");
    for (const auto& [size, address] : after.heap_data) std::printf(" %llu@%llu",
        static_cast<unsigned long long>(size), static_cast<unsigned long long>(address));
    std::printf("\n");
    EXPECT_EQ(whole.check(), std::vector<std::string>{});
  }
  const uint64_t points = 3 * writes;
  ASSERT_GT(writes, 100u) << "the calls no longer make many writes";

  const PointRun run = each_point(points, tmp.path(), [&](uint64_t point, const fs::path& dir) {
    Case c(dir, base, policy);
    std::vector<std::string> wrong;
    if (const int status = c.run(point); status != kStoppedExit)
      wrong.push_back("the writer was not stopped (" + std::to_string(status) + ")");
    for (const std::string& w : c.check()) wrong.push_back(w);
    append_line(tmp.file("rollbacks"), std::to_string(c.rollbacks_tried()));
    return wrong;
  });
  uint64_t rollbacks = 0;
  std::istringstream counts(read_bytes(tmp.file("rollbacks")));
  for (uint64_t n; counts >> n;) rollbacks += n;
  std::printf("stop points: %llu of %llu writes x 3 covered; %llu rollbacks stopped partway\n",
              static_cast<unsigned long long>(run.covered), static_cast<unsigned long long>(writes),
              static_cast<unsigned long long>(rollbacks));
  EXPECT_EQ(run.failures, std::vector<std::string>{});
}

// A copy of a store a killed writer left is the store of its last flush,
// and the source stays as it was for its own open to roll back.
TEST(StopPoint, ACopyOfAKilledWritersStoreIsTheStoreOfItsLastFlush) {
  testing::TempDir tmp;
  const fs::path base = tmp.file("base");
  fs::create_directories(base);
  make_base(base, CompressionPolicy::none());
  uint64_t writes = 0;
  {
    Case whole(tmp.file("whole"), base, CompressionPolicy::none());
    ASSERT_EQ(whole.run(UINT64_MAX, &writes), 0);
  }
  // The first stop in the second half of the run that leaves records.
  for (uint64_t point = 3 * writes / 2; point < 3 * writes; ++point) {
    Case c(tmp.file("p" + std::to_string(point)), base, CompressionPolicy::none());
    ASSERT_EQ(c.run(point), kStoppedExit);
    if (!c.journal_holds_records()) continue;
    const std::string file = read_bytes(c.store());
    const std::string journal = read_bytes(c.journal_file());
    const fs::path copy = tmp.file("copy.h5");
    { ok(Store::open_copy(c.store(), copy, CatalogMode::Attached)); }
    EXPECT_EQ(c.rows_of(copy, c.calls_done()), std::vector<std::string>{});
    EXPECT_EQ(read_bytes(c.store()), file);
    EXPECT_EQ(read_bytes(c.journal_file()), journal);
    // Byte for byte what the source's own rollback gives.
    ok(journal::roll_back(c.store().native()));
    EXPECT_TRUE(read_bytes(copy) == read_bytes(c.store()));
    return;
  }
  FAIL() << "no stop left a journal with records";
}

// --- a store's creation ------------------------------------------------------

// Runs a create and a catalog-only commit (a store attribute) at `dir`'s
// store.h5 in a child stopped at `point`; the log says which calls returned.
int run_create(const fs::path& dir, uint64_t point, uint64_t* writes = nullptr) {
  const int status = in_child([&] {
    StopRig rig(point, dir / "log");
    journal::set_io_hook(&rig);
    {
      Store s = ok(Store::create_with_catalog(dir / "store.h5", false, CompressionPolicy::none(),
                                              CatalogMode::Attached));
      append_line(dir / "log", "returned create");
      ok(StoreAttributes(s).set_store_attribute("who", "me"));
      append_line(dir / "log", "returned attribute");
    }
    append_line(dir / "writes", std::to_string(rig.writes()));
    journal::set_io_hook(nullptr);
  });
  if (writes) *writes = std::stoull(read_bytes(dir / "writes"));
  return status;
}

// Whether `store`'s attribute "who" reads "me" (false when it is absent);
// Io when it cannot be read.
Result<bool> has_attribute(Store& store) {
  KESTRAVA_TRY(const std::optional<std::string> who,
               StoreAttributes(store).get_store_attribute("who"));
  return who == "me";
}

// Everything wrong with what a stopped create left at `dir`: it must open as
// the store with what returned, or, when the create never returned, give
// way to a new create at the same path that leaves a store and nothing else.
std::vector<std::string> create_leftovers_wrong(const fs::path& dir) {
  std::vector<std::string> wrong;
  const std::string log = read_bytes(dir / "log");
  const bool created = log.find("returned create") != std::string::npos;
  const bool attributed = log.find("returned attribute") != std::string::npos;
  const fs::path path = dir / "store.h5";
  {
    auto opened = Store::open_with_catalog(path, false, CatalogMode::Attached);
    if (opened) {
      const Result<bool> has = has_attribute(*opened);
      if (!has) wrong.push_back("the attribute: " + has.error().to_string());
      else if (attributed && !*has) wrong.push_back("the attribute that returned is lost");
      return wrong;
    }
    if (created) {
      wrong.push_back("the create returned, the store does not open: " +
                      opened.error().to_string());
      return wrong;
    }
  }
  {
    auto again = Store::create_with_catalog(path, false, CompressionPolicy::none(),
                                            CatalogMode::Attached);
    if (!again) {
      wrong.push_back("a create over the leftovers: " + again.error().to_string());
      return wrong;
    }
    if (Status set = StoreAttributes(*again).set_store_attribute("who", "me"); !set)
      wrong.push_back("the new store: " + set.error().to_string());
  }
  std::set<std::string> names;
  for (const auto& entry : testing::entries(dir))
    if (entry.path().filename().string().starts_with("store.h5"))
      names.insert(entry.path().filename().string());
  if (names != std::set<std::string>{"store.h5", "store.h5.sqlite"})
    wrong.push_back("files beside the new store");
  auto reopened = Store::open_with_catalog(path, false, CatalogMode::Attached);
  if (!reopened || !has_attribute(*reopened).value_or(false))
    wrong.push_back("the new store does not open with its attribute");
  return wrong;
}

// A create is stopped at every write to the array file or its journal,
// before, halfway through and after it, the catalog-only commit that follows
// it and the close included.
TEST(CreateStopPoints, EveryStopLeavesAStoreThatOpensOrLeftoversACreateReplaces) {
  testing::TempDir tmp;
  uint64_t writes = 0;
  {
    const fs::path whole = tmp.file("whole");
    fs::create_directories(whole);
    ASSERT_EQ(run_create(whole, UINT64_MAX, &writes), 0);
    EXPECT_EQ(create_leftovers_wrong(whole), std::vector<std::string>{});
  }
  ASSERT_GT(writes, 3u) << "the create no longer writes through the journal";
  // Few enough to take every one, under the sanitizers too.
  std::vector<std::string> failures;
  uint64_t covered = 0, reopened = 0;
  for (uint64_t point = 0; point < 3 * writes; ++point) {
    const fs::path dir = tmp.file("p" + std::to_string(point));
    fs::create_directories(dir);
    if (const int status = run_create(dir, point); status != kStoppedExit) {
      failures.push_back("point " + std::to_string(point) + ": the create was not stopped");
      continue;
    }
    ++covered;
    if (Store::open_with_catalog(dir / "store.h5", true, CatalogMode::Attached)) ++reopened;
    for (const std::string& w : create_leftovers_wrong(dir))
      failures.push_back("point " + std::to_string(point) + ": " + w);
  }
  std::printf("create stop points: %llu of %llu writes x 3 covered; %llu left a store that "
              "opens, the rest leftovers a create replaced\n",
              static_cast<unsigned long long>(covered), static_cast<unsigned long long>(writes),
              static_cast<unsigned long long>(reopened));
  // Both outcomes are reached: stops before the catalog's commit and after.
  EXPECT_GT(reopened, 0u);
  EXPECT_LT(reopened, covered);
  EXPECT_EQ(failures, std::vector<std::string>{});
}

// A process killed once its create returned, before or after a
// catalog-only commit, writes nothing more to the array file: the store
// opens with what was committed.
TEST(CreateStopPoints, AKillAfterTheCreateReturnedKeepsTheStoreAndItsCommits) {
  for (bool with_attribute : {false, true}) {
    SCOPED_TRACE(with_attribute ? "after the attribute" : "before the attribute");
    testing::TempDir tmp;
    const fs::path path = tmp.file("store.h5");
    const int status = in_child([&] {
      Store s = ok(Store::create_with_catalog(path, false, CompressionPolicy::none(),
                                              CatalogMode::Attached));
      if (with_attribute) ok(StoreAttributes(s).set_store_attribute("who", "me"));
      ::_exit(kStoppedExit);
    });
    ASSERT_EQ(status, kStoppedExit);
    for (bool read_only : {true, false}) {
      auto opened = Store::open_with_catalog(path, read_only, CatalogMode::Attached);
      ASSERT_TRUE(opened) << opened.error().to_string();
      EXPECT_EQ(has_attribute(*opened).value_or(false), with_attribute);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Compression, StopPoints,
                         ::testing::Values(Setting{CompressionPolicy::deflate(3, true), 240, true,
                                                   false},
                                           Setting{CompressionPolicy::none(), 320, false, true}),
                         [](const auto& info) {
                           return info.param.policy.is_none() ? std::string("None")
                                                              : std::string("Deflate");
                         });

}  // namespace
}  // namespace kestrava
