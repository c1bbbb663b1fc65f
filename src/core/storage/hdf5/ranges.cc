#include "storage/hdf5/ranges.h"

namespace kestrava::hdf5 {

std::vector<Range> packed_ranges(Range rows, size_t column, std::span<const size_t> element_shape) {
  std::vector<Range> out;
  out.reserve(2 + element_shape.size());
  out.push_back(rows);
  out.push_back({column, uint64_t{column} + 1});
  for (size_t d : element_shape) out.push_back({0, d});
  return out;
}

std::vector<Range> standalone_ranges(Range rows, std::span<const size_t> rest) {
  std::vector<Range> out;
  out.reserve(1 + rest.size());
  out.push_back(rows);
  for (size_t d : rest) out.push_back({0, d});
  return out;
}

std::vector<size_t> logical_shape(size_t n, std::span<const size_t> rest) {
  std::vector<size_t> out;
  out.reserve(1 + rest.size());
  out.push_back(n);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace kestrava::hdf5
