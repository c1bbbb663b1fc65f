// Rewriting the live set into a brand-new array file: what goes where, and
// what is left out.
#include <gtest/gtest.h>

#include "maintenance/maintenance.h"
#include "testing/disk_store.h"

namespace kestrava {
namespace {

using testing::add_request;
using testing::hours;
using testing::kHourMs;
using testing::ok;
using testing::ramp;

class RewriteTest : public testing::DiskStoreTest {
 protected:
  // Creates the target uncompressed in the test's directory and copies the live set of `s` into
  // it. The backend comes back still open, so the tests query it directly instead of reopening the
  // file.
  std::unique_ptr<Hdf5Backend> rewrite(Store& s) {
    auto target = ok(Hdf5Backend::create(dir_.file("new.h5").string(), CompressionPolicy::none()));
    ok(Maintenance(s).materialize_into(*target));
    return target;
  }
};

TEST_F(RewriteTest, AStoreWithoutRowsGivesAFileWithoutDatasets) {
  Store s = create();
  fill(s);
  ok(s.clear_time_series(std::nullopt));
  auto target = rewrite(s);
  EXPECT_EQ(target->stats(), StorageStats{});
  EXPECT_TRUE(target->timestamp_hashes().empty());
}

TEST_F(RewriteTest, PlacesEachArrayByItsRowsAndTimeAxis) {
  Store s = create();
  std::vector<Instant> other_axis = hours(4);
  std::vector<AddRequest> batch = {
      add_request(NonSequentialTimeSeries(hours(3), ramp({3}, 1), "x")),
      add_request(NonSequentialTimeSeries(hours(3), ramp({3}, 2), "y")),
      add_request(NonSequentialTimeSeries(other_axis, ramp({4}, 3), "alone")),
      add_request(testing::deterministic_series("fc", Period::fixed_millis(kHourMs),
                                                Period::fixed_millis(kHourMs), 2, 50)),
      add_request(testing::single_series("gone", Period::fixed_millis(kHourMs), 24, 70)),
  };
  // The test relies on the ids coming back in batch order: ids[4] has to be "gone", the one series
  // removed before the rewrite.
  const std::vector<TimeSeriesId> ids = ok(s.add_time_series_bulk(batch));
  ok(s.remove_by_ids(std::vector<TimeSeriesId>{ids[4]}));
  auto target = rewrite(s);

  const ArrayLocation x = ok(target->locate(hash::array_hash(ramp({3}, 1))));
  const ArrayLocation y = ok(target->locate(hash::array_hash(ramp({3}, 2))));
  EXPECT_EQ(x.kind, ArrayLocation::Kind::Packed);
  // x and y have the same length and the same time axis, so they end up as columns of one dataset.
  // "alone" has an axis of four steps that no other series shares.
  EXPECT_EQ(x.path, y.path);
  // Compared as sets, because which of the two gets column 0 is left open.
  EXPECT_EQ(std::set<size_t>({x.column, y.column}), (std::set<size_t>{0, 1}));
  EXPECT_EQ(ok(target->locate(hash::array_hash(ramp({4}, 3)))).kind,
            ArrayLocation::Kind::Standalone);
  EXPECT_EQ(ok(target->locate(hash::array_hash(ramp({4, 2}, 50)))).kind,
            ArrayLocation::Kind::Standalone);
  EXPECT_FALSE(ok(target->contains(hash::array_hash(ramp({24}, 70)))));
  EXPECT_EQ(target->stats(), (StorageStats{0, 3}));
  // The axes are hours(3), stored once for x and y, and hours(4) for "alone". The series with a
  // fixed period add none.
  EXPECT_EQ(target->timestamp_hashes().size(), 2u);
  // Reads y back out of the shared dataset, which would fail if the location pointed at x's
  // column.
  EXPECT_EQ(ok(target->get_array(hash::array_hash(ramp({3}, 2)), Dtype::F64)).bytes(),
            ramp({3}, 2).bytes());
}

}  // namespace
}  // namespace kestrava
