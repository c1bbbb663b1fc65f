/*
 * Checks the codec against literal tables: the exact f64 rows that encode writes for the composite
 * kinds, and the message each refusal carries. round_trips() feeds one test that runs every entry
 * through encode, encode_as, decode and time_series::encode_with_type, so the four are held to the
 * same array and type. Several refusal messages come from the validation in element_type.cc, so
 * rewording one there also means changing it here. Some refusal inputs break two rules at once,
 * which pins the order of the checks as well as the checks.
 */
#include "types/codec.h"

#include <gtest/gtest.h>

#include "testing/arrays.h"
#include "testing/outcome.h"
#include "types/time_series.h"

namespace kestrava {
namespace {

using testing::array_of;
using testing::f64_array;
using testing::f64_values;
using V = std::vector<size_t>;

// Each composite kind: its values, the leading dims, the exact rows the
// stored layout holds (padding included), and the element type implied.
struct RoundTrip {
  std::string name;
  // The logical values, which are both the input to the encoders and what decode has to give back.
  DecodedValues values;
  std::vector<size_t> leading;
  // The leading dims followed by the row width W: leading {3, 2} with two values per step gives
  // {3, 2, 2}.
  std::vector<size_t> shape;
  // The flat row-major contents. Slots a short ragged row does not use are expected to be 0.
  std::vector<double> stored;
  // Used in two roles: the type element_type_of must derive from the values, and the declared type
  // passed to encode_as and decode.
  ElementType type;
};

// Ragged rows start with their point count. A curve of two points takes 1 + 2*2 = 5 slots, so the
// one-point row beside it holds 1, 0, 2 and two zeros of padding. A step function of three
// x-coordinates takes 1 + 3 + 2 = 6 slots, all x before all y. With a single x there is no y, so
// that row uses 2 slots and is padded to the width of 4 set by its neighbour.
std::vector<RoundTrip> round_trips() {
  return {
      {"tuple", DecodedValues::Tuple{{{1, 2, 3}, {4, 5, 6}}}, {2}, {2, 3}, {1, 2, 3, 4, 5, 6},
       ElementType::Tuple(3, Dtype::F64)},
      {"linear functions over a forecast's two leading axes",
       DecodedValues::LinearFunction{{{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}}},
       {3, 2},
       {3, 2, 2},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       ElementType::LinearFunction()},
      {"quadratic functions keep q, p, c order",
       DecodedValues::QuadraticFunction{{{1, 2, 3}, {-4, 0.5, 6}}},
       {2},
       {2, 3},
       {1, 2, 3, -4, 0.5, 6},
       ElementType::QuadraticFunction()},
      {"piecewise linear pads to the widest row",
       DecodedValues::PiecewiseLinear{{{{0, 1}, {1, 3}}, {{0, 2}}}},
       {2},
       {2, 5},
       {2, 0, 1, 1, 3, /**/ 1, 0, 2, 0, 0},
       ElementType::PiecewiseLinear()},
      {"piecewise linear with an empty curve",
       DecodedValues::PiecewiseLinear{{{}, {{7, 8}}, {}}},
       {3},
       {3, 3},
       {0, 0, 0, 1, 7, 8, 0, 0, 0},
       ElementType::PiecewiseLinear()},
      {"piecewise step pads to the widest row",
       DecodedValues::PiecewiseStep{{{{0, 10, 20}, {5, 7}}, {{}, {}}}},
       {2},
       {2, 6},
       {3, 0, 10, 20, 5, 7, /**/ 0, 0, 0, 0, 0, 0},
       ElementType::PiecewiseStep()},
      {"piecewise step of one x-coordinate has no y",
       DecodedValues::PiecewiseStep{{{{4}, {}}, {{1, 2}, {9}}}},
       {2},
       {2, 4},
       {1, 4, 0, 0, /**/ 2, 1, 2, 9},
       ElementType::PiecewiseStep()},
      {"piecewise step of empty functions only is width 1",
       DecodedValues::PiecewiseStep{{{{}, {}}, {{}, {}}}},
       {2},
       {2, 1},
       {0, 0},
       ElementType::PiecewiseStep()},
  };
}

TEST(Codec, EveryCompositeKindRoundTrips) {
  for (const auto& c : round_trips()) {
    auto encoded = codec::encode(c.values, c.leading);
    // The ASSERT leaves the whole test, not just this entry, because the lines below dereference
    // the result. Table entries after a refusal are therefore not run.
    ASSERT_TRUE(encoded) << c.name << ": " << encoded.error().to_string();
    EXPECT_EQ(encoded->dtype(), Dtype::F64) << c.name;
    EXPECT_EQ(encoded->shape(), c.shape) << c.name;
    EXPECT_EQ(f64_values(*encoded), c.stored) << c.name;
    EXPECT_EQ(codec::element_type_of(c.values), c.type) << c.name;

    // The declared type of the values themselves passes.
    auto as = codec::encode_as(c.values, c.leading, c.type);
    ASSERT_TRUE(as) << c.name << ": " << as.error().to_string();
    // Declaring a type only adds a check; the array must come out the same as from plain encode.
    EXPECT_EQ(*as, *encoded) << c.name;

    // The number of leading dims tells decode where the steps end: for shape {3, 2, 2} with two
    // leading axes, [2] is left as the element dims.
    auto decoded = codec::decode(*encoded, c.type, c.leading.size());
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().to_string();
    // Comparing whole values shows that zero padding does not come back as extra points and that
    // empty curves stay empty.
    EXPECT_EQ(*decoded, c.values) << c.name;

    // The time_series entry point returns the array and the implied type as a pair, which must
    // agree with the separate codec calls above.
    auto with_type = time_series::encode_with_type(c.values, c.leading);
    ASSERT_TRUE(with_type) << c.name << ": " << with_type.error().text();
    EXPECT_EQ(with_type->first, *encoded) << c.name;
    EXPECT_EQ(with_type->second, c.type) << c.name;
  }
}

// Stored arrays of a wider width than their rows need (written with a wider
// series) decode to the same curves: the padding is ignored.
TEST(Codec, DecodeIgnoresPadding) {
  // Width 7 has room for three points, but the count of 1 means only the next two slots, 5 and 6,
  // are read.
  auto pl = codec::decode(f64_array({1, 7}, {1, 5, 6, 99, 99, 99, 99}),
                          ElementType::PiecewiseLinear(), 1);
  ASSERT_TRUE(pl) << pl.error().to_string();
  EXPECT_EQ(*pl, DecodedValues(DecodedValues::PiecewiseLinear{{{{5, 6}}}}));
  // With a count of 2 the x values are 1 and 2 and the single y is 3. The y values start right
  // after the x values in use, not at a position derived from the row width, so 4 of the 6 slots
  // matter.
  auto ps = codec::decode(f64_array({1, 6}, {2, 1, 2, 3, 99, 99}), ElementType::PiecewiseStep(), 1);
  ASSERT_TRUE(ps) << ps.error().to_string();
  EXPECT_EQ(*ps, DecodedValues(DecodedValues::PiecewiseStep{{{{1, 2}, {3}}}}));
}

// The scalar case leaves an element dim of [2] after one leading axis and is still accepted, since
// a scalar type does not restrict the element dims. The second case has a fitting tuple type, and
// gives Raw because the array is not f64.
TEST(Codec, DecodeGivesRawForScalarsAndOtherDtypes) {
  const DecodedValues raw = DecodedValues::Raw{};
  EXPECT_EQ(codec::decode(f64_array({2, 2}, {1, 2, 3, 4}), ElementType::Scalar(Dtype::F64), 1),
            raw);
  EXPECT_EQ(codec::decode(array_of<int32_t>({2, 2}, {1, 2, 3, 4}, Dtype::I32),
                          ElementType::Tuple(2, Dtype::I32), 1),
            raw);
}

TEST(Codec, DecodeRefusals) {
  struct Case {
    std::string name;
    TypedArray array;
    ElementType type;
    size_t leading;
    std::string error;
  };
  // In the first case a count of 3 needs 1 + 2*3 = 7 slots in a row of 5. The last case passes
  // validation, because the element dims [0] equal the arity of 0, so decode itself has to refuse
  // it.
  const std::vector<Case> cases = {
      {"validation runs first", f64_array({1, 5}, {3, 0, 0, 0, 0}), ElementType::PiecewiseLinear(),
       1,
       "element_type piecewise_linear: row 0 declares 3 points, which needs 7 slots but the row "
       "width is 5"},
      {"dtype mismatch", array_of<int32_t>({1, 2}, {1, 2}, Dtype::I32),
       ElementType::LinearFunction(), 1,
       "element_type linear_function stores f64 values, but the array's dtype is i32"},
      {"tuple of no values", f64_array({3, 0}, {}), ElementType::Tuple(0, Dtype::F64), 1,
       "element_type tuple(0,f64) has no values per timestep, so there is nothing to decode"},
  };
  for (const auto& c : cases) {
    testing::expect_invalid_or_ok(codec::decode(c.array, c.type, c.leading), c.error, c.name);
  }
}

// Expected by both encode and encode_as, whenever there are no tuple values and no declared tuple
// type to supply an arity. The ellipsis in the text is one character, not three dots.
constexpr const char* kEmptyTuple =
    "an empty tuple carries no arity, and tuple(0,…) is not a valid element type: use encode_as "
    "to declare the arity, or build the TypedArray directly";

TEST(Codec, EncodeRefusals) {
  struct Case {
    std::string name;
    DecodedValues values;
    std::vector<size_t> leading;
    std::string error;
  };
  // The case with leading {9} has both an uneven row and too few rows, and the arity message must
  // win. With no leading dims the expected step count is the empty product, 1, so a list without
  // entries is refused there. A step function of two x-coordinates needs 2 - 1 = 1 y-value, while
  // an empty one needs none.
  const std::vector<Case> cases = {
      {"raw", DecodedValues::Raw{}, {1},
       "DecodedValues::Raw carries no values to encode: build the TypedArray directly"},
      {"no tuple rows", DecodedValues::Tuple{}, {0}, kEmptyTuple},
      {"empty first tuple row", DecodedValues::Tuple{{{}, {}}}, {2}, kEmptyTuple},
      {"uneven tuple rows", DecodedValues::Tuple{{{1, 2}, {3}}}, {2},
       "tuple rows must all have the same arity: row 1 has 1 values, expected 2"},
      {"arity checked before the fill", DecodedValues::Tuple{{{1, 2}, {3, 4}, {5}}}, {9},
       "tuple rows must all have the same arity: row 2 has 1 values, expected 2"},
      {"step function short of y", DecodedValues::PiecewiseStep{{{{0, 1}, {}}}}, {1},
       "piecewise_step row 0 has 2 x-coords, so it needs 1 y-values, but has 0"},
      {"empty step function with a y", DecodedValues::PiecewiseStep{{{{}, {}}, {{}, {1}}}}, {2},
       "piecewise_step row 1 has 0 x-coords, so it needs 0 y-values, but has 1"},
      {"too few steps", DecodedValues::LinearFunction{{{1, 2}, {3, 4}, {5, 6}}}, {2, 2},
       "3 decoded timesteps do not fill leading dims [2, 2] (4 expected)"},
      {"no leading dims expect one step", DecodedValues::QuadraticFunction{}, {},
       "0 decoded timesteps do not fill leading dims [] (1 expected)"},
  };
  for (const auto& c : cases) {
    testing::expect_invalid_or_ok(codec::encode(c.values, c.leading), c.error, c.name);
  }
}

TEST(Codec, EncodeEmptyLists) {
  struct Case {
    DecodedValues values;
    std::vector<size_t> shape;
  };
  // With no rows to measure, the fixed kinds keep their widths of 2 and 3, and the ragged kinds
  // fall back to 1, the slot for the count. Tuples are left out because plain encode cannot tell
  // their arity.
  const std::vector<Case> cases = {
      {DecodedValues::LinearFunction{}, {0, 2}},
      {DecodedValues::QuadraticFunction{}, {0, 3}},
      {DecodedValues::PiecewiseLinear{}, {0, 1}},
      {DecodedValues::PiecewiseStep{}, {0, 1}},
  };
  for (const auto& c : cases) {
    // V{0} is one leading axis of length zero, which zero steps fill. An empty V would expect one
    // step.
    auto a = codec::encode(c.values, V{0});
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_EQ(a->shape(), c.shape);
    EXPECT_TRUE(a->bytes().empty());
  }
}

TEST(Codec, EncodeAsDeclaredType) {
  const DecodedValues no_rows = DecodedValues::Tuple{};
  auto empty = codec::encode_as(no_rows, V{0}, ElementType::Tuple(3, Dtype::F64));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(empty->shape(), (V{0, 3}));
  // 4 * 0 = 0 steps, so the empty list fills these dims too, and the declared arity supplies the
  // last axis.
  auto forecast = codec::encode_as(no_rows, V{4, 0}, ElementType::Tuple(2, Dtype::F64));
  ASSERT_TRUE(forecast) << forecast.error().to_string();
  EXPECT_EQ(forecast->shape(), (V{4, 0, 2}));

  // The declared type only has to fit: two-value rows pass as linear functions
  // and anything f64 passes as f64.
  const DecodedValues pairs = DecodedValues::Tuple{{{1, 2}, {3, 4}}};
  auto linear = codec::encode_as(pairs, V{2}, ElementType::LinearFunction());
  ASSERT_TRUE(linear) << linear.error().to_string();
  EXPECT_EQ(f64_values(*linear), (std::vector<double>{1, 2, 3, 4}));
  // A scalar type checks the dtype only, so the extra element dim of 2 is no obstacle.
  EXPECT_TRUE(codec::encode_as(pairs, V{2}, ElementType::Scalar(Dtype::F64)));

  struct Case {
    std::string name;
    DecodedValues values;
    std::vector<size_t> leading;
    ElementType declared;
    std::string error;
  };
  // A declared tuple type supplies the arity, but the list must still fill the leading dims: no
  // rows for {2} is refused. For tuple(3,i32) the arity is accepted and the dtype check then
  // fails, since the encoded array is f64. The last case is wrong in its rows and in its declared
  // type, and the row error must be reported.
  const std::vector<Case> cases = {
      {"no tuple rows for two steps", no_rows, {2}, ElementType::Tuple(3, Dtype::F64),
       "0 decoded timesteps do not fill leading dims [2] (2 expected)"},
      {"no tuple rows and no leading dims", no_rows, {}, ElementType::Tuple(3, Dtype::F64),
       "0 decoded timesteps do not fill leading dims [] (1 expected)"},
      {"no tuple rows under a non-tuple type", no_rows, {0}, ElementType::LinearFunction(),
       kEmptyTuple},
      {"empty tuple of another dtype", no_rows, {0}, ElementType::Tuple(3, Dtype::I32),
       "element_type tuple(3,i32) stores i32 values, but the array's dtype is f64"},
      {"rows that do not fit", pairs, {2}, ElementType::QuadraticFunction(),
       "element_type quadratic_function requires per-step element dims [3], got [2]"},
      {"a scalar of another dtype", pairs, {2}, ElementType::Scalar(Dtype::F32),
       "element_type f32 stores f32 values, but the array's dtype is f64"},
      {"encode's own error comes first", DecodedValues::Tuple{{{1, 2}, {3}}}, {2},
       ElementType::Scalar(Dtype::F32),
       "tuple rows must all have the same arity: row 1 has 1 values, expected 2"},
  };
  for (const auto& c : cases) {
    testing::expect_invalid_or_ok(codec::encode_as(c.values, c.leading, c.declared), c.error,
                                  c.name);
  }
}

TEST(Codec, ElementTypeOfEdgeValues) {
  EXPECT_EQ(codec::element_type_of(DecodedValues::Raw{}), std::nullopt);
  // The implied type has arity 0, which ElementType::parse does not accept as text and decode
  // refuses.
  EXPECT_EQ(codec::element_type_of(DecodedValues::Tuple{}), ElementType::Tuple(0, Dtype::F64));
  EXPECT_EQ(codec::element_type_of(DecodedValues::PiecewiseStep{}), ElementType::PiecewiseStep());
}

TEST(Codec, EncodeWithTypeCarriesTheDisplayText) {
  auto uneven = time_series::encode_with_type(DecodedValues::Tuple{{{1, 2}, {3}}}, V{2});
  ASSERT_FALSE(uneven);
  // text() puts "invalid parameter: " before the message that the codec tests above expect without
  // it.
  EXPECT_EQ(uneven.error().text(),
            "invalid parameter: tuple rows must all have the same arity: row 1 has 1 values, "
            "expected 2");
  // Raw never reaches the element-type step: encoding refuses it first.
  auto raw = time_series::encode_with_type(DecodedValues::Raw{}, V{1});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().text(),
            "invalid parameter: DecodedValues::Raw carries no values to encode: build the "
            "TypedArray directly");
}

}  // namespace
}  // namespace kestrava
