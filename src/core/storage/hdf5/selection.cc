/*
 * Reads chosen columns of a packed, row-major dataset into one byte vector per column.
 * read_columns first tries whole chunks through ChunkReader; if that cannot serve the read, it
 * plans runs with column_runs, reads each run slab by slab with read_sel_into and splits the bytes
 * with cut_columns. Both paths end in append_columns, which adds at the end of a column, so slabs
 * must come in rising row order and a column must be empty when a path starts. window_ranges
 * stands apart and builds the selection for a window on one axis.
 */
#include "storage/hdf5/selection.h"

#include <algorithm>

#include "storage/hdf5/direct_chunks.h"
#include "storage/hdf5/format.h"
#include "storage/hdf5/ranges.h"
#include "storage/hdf5/transpose.h"

namespace kestrava::hdf5 {

// Shape {24, 10, 3} with count_axis 1, start 4 and count 2 gives 0..24, 4..6, 0..3.
std::vector<Range> window_ranges(std::span<const size_t> shape, size_t count_axis, size_t start,
                                 size_t count) {
  std::vector<Range> ranges;
  ranges.reserve(shape.size());
  for (size_t i = 0; i < shape.size(); ++i)
    ranges.push_back(i == count_axis ? Range{start, start + count} : Range{0, shape[i]});
  return ranges;
}

std::vector<Range> column_runs(const std::set<size_t>& columns) {
  if (columns.empty()) return {};
  // The set is sorted, so its ends are the smallest and largest column. For {2, 7} the difference
  // 5 is below 6 and one run 2..8 results; for {0, 10} it is 10, so each column gets its own run.
  const size_t first = *columns.begin();
  const size_t last = *columns.rbegin();
  // span - 1 <= 3k - 1, written so neither side can wrap.
  if (last - first < 3 * columns.size()) return {Range{first, last + 1}};
  std::vector<Range> runs;
  runs.reserve(columns.size());
  for (size_t c : columns) runs.push_back({c, c + 1});
  return runs;
}

void cut_columns(std::span<const uint8_t> block, Range run, size_t rows, size_t width,
                 const std::set<size_t>& wanted, std::map<size_t, std::vector<uint8_t>>& out) {
  const size_t span = run.extent();
  // append_columns does no bounds checks, so the size must match exactly: 2 rows of run 3..6 at 4
  // bytes an element take 2 * 3 * 4 = 24 bytes.
  size_t row_bytes = 0, total = 0;
  if (__builtin_mul_overflow(span, width, &row_bytes) ||
      __builtin_mul_overflow(rows, row_bytes, &total) || block.size() != total)
    fatal("a packed column block does not hold the rows and columns it was read for");
  std::vector<uint64_t> offsets;
  std::vector<std::vector<uint8_t>*> columns;
  // Wanted columns outside the run are skipped, so read_columns can pass its whole set for every
  // run.
  for (auto it = wanted.lower_bound(run.start); it != wanted.end() && *it < run.end; ++it) {
    offsets.push_back((*it - run.start) * width);
    // Map entries stay where they are when others are inserted, so the pointers gathered here
    // remain valid.
    columns.push_back(&out[*it]);
  }
  append_columns(block.data(), rows, row_bytes, offsets, width, columns);
}

Status read_columns(const Dataset& dataset, Dtype dtype, std::span<const size_t> element_shape,
                    size_t length, size_t column_count, size_t width,
                    const std::set<size_t>& wanted,
                    std::map<size_t, std::vector<uint8_t>>& out) {
  size_t row_bytes = 0, column_bytes = 0;
  if (__builtin_mul_overflow(column_count, width, &row_bytes) ||
      __builtin_mul_overflow(length, width, &column_bytes))
    return integrity("a packed dataset of {} rows of {} columns of {} bytes is too large", length,
                     column_count, width);
  if (!wanted.empty() && *wanted.rbegin() >= column_count)
    return integrity("column {} asked of a packed dataset of {} columns", *wanted.rbegin(),
                     column_count);
  std::vector<uint64_t> tail{column_count};
  tail.insert(tail.end(), element_shape.begin(), element_shape.end());
  // Every column is reserved at its full size and appended to slab by slab,
  // never cleared first.
  for (size_t column : wanted) {
    // This also creates the entry, so a dataset of no rows still yields an empty vector for each
    // wanted column.
    out[column].clear();
    out[column].reserve(column_bytes);
  }
  std::optional<ChunkReader> reader = ChunkReader::open(dataset, dtype, tail);
  if (reader && reader->chunk_bytes() == reader->chunk_rows() * row_bytes) {
    // Whole rows chunk by chunk, straight from the file into the slab.
    const uint64_t chunk_rows = reader->chunk_rows();
    const uint64_t slab = slab_rows(row_bytes, chunk_rows, length);
    // The length can cut the slab short of a whole chunk, so the buffer is rounded up to take the
    // last one in full: 20 rows in chunks of 8 need room for 24.
    const uint64_t buffer_rows = (slab + chunk_rows - 1) / chunk_rows * chunk_rows;
    SlabBuffer buffer(buffer_rows * row_bytes);
    std::vector<uint64_t> offsets;
    std::vector<std::vector<uint8_t>*> columns;
    for (size_t column : wanted) {
      offsets.push_back(column * width);
      columns.push_back(&out[column]);
    }
    std::vector<hsize_t> offset(2 + element_shape.size(), 0);
    bool direct = true;
    for (size_t t0 = 0; direct && t0 < length; t0 += slab) {
      const size_t rows = std::min<size_t>(slab, length - t0);
      for (uint64_t r = 0; direct && r < rows; r += chunk_rows) {
        // This falls on a chunk boundary, because slab is either a whole number of chunks or
        // covers the full length in one pass.
        offset[0] = t0 + r;
        KESTRAVA_TRY(direct, reader->read(offset, buffer.data() + r * row_bytes));
      }
      if (!direct) break;
      append_columns(buffer.data(), rows, row_bytes, offsets, width, columns);
    }
    // A chunk the file does not store reads as the library fills it in,
    // from the first row again.
    if (direct) return {};
    // Earlier slabs may already have been appended. Clearing drops their rows but keeps the
    // reserved capacity for the second path.
    for (size_t column : wanted) out[column].clear();
  }

  for (const Range& run : column_runs(wanted)) {
    size_t run_bytes = 0;
    if (__builtin_mul_overflow(run.extent(), width, &run_bytes))
      return integrity("a packed dataset of {} columns of {} bytes is too large", run.extent(),
                       width);
    const uint64_t chunk_rows = format::packed_chunk_rows(column_count, width, length);
    const uint64_t slab = slab_rows(run_bytes, chunk_rows, length);
    const size_t buffer_bytes = std::min<uint64_t>(slab, length) * run_bytes;
    SlabBuffer buffer_owner(buffer_bytes);
    const std::span<uint8_t> buffer(buffer_owner.data(), buffer_bytes);
    // Only the element axes are kept from here: axis 1 is replaced by the whole run and axis 0 by
    // the rows of each slab.
    std::vector<Range> ranges = packed_ranges({0, length}, run.start, element_shape);
    ranges[1] = run;
    for (size_t t0 = 0; t0 < length; t0 += slab) {
      const size_t rows = std::min<size_t>(slab, length - t0);
      ranges[0] = {t0, t0 + rows};
      KESTRAVA_TRY(const size_t filled, read_sel_into(dataset, dtype, ranges, buffer));
      // The last slab may be shorter than the buffer, and cut_columns insists on an exact size, so
      // it gets just the bytes filled.
      cut_columns(buffer.first(filled), run, rows, width, wanted, out);
    }
  }
  return {};
}

}  // namespace kestrava::hdf5
