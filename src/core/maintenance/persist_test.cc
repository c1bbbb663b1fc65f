// Saving a store to another place: the new pair at the destination, what a
// failure or a stop between the two renames leaves, saves onto the store's
// own files, and the array half alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "maintenance/maintenance.h"
#include "storage/hdf5/journal.h"
#include "store/files.h"
#include "store/generation.h"
#include "testing/disk_store.h"
#include "testing/holder.h"

namespace kestrava {
namespace {

using store::SaveStep;
using testing::ok;

class PersistTest : public testing::DiskStoreTest {
 protected:
  std::filesystem::path dest_ = dir_.file("dest.h5");

  static void write_junk(const std::filesystem::path& p) { std::ofstream(p) << "junk"; }
};

TEST_F(PersistTest, OverAnUnrelatedStoreReplacesBothHalvesWithOneNewStamp) {
  Store s = create();
  fill(s);
  ok(s.remove_by_ids(std::vector<TimeSeriesId>{ok(s.list_metadata(ListFilter{}))[0].id.value()}));
  {
    Store other = create(dest_);
    fill(other, 1000);
  }
  // Leftovers of the old catalog's log that must never meet the new catalog.
  write_junk(dir_.file("dest.h5.sqlite-wal"));
  write_junk(dir_.file("dest.h5.sqlite-shm"));
  const std::optional<std::string> own_stamp = s.backend().generation();

  ASSERT_TRUE(Maintenance(s).persist_to(dest_));

  // The open store's journal and catalog log stand beside it; the saved
  // pair is two files and nothing else.
  EXPECT_EQ(files(), (std::vector<std::string>{"dest.h5", "dest.h5.sqlite", "store.h5",
                                               "store.h5-journal", "store.h5.sqlite",
                                               "store.h5.sqlite-shm", "store.h5.sqlite-wal"}));
  const std::optional<std::string> stamp = catalog_stamp(dest_);
  ASSERT_TRUE(stamp);
  EXPECT_NE(stamp, own_stamp);
  Store saved = open(dest_);
  EXPECT_EQ(saved.backend().generation(), stamp);
  EXPECT_EQ(read_all(saved), (std::vector<std::string>{"b", "fc", "ns"}));
  EXPECT_FALSE(holds(saved, testing::ramp({24}, 0)));    // removed before the save
  EXPECT_FALSE(holds(saved, testing::ramp({24}, 1000)));  // the old destination's
  // The source goes on as before.
  EXPECT_EQ(s.backend().generation(), own_stamp);
  EXPECT_EQ(read_all(s).size(), 3u);
}

TEST_F(PersistTest, AStopBetweenTheRenamesLeavesAPairThatRefusesToOpen) {
  Store s = create();
  fill(s);
  {
    Store other = create(dest_);
    fill(other, 1000);
  }
  store::set_save_fault([](SaveStep step) -> Status {
    if (step == SaveStep::BetweenRenames) return fail(TimeSeriesError::io("stopped", 0));
    return {};
  });
  auto saved = Maintenance(s).persist_to(dest_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "cannot persist onto " + dest_.string() + ": stopped");
  EXPECT_FALSE(any_file_with(".persist-"));
  auto reopened = Store::open_with_catalog(dest_, false, CatalogMode::Attached);
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(reopened.error().is(TimeSeriesError::Kind::MismatchedArtifact));
}

TEST_F(PersistTest, AProcessKilledBetweenTheRenamesLeavesAPairThatRefusesToOpen) {
  { Store s = create(); fill(s); }
  { Store other = create(dest_); fill(other, 1000); }
  ASSERT_TRUE(killed_at(SaveStep::BetweenRenames, [&] {
    Store s = open();
    ok(Maintenance(s).persist_to(dest_));
  }));
  auto reopened = Store::open_with_catalog(dest_, false, CatalogMode::Attached);
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(reopened.error().is(TimeSeriesError::Kind::MismatchedArtifact));
  Store s = open();
  EXPECT_EQ(read_all(s).size(), 4u);
  // Saving again repairs the destination.
  ASSERT_TRUE(Maintenance(s).persist_to(dest_));
  Store saved = open(dest_);
  EXPECT_EQ(read_all(saved).size(), 4u);
}

TEST_F(PersistTest, AProcessKilledBeforeTheRenamesLeavesTheOldDestination) {
  { Store s = create(); fill(s); }
  { Store other = create(dest_); fill(other, 1000, 9); }
  ASSERT_TRUE(killed_at(SaveStep::Staged, [&] {
    Store s = open();
    ok(Maintenance(s).persist_to(dest_));
  }));
  Store other = open(dest_);
  EXPECT_EQ(ok(other.list_metadata(ListFilter{})).front().owner_id, 9);
  EXPECT_EQ(read_all(other).size(), 4u);
}

TEST_F(PersistTest, AFailedStageLeavesTheDestinationAndNoTemporary) {
  Store s = create();
  fill(s);
  {
    Store other = create(dest_);
    fill(other, 1000);
  }
  const std::optional<std::string> dest_stamp = catalog_stamp(dest_);
  store::set_save_fault([](SaveStep step) -> Status {
    if (step == SaveStep::Staged) return fail(TimeSeriesError::io("disk full", 28));
    return {};
  });
  ASSERT_FALSE(Maintenance(s).persist_to(dest_));
  EXPECT_FALSE(any_file_with(".persist-"));
  EXPECT_EQ(catalog_stamp(dest_), dest_stamp);
  Store other = open(dest_);
  EXPECT_EQ(read_all(other).size(), 4u);
}

TEST_F(PersistTest, RefusesADestinationThisProcessHasOpen) {
  Store s = create();
  fill(s);
  Store other = create(dest_);
  auto saved = Maintenance(s).persist_to(dest_);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is(TimeSeriesError::Kind::StoreInUse));
  EXPECT_FALSE(any_file_with(".persist-"));
  EXPECT_TRUE(read_all(other).empty());
}

TEST_F(PersistTest, RefusesTheStoresOwnCatalogFilesAsDestination) {
  Store s = create();
  fill(s);
  for (const char* name :
       {"store.h5.sqlite", "store.h5.sqlite-wal", "store.h5.sqlite-shm", "store.h5-journal"}) {
    for (bool arrays_only : {false, true}) {
      auto saved = arrays_only ? Maintenance(s).persist_arrays_to(dir_.file(name))
                               : Maintenance(s).persist_to(dir_.file(name));
      ASSERT_FALSE(saved) << name;
      EXPECT_TRUE(saved.error().is(TimeSeriesError::Kind::InvalidParameter)) << name;
    }
  }
  EXPECT_EQ(read_all(s).size(), 4u);
  EXPECT_EQ(files(), (std::vector<std::string>{"store.h5", "store.h5-journal", "store.h5.sqlite",
                                               "store.h5.sqlite-shm", "store.h5.sqlite-wal"}));
}

TEST_F(PersistTest, OntoItsOwnPathWithAnAttachedCatalogOnlyFlushes) {
  Store s = create();
  fill(s);
  const std::optional<std::string> stamp = s.backend().generation();
  store::set_save_fault([](SaveStep) -> Status { return fail(TimeSeriesError::io("wrote", 0)); });
  ASSERT_TRUE(Maintenance(s).persist_to(path_));
  EXPECT_EQ(s.backend().generation(), stamp);
  EXPECT_FALSE(any_file_with(".persist-"));
}

TEST_F(PersistTest, AReadOnlyStoreSavesElsewhereButNotOverItself) {
  { Store s = create(); fill(s); }
  Store s = open(path_, CatalogMode::Attached, true);
  auto own = Maintenance(s).persist_to(path_);
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().is(TimeSeriesError::Kind::ReadOnlyStore));
  ASSERT_TRUE(Maintenance(s).persist_to(dest_));
  Store saved = open(dest_);
  EXPECT_EQ(read_all(saved).size(), 4u);
}

