/*
 * Converts element types to and from their text names, and checks whether an array's dtype, shape
 * and row contents fit a type. validate_array runs its checks in a fixed order: dtype, number of
 * leading axes, element dims, then the count at the head of every ragged row. Each stage relies on
 * the earlier ones, since the row loop divides by the width and reads the bytes as doubles. A
 * refusal is returned as a Status or Result with the message filled in, while parse gives only an
 * empty optional.
 */
#include "types/element_type.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "text.h"

namespace kestrava {

namespace {

// parse and to_string share these four constants, so a name reads back as the kind that wrote it.
// The message in from_str spells the names out again and has to be kept in step by hand.
constexpr std::string_view kLinearFunction = "linear_function";
constexpr std::string_view kQuadraticFunction = "quadratic_function";
constexpr std::string_view kPiecewiseLinear = "piecewise_linear";
constexpr std::string_view kPiecewiseStep = "piecewise_step";

// Returns a view into the caller's text, so it must not outlive it. Blank text gives an empty
// view; without that early return substr would throw on npos.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// A number as plain decimal digits, never in exponent form, with the fewest
// digits that read back as the same double (1.5, -3, 1000...0).
std::string decimal_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const std::string s = fmt::format("{}", v);
  const size_t e = s.find('e');
  if (e == std::string::npos) return s;
  // Expand d.ddde±x: collect the digits and shift the point by the exponent.
  std::string_view mantissa(s.data(), e);
  // The sign is set aside so that it is not counted as a digit when the point is located.
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  int point = 0;  // digits before the point in `mantissa`
  bool seen_point = false;
  for (char c : mantissa) {
    if (c == '.') {
      seen_point = true;
      continue;
    }
    digits.push_back(c);
    if (!seen_point) ++point;
  }
  // The sum is where the point falls within the digits. 1.5e-07 has digits 15 and point 1 - 7 =
  // -6, giving "0.", six zeros and 15. 2.5e+20 has point 21, so 19 zeros follow 25. Digits 12345
  // with point 3 would give 123.45.
  point += std::stoi(s.substr(e + 1));
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// The point count at the head of a ragged row, or the refusal.
Status check_row(const ElementType& t, size_t row, double count, size_t width) {
  // -0.0 passes as 0; NaN fails every comparison, infinities fail the floor.
  if (!(count >= 0.0) || std::isinf(count) || std::floor(count) != count)
    return invalid(
        "element_type {}: row {} leading count is {}, which is not a non-negative whole number",
        t, row, decimal_text(count));
  // Counts beyond the u64 range saturate; 2^64 itself is not a u64.
  constexpr double kTwo64 = 18446744073709551616.0;
  // Casting a double outside the u64 range is undefined, so the comparison has to come before the
  // cast.
  const uint64_t n =
      count >= kTwo64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(count);
  const bool linear = t.kind() == ElementType::Kind::PiecewiseLinear;
  // From 2^63 on, doubling n wraps around in 64 bits: n = 2^63 would seem to need 0 or 1 slots and
  // pass the width check.
  if (n >= (uint64_t{1} << 63))
    return invalid(
        "element_type {}: row {} declares {} points, which needs {} slots but the row width is {}",
        t, row, n, "more than usize::MAX", width);
  // A linear row holds the count and n pairs, so 3 points need 7 slots. A step row holds the
  // count, n x-values and n - 1 y-values, so 3 points need 6, and an empty one needs just the
  // count.
  const uint64_t needed = linear ? 2 * n + 1 : (n == 0 ? 1 : 2 * n);
  // Only rows that are too narrow are refused; spare slots are padding.
  if (needed > width)
    return invalid(
        "element_type {}: row {} declares {} points, which needs {} slots but the row width is {}",
        t, row, n, needed, width);
  return {};
}

}  // namespace

// Matching is exact apart from blanks around the two tuple arguments: "tuple( 3 , f64 )" is
// accepted, but a blank before "linear_function" is not.
std::optional<ElementType> ElementType::parse(std::string_view text) {
  if (auto d = dtype::parse(text)) return Scalar(*d);
  if (text == kLinearFunction) return LinearFunction();
  if (text == kQuadraticFunction) return QuadraticFunction();
  if (text == kPiecewiseLinear) return PiecewiseLinear();
  if (text == kPiecewiseStep) return PiecewiseStep();
  constexpr std::string_view kOpen = "tuple(";
  if (text.size() < kOpen.size() + 1 || !text.starts_with(kOpen) || !text.ends_with(')'))
    return std::nullopt;
  // For "tuple(3,f64)" this takes 12 - 6 - 1 = 5 characters, "3,f64". The length test above keeps
  // the subtraction from wrapping.
  const std::string_view inside = text.substr(kOpen.size(), text.size() - kOpen.size() - 1);
  const size_t comma = inside.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto n = text::parse_unsigned<uint64_t>(trim(inside.substr(0, comma)));
  const auto d = dtype::parse(trim(inside.substr(comma + 1)));
  // N is a machine word above 0.
  if (!n || *n == 0 || *n > std::numeric_limits<size_t>::max() || !d) return std::nullopt;
  return Tuple(static_cast<size_t>(*n), *d);
}

// Accepts what parse accepts, and otherwise explains the choices. The dtype names are taken from
// dtype::kAll, so the message follows that list.
Result<ElementType> ElementType::from_str(std::string_view text) {
  if (auto t = parse(text)) return *t;
  std::vector<std::string_view> names;
  for (Dtype d : dtype::kAll) names.push_back(dtype::name(d));
  return invalid(
      "unknown element_type {}; expected a dtype ({}), tuple(N,dtype), linear_function, "
      "quadratic_function, piecewise_linear, or piecewise_step",
      text::quoted(text), fmt::join(names, "/"));
}

// Tuples are written without blanks. An arity of 0 can be printed this way, though parse refuses
// to read it back.
std::string ElementType::to_string() const {
  switch (kind_) {
    case Kind::Scalar:
      return std::string(dtype::name(dtype_));
    case Kind::Tuple:
      return fmt::format("tuple({},{})", arity_, dtype::name(dtype_));
    case Kind::LinearFunction:
      return std::string(kLinearFunction);
    case Kind::QuadraticFunction:
      return std::string(kQuadraticFunction);
    case Kind::PiecewiseLinear:
      return std::string(kPiecewiseLinear);
    case Kind::PiecewiseStep:
      return std::string(kPiecewiseStep);
  }
  fatal("ElementType holds an unknown kind");
}

// No value means the dims are not fixed, which covers scalars as well as the ragged kinds;
// is_ragged tells them apart.
std::optional<std::vector<size_t>> ElementType::fixed_element_dims() const {
  switch (kind_) {
    case Kind::Tuple:
      return std::vector<size_t>{arity_};
    case Kind::LinearFunction:
      // The braces make a list of one dim, 2. Parentheses would make two dims of 0.
      return std::vector<size_t>{2};
    case Kind::QuadraticFunction:
      return std::vector<size_t>{3};
    default:
      return std::nullopt;
  }
}

Status ElementType::validate_element_dims(std::span<const size_t> dims) const {
  if (auto fixed = fixed_element_dims()) {
    if (!std::ranges::equal(*fixed, dims))
      return invalid("element_type {} requires per-step element dims {}, got {}", *this,
                     text::list(*fixed), text::list(dims));
    return {};
  }
  // Scalars end here with any dims accepted.
  if (!is_ragged()) return {};
  if (dims.size() != 1)
    return invalid(
        "element_type {} requires exactly one per-step element dim (the row width), got {}",
        *this, text::list(dims));
  const size_t w = dims[0];
  // Must come before the parity checks: 0 is even and would pass as a step width, and
  // validate_array later divides by the width.
  if (w == 0)
    return invalid("element_type {} requires a row width of at least 1 (the leading count), got {}",
                   *this, w);
  if (kind_ == Kind::PiecewiseLinear && w % 2 == 0)
    return invalid("element_type {} cannot have row width {}: {}", *this, w,
                   "a row holds 1 + 2*points values, so the width is odd");
  if (kind_ == Kind::PiecewiseStep && w % 2 == 1 && w != 1)
    return invalid("element_type {} cannot have row width {}: {}", *this, w,
                   "a row holds 2*points values, or 1 when every timestep is empty");
  return {};
}

Status ElementType::validate_array(const TypedArray& array, size_t leading) const {
  if (array.dtype() != dtype_)
    return invalid("element_type {} stores {} values, but the array's dtype is {}", *this,
                   dtype::name(dtype_), dtype::name(array.dtype()));
  const auto& shape = array.shape();
  // subspan below is undefined when the offset exceeds the number of axes.
  if (shape.size() < leading)
    return invalid("shape {} has fewer than the {} leading dims its time-series type requires",
                   text::list(shape), leading);
  const std::span<const size_t> dims = std::span(shape).subspan(leading);
  KESTRAVA_TRY_VOID(validate_element_dims(dims));
  if (!is_ragged()) return {};
  // Ragged arrays are f64 with one element dim W >= 1, checked above; the
  // array invariant guarantees the bytes hold whole rows.
  const size_t width = dims[0];
  // Rows are counted across all leading axes: shape [3, 2, 5] has 30 / 5 = 6 rows, and a refusal
  // names the flat row-major index.
  const size_t rows = array.size() / width;
  const uint8_t* data = array.bytes().data();
  for (size_t r = 0; r < rows; ++r) {
    double count;
    // Copying avoids reading a double through a byte pointer, with its alignment and aliasing
    // rules. Only the first slot of each row is examined, so point values and padding may hold
    // anything, NaN included.
    std::memcpy(&count, data + r * width * sizeof(double), sizeof(double));
    KESTRAVA_TRY_VOID(check_row(*this, r, count, width));
  }
  return {};
}

}  // namespace kestrava
