// Compaction: what it reclaims and reports, the rewritten file's packed
// datasets, stores in memory and with a catalog in memory, and failures.
#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "maintenance/maintenance.h"
#include "testing/disk_store.h"

namespace kestrava {
namespace {

using store::SaveStep;
using testing::add_request;
using testing::hours;
using testing::kHourMs;
using testing::ok;
using testing::ramp;
using testing::single_series;

class CompactTest : public testing::DiskStoreTest {
 protected:
  const Period hour = Period::fixed_millis(kHourMs);
};

// All three series have the same period and length and go in as one batch, so they share a packed
// dataset. Removing "a" and "c" leaves two free columns, which the rewrite must squeeze out around
// "b".
TEST_F(CompactTest, ThreeAddedTogetherTwoRemovedLeaveOneColumn) {
  Store s = create();
  Features tagged{{"scenario", FeatureValue::Str("high")}};
  std::vector<AddRequest> batch = {
      add_request(single_series("a", hour, 24, 0), tagged),
      add_request(single_series("b", hour, 24, 100)),
      add_request(single_series("c", hour, 24, 200)),
  };
  const std::vector<TimeSeriesId> ids = ok(s.add_time_series_bulk(batch));
  ok(s.remove_by_ids(std::vector<TimeSeriesId>{ids[0], ids[2]}));
  const std::optional<std::string> stamp = s.backend().generation();

  const CompactReport report = ok(Maintenance(s).compact());
  // Taken from the free columns counted before the rewrite: those of "a" and "c".
  EXPECT_EQ(report.slots_reclaimed, 2u);
  // "b" still needs the dataset, so the number of datasets does not fall.
  EXPECT_EQ(report.datasets_dropped, 0u);
  // Only "a" carried the scenario feature, so its set lost its last reference.
  EXPECT_EQ(report.feature_sets_reclaimed, 1u);
  // The series run on a fixed period and bring no list of instants that could be orphaned.
  EXPECT_EQ(report.timestamp_sets_reclaimed, 0u);
  EXPECT_EQ(packed_widths(s).size(), 1u);
  EXPECT_EQ(packed_widths(s).begin()->second, 1u);
  EXPECT_EQ(s.backend().stats(), (StorageStats{0, 1}));
  EXPECT_FALSE(any_file_with(".repack-"));
  {
    // Moving the store into this scope closes it before the same path is opened again.
    Store moved = std::move(s);
  }
  Store reopened = open();
  // The generation must be the same after the rewrite and the reopening as it was before.
  EXPECT_EQ(reopened.backend().generation(), stamp);
  EXPECT_EQ(read_all(reopened), std::vector<std::string>{"b"});
  EXPECT_EQ(ok(Maintenance(reopened).compact()).slots_reclaimed, 0u);
}

TEST_F(CompactTest, ARemovedSeriesOnInstantsTakesItsDatasetAndTimeAxis) {
  Store s = create();
  const std::vector<TimeSeriesId> ids = fill(s);
  // ids[3] is "ns", the only series here with its own list of instants, so both its dataset and
  // its time axis lose their last user.
  ok(s.remove_by_ids(std::vector<TimeSeriesId>{ids[3]}));
  const CompactReport report = ok(Maintenance(s).compact());
  EXPECT_EQ(report.timestamp_sets_reclaimed, 1u);
  EXPECT_EQ(report.datasets_dropped, 1u);
  EXPECT_TRUE(s.backend().timestamp_hashes().empty());
  // The values must be gone from the array file as well, not just the row from the catalog.
  EXPECT_FALSE(holds(s, ramp({3}, 200)));
  EXPECT_EQ(read_all(s), (std::vector<std::string>{"a", "b", "fc"}));
}

// Each series is added by a call of its own, unlike the batch in the first test, and the rewrite
// has to bring all five together as columns of one dataset.
TEST_F(CompactTest, SingleAddsEndUpInOneFullWidthDataset) {
  Store s = create();
  for (int i = 0; i < 5; ++i)
    ok(s.add(add_request(single_series("s" + std::to_string(i), hour, 24, 10.0 * i))));
  ok(Maintenance(s).compact());
  EXPECT_EQ(packed_widths(s).size(), 1u);
  EXPECT_EQ(packed_widths(s).begin()->second, 5u);
  EXPECT_EQ(s.backend().stats().free_columns, 0u);
  EXPECT_EQ(read_all(s).size(), 5u);
  // Looks for every array by its values, so a column lost or mixed up while merging would show.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(holds(s, ramp({24}, 10.0 * i)));
}

TEST_F(CompactTest, AKeyWiderThanTheColumnCapSpillsIntoNumberedDatasets) {
  // One step of 32768 f64 values is 256 KiB: four columns fill a 1 MiB row.
  Store s = create(path_, CompressionPolicy::none());
  std::vector<AddRequest> batch;
  for (int i = 0; i < 9; ++i) {
    // Each ramp starts at a different value, so nine distinct arrays are stored.
    SingleTimeSeries wide(testing::kSeriesStart, hour, 1, ramp({1, 32768}, 1e6 * i),
                          "w" + std::to_string(i));
    wide.element_type = ElementType::Tuple(32768, Dtype::F64);
    batch.push_back(add_request(std::move(wide)));
  }
  ok(s.add_time_series_bulk(batch));
  ok(Maintenance(s).compact());
  // The map is ordered by name, so the dataset without a number comes first, followed by the ones
  // ending in __1 and __2.
  const std::map<std::string, size_t> widths = packed_widths(s);
  ASSERT_EQ(widths.size(), 3u);
  std::vector<size_t> columns;
  std::vector<std::string> suffixes;
  for (const auto& [name, w] : widths) {
    columns.push_back(w);
    suffixes.push_back(name.substr(name.size() - 3));
  }
  // Nine columns at four per dataset split into 4, 4 and 1.
  EXPECT_EQ(columns, (std::vector<size_t>{4, 4, 1}));
  EXPECT_EQ(suffixes[1], "__1");
  EXPECT_EQ(suffixes[2], "__2");
  EXPECT_EQ(read_all(s).size(), 9u);
}

TEST_F(CompactTest, RemovingAKeyWhollyDropsItsDatasets) {
  Store s = create();
  const std::vector<TimeSeriesId> ids = fill(s);
  // "a" and "b" are the only series in a packed dataset. With both gone it is dropped whole, while
  // "fc" and "ns" live in datasets that packed_widths does not list.
  ok(s.remove_by_ids(std::vector<TimeSeriesId>{ids[0], ids[1]}));
  const CompactReport report = ok(Maintenance(s).compact());
  EXPECT_EQ(report.datasets_dropped, 1u);
  EXPECT_TRUE(packed_widths(s).empty());
  EXPECT_EQ(read_all(s), (std::vector<std::string>{"fc", "ns"}));
}

// The store is first created and filled in a scope of its own, then opened again with the
// read-only flag. The refusal comes before compaction flushes or deletes anything.
TEST_F(CompactTest, RefusesAReadOnlyStore) {
  { Store s = create(); fill(s); }
  Store s = open(path_, CatalogMode::Attached, true);
  auto report = Maintenance(s).compact();
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().is(TimeSeriesError::Kind::ReadOnlyStore));
}

// Without a path there is no file to rewrite or measure, so the report takes its slots, datasets
// and bytes from the backend's own compaction. The orphaned axis of ids[3] is still counted by the
// caller.
TEST_F(CompactTest, AStoreInMemoryReportsTheBackendsFigures) {
  Store s = ok(Store::create_with_catalog(std::nullopt, true, CompressionPolicy::none(),
                                          CatalogMode::Memory));
  const std::vector<TimeSeriesId> ids = fill(s);
  ok(s.remove_by_ids(std::vector<TimeSeriesId>{ids[0], ids[3]}));
  const CompactReport report = ok(Maintenance(s).compact());
  EXPECT_EQ(report.timestamp_sets_reclaimed, 1u);
  // Nothing may have been written to the test directory.
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(read_all(s).size(), 2u);
}

TEST_F(CompactTest, AFailedRewriteLeavesNoTemporaryAndTheStoreOnItsFile) {
  Store s = create();
  fill(s);
  // Fails the save after the rewritten file is complete but before it replaces the store's file,
  // the point where a temporary could be left behind.
  store::set_save_fault([](SaveStep step) -> Status {
    if (step == SaveStep::RepackWritten) return fail(TimeSeriesError::io("disk full", 28));
    return {};
  });
  auto report = Maintenance(s).compact();
  ASSERT_FALSE(report);
  EXPECT_FALSE(any_file_with(".repack-"));
  // The fault is not tied to this store, so it has to be cleared before anything else is saved.
  store::set_save_fault({});
  EXPECT_EQ(read_all(s).size(), 4u);
  // Reading is not enough: the store must also take new writes on its old file, here four more
  // series.
  fill(s, 50, 8);
  EXPECT_EQ(read_all(s).size(), 8u);
}

// The catalog is attached, so the removal is committed before the compaction starts and survives
// the kill. The array file is still the old one, in which the column of "a" is merely free; that
// is why the last compaction still finds one slot to reclaim.
TEST_F(CompactTest, AProcessKilledBeforeTheRenameLeavesTheOldFileWhole) {
  std::vector<TimeSeriesId> ids;
  {
    Store s = create();
    ids = fill(s);
  }
  ASSERT_TRUE(killed_at(SaveStep::RepackWritten, [&] {
    Store s = open();
    ok(s.remove_by_ids(std::vector<TimeSeriesId>{ids[0]}));
    ok(Maintenance(s).compact());
  }));
  Store s = open();
  EXPECT_EQ(read_all(s), (std::vector<std::string>{"b", "fc", "ns"}));
  EXPECT_TRUE(ok(Maintenance(s).verify_integrity()).empty());
  EXPECT_EQ(ok(Maintenance(s).compact()).slots_reclaimed, 1u);
}

// The removals exist only in memory until the compaction saves them. Opening the store again with
// its catalog attached shows that the rows on disk match the rewritten array file.
TEST_F(CompactTest, ACatalogInMemoryIsSavedWithTheRewrittenFile) {
  std::vector<TimeSeriesId> ids;
  {
    Store s = create();
    ids = fill(s);
  }
  {
    Store s = open(CatalogMode::Memory);
    ok(s.remove_by_ids(std::vector<TimeSeriesId>{ids[0], ids[3]}));
    const CompactReport report = ok(Maintenance(s).compact());
    EXPECT_EQ(report.timestamp_sets_reclaimed, 1u);
    EXPECT_FALSE(holds(s, ramp({24}, 0)));
    EXPECT_EQ(read_all(s).size(), 2u);
  }
  Store s = open();
  EXPECT_EQ(read_all(s), (std::vector<std::string>{"b", "fc"}));
  EXPECT_TRUE(s.backend().timestamp_hashes().empty());
}

// A compaction, or a save onto the store's own path, of a store whose
// catalog is in memory saves the catalog first, then swaps in the rewritten
// array file: killed before or after that swap, the store's files are a
// pair that opens, holding the saved rows, each reading back.
TEST_F(CompactTest, ACatalogInMemoryKilledAroundTheSwapLeavesAPairThatOpens) {
  struct Case {
    std::string name;
    std::function<Status(Store&)> run;
  };
  const std::vector<Case> cases = {
      {"compact",
       [](Store& s) -> Status {
         auto report = Maintenance(s).compact();
         if (!report) return fail(std::move(report).error());
         return {};
       }},
      {"persist_to its own path", [this](Store& s) { return Maintenance(s).persist_to(path_); }},
  };
  for (const Case& c : cases) {
    // Two operations and two kill points make four runs, each starting from an emptied directory
    // and a freshly filled store.
    for (SaveStep step : {SaveStep::RepackWritten, SaveStep::Swapped}) {
      SCOPED_TRACE(c.name + (step == SaveStep::Swapped ? ", after the swap" : ", before it"));
      std::filesystem::remove_all(dir_.path());
      std::filesystem::create_directories(dir_.path());
      std::vector<TimeSeriesId> ids;
      {
        Store s = create();
        ids = fill(s);
      }
      ASSERT_TRUE(killed_at(step, [&] {
        Store s = open(CatalogMode::Memory);
        ok(s.remove_by_ids(std::vector<TimeSeriesId>{ids[0], ids[3]}));
        ok(c.run(s));
      }));
      // Read-only comes first, so the pair is seen just as the kill left it, before a writable
      // store could change anything.
      for (bool read_only : {true, false}) {
        Store s = open(path_, CatalogMode::Attached, read_only);
        // The rows are the same for both kill points: the removals are already in the saved
        // catalog, whether or not the array file was swapped.
        EXPECT_EQ(read_all(s), (std::vector<std::string>{"b", "fc"}));
        EXPECT_TRUE(ok(Maintenance(s).verify_integrity()).empty());
      }
    }
  }
}

// What compactions, saves and copies killed halfway left beside a store, of
// every kind, goes with the next compaction or save of that store; files
// that only look alike stay.
TEST_F(CompactTest, TemporariesOfAKilledCompactionOrSaveGoWithTheNextOne) {
  Store s = create();
  fill(s);
  // Names made of the store's file, a kind and sixteen hex digits, some with a SQLite side-file
  // ending.
  const std::vector<std::string> stale = {"store.h5.repack-0123456789abcdef",
                                          "store.h5.repack-0123456789abcdef-journal",
                                          "store.h5.persist-0123456789abcdef",
                                          "store.h5.sqlite.persist-0123456789abcdef",
                                          "store.h5.sqlite.persist-0123456789abcdef-wal",
                                          "store.h5.copy-0123456789abcdef"};
  // These differ from the stale names only by what follows the digits, so matching on the prefix
  // alone would delete them.
  const std::vector<std::string> kept = {"store.h5.repack-0123456789abcdef~",
                                         "store.h5.copy-0123456789abcdef.bak"};
  for (const auto& name : stale) std::ofstream(dir_.file(name)) << "junk";
  for (const auto& name : kept) std::ofstream(dir_.file(name)) << "junk";
  ASSERT_TRUE(Maintenance(s).compact());
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir_.file(name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir_.file(name))) << name;
  EXPECT_EQ(read_all(s).size(), 4u);
}