TEST_F(PersistTest, AStoreInMemorySavesUncompressedAndStaysInMemory) {
  Store s = ok(Store::create_with_catalog(std::nullopt, true, CompressionPolicy::deflate(3, true),
                                          CatalogMode::Memory));
  fill(s);
  ASSERT_TRUE(Maintenance(s).persist_to(dest_));
  EXPECT_FALSE(s.path());
  fill(s, 500, 8);  // still usable
  Store saved = open(dest_);
  EXPECT_EQ(saved.get_compression(), CompressionPolicy::none());
  EXPECT_EQ(read_all(saved).size(), 4u);
  EXPECT_EQ(saved.backend().generation(), catalog_stamp(dest_));
}

TEST_F(PersistTest, OntoItsOwnPathWithACatalogInMemoryWritesBothHalvesAndGoesOn) {
  std::vector<TimeSeriesId> ids;
  {
    Store s = create();
    ids = fill(s);
  }
  {
    Store s = open(CatalogMode::Memory);
    ok(s.remove_by_ids(std::vector<TimeSeriesId>{ids[0]}));
    EXPECT_TRUE(holds(s, testing::ramp({24}, 0)));  // the catalog file still references it
    ASSERT_TRUE(Maintenance(s).persist_to(path_));
    EXPECT_FALSE(holds(s, testing::ramp({24}, 0)));
    EXPECT_TRUE(s.catalog_in_memory());
    EXPECT_EQ(read_all(s).size(), 3u);
    fill(s, 300, 8);  // arrays reach the new file
    ASSERT_TRUE(Maintenance(s).persist_catalog());
  }
  Store s = open();
  EXPECT_EQ(read_all(s).size(), 7u);
  EXPECT_FALSE(any_file_with(".persist-"));
}

