/*
 * Checks the dtype table and the TypedArray invariant against exact values and full error texts.
 * Arrays are built through TypedArray::make, so the construction rules are exercised by the later
 * tests on slicing, f64 conversion and equality as well. The dtype codes are written out as plain
 * numbers because they are stored, and a reordered enum has to fail here.
 */
#include "types/array.h"

#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace kestrava {
namespace {

TEST(Dtype, Table) {
  struct Row {
    Dtype d;
    int code;
    const char* name;
    const char* debug;
    size_t size;
  };
  const Row rows[] = {{Dtype::F64, 0, "f64", "F64", 8}, {Dtype::F32, 1, "f32", "F32", 4},
                      {Dtype::I64, 2, "i64", "I64", 8}, {Dtype::I32, 3, "i32", "I32", 4},
                      {Dtype::U64, 4, "u64", "U64", 8}, {Dtype::Bool, 5, "bool", "Bool", 1},
                      {Dtype::I16, 6, "i16", "I16", 2}, {Dtype::I8, 7, "i8", "I8", 1},
                      {Dtype::U32, 8, "u32", "U32", 4}, {Dtype::U16, 9, "u16", "U16", 2},
                      {Dtype::U8, 10, "u8", "U8", 1}};
  // Names and codes are checked in both directions, so a lookup that finds the wrong row shows up
  // even when the forward table is right.
  for (const auto& r : rows) {
    EXPECT_EQ(dtype::code(r.d), r.code);
    EXPECT_EQ(dtype::name(r.d), r.name);
    EXPECT_EQ(dtype::debug_name(r.d), r.debug);
    EXPECT_EQ(dtype::item_size(r.d), r.size);
    EXPECT_EQ(dtype::parse(r.name), r.d);
    EXPECT_EQ(dtype::from_code(r.code), r.d);
  }
  // parse() wants the exact lowercase name: the debug spelling, surrounding spaces and the empty
  // string find nothing.
  for (const char* bad : {"F64", "float64", " f64", "f64 ", "", "f16"})
    EXPECT_EQ(dtype::parse(bad), std::nullopt) << bad;
  // The codes run from 0 to 10, so 11 is the first one refused.
  EXPECT_EQ(dtype::from_code(11), std::nullopt);
}

// Copies the bit patterns unchanged, which lets the tests tell -0.0 from 0.0 and carry a NaN.
std::vector<uint8_t> f64_bytes(std::initializer_list<double> xs) {
  std::vector<uint8_t> out(xs.size() * 8);
  std::memcpy(out.data(), std::data(xs), out.size());
  return out;
}

TEST(TypedArray, ConstructionChecks) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  struct Case {
    std::vector<size_t> shape;
    size_t nbytes;
    Dtype dtype;
    std::string error;  // empty: accepted
  };
  // The shapes cover both meanings of nothing: [] is a scalar and needs 8 bytes as f64, while [0,
  // 5] has no elements and needs none. For kMax / 4 the element count fits but eight bytes apiece
  // do not, which reaches the second overflow message. The rank cases hold one element whatever
  // the rank, so the number of dimensions alone decides between 31 and 32.
  const std::vector<Case> cases = {
      {{}, 8, Dtype::F64, ""},
      {{}, 0, Dtype::F64, "TypedArray: 0 bytes does not match shape [] dtype f64 (8 expected)"},
      {{0, 5}, 0, Dtype::I32, ""},
      {{3}, 23, Dtype::F64, "TypedArray: 23 bytes does not match shape [3] dtype f64 (24 expected)"},
      {{2, 3}, 6, Dtype::Bool, ""},
      {{kMax, 2}, 0, Dtype::U8,
       fmt::format("TypedArray: shape [{}, 2] has more elements than usize can hold", kMax)},
      {{kMax / 4}, 0, Dtype::F64,
       fmt::format("TypedArray: shape [{}] of f64 needs more bytes than usize can hold",
                   kMax / 4)},
      // The element-count overflow is reported before the byte mismatch.
      {{kMax, kMax, 0}, 3, Dtype::U8,
       fmt::format("TypedArray: shape [{}, {}, 0] has more elements than usize can hold", kMax,
                   kMax)},
      // HDF5 holds 32 dimensions, and a packed dataset adds one.
      {std::vector<size_t>(31, 1), 1, Dtype::U8, ""},
      {std::vector<size_t>(32, 1), 1, Dtype::U8,
       "an array of 32 dimensions is more than a store can hold: at most 31 (HDF5's limit of "
       "32, less the axis a packed dataset adds)"},
      {std::vector<size_t>(64, 1), 1, Dtype::U8,
       "an array of 64 dimensions is more than a store can hold: at most 31 (HDF5's limit of "
       "32, less the axis a packed dataset adds)"},
  };
  for (const auto& c : cases) {
    auto a = TypedArray::make(c.shape, std::vector<uint8_t>(c.nbytes), c.dtype);
    if (c.error.empty()) {
      ASSERT_TRUE(a) << a.error().text();
      EXPECT_EQ(a->shape(), c.shape);
      EXPECT_EQ(a->bytes().size(), c.nbytes);
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), TimeSeriesError::invalid_parameter(c.error));
    }
  }
}

