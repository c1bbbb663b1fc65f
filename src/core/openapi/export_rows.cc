#include "openapi/export_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalog_tables/association_tables.h"
#include "metadata/filter.h"
#include "openapi/json_input.h"
#include "openapi/ts_wire.h"
#include "text.h"
#include "types/hash.h"

namespace kestrava::openapi {

namespace {

using nlohmann::json;

// Compact text with every object's members in byte order (json keeps its
// members in a std::map of std::string, which compares bytes). A string
// that is not UTF-8 cannot be written as JSON and is refused.
template <class Json>
Result<std::string> write_document(const Json& document) {
  try {
    return document.dump();
  } catch (const nlohmann::json::exception& e) {
    return invalid("cannot write the rows as JSON: {}", e.what());
  }
}

// One JSON array of `object(item)` for each item in order, each object
// written out as soon as it is made: a whole document of objects would cost
// many times its text. The text is reserved ahead at twice the size a sample
// of the objects suggests. A text grown by doubling would, at its last step,
// hold up to twice its size in memory at once, while capacity reserved and
// never written costs address space only.
template <class Items, class Object>
Result<std::string> write_rows(const Items& items, Object object) {
  constexpr size_t kSamples = 64;
  const size_t n = std::size(items);
  const size_t samples = std::min(n, kSamples);
  uint64_t sampled_bytes = 0;
  for (size_t k = 0; k < samples; ++k) {
    KESTRAVA_TRY(const std::string text, write_document(object(items[k * n / samples])));
    sampled_bytes += text.size() + 1;
  }
  std::string document;
  if (samples > 0) {
    try {
      document.reserve(2 + 2 * (sampled_bytes / samples + 1) * n);
    } catch (const std::exception&) {
      // More than can be had at once: the text grows as it is written.
    }
  }
  document += '[';
  for (const auto& item : items) {
    KESTRAVA_TRY(const std::string text, write_document(object(item)));
    if (document.size() > 1) document += ',';
    document += text;
  }
  document += ']';
  return document;
}

// The first float feature JSON cannot carry, in listing then name order.
Status check_finite_features(const std::vector<TimeSeriesMetadata>& rows) {
  for (const auto& row : rows)
    for (const auto& [name, value] : row.features)
      if (value.kind() == FeatureValue::Kind::Float && !std::isfinite(value.as_float()))
        return invalid(
            "cannot export series {} ('{}'): feature {} is not finite, which JSON cannot "
            "represent",
            row.id ? row.id->value : 0, row.name, text::quoted(name));
  return {};
}

// The wire "element_shape": the row's further axes without those its type
// puts ahead of the per-step element dims. A row that lacks an axis its type
// expects is written as it stands rather than cut short.
std::vector<size_t> wire_element_shape(const TimeSeriesMetadata& row) {
  const size_t drop = wire_leading_axes(row.time_series_type);
  if (row.element_shape.size() < drop) return row.element_shape;
  return {row.element_shape.begin() + static_cast<std::ptrdiff_t>(drop), row.element_shape.end()};
}

json row_object(const TimeSeriesMetadata& row) {
  const std::string hash = hash::hash_hex(row.data_hash);
  json o = json::object();
  o["owner_id"] = row.owner_id;
  o["owner_type"] = row.owner_type;
  o["owner_category"] = owner_category_name(row.owner_category);
  o["time_series_type"] = time_series_type::name(row.time_series_type);
  o["name"] = row.name;
  o["features"] = features_to_plain(row.features);
  o["uri"] = hash;
  o["data_hash"] = hash;
  o["element_type"] = row.element_type.to_string();
  o["element_shape"] = wire_element_shape(row);
  if (row.id) o["association_id"] = row.id->value;
  if (auto shape = row.array_shape()) o["array_shape"] = *shape;
  if (row.time_reference) o["time_reference"] = row.time_reference->as_storage_string();
  if (row.units) o["units"] = *row.units;
  if (row.quantity_kind) o["quantity_kind"] = *row.quantity_kind;
  if (row.component_field) o["component_field"] = *row.component_field;
  if (row.application_data) o["application_data"] = *row.application_data;
  if (row.unit_system)
    o["unit_system"] =
        *row.unit_system == UnitSystem::ComponentBase ? "COMPONENT_BASE" : "NATURAL_UNITS";
  if (row.initial_timestamp) o["initial_timestamp"] = wire_instant(*row.initial_timestamp);
  switch (row.time_series_type) {
    case TimeSeriesType::SingleTimeSeries:
      if (row.resolution) o["resolution"] = row.resolution->to_iso8601();
      if (row.length) o["length"] = *row.length;
      break;
    case TimeSeriesType::NonSequentialTimeSeries:
      if (row.length) o["length"] = *row.length;
      if (row.timestamps) o["timestamps_uri"] = hash::hash_hex(hash::timestamps_hash(*row.timestamps));
      break;
    case TimeSeriesType::Deterministic:
    case TimeSeriesType::DeterministicSingleTimeSeries:
      insert_forecast_fields(o, row);
      break;
    case TimeSeriesType::Probabilistic:
      insert_forecast_fields(o, row);
      if (row.percentiles) o["percentiles"] = *row.percentiles;
      break;
    case TimeSeriesType::Scenarios:
      insert_forecast_fields(o, row);
      if (row.length) o["scenario_count"] = *row.length;
      break;
    case TimeSeriesType::PersistentTimeSeries:
      break;
  }
  return o;
}

// A period's text for the sort key; rows without one sort first.
std::optional<std::string> period_text(const std::optional<Period>& p) {
  if (!p) return std::nullopt;
  return p->to_iso8601();
}

// The order of exported rows: owner id, owner category, type, name,
// resolution and interval as text, features. The row itself supplies its
// name and features, so the key copies no more than the period texts.
struct SortKey {
  int64_t owner_id;
  int64_t category;
  int64_t type;
  std::optional<std::string> resolution;
  std::optional<std::string> interval;
  const TimeSeriesMetadata* row;

