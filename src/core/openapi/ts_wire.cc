/*
 * Converts between catalog values and the JSON of a time-series row. Features go both ways,
 * periods are parsed from and written as ISO 8601 text, and instants are only written. The parsing
 * functions report bad input through Result, while the writing ones have no error path and rely on
 * valid values. Which members a type has is read from the parsed schema documents.
 */
#include "openapi/ts_wire.h"

#include <fmt/format.h>

#include "openapi/json_input.h"
#include "openapi/schema/schema.h"

namespace kestrava::openapi {

using nlohmann::json;

// Adding the window axis and dropping the first cancel out, so the axis index is already the
// count: 1 for [H, count, ...], 2 for [P, H, count, ...].
std::size_t wire_leading_axes(TimeSeriesType type) {
  // The window axis and those before it, less the first, which the catalog
  // keeps as the row's length.
  return time_series_type::window_axis(type).value_or(0);
}

// Matches by type name; a type absent from kWireTypes declares nothing. A matching document
// without "properties" makes at() throw.
bool declares(TimeSeriesType type, std::string_view member) {
  const std::string_view name = time_series_type::name(type);
  for (const auto& wire : schema::kWireTypes) {
    if (wire.name != name) continue;
    const json& document = schema::parsed().at(std::string(wire.path));
    return document.at("properties").contains(member);
  }
  return false;
}

json features_to_plain(const Features& features) {
  // Starts as an object so that no features give {} and not null.
  json out = json::object();
  for (const auto& [name, value] : features) {
    switch (value.kind()) {
      case FeatureValue::Kind::Int:
        out[name] = value.as_int();
        break;
      case FeatureValue::Kind::Float:
        // JSON has no NaN or infinity, and the library would dump them as null.
        out[name] = value.as_float();
        break;
      case FeatureValue::Kind::Bool:
        out[name] = value.as_bool();
        break;
      case FeatureValue::Kind::Str:
        out[name] = value.as_str();
        break;
    }
  }
  return out;
}

Result<Features> features_from_plain(const json& object) {
  Features out;
  for (const auto& [name, value] : object.items()) {
    // Must come before is_number_integer, which is also true for unsigned values. 7 becomes Int,
    // but 9223372036854775808 is one above INT64_MAX and becomes Float, since reading it as
    // int64_t would wrap.
    if (value.is_number_unsigned()) {
      const auto v = value.get<uint64_t>();
      out.insert_or_assign(name, v <= static_cast<uint64_t>(INT64_MAX)
                                     ? FeatureValue::Int(static_cast<int64_t>(v))
                                     : FeatureValue::Float(static_cast<double>(v)));
    } else if (value.is_number_integer()) {
      out.insert_or_assign(name, FeatureValue::Int(value.get<int64_t>()));
    } else if (value.is_number_float()) {
      out.insert_or_assign(name, FeatureValue::Float(value.get<double>()));
    } else if (value.is_boolean()) {
      out.insert_or_assign(name, FeatureValue::Bool(value.get<bool>()));
    } else if (value.is_string()) {
      out.insert_or_assign(name, FeatureValue::Str(value.get<std::string>()));
    } else {
      // Reached by null, arrays and objects; the first one ends the conversion and no partial
      // result is returned.
      return invalid("feature {} is {}, but a feature value must be an int, float, bool, or string",
                     quote_text(name), quote_value(value));
    }
  }
  return out;
}

// member serves only to name the field in the error.
Result<Period> parse_period(std::string_view text, std::string_view member) {
  auto period = Period::from_iso8601(text);
  if (!period)
    return invalid("{} {} is not an ISO-8601 duration: {}", member, quote_text(text),
                   cut_text(period.error().to_string(), kQuotedMessageLimit));
  return *period;
}

// Absent fields are left out, not written as null. The tests are for presence, so a count of 0 is
// still written.
void insert_forecast_fields(json& object, const TimeSeriesMetadata& row) {
  if (row.resolution) object["resolution"] = row.resolution->to_iso8601();
  if (row.horizon) object["horizon"] = row.horizon->to_iso8601();
  if (row.interval) object["interval"] = row.interval->to_iso8601();
  if (row.count) object["count"] = *row.count;
}

std::string wire_instant(Instant t) {
  return timestamps::to_rfc3339(t, timestamps::OffsetStyle::Z, timestamps::SecondsStyle::Auto);
}

}  // namespace kestrava::openapi