TEST(TypedArray, Step) {
  std::vector<uint8_t> bytes(24);
  // With each byte equal to its own offset, a slice taken from the wrong place has visibly wrong
  // contents.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  auto a = TypedArray::make({3, 2}, bytes, Dtype::I32).value();
  auto s = a.step(2).value();
  EXPECT_EQ(s.shape(), std::vector<size_t>{2});
  EXPECT_EQ(s.dtype(), Dtype::I32);
  // A step is 2 * 4 = 8 bytes, so step 2 covers bytes 16 to 23.
  EXPECT_EQ(s.bytes(), std::vector<uint8_t>(bytes.begin() + 16, bytes.end()));
  EXPECT_EQ(a.step(3).error().text(), "step index 3 is past the array's 3 steps");

  auto one_d = TypedArray::make({2}, f64_bytes({1.5, 2.5}), Dtype::F64).value();
  // Slicing a one-dimensional array removes its last axis and leaves a scalar with shape [] and
  // one element.
  auto scalar = one_d.step(1).value();
  EXPECT_TRUE(scalar.shape().empty());
  EXPECT_EQ(scalar.to_f64_vec().value(), std::vector<double>{2.5});

  auto empty = TypedArray::make({0, 5}, {}, Dtype::F64).value();
  EXPECT_EQ(empty.step(0).error().text(), "step index 0 is past the array's 0 steps");
  // A zero-dimensional array holds a value but has no axis to step along, so it reports 0 steps
  // just like the empty array above.
  auto zero_d = TypedArray::make({}, f64_bytes({1}), Dtype::F64).value();
  EXPECT_EQ(zero_d.step(0).error().text(), "step index 0 is past the array's 0 steps");
}

TEST(TypedArray, ToF64Vec) {
  auto a = TypedArray::make({2}, f64_bytes({1.0, -2.0}), Dtype::F64).value();
  EXPECT_EQ(a.to_f64_vec().value(), (std::vector<double>{1.0, -2.0}));
  auto f = TypedArray::make({1}, std::vector<uint8_t>(4), Dtype::F32).value();
  // Other float widths are refused, not widened.
  EXPECT_EQ(f.to_f64_vec().error().text(), "expected f64, got f32");
  // No elements (run under the sanitizers, this also checks nothing is
  // copied from a null buffer).
  EXPECT_TRUE(TypedArray::make({0, 3}, {}, Dtype::F64).value().to_f64_vec().value().empty());
}

// Equality compares shape, bytes and dtype, not numbers. So 0.0 differs from -0.0, and a NaN
// equals a NaN with the same bits, the reverse of what comparing doubles gives.
TEST(TypedArray, EqualityIsBitwise) {
  auto zero = TypedArray::make({1}, f64_bytes({0.0}), Dtype::F64).value();
  auto neg_zero = TypedArray::make({1}, f64_bytes({-0.0}), Dtype::F64).value();
  EXPECT_NE(zero, neg_zero);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(TypedArray::make({1}, f64_bytes({nan}), Dtype::F64).value(),
            TypedArray::make({1}, f64_bytes({nan}), Dtype::F64).value());
  // The same eight zero bytes under another dtype, and then under another shape, must not compare
  // equal.
  auto as_i64 = TypedArray::make({1}, f64_bytes({0.0}), Dtype::I64).value();
  EXPECT_NE(zero, as_i64);
  auto reshaped = TypedArray::make({1, 1}, f64_bytes({0.0}), Dtype::F64).value();
  EXPECT_NE(zero, reshaped);
}

}  // namespace
}  // namespace kestrava
