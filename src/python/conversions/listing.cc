/*
 * Turns listing keywords already read from a Python call into the engine's filter, and a type
 * argument into the engine's type. Values still held as Python objects are converted first, since
 * those steps can refuse; the fields extracted earlier are then copied. The type conversion serves
 * the filter and also stands on its own, and both its refusals list the accepted names.
 */
#include "conversions/listing.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "binding/convert.h"
#include "conversions/enums.h"
#include "conversions/exceptions.h"
#include "conversions/features.h"

namespace kestrava::pyext {

namespace {

// The seven type names in the Python order, joined by ", ".
std::string type_names() {
  std::vector<std::string_view> names;
  for (const auto& [name, type] : TimeSeriesTypeTraits::kMembers) names.push_back(name);
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

ListFilter build_list_filter(const ListKeywords& k) {
  ListFilter filter;
  if (k.time_series_type != nullptr) {
    filter.time_series_type = pyany_to_requested_type(k.time_series_type);
  }
  if (k.resolution != nullptr) filter.resolution = pyany_to_period(k.resolution);
  if (k.interval != nullptr) filter.interval = pyany_to_period(k.interval);
  // Tested before the null check, so that features_exact alone still sets filter.features; in the
  // other order a null features would leave both fields unset.
  if (k.features_exact) {
    filter.features = features_from_dict(k.features);
    filter.features_exact = true;
  } else if (k.features != nullptr) {
    filter.features = features_from_dict(k.features);
  }
  filter.owner_id = k.owner_id;
  filter.owner_category = k.owner_category;
  filter.owner_type = k.owner_type;
  filter.name = k.name;
  filter.name_glob = k.name_glob;
  filter.component_field = k.component_field;
  filter.zoneless = k.zoneless;
  // The spelling is dropped, so 12:00+02:00 and 10:00+00:00 give the same filter.
  if (k.initial_timestamp) filter.initial_timestamp = k.initial_timestamp->instant;
  filter.length = k.length;
  return filter;
}

TimeSeriesType pyany_to_requested_type(PyObject* o) {
  if (auto type = engine_time_series_type(o)) return *type;
  if (PyUnicode_Check(o)) {
    const std::string text = py::utf8(o);
    if (auto type = time_series_type::parse(text)) return *type;
    InvalidParameterError::new_err(
        fmt::format("{} '{}' is not a time series type; expected one of {}", "time_series_type",
                    text, type_names()))
        .raise();
  }
  py::raise(PyExc_TypeError, fmt::format("{} must be a TimeSeriesType or one of its names ({})",
                                         "time_series_type", type_names()));
}

}  // namespace kestrava::pyext
