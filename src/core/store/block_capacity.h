// How many arrays a pending block of the write buffer takes before it is
// written out: bounded by the buffer's byte budget and by the columns one
// chunk row of a packed dataset holds (hdf5::format::kMaxChunkBytes).
#pragma once

#include <cstddef>

#include "storage/hdf5/format.h"
#include "types/array.h"

namespace kestrava::store {

// min(max(1, budget / array bytes), max(1, kMaxChunkBytes / element bytes)), where
// the array bytes saturate instead of overflowing and a zero divisor counts
// as 1. At least 1.
size_t block_capacity(const TypedArray& array, size_t budget);

}  // namespace kestrava::store
