/*
 * Converts between a row's flat fields and the grouped forms used elsewhere, an array shape and a
 * Descriptors value, and finds the first row of each zone kind. Both public searches share one
 * template, and the pointers they return refer to the caller's rows, which must outlive the
 * result.
 */
#include "types/time_series_metadata.h"

namespace kestrava {

namespace {

const TimeSeriesMetadata& row_of(const TimeSeriesMetadata& row) { return row; }
// Lets the template treat rows and row pointers alike; the pointer must not be null.
const TimeSeriesMetadata& row_of(const TimeSeriesMetadata* row) { return *row; }

template <class Rows>
ZoneKinds first_of_each(const Rows& rows) {
  ZoneKinds found;
  for (const auto& item : rows) {
    const TimeSeriesMetadata& row = row_of(item);
    // A reference to the pointer, so the assignment below fills the matching slot in found; later
    // rows of that kind leave it unchanged.
    const TimeSeriesMetadata*& first = row.is_zoneless() ? found.zoneless : found.instants;
    if (first == nullptr) first = &row;
    if (found.mixed()) break;
  }
  return found;
}

}  // namespace

ZoneKinds first_of_each_zone_kind(std::span<const TimeSeriesMetadata> rows) {
  return first_of_each(rows);
}

ZoneKinds first_of_each_zone_kind(std::span<const TimeSeriesMetadata* const> rows) {
  return first_of_each(rows);
}

void TimeSeriesMetadata::set_array_shape(std::span<const size_t> shape) {
  length = shape.empty() ? 0 : shape.front();
  // Shape {24, 3, 2} gives length 24 and element dims {3, 2}. An empty shape skips nothing, since
  // stepping past its end would be undefined.
  element_shape.assign(shape.begin() + (shape.empty() ? 0 : 1), shape.end());
}

std::optional<std::vector<size_t>> TimeSeriesMetadata::array_shape() const {
  if (!length) return std::nullopt;
  std::vector<size_t> shape{*length};
  shape.insert(shape.end(), element_shape.begin(), element_shape.end());
  return shape;
}

Descriptors TimeSeriesMetadata::descriptors() const {
  Descriptors d;
  d.units = units;
  d.quantity_kind = quantity_kind;
  d.unit_system = unit_system;
  d.time_reference = time_reference;
  d.component_field = component_field;
  d.element_type = element_type;
  d.application_data = application_data;
  return d;
}

void TimeSeriesMetadata::set_descriptors(const Descriptors& d) {
  units = d.units;
  quantity_kind = d.quantity_kind;
  unit_system = d.unit_system;
  time_reference = d.time_reference;
  component_field = d.component_field;
  element_type = d.element_type;
  application_data = d.application_data;
}

}  // namespace kestrava
