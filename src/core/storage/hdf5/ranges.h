// The hyperslab ranges that address an array inside its dataset: one packed
// column, or rows of a standalone array, together with the logical shape a
// packed column presents.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "storage/hdf5/typed_io.h"

namespace kestrava::hdf5 {

// [rows, column..column+1, 0..d for every element dimension d]: the part of
// a packed dataset [n, columns, *element shape] one column occupies.
std::vector<Range> packed_ranges(Range rows, size_t column, std::span<const size_t> element_shape);

// [rows, 0..d for every remaining dimension d] of a standalone dataset whose
// dimensions after the first are `rest`.
std::vector<Range> standalone_ranges(Range rows, std::span<const size_t> rest);

// [n, *rest]: the shape a packed column of length n presents.
std::vector<size_t> logical_shape(size_t n, std::span<const size_t> rest);

}  // namespace kestrava::hdf5
