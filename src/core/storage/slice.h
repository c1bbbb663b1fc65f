// Cutting rows and window blocks out of an array held in memory: the memory
// backend's reads and the store engine's reads of pending arrays use these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "types/array.h"

namespace kestrava::storage {

// Nothing when start <= end <= len; otherwise InvalidParameter "slice
// {start}..{end} out of bounds for length {len}". Every backend words a bad
// row range this way.
Status check_slice(size_t start, size_t end, size_t len);

// The checks of a window block on an array of `shape`: IntegrityError "count
// axis {} out of bounds for shape {}" when `count_axis` is not below the
// rank, InvalidParameter "window block {start}..{start + count} out of bounds
// for axis length {L}" when the range passes that axis.
Status check_window(std::span<const size_t> shape, size_t count_axis, size_t start,
                    size_t count);

// A new array of rows start..end (end excluded) along axis 0: the shape with
// its first entry replaced by end - start. InvalidParameter "slice
// {start}..{end} out of bounds for length {len}" when end < start or end >
// len (len 0 for an empty shape); an empty shape then fails the count-axis
// check of write_window_block (IntegrityError, axis 0 and shape []).
Result<TypedArray> slice_axis(const TypedArray& array, size_t start, size_t end);

// Appends to `out` (without emptying it) the sub-array of `count` entries
// from `start` along `count_axis` and every entry of the other axes, in
// row-major order. IntegrityError "count axis {} out of bounds for shape {}"
// when the axis is not below the rank; InvalidParameter "window block
// {start}..{start + count} out of bounds for axis length {L}" when the range
// passes the axis. `out` is unchanged on an error.
Status write_window_block(const TypedArray& array, size_t count_axis, size_t start,
                          size_t count, std::vector<uint8_t>& out);

}  // namespace kestrava::storage
