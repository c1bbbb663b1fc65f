// The add path on a store with an HDF5 array file and an attached catalog:
// what reaches the file, and what a failed call leaves there.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "file_name.h"
#include "storage/hdf5/backend.h"
#include "store/store.h"
#include "testing/add_requests.h"
#include "testing/catalog.h"
#include "testing/owned_faulty_backend.h"
#include "testing/temp_dir.h"

namespace kestrava {
namespace {

using testing::add_request;
using testing::BackendOp;
using testing::deterministic_series;
using testing::hours;
using testing::ramp;
using testing::single_series;

// Fixture around one path in a temporary directory. create() builds the store by hand so that the
// injector can sit between it and the HDF5 file; reopen() goes through the ordinary open call and
// has no injector. Tests let the first store go out of scope before they reopen, and backend_
// dangles from then on.
class AddOnDiskTest : public ::testing::Test {
 protected:
  AddOnDiskTest() : path_(dir_.file("store.h5")) {}

  // A new store at path_ whose array file sits behind the fault injector.
  Store create() {
    // Setup failures throw, because a GoogleTest ASSERT needs a function that returns void and
    // this one returns the Store.
    auto h5 = Hdf5Backend::create(path_.string(), CompressionPolicy::deflate(3, true));
    if (!h5) throw std::runtime_error(h5.error().to_string());
    auto backend = std::make_unique<testing::OwnedFaultyBackend>(std::move(*h5));
    // Taken before the unique_ptr moves into the store; the wrapper stays where it is on the heap,
    // so the pointer holds while the store lives.
    backend_ = backend.get();
    auto catalog = MetadataStore::open_path(append_to_file_name(path_, ".sqlite"), false);
    if (!catalog) throw std::runtime_error(catalog.error().to_string());
    return Store::from_parts(std::move(backend), std::move(*catalog), false, path_, false,
                             std::nullopt);
  }

  Store reopen() {
    auto s = Store::open_with_catalog(path_, false, CatalogMode::Attached);
    if (!s) throw std::runtime_error(s.error().to_string());
    return std::move(*s);
  }

  static int64_t rows(Store& s) {
    return testing::query_i64(s.catalog().connection(),
                              "SELECT count(*) FROM time_series_associations");
  }

  // Distinct values and interleaved resolutions: a, c, e are hourly and b, d two-hourly, so
  // grouping by pack key has to gather arrays that are not neighbours. A second call builds equal
  // values and hence equal hashes, which lets a test look the arrays up afterwards.
  static std::vector<AddRequest> batch() {
    const Period hour = Period::fixed_millis(testing::kHourMs);
    const Period two_hours = Period::fixed_millis(2 * testing::kHourMs);
    return {
        add_request(single_series("a", hour, 24, 0)),
        add_request(single_series("b", two_hours, 24, 100)),
        add_request(deterministic_series("fc", hour, hour, 2, 50)),
        add_request(single_series("c", hour, 24, 200)),
        add_request(NonSequentialTimeSeries(hours(3), ramp({3}, 70), "ns")),
        add_request(single_series("d", two_hours, 24, 300)),
        add_request(single_series("e", hour, 24, 400)),
    };
  }

  testing::TempDir dir_;
  std::filesystem::path path_;
  testing::OwnedFaultyBackend* backend_ = nullptr;
};

TEST_F(AddOnDiskTest, BulkAddWritesOneDatasetPerPackKeyAndSurvivesAReopen) {
  const auto requests = batch();
  {
    Store s = create();
    auto ids = s.add_time_series_bulk(requests);
    ASSERT_TRUE(ids) << ids.error().to_string();
    // Hourly block, two-hourly block, the forecast's own dataset, and the
    // lone series on explicit instants.
    const StorageStats stats = s.backend().stats();
    EXPECT_EQ(stats.datasets, 4u);
    EXPECT_EQ(stats.free_columns, 0u);
    EXPECT_EQ(backend_->calls(BackendOp::PutPackedBlock), 2u);
    EXPECT_EQ(backend_->calls(BackendOp::Flush), 1u);

    // The same arrays again, under other names: nothing new is written.
    backend_->reset_counts();
    std::vector<AddRequest> again;
    for (const auto& r : requests) {
      AddRequest copy = r;
      // A new owner gives the copy its own identity in the catalog while its array, and so its
      // hash, stays the same.
      copy.owner_id = 8;
      again.push_back(std::move(copy));
    }
    ASSERT_TRUE(s.add_time_series_bulk(again));
    EXPECT_EQ(s.backend().stats().datasets, 4u);
    EXPECT_EQ(backend_->calls(BackendOp::Flush), 0u);
  }
  Store s = reopen();
  // Seven rows from each of the two calls.
  EXPECT_EQ(rows(s), 14);
  for (const auto& r : requests) {
    const TypedArray& a = r.time_series.data();
    auto stored = s.backend().get_array(hash::array_hash(a), a.dtype());
    ASSERT_TRUE(stored) << r.time_series.name() << ": " << stored.error().to_string();
    EXPECT_EQ(*stored, a) << r.time_series.name();
  }
  EXPECT_EQ(s.backend().timestamp_hashes().size(), 1u);
}

TEST_F(AddOnDiskTest, FailedCallLeavesNothingInEitherFile) {
  const TimeSeriesError disk_full = TimeSeriesError::integrity("hdf5: disk full");
  for (BackendOp op : {BackendOp::Flush, BackendOp::PutPackedBlock, BackendOp::PutArray}) {
    SCOPED_TRACE(testing::backend_op_name(op));
    // Each pass starts from new files. On the first there is nothing to remove, which
    // std::filesystem::remove reports as false and not as an error.
    std::filesystem::remove(path_);
    std::filesystem::remove(append_to_file_name(path_, ".sqlite"));
    {
      Store s = create();
      // The second call of the operation: something has been written by then.
      backend_->fail_nth(op, op == BackendOp::Flush ? 1 : 2, disk_full);
      auto ids = s.add_time_series_bulk(batch());
      ASSERT_FALSE(ids);
      EXPECT_EQ(ids.error(), disk_full);
      EXPECT_EQ(rows(s), 0);
    }
    // The first store is closed by now, so these checks read what is on disk and not what the
    // failed call left in memory.
    Store s = reopen();
    EXPECT_EQ(rows(s), 0);
    for (const auto& r : batch())
      EXPECT_FALSE(*s.backend().contains(hash::array_hash(r.time_series.data())))
          << r.time_series.name();
    EXPECT_TRUE(s.backend().timestamp_hashes().empty());
  }
}

}  // namespace
}  // namespace kestrava