TEST_F(PersistTest, AFailedReopenDetachesTheStore) {
  { Store s = create(); fill(s); }
  Store s = open(CatalogMode::Memory);
  const std::filesystem::path path = path_;
  store::set_save_fault([path](SaveStep step) -> Status {
    // The renamed file is replaced by one that cannot be opened.
    if (step == SaveStep::Swapped) std::ofstream(path) << "not an array file";
    return {};
  });
  auto saved = Maintenance(s).persist_to(path_);
  ASSERT_FALSE(saved);
  ASSERT_TRUE(s.detached());
  EXPECT_NE(s.detached()->to_string().find("close it and open the store again"),
            std::string::npos);
  // Every later write and save is refused rather than going to no file.
  auto added = s.add(testing::add_request(testing::single_series("late", Period::fixed_millis(testing::kHourMs), 24, 9)));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), *s.detached());
  EXPECT_FALSE(Maintenance(s).persist_to(dest_));
  EXPECT_FALSE(Maintenance(s).compact());
  EXPECT_FALSE(Maintenance(s).verify_integrity());
}

TEST_F(PersistTest, EverySaveAndCompactionRefusesAnOpenTransaction) {
  { Store s = create(); fill(s); }
  Store s = open(CatalogMode::Memory);
  ok(s.begin_transaction());
  fill(s, 10, 8);
  const std::pair<std::string, Status> cases[] = {
      {"persist", Maintenance(s).persist_to(dest_)},
      {"persist", Maintenance(s).persist_to(path_)},
      {"persist", Maintenance(s).persist_arrays_to(dest_)},
      {"persist the catalog", Maintenance(s).persist_catalog()},
      {"compact",
       [&]() -> Status {
         KESTRAVA_TRY_VOID(Maintenance(s).compact());
         return {};
       }()},
  };
  for (const auto& [what, result] : cases) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().text(),
              "cannot " + what + " while a transaction is open; commit or roll back first");
  }
  EXPECT_FALSE(any_file_with(".persist-"));
  EXPECT_FALSE(any_file_with("dest"));
  // Pending arrays are verified where they wait.
  EXPECT_TRUE(ok(Maintenance(s).verify_integrity()).empty());
  ok(s.commit_transaction());
  ASSERT_TRUE(Maintenance(s).persist_to(dest_));
  Store saved = open(dest_);
  EXPECT_EQ(read_all(saved).size(), 8u);
}

