#include "types/time_series_metadata.h"

#include <gtest/gtest.h>

namespace kestrava {
namespace {

TEST(TimeSeriesMetadata, ArrayShapeSplitsIntoLengthAndElementShape) {
  struct Case {
    std::vector<size_t> shape;
    uint64_t length;
    std::vector<size_t> element_shape;
  };
  const Case cases[] = {
      {{8760}, 8760, {}},         // a static series of scalars
      {{8760, 3}, 8760, {3}},     // ... of 3-tuples
      {{24, 3, 2}, 24, {3, 2}},   // a forecast keeps its window axis in the element shape
      {{5, 24, 3}, 5, {24, 3}},   // Probabilistic / Scenarios: P or S leads
      {{0}, 0, {}},
  };
  for (const auto& c : cases) {
    TimeSeriesMetadata m;
    m.set_array_shape(c.shape);
    EXPECT_EQ(m.length, c.length);
    EXPECT_EQ(m.element_shape, c.element_shape);
    EXPECT_EQ(m.array_shape(), c.shape);
  }
}

TEST(TimeSeriesMetadata, ZeroDimensionalAndUnsetShapes) {
  TimeSeriesMetadata m;
  EXPECT_EQ(m.array_shape(), std::nullopt);
  m.element_shape = {4};
  m.set_array_shape(std::vector<size_t>{});
  EXPECT_EQ(m.length, 0u);
  EXPECT_TRUE(m.element_shape.empty());
}

}  // namespace
}  // namespace kestrava
