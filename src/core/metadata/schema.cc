#include "metadata/schema.h"

#include <fmt/format.h>

namespace kestrava::metadata {
namespace {

// The hashes stand at the end of the row; every statement names its columns,
// so the order is cosmetic.
constexpr std::string_view kAssociationsBody = R"((
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner_id INTEGER NOT NULL,
    owner_type TEXT NOT NULL,
    owner_category INTEGER NOT NULL CHECK(owner_category IN (0,1)),
    time_series_type INTEGER NOT NULL {},
    name TEXT NOT NULL,
    initial_timestamp TEXT,
    resolution TEXT,
    length INTEGER,
    horizon TEXT,
    interval TEXT,
    count INTEGER,
    timestamps_hash BLOB,
    units TEXT,
    quantity_kind TEXT,
    unit_system TEXT,
    time_reference TEXT,
    component_field TEXT,
    percentiles_json TEXT,
    element_type TEXT NOT NULL DEFAULT 'f64',
    element_shape TEXT,
    application_data TEXT,
    data_hash BLOB NOT NULL,
    features_hash BLOB NOT NULL
))";

// Everything after the association table. The unique pair was once named
// uq_assoc / uq_assoc_coalesced; dropping the old names keeps an upgraded
// catalog from maintaining both pairs. uq_ts_assoc serves equality and IS NULL
// lookups but lets NULL resolutions or intervals repeat; the coalesced index
// closes that gap (the empty text is never a valid duration). The view is
// dropped and recreated so an older catalog picks up its current definition;
// hex() turns NULL into '', so the view keeps an absent timestamps hash NULL.
constexpr std::string_view kRest = R"(
CREATE TABLE IF NOT EXISTS feature_sets (
    key TEXT NOT NULL,
    value_kind TEXT NOT NULL CHECK(value_kind IN ('int','float','bool','str')),
    value_int INTEGER,
    value_float REAL,
    value_bool INTEGER,
    value_str TEXT,
    features_hash BLOB NOT NULL,
    PRIMARY KEY (features_hash, key)
);

DROP INDEX IF EXISTS uq_assoc;
DROP INDEX IF EXISTS uq_assoc_coalesced;

CREATE UNIQUE INDEX IF NOT EXISTS uq_ts_assoc ON time_series_associations (
    owner_id, owner_category, time_series_type, name, resolution, interval, features_hash);
CREATE UNIQUE INDEX IF NOT EXISTS uq_ts_assoc_coalesced ON time_series_associations (
    owner_id, owner_category, time_series_type, name,
    COALESCE(resolution, ''), COALESCE(interval, ''), features_hash);

CREATE INDEX IF NOT EXISTS idx_hash ON time_series_associations (data_hash);
CREATE INDEX IF NOT EXISTS idx_owner ON time_series_associations (owner_id, owner_category);
CREATE INDEX IF NOT EXISTS idx_resolution ON time_series_associations (resolution);

CREATE INDEX IF NOT EXISTS idx_ts_type ON time_series_associations (time_series_type);
CREATE INDEX IF NOT EXISTS idx_name ON time_series_associations (name);
CREATE INDEX IF NOT EXISTS idx_owner_type ON time_series_associations (owner_type);
CREATE INDEX IF NOT EXISTS idx_category_owner ON time_series_associations (owner_category, owner_id);
CREATE INDEX IF NOT EXISTS idx_interval ON time_series_associations (interval);

CREATE INDEX IF NOT EXISTS idx_component_field ON time_series_associations (component_field)
    WHERE component_field IS NOT NULL;

CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS catalog_identity (generation TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS store_attributes (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL
);

)";

// The view, last.
constexpr std::string_view kView = R"(
DROP VIEW IF EXISTS time_series_readable;
CREATE VIEW time_series_readable AS
SELECT
    id,
    owner_id,
    owner_type,
    CASE owner_category
        WHEN 0 THEN 'Component'
        WHEN 1 THEN 'SupplementalAttribute'
        ELSE 'unknown(' || owner_category || ')'
    END AS owner_category,
    CASE time_series_type
        WHEN 0 THEN 'SingleTimeSeries'
        WHEN 1 THEN 'NonSequentialTimeSeries'
        WHEN 2 THEN 'Deterministic'
        WHEN 3 THEN 'DeterministicSingleTimeSeries'
        WHEN 4 THEN 'Probabilistic'
        WHEN 5 THEN 'Scenarios'
        WHEN 6 THEN 'PersistentTimeSeries'
        ELSE 'unknown(' || time_series_type || ')'
    END AS time_series_type,
    name,
    initial_timestamp,
    resolution,
    length,
    horizon,
    interval,
    count,
    units,
    quantity_kind,
    unit_system,
    time_reference,
    component_field,
    element_type,
    element_shape,
    application_data,
    lower(hex(data_hash)) AS data_hash,
    lower(hex(features_hash)) AS features_hash,
    CASE WHEN timestamps_hash IS NULL THEN NULL
    ELSE lower(hex(timestamps_hash)) END AS timestamps_hash
FROM time_series_associations;
)";

}  // namespace

std::string create_associations_table(std::string_view table_name, bool if_not_exists) {
  return fmt::format("CREATE TABLE {}{} {};", if_not_exists ? "IF NOT EXISTS " : "",
                     table_name, fmt::format(fmt::runtime(kAssociationsBody), kTimeSeriesTypeCheck));
}

std::string create_endpoint_table(const AssociationTable& t) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {0} (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    {1} INTEGER NOT NULL,\n"
      "    {2} TEXT NOT NULL,\n"
      "    {3} INTEGER NOT NULL,\n"
      "    {4} TEXT NOT NULL\n"
      ");\n"
      "CREATE UNIQUE INDEX IF NOT EXISTS {5} ON {0} ({1}, {3});\n"
      "CREATE INDEX IF NOT EXISTS {6} ON {0} ({3}, {1}, {2});\n",
      t.table, t.first_id, t.first_type, t.second_id, t.second_type, t.unique_index, t.reverse_index);
}

const std::string& schema_text() {
  static const std::string text = create_associations_table("time_series_associations", true) +
                                  std::string(kRest) +
                                  create_endpoint_table(kSupplementalAttributeAssociations) +
                                  create_endpoint_table(kParentChildAssociations) +
                                  std::string(kView);
  return text;
}

}  // namespace kestrava::metadata
