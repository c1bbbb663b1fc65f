#include "types/time_series_metadata.h"

namespace kestrava {

void TimeSeriesMetadata::set_array_shape(std::span<const size_t> shape) {
  length = shape.empty() ? 0 : shape.front();
  element_shape.assign(shape.begin() + (shape.empty() ? 0 : 1), shape.end());
}

std::optional<std::vector<size_t>> TimeSeriesMetadata::array_shape() const {
  if (!length) return std::nullopt;
  std::vector<size_t> shape{*length};
  shape.insert(shape.end(), element_shape.begin(), element_shape.end());
  return shape;
}

}  // namespace kestrava
