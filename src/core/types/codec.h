// The element-value codec: per-step logical values (DecodedValues) to the flat
// f64 array a series stores, and back. The row layouts are a stored format.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"
#include "types/array.h"
#include "types/element_type.h"

namespace kestrava {

// One step of a linear cost function: proportional * x + constant.
struct LinearFunction {
  double proportional = 0;
  double constant = 0;
  friend bool operator==(const LinearFunction&, const LinearFunction&) = default;
};

// One step of a quadratic cost function: quadratic * x^2 + proportional * x + constant.
struct QuadraticFunction {
  double quadratic = 0;
  double proportional = 0;
  double constant = 0;
  friend bool operator==(const QuadraticFunction&, const QuadraticFunction&) = default;
};

// One point of a piecewise-linear curve.
struct XyPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const XyPoint&, const XyPoint&) = default;
};

// A step function: y[i] holds from x[i] to x[i + 1], so y is one shorter than
// x (both empty for an empty step function).
struct StepFunction {
  std::vector<double> x;
  std::vector<double> y;
  friend bool operator==(const StepFunction&, const StepFunction&) = default;
};

// The per-step values of one array, one entry per step in row-major order over
// the leading axes. The alternatives are numbered as ElementType's kinds.
struct DecodedValues {
  // The stored elements already are the values (scalars, or any array whose
  // dtype is not f64).
  struct Raw {
    friend bool operator==(const Raw&, const Raw&) = default;
  };
  struct Tuple {
    std::vector<std::vector<double>> rows;
    friend bool operator==(const Tuple&, const Tuple&) = default;
  };
  struct LinearFunction {
    std::vector<::kestrava::LinearFunction> rows;
    friend bool operator==(const LinearFunction&, const LinearFunction&) = default;
  };
  struct QuadraticFunction {
    std::vector<::kestrava::QuadraticFunction> rows;
    friend bool operator==(const QuadraticFunction&, const QuadraticFunction&) = default;
  };
  struct PiecewiseLinear {
    std::vector<std::vector<XyPoint>> rows;
    friend bool operator==(const PiecewiseLinear&, const PiecewiseLinear&) = default;
  };
  struct PiecewiseStep {
    std::vector<StepFunction> rows;
    friend bool operator==(const PiecewiseStep&, const PiecewiseStep&) = default;
  };
  using Variant =
      std::variant<Raw, Tuple, LinearFunction, QuadraticFunction, PiecewiseLinear, PiecewiseStep>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  DecodedValues(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  Variant value;
  friend bool operator==(const DecodedValues&, const DecodedValues&) = default;
};

namespace codec {

// Reads `array` as per-step values of `element_type` after `leading` leading
// axes. Scalar element types and non-f64 arrays give DecodedValues::Raw.
// InvalidParameter when the array does not fit the element type.
Result<DecodedValues> decode(const TypedArray& array, const ElementType& element_type,
                             size_t leading);

// Lays `values` out as an f64 array of shape leading_dims + [W], W being the
// row width the values need (ragged kinds pad every row to the widest).
// InvalidParameter for Raw, an empty or uneven tuple list, a step function
// with the wrong y count, or a step count that does not fill leading_dims.
Result<TypedArray> encode(const DecodedValues& values, std::span<const size_t> leading_dims);

// As encode, then checks the array against the declared element type; an
// empty tuple list takes its arity from a declared tuple type.
Result<TypedArray> encode_as(const DecodedValues& values, std::span<const size_t> leading_dims,
                             const ElementType& declared);

// The number of per-step entries held (0 for Raw).
size_t step_count(const DecodedValues& values);

// The element type the values imply (an empty tuple list gives tuple(0,f64));
// nothing for Raw.
std::optional<ElementType> element_type_of(const DecodedValues& values);

}  // namespace codec

}  // namespace kestrava
