/*
 * Chooses between packed columns and a dataset of its own from the series type, the shape or the
 * number of new arrays.
 */
#include "storage/placement.h"

#include <algorithm>

namespace kestrava::placement {

ArrayLayout layout_for(TimeSeriesType type) {
  if (const auto axis = time_series_type::window_axis(type))
    return ArrayLayout::standalone_windowed(*axis);
  return ArrayLayout::packed();
}

bool never_packed(std::span<const size_t> shape) {
  // The empty test guards begin() + 1; {0, 3} can be packed, {4, 0} cannot.
  return shape.empty() || std::find(shape.begin() + 1, shape.end(), size_t{0}) != shape.end();
}

ArrayLayout packable_layout(const PackKey& key, size_t count, const StorageBackend& target) {
  if (count == 1 && key.group.is_irregular() && !target.has_pack_group(key))
    return ArrayLayout::standalone();
  return ArrayLayout::packed();
}

}  // namespace kestrava::placement
