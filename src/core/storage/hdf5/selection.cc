#include "storage/hdf5/selection.h"

#include <cstring>

namespace kestrava::hdf5 {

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
  size_t row_bytes = 0, total = 0;
  if (__builtin_mul_overflow(span, width, &row_bytes) ||
      __builtin_mul_overflow(rows, row_bytes, &total) || block.size() != total)
    fatal("a packed column block does not hold the rows and columns it was read for");
  for (auto it = wanted.lower_bound(run.start); it != wanted.end() && *it < run.end; ++it) {
    std::vector<uint8_t> column(rows * width);
    const size_t offset = (*it - run.start) * width;
    for (size_t r = 0; r < rows; ++r)
      std::memcpy(column.data() + r * width, block.data() + r * row_bytes + offset, width);
    out[*it] = std::move(column);
  }
}

}  // namespace kestrava::hdf5
