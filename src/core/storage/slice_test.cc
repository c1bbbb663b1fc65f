/*
 * Tests the copying of blocks and slices on a small array whose values equal their flat positions,
 * so the expected bytes can be named by offset. The cases cover where the runs lie, the exact
 * error texts, and the edges where a range is empty, an axis is zero or a sum passes 64 bits.
 */
#include "storage/slice.h"

#include <cstring>
#include <numeric>

#include <gtest/gtest.h>

#include "testing/arrays.h"
#include "testing/time_printers.h"

namespace kestrava::storage {
namespace {

using testing::f64_array;
using Kind = TimeSeriesError::Kind;

TypedArray counting_234() {
  std::vector<double> v(24);
  // Entry (i, j, k) holds 12i + 4j + k, so no two entries are alike and a wrong offset shows.
  std::iota(v.begin(), v.end(), 0.0);
  return f64_array({2, 3, 4}, v);
}

TEST(WriteWindowBlock, AppendsOneContiguousRunPerOuterIndex) {
  const TypedArray a = counting_234();
  // Axis 1 from 1, two entries: bytes 32..95 then 128..191 of the array.
  std::vector<uint8_t> out = {0xAA};
  ASSERT_TRUE(write_window_block(a, 1, 1, 2, out));
  std::vector<uint8_t> expected = {0xAA};
  expected.insert(expected.end(), a.bytes().begin() + 32, a.bytes().begin() + 96);
  expected.insert(expected.end(), a.bytes().begin() + 128, a.bytes().begin() + 192);
  EXPECT_EQ(out, expected);
  // The marker byte and two runs of 64 bytes.
  EXPECT_EQ(out.size(), 129u);
}

TEST(WriteWindowBlock, RefusesAxesAndRangesOutsideTheArray) {
  const TypedArray a = counting_234();
  const struct {
    size_t axis, start, count;
    Kind kind;
    std::string text;
  } cases[] = {
      {3, 0, 1, Kind::IntegrityError, "count axis 3 out of bounds for shape [2, 3, 4]"},
      {1, 2, 2, Kind::InvalidParameter, "window block 2..4 out of bounds for axis length 3"},
      {1, 4, 0, Kind::InvalidParameter, "window block 4..4 out of bounds for axis length 3"},
      // start + count wraps 64 bits: still refused, and the message shows the true sum.
      {2, SIZE_MAX, 2, Kind::InvalidParameter,
       "window block 18446744073709551615..18446744073709551617 out of bounds for axis length 4"},
  };
  for (const auto& c : cases) {
    // Filled beforehand to show that a refused block leaves the caller's bytes alone.
    std::vector<uint8_t> out = {1, 2};
    auto r = write_window_block(a, c.axis, c.start, c.count, out);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2}));
  }
  std::vector<uint8_t> out;
  // Start 3 equals the axis length and is allowed for an empty block, whereas start 4 in the table
  // is refused even with count 0.
  EXPECT_TRUE(write_window_block(a, 1, 3, 0, out));
  EXPECT_TRUE(out.empty());
}

TEST(WriteWindowBlock, ZeroSizedAxesNeedNoArithmeticOnTheOthers) {
  // Valid (no bytes) although the product of the later axes passes 64 bits.
  auto a = TypedArray::make({0, SIZE_MAX / 2, 4}, {}, Dtype::U8);
  ASSERT_TRUE(a) << a.error().text();
  std::vector<uint8_t> out;
  // Without the early return, the entry size for axis 0 would be SIZE_MAX / 2 * 4, which overflows
  // and ends in fatal.
  EXPECT_TRUE(write_window_block(*a, 0, 0, 0, out));
  EXPECT_TRUE(write_window_block(*a, 2, 1, 3, out));
  EXPECT_TRUE(out.empty());
}

TEST(SliceAxis, KeepsTheTrailingShape) {
  const TypedArray a = counting_234();
  auto s = slice_axis(a, 1, 2);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->shape(), (std::vector<size_t>{1, 3, 4}));
  // A row along axis 0 takes 3 * 4 * 8 = 96 bytes, so row 1 runs from byte 96 to the end.
  EXPECT_EQ(s->bytes(), std::vector<uint8_t>(a.bytes().begin() + 96, a.bytes().end()));
  auto none = slice_axis(a, 2, 2);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->shape(), (std::vector<size_t>{0, 3, 4}));
  EXPECT_TRUE(none->bytes().empty());
}

TEST(SliceAxis, EmptyShapeFailsTheAxisCheck) {
  const TypedArray scalar = f64_array({}, {1.5});
  // 0..0 fits the length of 0 given to an empty shape, so the axis check is what refuses it; 0..1
  // below already fails on the range.
  auto r = slice_axis(scalar, 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TimeSeriesError::integrity("count axis 0 out of bounds for shape []"));
  auto r2 = slice_axis(scalar, 0, 1);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(),
            TimeSeriesError::invalid_parameter("slice 0..1 out of bounds for length 0"));
}

}  // namespace
}  // namespace kestrava::storage
