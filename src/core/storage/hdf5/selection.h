// The window selection of a forecast block read, and the plan that groups
// the packed columns one read asks for into as few selections as keeps the
// bytes read close to the bytes wanted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "storage/hdf5/typed_io.h"

namespace kestrava::hdf5 {

// For every axis of `shape`, start..start+count on `count_axis` and 0..d
// elsewhere. The caller has checked the window against the shape.
std::vector<Range> window_ranges(std::span<const size_t> shape, size_t count_axis, size_t start,
                                 size_t count);

// The columns of one packed dataset that one read_arrays call asks for,
// split into the column runs it reads. When the asked columns are dense
// (span <= 3 x their number) one run covers them all; otherwise each column
// is a run of its own, so a few far-apart columns never drag in the
// thousands between them.
std::vector<Range> column_runs(const std::set<size_t>& columns);

// Cuts the columns of `wanted` out of the bytes of a read of `run` over
// `rows` rows, row-major over [rows][run width][element of `width` bytes],
// and appends them to each column's entry of `out`, which holds the column's
// element bytes row after row. Every wanted column lies inside the run.
void cut_columns(std::span<const uint8_t> block, Range run, size_t rows, size_t width,
                 const std::set<size_t>& wanted, std::map<size_t, std::vector<uint8_t>>& out);

// Reads the columns of `wanted` whole (`length` rows of elements of
// `element_shape` and `width` bytes) from a packed dataset of `column_count`
// columns into `out`, a slab of whole chunks at a time through one reused
// buffer, so that no copy of the whole block is ever held: chunk by chunk
// straight from the file where ChunkReader can, else through the library by
// the column runs of column_runs. A dataset too large to address is
// IntegrityError; library failures are "hdf5: ...".
Status read_columns(const Dataset& dataset, Dtype dtype, std::span<const size_t> element_shape,
                    size_t length, size_t column_count, size_t width,
                    const std::set<size_t>& wanted,
                    std::map<size_t, std::vector<uint8_t>>& out);

}  // namespace kestrava::hdf5
