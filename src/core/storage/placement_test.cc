/*
 * Checks the placement policy with tables of cases: the layout each series type asks for, the
 * shapes that cannot be packed, and the layout of new arrays in a target backend. The last also
 * counts the questions put to the target, so asking without need fails the test.
 */
#include "storage/placement.h"

#include <gtest/gtest.h>

#include "storage/memory.h"
#include "testing/faulty_backend.h"
#include "text.h"

namespace kestrava {
namespace {

TEST(Placement, EachSeriesTypeAsksForItsLayout) {
  const struct {
    TimeSeriesType type;
    ArrayLayout layout;
  } cases[] = {
      {TimeSeriesType::SingleTimeSeries, ArrayLayout::packed()},
      {TimeSeriesType::NonSequentialTimeSeries, ArrayLayout::packed()},
      {TimeSeriesType::PersistentTimeSeries, ArrayLayout::packed()},
      // A view's row holds its source's array, packed like the source's.
      {TimeSeriesType::DeterministicSingleTimeSeries, ArrayLayout::packed()},
      // [H, count, ...] and [P or S, H, count, ...]: chunked along count.
      {TimeSeriesType::Deterministic, ArrayLayout::standalone_windowed(1)},
      {TimeSeriesType::Probabilistic, ArrayLayout::standalone_windowed(2)},
      {TimeSeriesType::Scenarios, ArrayLayout::standalone_windowed(2)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(placement::layout_for(c.type), c.layout) << time_series_type::name(c.type);
}

TEST(Placement, ArraysWithoutRowsOrWithEmptyStepsAreNeverPacked) {
  // A zero in the first entry alone does not rule out packing; a zero in a later entry does.
  const struct {
    std::vector<size_t> shape;
    bool never_packed;
  } cases[] = {
      {{}, true},         {{4, 0}, true},  {{4, 3, 0}, true}, {{4, 0, 3}, true},
      {{4}, false},       {{0}, false},    {{0, 3}, false},   {{4, 3}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(placement::never_packed(c.shape), c.never_packed) << text::list(c.shape);
}

TEST(Placement, OnlyALoneArrayOfAnUnservedTimeAxisStandsAlone) {
  MemoryBackend memory;
  // Wraps the empty memory backend to count calls; has_pack_group is false there, so the lone
  // array of a time axis stands alone.
  testing::FaultyBackend target(memory);
  const PackGroup irregular = PackGroup::irregular(hash::timestamps_hash(std::vector<int64_t>{1}));
  const PackGroup regular = PackGroup::regular(Period::fixed_millis(3'600'000));
  const struct {
    const char* what;
    PackGroup group;
    size_t count;
    ArrayLayout layout;
    size_t asked;
  } cases[] = {
      {"one array of a time axis", irregular, 1, ArrayLayout::standalone(), 1},
      {"two arrays of a time axis", irregular, 2, ArrayLayout::packed(), 0},
      {"one array of a grid", regular, 1, ArrayLayout::packed(), 0},
  };
  for (const auto& c : cases) {
    // The counter would otherwise carry the one call of the first case over into the next two.
    target.reset_counts();
    // Key of an array of shape {3}: three rows and no further axes.
    const PackKey key{Dtype::F64, {}, 3, c.group};
    EXPECT_EQ(placement::packable_layout(key, c.count, target), c.layout) << c.what;
    EXPECT_EQ(target.calls(testing::BackendOp::HasPackGroup), c.asked) << c.what;
  }
}

}  // namespace
}  // namespace kestrava