  bool operator<(const SortKey& o) const {
    return std::tie(owner_id, category, type, row->name, resolution, interval, row->features) <
           std::tie(o.owner_id, o.category, o.type, o.row->name, o.resolution, o.interval,
                    o.row->features);
  }
};

SortKey sort_key(const TimeSeriesMetadata& row) {
  return SortKey{row.owner_id,
                 owner_category_code(row.owner_category),
                 time_series_type::code(row.time_series_type),
                 period_text(row.resolution),
                 period_text(row.interval),
                 &row};
}

}  // namespace

Result<std::string> export_ts_rows(Store& store, const ListFilter& filter) {
  if (filter.time_series_type == TimeSeriesType::PersistentTimeSeries)
    return invalid(
        "cannot export PersistentTimeSeries as OpenAPI rows: the wire contract is a oneOf over "
        "the six canonical types and has no schema for this one, which is an kestrava-local "
        "extension. An unfiltered export omits these rows and emits the rest");
  KESTRAVA_TRY(std::vector<TimeSeriesMetadata> rows,
               store.catalog().list(MetadataFilter{.where = filter}, &store.backend()));
  std::erase_if(rows, [](const TimeSeriesMetadata& row) {
    return row.time_series_type == TimeSeriesType::PersistentTimeSeries;
  });
  KESTRAVA_TRY_VOID(check_finite_features(rows));

  std::vector<SortKey> keyed;
  keyed.reserve(rows.size());
  for (const auto& row : rows) keyed.push_back(sort_key(row));
  std::stable_sort(keyed.begin(), keyed.end());
  return write_rows(keyed, [](const SortKey& key) { return row_object(*key.row); });
}

Result<std::string> export_supplemental_attribute_rows(Store& store) {
  KESTRAVA_TRY(auto links, AssociationTables(store).list_supplemental_attribute_associations(
                               ParentChildFilter{}));
  std::ranges::stable_sort(links, [](const auto& a, const auto& b) {
    return std::pair(a.component_id, a.attribute_id) < std::pair(b.component_id, b.attribute_id);
  });
  // The members keep the order they are written in.
  return write_rows(links, [](const auto& link) {
    return nlohmann::ordered_json{{"component_id", link.component_id},
                                  {"component_type", link.component_type},
                                  {"attribute_id", link.attribute_id},
                                  {"attribute_type", link.attribute_type}};
  });
}

}  // namespace kestrava::openapi
