// Removing series inside a transaction: the rows go with the open level,
// the arrays and time axes they leave unreferenced only at the outermost
// commit, and a rollback brings the rows back with their arrays in place.
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "testing/add_requests.h"
#include "testing/memory_store.h"

namespace kestrava {
namespace {

using testing::add_request;
using testing::hours;
using testing::ramp;
using testing::single_series;

// The helpers assert that each step succeeds. They return void because the ASSERT macros need
// that, and a failed ASSERT leaves the helper, not the test that called it.
class RemoveInTransactionTest : public ::testing::Test {
 protected:
  TimeSeriesId add(AddRequest request) { return memory_.add(std::move(request)); }
  bool exists(TimeSeriesId id) { return *store_.association_exists(id); }
  bool holds(const TypedArray& a) { return *backend_->inner().contains(hash::array_hash(a)); }
  size_t axes() { return backend_->inner().timestamp_hashes().size(); }
  void begin() { ASSERT_TRUE(store_.begin_transaction()); }
  void commit() { ASSERT_TRUE(store_.commit_transaction()); }
  void rollback() { ASSERT_TRUE(store_.rollback_transaction()); }
  void remove(TimeSeriesId id) {
    const TimeSeriesId ids[] = {id};
    auto removed = store_.remove_by_ids(ids);
    ASSERT_TRUE(removed) << removed.error().to_string();
    ASSERT_EQ(*removed, 1u);
  }

  // Has to be declared before the reference and the pointer that are taken from it.
  testing::MemoryStore memory_;
  Store& store_ = memory_.store;
  testing::CountingMemoryBackend* backend_ = memory_.backend;
};

// The clear counts 1, not 2, because the open transaction already sees `a` as removed. Reading
// both series after the rollback needs their arrays, which proves more than the rows being back.
TEST_F(RemoveInTransactionTest, RollbackKeepsTheRowsAndTheirArrays) {
  const TimeSeriesId a = add(add_request(single_series("a")));
  const TimeSeriesId ns = add(add_request(NonSequentialTimeSeries(hours(3), ramp({3}, 40), "ns")));
  begin();
  remove(a);
  auto cleared = store_.clear_time_series(std::nullopt);
  ASSERT_TRUE(cleared) << cleared.error().to_string();
  EXPECT_EQ(*cleared, 1u);
  EXPECT_EQ(axes(), 1u);
  rollback();
  EXPECT_TRUE(exists(a));
  EXPECT_TRUE(exists(ns));
  EXPECT_TRUE(store_.read_by_id(a, ReadWindow{}));
  EXPECT_TRUE(store_.read_by_id(ns, ReadWindow{}));
  EXPECT_EQ(axes(), 1u);
}

// The inner removal leaves the array unreferenced for a while, and the inner rollback brings the
// reference back. The outer commit must not delete the array on the strength of the undone
// removal.
TEST_F(RemoveInTransactionTest, InnerRollbackRestoresARowThatTheCommitThenKeeps) {
  const TimeSeriesId a = add(add_request(single_series("a")));
  begin();
  begin();
  remove(a);
  rollback();
  EXPECT_TRUE(exists(a));
  commit();
  EXPECT_TRUE(holds(ramp({24})));
  EXPECT_TRUE(store_.read_by_id(a, ReadWindow{}));
}

// The count of 2 is known at once, while the arrays and the axis stay in the backend until the
// commit. Deleting them earlier would leave a rollback with rows whose data is gone.
TEST_F(RemoveInTransactionTest, ClearingDefersArraysAndAxesToTheCommit) {
  add(add_request(single_series("a")));
  add(add_request(NonSequentialTimeSeries(hours(3), ramp({3}, 40), "ns"), {}, 8));
  begin();
  auto cleared = store_.clear_time_series(std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 2u);
  EXPECT_TRUE(holds(ramp({24})));
  EXPECT_EQ(axes(), 1u);
  commit();
  EXPECT_FALSE(holds(ramp({24})));
  EXPECT_FALSE(holds(ramp({3}, 40)));
  EXPECT_EQ(axes(), 0u);
}

}  // namespace
}  // namespace kestrava
