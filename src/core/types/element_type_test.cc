/*
 * Pins what callers can observe of ElementType: its canonical texts, the spellings that parse
 * tolerates, the wording of refusals and the order in which validate_array makes its checks. The
 * tests compare whole messages, so a changed word in an error breaks a row here. In the validation
 * tables an expected error is matched against the returned status through expect_invalid_or_ok.
 * Arrays are laid out with the leading axes first and the element dims after them; a ragged kind
 * has one element dim, a row whose first slot holds its point count.
 */
#include "types/element_type.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "testing/arrays.h"
#include "testing/outcome.h"

namespace kestrava {
namespace {

using testing::array_of;
using testing::f64_array;

// Printing and parsing must be inverses, because a type that is stored as text has to come back
// equal to the one that was written.
TEST(ElementType, CanonicalTextsRoundTrip) {
  const std::vector<std::pair<ElementType, std::string>> cases = {
      {ElementType::Scalar(Dtype::F64), "f64"},
      {ElementType::Scalar(Dtype::Bool), "bool"},
      {ElementType::Scalar(Dtype::U8), "u8"},
      {ElementType::Tuple(3, Dtype::F64), "tuple(3,f64)"},
      {ElementType::Tuple(12, Dtype::I16), "tuple(12,i16)"},
      {ElementType::LinearFunction(), "linear_function"},
      {ElementType::QuadraticFunction(), "quadratic_function"},
      {ElementType::PiecewiseLinear(), "piecewise_linear"},
      {ElementType::PiecewiseStep(), "piecewise_step"},
  };
  for (const auto& [type, text] : cases) {
    EXPECT_EQ(type.to_string(), text);
    EXPECT_EQ(fmt::format("{}", type), text);
    // parse returns an optional, and an empty one is unequal to any value, so a refused text fails
    // here without being dereferenced.
    EXPECT_EQ(ElementType::parse(text), type) << text;
  }
}

TEST(ElementType, ParseTupleSpellings) {
  const auto tuple3 = ElementType::Tuple(3, Dtype::F64);
  // The blanks, sign and zeros are lost in parsing, so printing gives the canonical form back and
  // not the input.
  for (const char* text : {"tuple(3,f64)", "tuple( 3 , f64 )", "tuple(+3,f64)", "tuple(03,f64)",
                           "tuple(\t3,\nf64 )"}) {
    auto t = ElementType::parse(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, tuple3) << text;
    EXPECT_EQ(t->to_string(), "tuple(3,f64)");
  }
  // The arity is bounded by size_t alone: 18446744073709551615 is 2^64 - 1 and still parses, while
  // the number one higher, in the refused list below, must fail and not wrap round to 0.
  EXPECT_EQ(ElementType::parse("tuple(18446744073709551615,u8)"),
            ElementType::Tuple(std::numeric_limits<size_t>::max(), Dtype::U8));
  // Blanks are tolerated only inside the parentheses, so "f64 " and "tuple (3,f64)" fail. A second
  // sign, a blank between digits, a trailing comma or a missing parenthesis fails too, and letter
  // case counts. Arity 0 is refused here although ElementType::Tuple can hold it.
  for (const char* text :
       {"tuple(0,f64)", "tuple(3)", "tuple(3,f64,)", "tuple(-1,f64)", "Tuple(3,f64)",
        "tuple (3,f64)", "tuple(3,float64)", "f64 ", " f64", "F64", "tuple()", "tuple(,f64)",
        "tuple(+,f64)", "tuple(++3,f64)", "tuple(3 3,f64)", "tuple(3,f64", "tuple(3,f64) ",
        "tuple(18446744073709551616,f64)", "tuple(3,)", "linear", "Linear_function", ""})
    EXPECT_EQ(ElementType::parse(text), std::nullopt) << text;
}

TEST(ElementType, FromStrNamesTheAcceptedForms) {
  EXPECT_EQ(ElementType::from_str("piecewise_step"), ElementType::PiecewiseStep());
  // The quote inside the bad text checks that the message escapes its input, so the reader can
  // tell where the quoted text ends.
  auto err = ElementType::from_str("fl\"oat");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().is(TimeSeriesError::Kind::InvalidParameter));
  EXPECT_EQ(err.error().text(),
            "unknown element_type \"fl\\\"oat\"; expected a dtype "
            "(f64/f32/i64/i32/u64/bool/i16/i8/u32/u16/u8), tuple(N,dtype), linear_function, "
            "quadratic_function, piecewise_linear, or piecewise_step");
}

// Nullopt is not the same answer as an empty list: a list demands exactly those dims, while
// nullopt says that the kind has no single fixed shape.
TEST(ElementType, FixedElementDims) {
  using V = std::vector<size_t>;
  EXPECT_EQ(ElementType::Tuple(4, Dtype::I32).fixed_element_dims(), V{4});
  EXPECT_EQ(ElementType::LinearFunction().fixed_element_dims(), V{2});
  EXPECT_EQ(ElementType::QuadraticFunction().fixed_element_dims(), V{3});
  EXPECT_EQ(ElementType::Scalar(Dtype::F64).fixed_element_dims(), std::nullopt);
  EXPECT_EQ(ElementType::PiecewiseLinear().fixed_element_dims(), std::nullopt);
  EXPECT_EQ(ElementType::PiecewiseStep().fixed_element_dims(), std::nullopt);
}

TEST(ElementType, ValidateElementDims) {
  struct Case {
    ElementType type;
    std::vector<size_t> dims;
    std::string error;  // empty: accepted
  };
  // The widths follow the row arithmetic. A piecewise_linear row of n points takes 1 + 2n slots,
  // so 5 fits two points, 1 fits none and 4 is impossible. A piecewise_step row takes 2n slots
  // with the count included, so 6 fits three points, and 1 is accepted for rows that are all
  // empty.
  const std::vector<Case> cases = {
      {ElementType::Scalar(Dtype::F64), {}, ""},
      {ElementType::Scalar(Dtype::F64), {4, 5}, ""},
      {ElementType::Tuple(3, Dtype::I8), {3}, ""},
      {ElementType::Tuple(3, Dtype::I8), {3, 1},
       "element_type tuple(3,i8) requires per-step element dims [3], got [3, 1]"},
      {ElementType::LinearFunction(), {3},
       "element_type linear_function requires per-step element dims [2], got [3]"},
      {ElementType::QuadraticFunction(), {},
       "element_type quadratic_function requires per-step element dims [3], got []"},
      {ElementType::PiecewiseLinear(), {5}, ""},
      {ElementType::PiecewiseLinear(), {1}, ""},
      {ElementType::PiecewiseLinear(), {},
       "element_type piecewise_linear requires exactly one per-step element dim (the row "
       "width), got []"},
      {ElementType::PiecewiseStep(), {2, 2},
       "element_type piecewise_step requires exactly one per-step element dim (the row width), "
       "got [2, 2]"},
      {ElementType::PiecewiseLinear(), {0},
       "element_type piecewise_linear requires a row width of at least 1 (the leading count), "
       "got 0"},
      {ElementType::PiecewiseStep(), {0},
       "element_type piecewise_step requires a row width of at least 1 (the leading count), "
       "got 0"},
      {ElementType::PiecewiseLinear(), {4},
       "element_type piecewise_linear cannot have row width 4: a row holds 1 + 2*points values, "
       "so the width is odd"},
      {ElementType::PiecewiseStep(), {1}, ""},
      {ElementType::PiecewiseStep(), {6}, ""},
      {ElementType::PiecewiseStep(), {3},
       "element_type piecewise_step cannot have row width 3: a row holds 2*points values, or 1 "
       "when every timestep is empty"},
  };
  for (const auto& c : cases) {
    testing::expect_invalid_or_ok(c.type.validate_element_dims(c.dims), c.error,
                                  c.type.to_string());
  }
}

// The refusal cases marked "before" would also fail a later check, which pins
// the order in which the refusals are reported.
TEST(ElementType, ValidateArrayRefusalsInOrder) {
  // NaN and infinity need rows of their own because neither is below zero, so a plain test for a
  // negative count would let both through.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    ElementType type;
    TypedArray array;
    size_t leading;
    std::string error;  // empty: accepted
  };
  const auto pl = ElementType::PiecewiseLinear();
  const auto ps = ElementType::PiecewiseStep();
  // Rows are numbered across all leading positions: shape [2, 2, 2] with two leading axes has four
  // rows, and row 2 is refused before the negative count in row 3 is reached. Three
  // piecewise_linear points need 1 + 2*3 = 7 slots, too many for width 5. Huge counts must not
  // wrap: 2^62 step points give 2^63 slots, 2^63 points give 2^64, which no longer fits, and 1e300
  // is reported as the largest 64-bit count.
  const std::vector<Case> cases = {
      {"scalar f64 takes extra dims", ElementType::Scalar(Dtype::F64),
       f64_array({24, 3}, std::vector<double>(72)), 1, ""},
      {"scalar dtype must match", ElementType::Scalar(Dtype::F32),
       f64_array({24, 3}, std::vector<double>(72)), 1,
       "element_type f32 stores f32 values, but the array's dtype is f64"},
      {"tuple dtype must match", ElementType::Tuple(2, Dtype::I32),
       array_of<int64_t>({2, 2}, {1, 2, 3, 4}, Dtype::I64), 1,
       "element_type tuple(2,i32) stores i32 values, but the array's dtype is i64"},
      {"dtype before rank", ElementType::LinearFunction(),
       array_of<int32_t>({4}, {1, 2, 3, 4}, Dtype::I32), 3,
       "element_type linear_function stores f64 values, but the array's dtype is i32"},
      {"rank before element dims", ElementType::LinearFunction(), f64_array({3, 3}, std::vector<double>(9)), 3,
       "shape [3, 3] has fewer than the 3 leading dims its time-series type requires"},
      {"element dims before rows", pl, f64_array({1, 4}, {9, 0, 0, 0}), 1,
       "element_type piecewise_linear cannot have row width 4: a row holds 1 + 2*points values, "
       "so the width is odd"},
      {"fixed dims after two leading axes", ElementType::LinearFunction(),
       f64_array({2, 1, 3}, std::vector<double>(6)), 2,
       "element_type linear_function requires per-step element dims [2], got [3]"},
      {"piecewise_step width 1", ps, f64_array({2, 1}, {0, 0}), 1, ""},
      {"too many points", pl, f64_array({1, 5}, {3, 0, 0, 0, 0}), 1,
       "element_type piecewise_linear: row 0 declares 3 points, which needs 7 slots but the row "
       "width is 5"},
      {"fractional count", pl, f64_array({1, 5}, {1.5, 0, 0, 0, 0}), 1,
       "element_type piecewise_linear: row 0 leading count is 1.5, which is not a non-negative "
       "whole number"},
      {"negative zero is an empty curve", pl, f64_array({1, 5}, {-0.0, 0, 0, 0, 0}), 1, ""},
      {"rows are checked in order, counted over all leading positions", ps,
       f64_array({2, 2, 2}, {1, 5, 0, 0, 2, 0, -1, 0}), 2,
       "element_type piecewise_step: row 2 declares 2 points, which needs 4 slots but the row "
       "width is 2"},
      {"negative count", ps, f64_array({1, 2}, {-1, 0}), 1,
       "element_type piecewise_step: row 0 leading count is -1, which is not a non-negative "
       "whole number"},
      {"NaN count", ps, f64_array({1, 2}, {kNan, 0}), 1,
       "element_type piecewise_step: row 0 leading count is NaN, which is not a non-negative "
       "whole number"},
      {"infinite count", ps, f64_array({1, 2}, {kInf, 0}), 1,
       "element_type piecewise_step: row 0 leading count is inf, which is not a non-negative "
       "whole number"},
      {"tiny fraction printed as plain decimal", ps, f64_array({1, 2}, {1e-7, 0}), 1,
       "element_type piecewise_step: row 0 leading count is 0.0000001, which is not a "
       "non-negative whole number"},
      {"count past the slot arithmetic", pl, f64_array({1, 1}, {1e300}), 1,
       "element_type piecewise_linear: row 0 declares 18446744073709551615 points, which needs "
       "more than usize::MAX slots but the row width is 1"},
      {"count of 2^63", ps, f64_array({1, 2}, {9223372036854775808.0, 0}), 1,
       "element_type piecewise_step: row 0 declares 9223372036854775808 points, which needs more "
       "than usize::MAX slots but the row width is 2"},
      {"count of 2^62 still has a slot count", ps, f64_array({1, 2}, {4611686018427387904.0, 0}), 1,
       "element_type piecewise_step: row 0 declares 4611686018427387904 points, which needs "
       "9223372036854775808 slots but the row width is 2"},
      {"zero rows pass", pl, f64_array({0, 3}, {}), 1, ""},
  };
  // The case name serves as the label, since several rows share one type.
  for (const auto& c : cases) {
    testing::expect_invalid_or_ok(c.type.validate_array(c.array, c.leading), c.error, c.name);
  }
}

}  // namespace
}  // namespace kestrava
