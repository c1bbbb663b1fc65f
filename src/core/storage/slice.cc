/*
 * Copies a range along one axis out of a row-major array. slice_axis is the axis 0 case: it checks
 * its range, has write_window_block copy the bytes and wraps them in a new array. The checks run
 * before any output is written, and the offset arithmetic relies on them.
 */
#include "storage/slice.h"

#include <cstring>

#include "text.h"

namespace kestrava::storage {
namespace {

// start + count as messages show it, exact even where the sum passes 64 bits.
unsigned __int128 range_end(size_t start, size_t count) {
  return static_cast<unsigned __int128>(start) + count;
}

size_t checked_mul(size_t a, size_t b) {
  size_t r = 0;
  // The array invariant bounds every product below its byte length.
  if (__builtin_mul_overflow(a, b, &r)) fatal("window block size overflows despite the array invariant");
  return r;
}

}  // namespace

Status check_slice(size_t start, size_t end, size_t len) {
  // Equal bounds pass even at the end, so 3..3 of length 3 is an empty slice.
  if (end < start || end > len)
    return invalid("slice {}..{} out of bounds for length {}", start, end, len);
  return {};
}

Status check_window(std::span<const size_t> shape, size_t count_axis, size_t start,
                    size_t count) {
  if (count_axis >= shape.size())
    return integrity("count axis {} out of bounds for shape {}", count_axis, text::list(shape));
  const size_t len = shape[count_axis];
  // Testing count first keeps len - count from wrapping, and start + count, which could wrap, is
  // not formed. With length 3, start 2 and count 2 fail as 2 > 1.
  if (count > len || start > len - count)
    return invalid("window block {}..{} out of bounds for axis length {}", start,
                   range_end(start, count), len);
  return {};
}

Status write_window_block(const TypedArray& array, size_t count_axis, size_t start,
                          size_t count, std::vector<uint8_t>& out) {
  const auto& shape = array.shape();
  KESTRAVA_TRY_VOID(check_window(shape, count_axis, start, count));
  const size_t len = shape[count_axis];
  // An array without bytes has a zero entry somewhere, so every block is
  // empty; stopping here also keeps the products below free of overflow.
  if (array.bytes().empty() || count == 0) return {};
  // Each outer index gives one contiguous run. For f64 {2, 3, 4}, axis 1, start 1, count 2: outer
  // is 2, inner 4 * 8 = 32, block 64, and the runs start at bytes 32 and (3 + 1) * 32 = 128.
  size_t outer = 1;
  for (size_t i = 0; i < count_axis; ++i) outer = checked_mul(outer, shape[i]);
  size_t inner = dtype::item_size(array.dtype());
  for (size_t i = count_axis + 1; i < shape.size(); ++i) inner = checked_mul(inner, shape[i]);
  const size_t block = checked_mul(inner, count);
  const size_t at = out.size();
  out.resize(at + checked_mul(outer, block));
  const uint8_t* src = array.bytes().data();
  for (size_t o = 0; o < outer; ++o)
    std::memcpy(out.data() + at + o * block, src + (o * len + start) * inner, block);
  return {};
}

Result<TypedArray> slice_axis(const TypedArray& array, size_t start, size_t end) {
  const auto& shape = array.shape();
  KESTRAVA_TRY_VOID(check_slice(start, end, shape.empty() ? 0 : shape[0]));
  std::vector<uint8_t> bytes;
  KESTRAVA_TRY_VOID(write_window_block(array, 0, start, end - start, bytes));
  std::vector<size_t> sliced = shape;
  // An empty shape does not get this far: write_window_block has already refused axis 0.
  sliced[0] = end - start;
  auto result = TypedArray::make(std::move(sliced), std::move(bytes), array.dtype());
  if (!result) fatal("a slice of a valid array failed its own check: " + result.error().text());
  return std::move(*result);
}

}  // namespace kestrava::storage
