// ElementType: what one time step of a series holds (a scalar, a tuple, a cost
// function or a ragged curve) and how it sits in the array's trailing dims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "error.h"
#include "types/array.h"

namespace kestrava {

class ElementType {
 public:
  // The variants in their fixed order; the order is also their number.
  enum class Kind : uint8_t {
    Scalar,
    Tuple,
    LinearFunction,
    QuadraticFunction,
    PiecewiseLinear,
    PiecewiseStep,
  };

  static ElementType Scalar(Dtype d) { return ElementType(Kind::Scalar, d, 0); }
  // A tuple of `n` values of `d` per step. The parser never yields n = 0, but
  // the codec can (an empty tuple list), so the value itself allows it.
  static ElementType Tuple(size_t n, Dtype d) { return ElementType(Kind::Tuple, d, n); }
  static ElementType LinearFunction() { return ElementType(Kind::LinearFunction, Dtype::F64, 0); }
  static ElementType QuadraticFunction() {
    return ElementType(Kind::QuadraticFunction, Dtype::F64, 0);
  }
  static ElementType PiecewiseLinear() { return ElementType(Kind::PiecewiseLinear, Dtype::F64, 0); }
  static ElementType PiecewiseStep() { return ElementType(Kind::PiecewiseStep, Dtype::F64, 0); }

  // The element type whose canonical text is `text` (exact, case-sensitive,
  // untrimmed; tuple(N,dtype) tolerates blanks around N and the dtype and a
  // leading "+" or zeros on N); nothing otherwise.
  static std::optional<ElementType> parse(std::string_view text);
  // As parse, but an unknown text is InvalidParameter naming the accepted forms.
  static Result<ElementType> from_str(std::string_view text);

  Kind kind() const { return kind_; }
  // The dtype the array must have: the variant's own for Scalar and Tuple,
  // f64 for the function and curve kinds.
  Dtype dtype() const { return dtype_; }
  // N of a tuple; 0 for every other kind.
  size_t arity() const { return arity_; }
  bool is_ragged() const { return kind_ == Kind::PiecewiseLinear || kind_ == Kind::PiecewiseStep; }

  // The canonical text: what the catalog stores and messages print.
  std::string to_string() const;

  // The exact per-step dims of the tuple and function kinds ([N], [2], [3]);
  // nothing for Scalar and the ragged kinds.
  std::optional<std::vector<size_t>> fixed_element_dims() const;

  // Checks the dims that follow the leading axes; InvalidParameter when they
  // cannot hold this element type.
  Status validate_element_dims(std::span<const size_t> dims) const;

  // Checks that `array` can be read as this element type after `leading`
  // leading axes: its dtype, its rank, its element dims and, for the ragged
  // kinds, every row's point count. InvalidParameter names the first failure.
  Status validate_array(const TypedArray& array, size_t leading) const;

  friend bool operator==(const ElementType&, const ElementType&) = default;

 private:
  ElementType(Kind k, Dtype d, size_t n) : kind_(k), dtype_(d), arity_(n) {}

  Kind kind_;
  Dtype dtype_;
  size_t arity_;
};

}  // namespace kestrava

template <>
struct fmt::formatter<kestrava::ElementType> : formatter<std::string_view> {
  auto format(const kestrava::ElementType& t, format_context& ctx) const {
    return formatter<std::string_view>::format(t.to_string(), ctx);
  }
};