TEST_F(PersistTest, PersistCatalog) {
  Store mem = ok(Store::create_with_catalog(std::nullopt, true, CompressionPolicy::none(),
                                            CatalogMode::Memory));
  auto refused = Maintenance(mem).persist_catalog();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "an in-memory store has no HDF5 file for a catalog to pair with; use persist_to");

  { Store s = create(); fill(s); }
  {
    Store s = open(CatalogMode::Memory);
    fill(s, 700, 8);
    ASSERT_TRUE(Maintenance(s).persist_catalog());
    EXPECT_FALSE(any_file_with(".persist-"));
    ok(s.remove_by_ids(std::vector<TimeSeriesId>{ok(s.list_metadata(ListFilter{}))[0].id.value()}));
  }  // the removal was never saved
  {
    Store s = open();
    EXPECT_EQ(s.backend().generation(), catalog_stamp(path_));
    EXPECT_EQ(read_all(s).size(), 8u);
    ASSERT_TRUE(Maintenance(s).persist_catalog());  // attached: a flush
  }
  Store ro = open(path_, CatalogMode::Attached, true);
  auto read_only = Maintenance(ro).persist_catalog();
  ASSERT_FALSE(read_only);
  EXPECT_TRUE(read_only.error().is(TimeSeriesError::Kind::ReadOnlyStore));
}

TEST_F(PersistTest, PersistArraysTo) {
  Store s = create();
  const std::vector<TimeSeriesId> ids = fill(s);
  ok(s.remove_by_ids(std::vector<TimeSeriesId>{ids[0]}));

  auto own = Maintenance(s).persist_arrays_to(path_);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().text(), "cannot persist a store's arrays onto its own array file");

  write_junk(dir_.file("taken.h5.sqlite"));
  auto taken = Maintenance(s).persist_arrays_to(dir_.file("taken.h5"));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is(TimeSeriesError::Kind::StoreExists));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("taken.h5")));

  {
    // An array file without a catalog is replaced.
    Store other = create(dest_);
    fill(other, 1000);
  }
  std::filesystem::remove(dir_.file("dest.h5.sqlite"));
  ASSERT_TRUE(Maintenance(s).persist_arrays_to(dest_));
  EXPECT_FALSE(any_file_with(".persist-"));
  Store saved = ok(Store::open_without_catalog(dest_, CatalogMode::Attached));
  EXPECT_TRUE(read_all(saved).empty());
  for (double offset : {100.0})
    EXPECT_TRUE(holds(saved, testing::ramp({24}, offset)));
  EXPECT_TRUE(holds(saved, testing::ramp({4, 2}, 50)));
  EXPECT_TRUE(holds(saved, testing::ramp({3}, 200)));
  EXPECT_FALSE(holds(saved, testing::ramp({24}, 0)));
  EXPECT_FALSE(holds(saved, testing::ramp({24}, 1000)));  // the replaced file's
  EXPECT_EQ(saved.backend().timestamp_hashes().size(), 1u);
  EXPECT_TRUE(saved.backend().generation());
  EXPECT_NE(saved.backend().generation(), s.backend().generation());
}

// A directory where a save would rename or delete a file is found before
// anything is written: the save fails naming it and leaves the directory
// as it was (once only the array file was renamed into place, and the
// message named no path).
TEST_F(PersistTest, ADirectoryAtAnyFileASaveReplacesIsRefusedBeforeAnythingMoves) {
  Store s = create();
  fill(s);
  struct Case {
    const char* directory;
    bool arrays_only;
  };
  const Case cases[] = {
      {"dest.h5", false},
      {"dest.h5.sqlite", false},
      {"dest.h5.sqlite-wal", false},
      {"dest.h5.sqlite-shm", false},
      {"dest.h5", true},
  };
  for (const Case& c : cases) {
    const std::filesystem::path directory = dir_.file(c.directory);
    std::filesystem::create_directory(directory);
    const std::vector<std::string> before = files();
    auto saved =
        c.arrays_only ? Maintenance(s).persist_arrays_to(dest_) : Maintenance(s).persist_to(dest_);
    ASSERT_FALSE(saved) << c.directory;
    EXPECT_TRUE(saved.error().is(TimeSeriesError::Kind::Io)) << c.directory;
    EXPECT_EQ(saved.error().code(), EISDIR) << c.directory;
    EXPECT_EQ(saved.error().text(),
              fmt::format("cannot persist onto {}: it is a directory, not a regular file",
                          directory.string()));
    EXPECT_EQ(files(), before) << c.directory;
    std::filesystem::remove(directory);
  }
  ASSERT_TRUE(Maintenance(s).persist_to(dest_));
  Store saved = open(dest_);
  EXPECT_EQ(read_all(saved).size(), 4u);
}

