// Dtype, the 11 element types, and TypedArray, the dense little-endian
// row-major array that carries every series value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace kestrava {

// The value is the stored code; the order is fixed, not sorted by width.
enum class Dtype : uint8_t { F64, F32, I64, I32, U64, Bool, I16, I8, U32, U16, U8 };

namespace dtype {
inline constexpr Dtype kAll[] = {Dtype::F64, Dtype::F32, Dtype::I64, Dtype::I32,
                                 Dtype::U64, Dtype::Bool, Dtype::I16, Dtype::I8,
                                 Dtype::U32, Dtype::U16,  Dtype::U8};
// "f64", "bool", ...: the one spelling used wherever a dtype is text.
std::string_view name(Dtype d);
// The variant name ("F64", "Bool"), as debugging prints and log fields show it.
std::string_view debug_name(Dtype d);
size_t item_size(Dtype d);
inline uint8_t code(Dtype d) { return static_cast<uint8_t>(d); }
std::optional<Dtype> from_code(int64_t code);
// The dtype whose name equals the text exactly; nothing otherwise.
std::optional<Dtype> parse(std::string_view text);
}  // namespace dtype

// The product of the shape entries, or nothing when it overflows size_t.
std::optional<size_t> element_count(std::span<const size_t> shape);

// The byte length an array of `shape` and `d` needs, or the message naming the
// overflow (the element count first, then the byte size).
Result<size_t> byte_size(std::span<const size_t> shape, Dtype d);

class TypedArray {
 public:
  // An empty zero-dimensional f64 array is not valid; default construction
  // gives shape [0] f64, which is.
  TypedArray() : shape_{0}, dtype_(Dtype::F64) {}

  // The most dimensions an array may have: a store keeps arrays in HDF5
  // datasets of at most 32, and a packed dataset adds a column axis.
  static constexpr size_t kMaxRank = 31;

  // Takes the shape and bytes and checks the rank (kMaxRank) and that they
  // agree with the dtype.
  static Result<TypedArray> make(std::vector<size_t> shape,
                                 std::vector<uint8_t> bytes, Dtype dtype);

  // The invariant check: InvalidParameter saying why the rank is too large
  // or the bytes do not fit the shape.
  Status check_bytes() const;

  // The slice at index i of axis 0, as an array of its own.
  Result<TypedArray> step(size_t i) const;

  // The elements as f64 numbers; only for an f64 array.
  Result<std::vector<double>> to_f64_vec() const;

  const std::vector<size_t>& shape() const { return shape_; }
  // The extent of axis 0: the number of steps a series array holds; 0 for a
  // zero-dimensional array, which has no steps to index.
  size_t leading_length() const { return shape_.empty() ? 0 : shape_[0]; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& mutable_bytes() { return bytes_; }
  Dtype dtype() const { return dtype_; }
  // Number of elements (product of the shape).
  size_t size() const { return bytes_.size() / dtype::item_size(dtype_); }
  // Consumes the array, handing back its byte buffer.
  std::vector<uint8_t> take_bytes() && { return std::move(bytes_); }

  friend bool operator==(const TypedArray&, const TypedArray&) = default;

 private:
  TypedArray(std::vector<size_t> shape, std::vector<uint8_t> bytes, Dtype dtype)
      : shape_(std::move(shape)), bytes_(std::move(bytes)), dtype_(dtype) {}

  std::vector<size_t> shape_;
  std::vector<uint8_t> bytes_;
  Dtype dtype_;
};

}  // namespace kestrava
