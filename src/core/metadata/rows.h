// The row codec of time_series_associations and feature_sets: the column list
// a listing selects, the readers that turn one selected row back into engine
// values, and the JSON texts of the two JSON columns.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "metadata/sqlite/statement.h"
#include "timestamps.h"
#include "types/hash.h"
#include "types/metadata.h"
#include "types/time_series_metadata.h"

namespace kestrava::metadata {

// The 24 columns of time_series_associations in the order parse_meta_row
// reads them (position 0 first), for "SELECT <this> FROM
// time_series_associations ...".
inline constexpr std::string_view kMetaRowColumns =
    "features_hash, owner_id, owner_type, owner_category, time_series_type, name, data_hash, "
    "initial_timestamp, resolution, length, horizon, interval, count, timestamps_hash, units, "
    "quantity_kind, unit_system, time_reference, component_field, percentiles_json, "
    "element_type, element_shape, application_data, id";

// The feature_sets columns in the order parse_feature_row reads them.
inline constexpr std::string_view kFeatureRowColumns =
    "features_hash, key, value_kind, value_int, value_float, value_bool, value_str";

// One association row as read back: its features hash and its metadata. The
// metadata's `features` stay empty and `timestamps` unset (the listing
// attaches them); `timestamps_hash` holds the row's stored hash.
struct MetaRow {
  ContentHash features_hash;
  TimeSeriesMetadata metadata;
};

// Reads the row on which `row` is positioned, selected as kMetaRowColumns. A
// column of the wrong storage class is the SQLite layer's column-type error; a
// value that does not convert is a column-conversion error naming its
// position. Both are Sqlite errors; text that is not UTF-8 is IntegrityError.
Result<MetaRow> parse_meta_row(const sqlite::Statement& row);

// Reads the feature_sets row on which `row` is positioned, selected as
// kFeatureRowColumns, to its key and value. An unknown value kind is a
// column-conversion error at position 2.
Result<std::pair<std::string, FeatureValue>> parse_feature_row(const sqlite::Statement& row);

// An optional stored RFC 3339 text to the date-time with its offset; no text
// gives nothing, malformed text IntegrityError "bad timestamp: {}".
Result<std::optional<timestamps::OffsetDateTime>> parse_opt_rfc3339(
    const std::optional<std::string>& text);

// The features hash of the empty map, computed once per process.
const ContentHash& EMPTY_FEATURES_HASH();

// The stored form of percentiles: "[0.1,0.5,0.9]", each the shortest decimal
// that reads back as the same double. InvalidParameter for NaN or an infinity,
// which no reader could take back.
Result<std::string> render_percentiles(std::span<const double> percentiles);

// The stored form of an element shape: "[2,3]"; "[]" for a scalar.
std::string render_element_shape(std::span<const size_t> shape);

}  // namespace kestrava::metadata
