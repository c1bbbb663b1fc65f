// Removing series from a store with an HDF5 array file: what leaves the file
// (and what stays), across a reopen, and a catalog held in memory that must
// never leave the on-disk pair with rows whose arrays are gone.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "storage/hdf5/backend.h"
#include "store/store.h"
#include "testing/add_requests.h"
#include "testing/catalog.h"
#include "testing/hdf5_inspect.h"
#include "testing/temp_dir.h"

namespace kestrava {
namespace {

using testing::add_request;
using testing::deterministic_series;
using testing::hours;
using testing::ramp;
using testing::single_series;

class RemoveOnDiskTest : public ::testing::Test {
 protected:
  RemoveOnDiskTest() : path_(dir_.file("store.h5")) {}

  Store create() {
    auto s = Store::create_with_catalog(path_, false, CompressionPolicy::deflate(3, true),
                                        CatalogMode::Attached);
    if (!s) throw std::runtime_error(s.error().to_string());
    return std::move(*s);
  }

  Store open(CatalogMode mode) {
    auto s = Store::open_with_catalog(path_, false, mode);
    if (!s) throw std::runtime_error(s.error().to_string());
    return std::move(*s);
  }

  // Two hourly series packed together, a forecast in a dataset of its own
  // and a series on explicit instants, added in one call.
  std::vector<TimeSeriesId> fill(Store& s) {
    const Period hour = Period::fixed_millis(testing::kHourMs);
    std::vector<AddRequest> batch = {
        add_request(single_series("a", hour, 24, 0)),
        add_request(single_series("b", hour, 24, 100)),
        add_request(deterministic_series("fc", hour, hour, 2, 50)),
        add_request(NonSequentialTimeSeries(hours(3), ramp({3}, 200), "ns")),
    };
    auto ids = s.add_time_series_bulk(batch);
    if (!ids) throw std::runtime_error(ids.error().to_string());
    return *ids;
  }

  static bool holds(Store& s, const TypedArray& a) {
    return *s.backend().contains(hash::array_hash(a));
  }

  // Every row of the store reads back whole.
  static void expect_all_readable(Store& s) {
    auto rows = s.list_metadata(ListFilter{});
    ASSERT_TRUE(rows) << rows.error().to_string();
    for (const TimeSeriesMetadata& row : *rows) {
      auto value = s.read_by_id(*row.id, ReadWindow{});
      EXPECT_TRUE(value) << row.name << ": " << value.error().to_string();
    }
  }

  testing::TempDir dir_;
  std::filesystem::path path_;
};

TEST_F(RemoveOnDiskTest, RemovedPackedColumnsAreFreeAfterAReopenAndTheRestReads) {
  std::vector<TimeSeriesId> ids;
  {
    Store s = create();
    ids = fill(s);
    const TimeSeriesId gone[] = {ids[0], ids[2], ids[3]};
    auto removed = s.remove_by_ids(gone);
    ASSERT_TRUE(removed) << removed.error().to_string();
    EXPECT_EQ(*removed, 3u);
  }
  Store s = open(CatalogMode::Attached);
  // A packed array's zeroed hash row frees its column for good; arrays with
  // datasets of their own stay in the live file until compaction.
  EXPECT_FALSE(holds(s, ramp({24}, 0)));
  EXPECT_TRUE(holds(s, ramp({4, 2}, 50)));
  EXPECT_TRUE(holds(s, ramp({24}, 100)));
  // Removal by id leaves the time axis for clearing or compaction.
  EXPECT_EQ(s.backend().timestamp_hashes().size(), 1u);
  auto b = s.read_by_id(ids[1], ReadWindow{});
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->data().bytes(), ramp({24}, 100).bytes());
  EXPECT_EQ(s.backend().stats().free_columns, 1u);

  auto cleared = s.clear_time_series(std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 1u);
  EXPECT_TRUE(s.backend().timestamp_hashes().empty());
  EXPECT_FALSE(holds(s, ramp({24}, 100)));
}

TEST_F(RemoveOnDiskTest, CatalogInMemoryDeletesNothingFromTheArrayFile) {
  std::vector<TimeSeriesId> ids;
  {
    Store s = create();
    ids = fill(s);
  }
  {
    Store s = open(CatalogMode::Memory);
    const TimeSeriesId one[] = {ids[0]};
    ASSERT_TRUE(s.remove_by_ids(one));
    ListFilter forecasts;
    forecasts.time_series_type = TimeSeriesType::Deterministic;
    ASSERT_TRUE(s.remove_by_filter(forecasts));
    auto cleared = s.clear_time_series(std::nullopt);
    ASSERT_TRUE(cleared) << cleared.error().to_string();
    EXPECT_EQ(*cleared, 2u);
    // The in-memory catalog is empty, the file still holds everything.
    EXPECT_TRUE(holds(s, ramp({24}, 0)));
    EXPECT_TRUE(holds(s, ramp({4, 2}, 50)));
    EXPECT_EQ(s.backend().timestamp_hashes().size(), 1u);
  }  // closed without saving
  Store s = open(CatalogMode::Attached);
  auto rows = s.list_metadata(ListFilter{});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 4u);
  expect_all_readable(s);
}

TEST_F(RemoveOnDiskTest, CatalogInMemoryDeletesNothingAtTheOutermostCommitEither) {
  std::vector<TimeSeriesId> ids;
  {
    Store s = create();
    ids = fill(s);
  }
  {
    Store s = open(CatalogMode::Memory);
    ASSERT_TRUE(s.begin_transaction());
    const TimeSeriesId one[] = {ids[2]};
    ASSERT_TRUE(s.remove_by_ids(one));
    ASSERT_TRUE(s.clear_time_series(std::nullopt));
    ASSERT_TRUE(s.commit_transaction());
    EXPECT_TRUE(holds(s, ramp({4, 2}, 50)));
    EXPECT_TRUE(holds(s, ramp({24}, 0)));
    EXPECT_EQ(s.backend().timestamp_hashes().size(), 1u);
  }
  Store s = open(CatalogMode::Attached);
  auto rows = s.list_metadata(ListFilter{});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 4u);
  expect_all_readable(s);
}

}  // namespace
}  // namespace kestrava
