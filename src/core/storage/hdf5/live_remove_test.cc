// Removing from a live array file: what was in the file at the last flush
// stays there (only a packed column's hash row is zeroed), so HDF5 never
// frees space that a link a kill left behind could still point into; what
// was made since the last flush is unlinked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/hdf5/backend.h"
#include "storage/hdf5/format.h"
#include "testing/arrays.h"
#include "testing/hdf5_inspect.h"
#include "testing/temp_dir.h"

namespace kestrava {
namespace {

PackGroup hourly() { return PackGroup::regular(Period::fixed_millis(3'600'000)); }

TypedArray ramp(size_t n, double offset) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = offset + static_cast<double>(i);
  return testing::f64_array({n}, std::move(v));
}

std::vector<Instant> axis(int64_t first) {
  std::vector<Instant> out;
  for (int64_t i = 0; i < 3; ++i) out.push_back(Instant::at(2024, 1, 1).plus_millis(first + i).value());
  return out;
}

class LiveRemove : public ::testing::Test {
 protected:
  LiveRemove() : path_(tmp_.file("live.h5").string()) {
    b_ = std::move(Hdf5Backend::create(path_, CompressionPolicy::deflate(3, true)).value());
  }
  void reopen() {
    b_.reset();
    b_ = std::move(Hdf5Backend::open(path_, false).value());
  }
  ContentHash put(const TypedArray& a, ArrayLayout layout = ArrayLayout::packed()) {
    EXPECT_TRUE(b_->put_array(hash::array_hash(a), a, hourly(), layout).value_or(false));
    return hash::array_hash(a);
  }
  bool linked(const std::string& name) {
    return testing::link_exists(b_->lock()->single_group.get(), name.c_str());
  }
  bool holds(const ContentHash& h) { return b_->contains(h).value(); }

  testing::TempDir tmp_;
  std::string path_;
  std::unique_ptr<Hdf5Backend> b_;
};

TEST_F(LiveRemove, FlushedObjectsStayInTheFileAndReappearOnTheNextOpen) {
  const TypedArray packed = ramp(24, 0), solo = ramp(5, 9);
  const ContentHash p = put(packed), s = put(solo, ArrayLayout::standalone());
  const ContentHash ax = hash::timestamps_hash(axis(0));
  ASSERT_TRUE(b_->put_timestamps(ax, axis(0)));
  const std::string packed_name = b_->locate(p)->path.substr(b_->locate(p)->path.rfind('/') + 1);
  ASSERT_TRUE(b_->flush());

  ASSERT_TRUE(b_->remove_array(p));
  ASSERT_TRUE(b_->remove_array(s));
  ASSERT_TRUE(b_->remove_timestamps(ax));
  EXPECT_FALSE(holds(p));
  EXPECT_FALSE(holds(s));
  EXPECT_TRUE(b_->timestamp_hashes().empty());
  EXPECT_EQ(b_->get_timestamps(ax).error().kind(), TimeSeriesError::Kind::NotFound);
  // Nothing was unlinked.
  EXPECT_TRUE(linked(packed_name));
  EXPECT_TRUE(linked(hdf5::format::standalone_name(s)));
  EXPECT_TRUE(testing::link_exists(b_->lock()->timestamps_group.get(),
                                   hdf5::format::time_axis_name(ax).c_str()));

  // Storing them again takes the datasets back.
  EXPECT_TRUE(b_->put_array(s, solo, hourly(), ArrayLayout::standalone()).value());
  EXPECT_TRUE(b_->put_timestamps(ax, axis(0)).value());
  EXPECT_EQ(b_->get_array(s, Dtype::F64)->bytes(), solo.bytes());
  EXPECT_EQ(b_->get_timestamps(ax).value(), axis(0));
  ASSERT_TRUE(b_->remove_array(s));
  ASSERT_TRUE(b_->remove_timestamps(ax));

  // A zero hash row frees the packed column for good; the standalone
  // dataset and the axis are held again until compaction drops them.
  reopen();
  EXPECT_FALSE(holds(p));
  EXPECT_TRUE(holds(s));
  EXPECT_EQ(b_->timestamp_hashes(), std::vector<ContentHash>{ax});
}

TEST_F(LiveRemove, WhatWasMadeSinceTheLastFlushIsUnlinked) {
  const ContentHash kept = put(ramp(24, 0));
  ASSERT_TRUE(b_->flush());
  const ContentHash p = put(ramp(24, 100)), s = put(ramp(5, 9), ArrayLayout::standalone());
  const ContentHash ax = hash::timestamps_hash(axis(7));
  ASSERT_TRUE(b_->put_timestamps(ax, axis(7)));
  const std::string packed_name = b_->locate(p)->path.substr(b_->locate(p)->path.rfind('/') + 1);
  ASSERT_TRUE(b_->remove_array(p));
  ASSERT_TRUE(b_->remove_array(s));
  ASSERT_TRUE(b_->remove_timestamps(ax));
  EXPECT_FALSE(linked(packed_name));
  EXPECT_FALSE(linked(packed_name + "_h"));
  EXPECT_FALSE(linked(hdf5::format::standalone_name(s)));
  reopen();
  EXPECT_TRUE(holds(kept));
  EXPECT_FALSE(holds(p));
  EXPECT_FALSE(holds(s));
  EXPECT_TRUE(b_->timestamp_hashes().empty());
}

TEST_F(LiveRemove, AnUnlinkedNameIsNotGivenToANewDatasetWhileTheFileIsOpen) {
  const ContentHash first = put(ramp(24, 0));
  const std::string name = b_->locate(first)->path;
  ASSERT_TRUE(b_->remove_array(first));  // unflushed: its dataset goes
  const ContentHash second = put(ramp(24, 1));
  EXPECT_NE(b_->locate(second)->path, name);
  reopen();
  EXPECT_TRUE(holds(second));
  EXPECT_FALSE(holds(first));
}

}  // namespace
}  // namespace kestrava