// A journal a killed writer left hot beside the destination: the kind that
// could roll the new file back with the old file's bytes.
void leave_hot_journal(const std::filesystem::path& file) {
  namespace journal = hdf5::journal;
  auto writer = std::move(journal::Writer::open(file.native()).value());
  const std::vector<uint8_t> bytes(100, 0xab);
  // Past the superblock's signature, which the library never rewrites.
  ASSERT_TRUE(writer->write(200, bytes));
  ASSERT_TRUE(writer->settle(false));
}

TEST_F(PersistTest, TheReplacedFilesJournalAndStaleTemporariesGo) {
  Store s = create();
  fill(s);
  { Store other = create(dest_); }
  leave_hot_journal(dest_);
  // What saves, compactions and copies killed halfway left: every temporary
  // of either half, with its companions; files that only look alike stay.
  const std::vector<std::string> stale = {
      "dest.h5.persist-0123456789abcdef", "dest.h5.persist-0123456789abcdef-journal",
      "dest.h5.sqlite.persist-fedcba9876543210", "dest.h5.sqlite.persist-fedcba9876543210-wal",
      "dest.h5.sqlite.persist-fedcba9876543210-shm", "dest.h5.repack-0123456789abcdef",
      "dest.h5.repack-0123456789abcdef-journal", "dest.h5.copy-0123456789abcdef",
      "dest.h5.sqlite.copy-0123456789abcdef"};
  const std::vector<std::string> kept = {"dest.h5.persist-0123456789ABCDEF",
                                         "dest.h5.persist-0123456789abcde",
                                         "dest.h5.persist-0123456789abcdef.bak",
                                         "other.h5.persist-0123456789abcdef"};
  for (const auto& name : stale) write_junk(dir_.file(name));
  for (const auto& name : kept) write_junk(dir_.file(name));

  ASSERT_TRUE(Maintenance(s).persist_to(dest_));

  EXPECT_FALSE(std::filesystem::exists(hdf5::journal::journal_path(dest_.native())));
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir_.file(name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir_.file(name))) << name;
  Store copy = open(dest_);
  EXPECT_EQ(read_all(copy).size(), 4u);
}

