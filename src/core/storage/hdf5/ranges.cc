#include "storage/hdf5/ranges.h"

namespace kestrava::hdf5 {

namespace {

// `head` followed by the whole range 0..d of every dimension d of `rest`.
std::vector<Range> then_whole(std::initializer_list<Range> head, std::span<const size_t> rest) {
  std::vector<Range> out(head);
  out.reserve(head.size() + rest.size());
  for (size_t d : rest) out.push_back({0, d});
  return out;
}

}  // namespace

std::vector<Range> packed_ranges(Range rows, size_t column, std::span<const size_t> element_shape) {
  return then_whole({rows, {column, uint64_t{column} + 1}}, element_shape);
}

std::vector<Range> standalone_ranges(Range rows, std::span<const size_t> rest) {
  return then_whole({rows}, rest);
}

std::vector<size_t> logical_shape(size_t n, std::span<const size_t> rest) {
  std::vector<size_t> out{n};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace kestrava::hdf5