// A save onto the store's own path and a compaction, each with the catalog
// in memory and killed once its rewritten array file was written, leave that
// file beside the store; whichever call comes next, with the catalog in
// memory or attached, leaves the store's two files and nothing else.
TEST_F(CompactTest, TheNextCompactionOrSaveAfterKilledOnesLeavesNoTemporary) {
  struct Next {
    std::string name;
    CatalogMode mode;
    std::function<Status(Store&)> run;
  };
  // Drops the report and keeps only success or failure, so that it fits the same signature as the
  // saves.
  auto compact = [](Store& s) -> Status {
    auto report = Maintenance(s).compact();
    if (!report) return fail(std::move(report).error());
    return {};
  };
  const std::vector<Next> nexts = {
      {"compact", CatalogMode::Attached, compact},
      {"compact, the catalog in memory", CatalogMode::Memory, compact},
      {"persist_to its own path, the catalog in memory", CatalogMode::Memory,
       [this](Store& s) { return Maintenance(s).persist_to(path_); }},
      {"persist_catalog, the catalog in memory", CatalogMode::Memory,
       [](Store& s) { return Maintenance(s).persist_catalog(); }},
      {"persist_catalog", CatalogMode::Attached,
       [](Store& s) { return Maintenance(s).persist_catalog(); }},
  };
  for (const Next& next : nexts) {
    SCOPED_TRACE(next.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    {
      Store s = create();
      fill(s);
    }
    // Each call deletes what the ones before it left: the first one's
    // temporary is kept aside while the second runs.
    ASSERT_TRUE(killed_at(SaveStep::RepackWritten, [&] {
      // The catalog must be in memory here: that is the mode in which a save onto the own path
      // rewrites the array file and so reaches the kill point.
      Store s = open(CatalogMode::Memory);
      ok(Maintenance(s).persist_to(path_));
    }));
    const testing::TempDir aside;
    std::vector<std::string> temporaries;
    for (const std::string& f : files())
      if (f != "store.h5" && f != "store.h5.sqlite") {
        temporaries.push_back(f);
        std::filesystem::rename(dir_.file(f), aside.file(f));
      }
    ASSERT_TRUE(killed_at(SaveStep::RepackWritten, [&] {
      Store s = open(CatalogMode::Memory);
      ok(Maintenance(s).compact());
    }));
    // Brings the first call's leftovers back beside those of the second, so the next call faces
    // both at once.
    for (const std::string& f : temporaries) std::filesystem::rename(aside.file(f), dir_.file(f));
    // Each prefix adds one if any file carries it, so 2 means both kinds are present. Without this
    // the final check could pass with nothing to clean up.
    size_t kinds = 0;
    for (std::string_view prefix : {"store.h5.persist-", "store.h5.repack-"})
      kinds += std::ranges::any_of(files(), [&](const std::string& f) { return f.starts_with(prefix); });
    ASSERT_EQ(kinds, 2u) << ::testing::PrintToString(files());
    {
      Store s = open(next.mode);
      ok(next.run(s));
      EXPECT_EQ(read_all(s).size(), 4u);
    }
    // Compares the whole listing after the store has closed, so any other leftover, side files
    // included, fails the test.
    EXPECT_EQ(files(), (std::vector<std::string>{"store.h5", "store.h5.sqlite"}));
  }
}

}  // namespace
}  // namespace kestrava