// What lies at one of a save's destination files before and after a call:
// its kind and, for a regular file, its bytes.
std::string state_of(const std::filesystem::path& p) {
  const auto type = std::filesystem::symlink_status(p).type();
  std::string out = std::to_string(static_cast<int>(type));
  if (type == std::filesystem::file_type::regular) {
    std::ifstream in(p, std::ios::binary);
    out.append(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// What a create killed while SQLite made the catalog leaves: the stamped
// array file, the catalog and its hot rollback journal. A save there takes
// that journal away with the catalog it belongs to, before the new catalog
// takes the name: no later open rolls it back over the saved catalog.
TEST_F(PersistTest, OverAKilledCreatesHotCatalogJournalTheSavedCatalogStays) {
  Store s = create();
  fill(s);
  ok(Hdf5Backend::create(dest_.string(), CompressionPolicy::none(), store::mint_generation()));
  const std::filesystem::path rollback = dir_.file("dest.h5.sqlite-journal");
  testing::leave_hot_rollback_journal(store::catalog_file(dest_));
  ASSERT_TRUE(std::filesystem::exists(rollback));

  ok(Maintenance(s).persist_to(dest_));

  EXPECT_FALSE(std::filesystem::exists(rollback));
  for (bool read_only : {true, false, true}) {
    Store saved = ok(Store::open_with_catalog(dest_, read_only, CatalogMode::Attached));
    EXPECT_EQ(read_all(saved).size(), 4u) << read_only;
  }
}

// The logs of a writer killed after commits, left behind when its two files
// were moved away by hand, are all that holds its last commits: a save there
// is refused, naming the first, and every file stays as it was.
TEST_F(PersistTest, LogsWithoutTheirFilesAreRefusedNamingThem) {
  namespace fs = std::filesystem;
  Store s = create();
  fill(s);
  struct Case {
    std::string what;
    std::vector<std::string> kept;  // the logs left beside no file
    std::string named;
  };
  const Case cases[] = {
      {"the array file's journal and the catalog's logs",
       {"-journal", ".sqlite-wal", ".sqlite-shm"}, "dest.h5-journal"},
      {"the array file's journal", {"-journal"}, "dest.h5-journal"},
      {"the catalog's log", {".sqlite-wal", ".sqlite-shm"}, "dest.h5.sqlite-wal"},
      {"a catalog's hot rollback journal", {}, "dest.h5.sqlite-journal"},
  };
  const fs::path away = dir_.file("away");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(away);
    fs::create_directory(away);
    if (c.kept.empty()) {
      testing::leave_hot_rollback_journal(store::catalog_file(dest_));
      fs::rename(store::catalog_file(dest_), away / "dest.h5.sqlite");
    } else {
      { Store other = create(dest_); fill(other, 500); }
      testing::kill_a_writer(dest_);
      for (const char* suffix : {"-journal", ".sqlite-wal", ".sqlite-shm"}) {
        const fs::path log = dest_.string() + suffix;
        ASSERT_TRUE(fs::exists(log)) << log;
        if (std::find(c.kept.begin(), c.kept.end(), suffix) == c.kept.end()) fs::remove(log);
      }
      fs::rename(dest_, away / "dest.h5");
      fs::rename(store::catalog_file(dest_), away / "dest.h5.sqlite");
    }
    std::map<std::string, std::string> before;
    for (const auto& e : testing::entries(dir_.path()))
      if (e.path().filename().string().starts_with("dest.h5")) before[e.path().filename()] = state_of(e.path());
    for (bool arrays_only : {false, true}) {
      const Status saved = arrays_only ? Maintenance(s).persist_arrays_to(dest_)
                                       : Maintenance(s).persist_to(dest_);
      ASSERT_FALSE(saved) << arrays_only;
      EXPECT_TRUE(saved.error().is(TimeSeriesError::Kind::StoreExists)) << saved.error().to_string();
      EXPECT_EQ(saved.error().path(), dir_.file(c.named).string());
      std::map<std::string, std::string> after;
      for (const auto& e : testing::entries(dir_.path()))
        if (e.path().filename().string().starts_with("dest.h5")) after[e.path().filename()] = state_of(e.path());
      EXPECT_EQ(after, before);
    }
    for (const auto& [name, state] : before) fs::remove(dir_.file(name));
  }
}

TEST_F(PersistTest, ADestinationAnotherProcessWritesIsRefused) {
  Store s = create();
  fill(s);
  { Store other = create(dest_); }
  testing::Holder writer([&] {
    // Kept open until the process ends.
    return bool(*new auto(Store::open_with_catalog(dest_, false, CatalogMode::Attached)));
  });
  ASSERT_TRUE(writer.took());
  const auto before = files();
  auto saved = Maintenance(s).persist_to(dest_);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is(TimeSeriesError::Kind::Io)) << saved.error().to_string();
  EXPECT_NE(saved.error().text().find("in use by another process"), std::string::npos);
  EXPECT_EQ(files(), before);
  writer.let_go();
  Store other = open(dest_);
  EXPECT_EQ(read_all(other).size(), 0u);
}

// A save refuses, before anything is written, a destination file that is not
// a store's file or that its owner protected, naming the path and what lies
// there; the file stays as it was. Once such saves replaced the null device
// (through a link) with a regular file, and wrote an array file over another
// store's catalog, leaving that store failing with "file is not a database".
TEST_F(PersistTest, RefusesADestinationFileThatIsNotAStoresOrIsProtected) {
  namespace fs = std::filesystem;
  using Kind = TimeSeriesError::Kind;
  {
    Store other = create(dir_.file("other.h5"));
    fill(other, 1000);
  }
  const fs::path other_h5 = dir_.file("other.h5");
  const fs::path other_catalog = dir_.file("other.h5.sqlite");
  enum class Saver { DiskStore, MemoryStore, ArraysOnly };
  struct Case {
    const char* target;  // the destination file the case puts something at
    std::function<void(const fs::path&)> make;
    Kind kind;
    int code;  // the Io error's errno
    const char* what;
    bool arrays_too;  // whether persist_arrays_to meets it as well
  };
  const auto junk = [](const fs::path& p) { std::ofstream(p) << "junk"; };
  const auto empty = [](const fs::path& p) { std::ofstream{p}; };
  const auto copy_of = [](const fs::path& from) {
    return [from](const fs::path& p) { fs::copy_file(from, p); };
  };
  const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); };
  const auto null_device = [](const fs::path& p) { fs::create_symlink("/dev/null", p); };
  const auto read_only = [&](const fs::path& from) {
    return [from](const fs::path& p) {
      fs::copy_file(from, p);
      fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    };
  };
  const std::string not_a_store = "; a save replaces only the files of a store";
  const std::string protected_file =
      "it is read-only, and a save does not replace a file protected from writing";
  const Case cases[] = {
      {"dest.h5", junk, Kind::InvalidParameter, 0, "it is not an HDF5 file", true},
      {"dest.h5", empty, Kind::InvalidParameter, 0, "it is an empty file, not an HDF5 file", true},
      {"dest.h5", copy_of(other_catalog), Kind::InvalidParameter, 0,
       "it is an SQLite database, not an HDF5 file", true},
      {"dest.h5.sqlite", junk, Kind::InvalidParameter, 0, "it is not an SQLite database", false},
      {"dest.h5.sqlite", empty, Kind::InvalidParameter, 0,
       "it is an empty file, not an SQLite database", false},
      {"dest.h5.sqlite", copy_of(other_h5), Kind::InvalidParameter, 0,
       "it is an HDF5 file, not an SQLite database", false},
      {"dest.h5", null_device, Kind::Io, EINVAL, "it is a character device, not a regular file",
       true},
      {"dest.h5", fifo, Kind::Io, EINVAL, "it is a FIFO (named pipe), not a regular file", true},
      {"dest.h5.sqlite", fifo, Kind::Io, EINVAL, "it is a FIFO (named pipe), not a regular file",
       false},
      {"dest.h5.sqlite-wal", null_device, Kind::Io, EINVAL,
       "it is a character device, not a regular file", false},
      {"dest.h5.sqlite-shm", fifo, Kind::Io, EINVAL,
       "it is a FIFO (named pipe), not a regular file", false},
      {"dest.h5", read_only(other_h5), Kind::Io, EACCES, protected_file.c_str(), true},
      {"dest.h5.sqlite", read_only(other_catalog), Kind::Io, EACCES, protected_file.c_str(),
       false},
  };
  Store disk = create();
  fill(disk);
  Store memory = ok(Store::create_with_catalog(std::nullopt, true, CompressionPolicy::none(),
                                               CatalogMode::Memory));
  fill(memory);
  for (const Case& c : cases) {
    for (Saver saver : {Saver::DiskStore, Saver::MemoryStore, Saver::ArraysOnly}) {
      if (saver == Saver::ArraysOnly && !c.arrays_too) continue;
      SCOPED_TRACE(fmt::format("{}: {}, saver {}", c.target, c.what, static_cast<int>(saver)));
      const fs::path target = dir_.file(c.target);
      c.make(target);
      const std::vector<std::string> names = files();
      const std::string before = state_of(target);
      const Status saved = saver == Saver::MemoryStore  ? Maintenance(memory).persist_to(dest_)
                           : saver == Saver::ArraysOnly ? Maintenance(disk).persist_arrays_to(dest_)
                                                        : Maintenance(disk).persist_to(dest_);
      ASSERT_FALSE(saved);
      EXPECT_TRUE(saved.error().is(c.kind)) << saved.error().to_string();
      if (c.kind == Kind::Io) {
        EXPECT_EQ(saved.error().code(), c.code);
      }
      EXPECT_EQ(saved.error().text(),
                fmt::format("cannot persist onto {}: {}{}", target.string(), c.what,
                            c.kind == Kind::Io ? "" : not_a_store));
      EXPECT_EQ(files(), names);
      EXPECT_EQ(state_of(target), before);
      fs::remove(target);
    }
  }
  // Both stores go on saving, and the store whose files were copied is untouched.
  ASSERT_TRUE(Maintenance(disk).persist_to(dest_));
  EXPECT_EQ(read_all(disk).size(), 4u);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  Store other = open(other_h5);
  EXPECT_EQ(read_all(other).size(), 4u);
}

