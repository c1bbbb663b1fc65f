/*
 * Converts catalog rows into metadata and feature values, and renders percentiles and element
 * shapes as the JSON texts the catalog stores. A metadata row passes through two stages: all
 * columns are read by position with their storage class checked, then the small parsers turn
 * texts, codes and blobs into typed values. A value that does not convert becomes an error that
 * carries its column position. The renderers and parsers must agree on the format, since the text
 * one side writes is what the other reads.
 */
#include "metadata/rows.h"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "json_text.h"
#include "text.h"
#include "types/element_type.h"
#include "types/period.h"
#include "types/time_reference.h"
#include "types/time_series.h"

namespace kestrava::metadata {
namespace {

using sqlite::StorageClass;

// Read positions of the columns the conversions report on.
enum Pos : int {
  // These are zero-based positions, so they must match the column order of the SELECT whose rows
  // parse_meta_row reads. A column added or moved there has to be changed here as well.
  kFeaturesHash = 0,
  kOwnerId = 1,
  kOwnerType = 2,
  kOwnerCategory = 3,
  kTimeSeriesType = 4,
  kName = 5,
  kDataHash = 6,
  kInitialTimestamp = 7,
  kResolution = 8,
  kLength = 9,
  kHorizon = 10,
  kInterval = 11,
  kCount = 12,
  kTimestampsHash = 13,
  kUnits = 14,
  kQuantityKind = 15,
  kUnitSystem = 16,
  kTimeReference = 17,
  kComponentField = 18,
  kPercentiles = 19,
  kElementType = 20,
  kElementShape = 21,
  kApplicationData = 22,
  kId = 23,
};

// For values that were read with the right storage class but whose content is not acceptable. The
// position tells the caller which column it was.
std::unexpected<TimeSeriesError> conversion(int position, StorageClass read_as,
                                            std::string_view message) {
  return fail(sqlite::conversion_error(position, read_as, message));
}

// The column name only serves the message; the position goes into the error separately.
Result<ContentHash> hash_of(const std::vector<uint8_t>& bytes, int position,
                            std::string_view column) {
  if (auto hash = hash::from_bytes(bytes)) return *hash;
  return conversion(position, StorageClass::Blob, fmt::format("{} must be 32 bytes", column));
}

// A stored JSON text; malformed or too deeply nested text fails with the
// JSON reader's own words.
Result<nlohmann::json> parse_json(const std::string& text, int position) {
  auto parsed = json_text::parse(text);
  if (!parsed) return conversion(position, StorageClass::Text, parsed.error().text());
  return std::move(*parsed);
}

Result<std::vector<double>> parse_percentiles(const std::string& text) {
  // Malformed JSON is refused here, before the conversion below looks at the element types.
  KESTRAVA_TRY(const nlohmann::json doc, parse_json(text, kPercentiles));
  try {
    // Throws on anything but an array of numbers, a null element included.
    return doc.get<std::vector<double>>();
  } catch (const nlohmann::json::exception& e) {
    // The JSON library throws, while the callers expect a Result, so the exception is turned into
    // an error here. "[10,50,90]" gives three doubles; "{}" ends up in this branch.
    return conversion(kPercentiles, StorageClass::Text, e.what());
  }
}

Result<std::vector<size_t>> parse_element_shape(const std::string& text) {
  // "[2,3]" gives the shape {2, 3} and "[]" an empty one, while "[2,-1]" is refused at its second
  // entry.
  KESTRAVA_TRY(const nlohmann::json doc, parse_json(text, kElementShape));
  if (!doc.is_array())
    return conversion(kElementShape, StorageClass::Text,
                      fmt::format("element_shape must be a JSON array, found {}", doc.type_name()));
  std::vector<size_t> shape;
  shape.reserve(doc.size());
  for (const auto& item : doc) {
    // The reader's own conversion would wrap -1 and cut 1.5; only a plain
    // non-negative integer is a dimension.
    if (!item.is_number_unsigned())
      return conversion(kElementShape, StorageClass::Text,
                        fmt::format("element_shape entries must be non-negative integers, found {}",
                                    json_text::quote(item)));
    shape.push_back(item.get<uint64_t>());
  }
  return shape;
}

Result<std::optional<Period>> parse_period(const std::optional<std::string>& text, int position) {
  // A NULL column is a valid absent period; only a text that does not parse is an error.
  if (!text) return std::optional<Period>();
  auto period = Period::from_iso8601(*text);
  if (!period) return conversion(position, StorageClass::Text, period.error().to_string());
  return std::optional<Period>(*period);
}

// The data model counts steps and windows unsigned; a negative stored count
// would wrap into a huge one.
Result<std::optional<uint64_t>> parse_count(std::optional<int64_t> value, int position,
                                            std::string_view column) {
  if (!value) return std::optional<uint64_t>();
  // Zero passes. A stored -1 would otherwise become 18446744073709551615.
  if (*value < 0)
    return conversion(position, StorageClass::Integer,
                      fmt::format("{} must not be negative: {}", column, *value));
  return std::optional<uint64_t>(static_cast<uint64_t>(*value));
}

}  // namespace

// The first error ends the conversion and no partly filled row is returned. For a row with several
// bad values, the order of the steps below decides which one is reported: unit_system comes before
// owner_category, and count is last.
Result<MetaRow> parse_meta_row(const sqlite::Statement& row) {
  // Every column is read first, in position order, so that a storage-class
  // mismatch is reported before any conversion.
  KESTRAVA_TRY(const auto features_hash, row.get_blob(kFeaturesHash));
  KESTRAVA_TRY(const int64_t owner_id, row.get_i64(kOwnerId));
  KESTRAVA_TRY(std::string owner_type, row.get_text(kOwnerType));
  KESTRAVA_TRY(const int64_t owner_category, row.get_i64(kOwnerCategory));
  KESTRAVA_TRY(const int64_t time_series_type, row.get_i64(kTimeSeriesType));
  KESTRAVA_TRY(std::string name, row.get_text(kName));
  KESTRAVA_TRY(const auto data_hash, row.get_blob(kDataHash));
  KESTRAVA_TRY(const auto initial_timestamp, row.get_opt_text(kInitialTimestamp));
  KESTRAVA_TRY(const auto resolution, row.get_opt_text(kResolution));
  KESTRAVA_TRY(const auto length, row.get_opt_i64(kLength));
  KESTRAVA_TRY(const auto horizon, row.get_opt_text(kHorizon));
  KESTRAVA_TRY(const auto interval, row.get_opt_text(kInterval));
  KESTRAVA_TRY(const auto count, row.get_opt_i64(kCount));
  KESTRAVA_TRY(const auto timestamps_hash, row.get_opt_blob(kTimestampsHash));
  KESTRAVA_TRY(auto units, row.get_opt_text(kUnits));
  KESTRAVA_TRY(auto quantity_kind, row.get_opt_text(kQuantityKind));
  KESTRAVA_TRY(const auto unit_system, row.get_opt_text(kUnitSystem));
  KESTRAVA_TRY(const auto time_reference, row.get_opt_text(kTimeReference));
  KESTRAVA_TRY(auto component_field, row.get_opt_text(kComponentField));
  KESTRAVA_TRY(const auto percentiles, row.get_opt_text(kPercentiles));
  KESTRAVA_TRY(const std::string element_type, row.get_text(kElementType));
  KESTRAVA_TRY(const auto element_shape, row.get_opt_text(kElementShape));
  KESTRAVA_TRY(auto application_data, row.get_opt_text(kApplicationData));
  KESTRAVA_TRY(const int64_t id, row.get_i64(kId));

  MetaRow out;
  // An alias into the result, so everything assigned through it is returned with `out`.
  TimeSeriesMetadata& m = out.metadata;
  m.id = TimeSeriesId{id};
  m.owner_id = owner_id;
  m.owner_type = std::move(owner_type);
  m.name = std::move(name);
  m.units = std::move(units);
  m.quantity_kind = std::move(quantity_kind);
  m.component_field = std::move(component_field);
  m.application_data = std::move(application_data);

  if (unit_system) {
    // The parser gives an empty optional for an unknown name. Without the check below, such a row
    // would look the same as one whose unit_system is NULL.
    m.unit_system = unit_system_parse(*unit_system);
    if (!m.unit_system)
      return conversion(kUnitSystem, StorageClass::Text,
                        fmt::format("invalid unit_system: {}", text::quoted(*unit_system)));
  }
  if (time_reference) {
    auto parsed = TimeReference::parse(*time_reference);
    // The message holds both the stored text and the parser's own reason.
    if (!parsed)
      return conversion(kTimeReference, StorageClass::Text,
                        fmt::format("invalid time_reference: {} ({})",
                                    text::quoted(*time_reference), parsed.error().to_string()));
    m.time_reference = std::move(*parsed);
  }
  // The message below shows the raw stored code, since no enum value exists for it.
  const auto category = owner_category_from_code(owner_category);
  if (!category)
    return conversion(kOwnerCategory, StorageClass::Integer,
                      fmt::format("invalid owner_category code: {}", owner_category));
  m.owner_category = *category;
  const auto type = time_series_type::from_code(time_series_type);
  if (!type)
    return conversion(kTimeSeriesType, StorageClass::Integer,
                      fmt::format("invalid time_series_type code: {}", time_series_type));
  m.time_series_type = *type;
  KESTRAVA_TRY(m.data_hash, hash_of(data_hash, kDataHash, "data_hash"));
  if (initial_timestamp) {
    auto parsed = timestamps::parse_rfc3339(*initial_timestamp);
    if (!parsed) return conversion(kInitialTimestamp, StorageClass::Text, parsed.error().text());
    m.initial_timestamp = *parsed;
  }
  if (timestamps_hash) {
    KESTRAVA_TRY(m.timestamps_hash, hash_of(*timestamps_hash, kTimestampsHash, "timestamps_hash"));
  }
  if (percentiles) {
    KESTRAVA_TRY(m.percentiles, parse_percentiles(*percentiles));
  }
  // The element type was read as a required text, so it has no NULL branch, unlike the optional
  // element_shape after it.
  const auto parsed_type = ElementType::parse(element_type);
  if (!parsed_type)
    return conversion(kElementType, StorageClass::Text,
                      fmt::format("invalid element_type: {}", element_type));
  m.element_type = *parsed_type;
  if (element_shape) {
    KESTRAVA_TRY(m.element_shape, parse_element_shape(*element_shape));
  }
  // The period and count helpers accept a missing value themselves, so these columns need no check
  // for NULL here.
  KESTRAVA_TRY(m.resolution, parse_period(resolution, kResolution));
  KESTRAVA_TRY(m.horizon, parse_period(horizon, kHorizon));
  KESTRAVA_TRY(m.interval, parse_period(interval, kInterval));
  // The features hash is kept beside the metadata in the result, not inside it.
  KESTRAVA_TRY(out.features_hash, hash_of(features_hash, kFeaturesHash, "features_hash"));
  KESTRAVA_TRY(m.length, parse_count(length, kLength, "length"));
  KESTRAVA_TRY(m.count, parse_count(count, kCount, "count"));
  return out;
}

// The kind in column 2 decides which value column is read: 3 for int, 4 for float, 5 for bool, 6
// for str. The other value columns are not touched, so whatever they hold has no effect. Column 0
// is not read here.
Result<std::pair<std::string, FeatureValue>> parse_feature_row(const sqlite::Statement& row) {
  KESTRAVA_TRY(std::string key, row.get_text(1));
  KESTRAVA_TRY(const std::string kind, row.get_text(2));
  if (kind == "int") {
    KESTRAVA_TRY(const int64_t v, row.get_i64(3));
    return std::pair{std::move(key), FeatureValue::Int(v)};
  }
  if (kind == "float") {
    KESTRAVA_TRY(const double v, row.get_f64(4));
    return std::pair{std::move(key), FeatureValue::Float(v)};
  }
  if (kind == "bool") {
    KESTRAVA_TRY(const int64_t v, row.get_i64(5));
    // Booleans are stored as integers: 0 is false and any other value is true.
    return std::pair{std::move(key), FeatureValue::Bool(v != 0)};
  }
  if (kind == "str") {
    KESTRAVA_TRY(std::string v, row.get_text(6));
    return std::pair{std::move(key), FeatureValue::Str(std::move(v))};
  }
  // Kinds are compared exactly, so "Int" ends here too. The error points at column 2, where the
  // kind is stored.
  return conversion(2, StorageClass::Text, fmt::format("unknown feature kind: {}", kind));
}

Result<std::optional<timestamps::OffsetDateTime>> parse_opt_rfc3339(
    const std::optional<std::string>& text) {
  // NULL means there is no timestamp and is not an error. A bad text gives an integrity error
  // without a column position, because this function is given only the text.
  if (!text) return std::optional<timestamps::OffsetDateTime>();
  auto parsed = timestamps::parse_rfc3339_with_offset(*text);
  if (!parsed) return integrity("bad timestamp: {}", parsed.error().text());
  return std::optional<timestamps::OffsetDateTime>(*parsed);
}

const ContentHash& EMPTY_FEATURES_HASH() {
  // Computed on the first call and kept until the program ends, so callers may hold the reference.
  // C++ makes this initialisation safe when several threads arrive at once.
  static const ContentHash hash = hash::features_hash(Features{});
  return hash;
}

Result<std::string> render_percentiles(std::span<const double> percentiles) {
  // Infinities and NaN have no JSON form, so the text written for them could not be read back by
  // parse_percentiles. One such value refuses the whole list.
  for (const double p : percentiles) {
    if (!std::isfinite(p))
      return invalid("percentile {} cannot be stored; percentiles must be finite numbers", p);
  }
  // fmt's default form of a double is the shortest text that reads back as it.
  return fmt::format("[{}]", fmt::join(percentiles, ","));
}

std::string render_element_shape(std::span<const size_t> shape) {
  // {2, 3} becomes "[2,3]" and an empty shape "[]", both of which parse_element_shape reads back.
  return fmt::format("[{}]", fmt::join(shape, ","));
}

}  // namespace kestrava::metadata
