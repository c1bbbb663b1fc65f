/*
 * Implements the element type table and the dense array built on it. The table drives names, sizes
 * and code lookups; element_count and byte_size turn a shape into a checked length; and
 * TypedArray::make admits an array once its rank and byte count agree with that length. step() and
 * to_f64_vec() then copy data out, relying on that agreement.
 */
#include "types/array.h"

#include <array>
#include <bit>
#include <cstring>

#include "text.h"

namespace kestrava {

namespace dtype {

namespace {
struct Info {
  std::string_view name;
  std::string_view debug;
  size_t size;
};
// Rows are indexed by the dtype's code, so their order must match the Dtype enum. Swapping two
// rows would give both types the wrong name and size.
constexpr std::array<Info, 11> kInfo = {{
    {"f64", "F64", 8},
    {"f32", "F32", 4},
    {"i64", "I64", 8},
    {"i32", "I32", 4},
    {"u64", "U64", 8},
    {"bool", "Bool", 1},
    {"i16", "I16", 2},
    {"i8", "I8", 1},
    {"u32", "U32", 4},
    {"u16", "U16", 2},
    {"u8", "U8", 1},
}};
}  // namespace

// at() throws std::out_of_range for a Dtype value beyond the table, instead of reading past it.
std::string_view name(Dtype d) { return kInfo.at(code(d)).name; }
std::string_view debug_name(Dtype d) { return kInfo.at(code(d)).debug; }
size_t item_size(Dtype d) { return kInfo.at(code(d)).size; }

std::optional<Dtype> from_code(int64_t c) {
  // The range is tested before the cast, because Dtype holds eight bits and a code of 256 would
  // otherwise become 0, which is F64.
  if (c < 0 || c >= static_cast<int64_t>(kInfo.size())) return std::nullopt;
  return static_cast<Dtype>(c);
}

std::optional<Dtype> parse(std::string_view text) {
  for (size_t i = 0; i < kInfo.size(); ++i)
    if (kInfo[i].name == text) return static_cast<Dtype>(i);
  return std::nullopt;
}

}  // namespace dtype

std::optional<size_t> element_count(std::span<const size_t> shape) {
  // Starting from 1 gives an empty shape one element, a scalar. Entries are multiplied from left
  // to right, so a zero after an overflow does not rescue the shape, while a leading zero keeps
  // the product at 0.
  size_t n = 1;
  for (size_t s : shape)
    if (__builtin_mul_overflow(n, s, &n)) return std::nullopt;
  return n;
}

Result<size_t> byte_size(std::span<const size_t> shape, Dtype d) {
  auto n = element_count(shape);
  if (!n)
    return invalid("TypedArray: shape {} has more elements than usize can hold",
                   text::list(shape));
  size_t bytes = 0;
  if (__builtin_mul_overflow(*n, dtype::item_size(d), &bytes))
    return invalid("TypedArray: shape {} of {} needs more bytes than usize can hold",
                   text::list(shape), dtype::name(d));
  return bytes;
}

Result<TypedArray> TypedArray::make(std::vector<size_t> shape,
                                    std::vector<uint8_t> bytes, Dtype dtype) {
  TypedArray a(std::move(shape), std::move(bytes), dtype);
  // The check runs on the assembled object, so construction and later calls to check_bytes() apply
  // the same rules.
  KESTRAVA_TRY_VOID(a.check_bytes());
  return a;
}

Status TypedArray::check_bytes() const {
  if (shape_.size() > kMaxRank)
    return invalid(
        "an array of {} dimensions is more than a store can hold: at most {} (HDF5's limit of "
        "32, less the axis a packed dataset adds)",
        shape_.size(), kMaxRank);
  KESTRAVA_TRY(const size_t expected, byte_size(shape_, dtype_));
  if (bytes_.size() != expected)
    return invalid("TypedArray: {} bytes does not match shape {} dtype {} ({} expected)",
                   bytes_.size(), text::list(shape_), dtype::name(dtype_), expected);
  return {};
}

Result<TypedArray> TypedArray::step(size_t i) const {
  const size_t steps = leading_length();
  // This also refuses a zero-dimensional array, whose leading length is 0, and so guards the
  // shape_.begin() + 1 below.
  if (i >= steps)
    return invalid("step index {} is past the array's {} steps", i, steps);
  std::vector<size_t> sub(shape_.begin() + 1, shape_.end());
  KESTRAVA_TRY(const size_t s, byte_size(sub, dtype_));
  // Row-major order keeps a step contiguous. For shape [3, 2] of i32 a step has 8 bytes, so step 2
  // starts at byte 16. This needs bytes_ to still match shape_; resizing it through
  // mutable_bytes() would break that.
  const auto* begin = bytes_.data() + i * s;
  return make(std::move(sub), std::vector<uint8_t>(begin, begin + s), dtype_);
}

Result<std::vector<double>> TypedArray::to_f64_vec() const {
  if (dtype_ != Dtype::F64)
    return invalid("expected {}, got {}", "f64", dtype::name(dtype_));
  std::vector<double> out(bytes_.size() / 8);
  // An empty vector's data() may be null, which memcpy must never be given.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data(), out.size() * 8);
  static_assert(std::endian::native == std::endian::little,
                "arrays are little-endian in memory; a big-endian host needs byte swaps here");
  return out;
}

}  // namespace kestrava