// A save or compaction whose directory is missing fails with an Io error
// naming the file it could not create and the cause, not the HDF5 library's
// error stack as an IntegrityError; a compaction whose folder went away
// says so before it writes anything. Nothing is left behind.
TEST_F(PersistTest, SavesAndCompactionIntoAMissingDirectoryNameThePathAndTheCause) {
  namespace fs = std::filesystem;
  const fs::path sub = dir_.file("sub");
  fs::create_directory(sub);
  Store disk = create(sub / "store.h5");
  fill(disk);
  Store memory = ok(Store::create_with_catalog(std::nullopt, true, CompressionPolicy::none(),
                                               CatalogMode::Memory));
  fill(memory);
  const fs::path missing = dir_.file("missing") / "dest.h5";
  struct Case {
    const char* what;
    std::function<Status()> call;
    std::string starts;  // how the message starts
    std::string ends;
  };
  // Each names the destination first, then the temporary it could not make.
  const std::string cannot_create_in_missing =
      missing.string() + ": cannot create " + missing.string() + ".persist-";
  const std::string no_such_file = ": No such file or directory (os error 2)";
  const Case cases[] = {
      {"persist_to", [&] { return Maintenance(disk).persist_to(missing); },
       "cannot persist onto " + cannot_create_in_missing, no_such_file},
      {"persist_to in memory", [&] { return Maintenance(memory).persist_to(missing); },
       "cannot persist onto " + cannot_create_in_missing, no_such_file},
      {"persist_arrays_to", [&] { return Maintenance(disk).persist_arrays_to(missing); },
       "cannot persist the arrays onto " + cannot_create_in_missing, no_such_file},
      {"compact",
       [&] {
         // The store's own directory goes away under it.
         fs::rename(sub, dir_.file("moved"));
         auto compacted = Maintenance(disk).compact();
         fs::rename(dir_.file("moved"), sub);
         return compacted ? Status{} : fail(std::move(compacted).error());
       },
       "cannot compact the store at " + (sub / "store.h5").string() + ": " + sub.string() +
           " no longer leads to this store's folder",
       "; nothing was changed"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> before = files();
    const Status failed = c.call();
    ASSERT_FALSE(failed) << c.what;
    EXPECT_TRUE(failed.error().is(TimeSeriesError::Kind::Io)) << failed.error().to_string();
    EXPECT_EQ(failed.error().code(), ENOENT) << c.what;
    const std::string& text = failed.error().text();
    EXPECT_TRUE(text.starts_with(c.starts)) << text;
    EXPECT_TRUE(text.ends_with(c.ends)) << text;
    EXPECT_EQ(files(), before) << c.what;
  }
  EXPECT_FALSE(fs::exists(dir_.file("missing")));
  // The open store's files, its journal among them, and no temporary.
  for (const auto& entry : testing::entries(sub))
    EXPECT_TRUE(entry.path().filename().string().starts_with("store.h5.")
                    ? entry.path().filename().string().starts_with("store.h5.sqlite")
                    : entry.path().filename() == "store.h5" ||
                          entry.path().filename() == "store.h5-journal")
        << entry.path();
  EXPECT_EQ(read_all(disk).size(), 4u);
  ok(Maintenance(disk).compact());
}

}  // namespace
}  // namespace kestrava
