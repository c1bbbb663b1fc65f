// The catalog's SQL text: the revision this build writes, the definition of
// the association table, and the schema batch that creates every table,
// index and view of the catalog.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrava::metadata {

// The catalog revision this build writes and the only one it reads.
inline constexpr int64_t CATALOG_SCHEMA_REVISION = 2;

// The type guard on time_series_associations.time_series_type. `typeof` keeps
// text and blobs out, which a bare ">= 0" would let through since SQLite
// sorts them above every integer; it sets no upper bound so that a new series
// type never forces a table rebuild.
inline constexpr std::string_view kTimeSeriesTypeCheck =
    "CHECK(typeof(time_series_type) = 'integer' AND time_series_type >= 0)";

// The 24 columns of time_series_associations in table order, as the revision
// step copies them.
inline constexpr std::string_view kAssociationColumns =
    "id, owner_id, owner_type, owner_category, time_series_type, name, initial_timestamp, "
    "resolution, length, horizon, interval, count, timestamps_hash, units, quantity_kind, "
    "unit_system, time_reference, component_field, percentiles_json, element_type, "
    "element_shape, application_data, data_hash, features_hash";

// One of the two association tables, both a pair of (id, type) endpoints:
// at most one row per (first_id, second_id), found by either end. The two
// constants below are the only instances, so every name it holds is fixed
// text that may be written into SQL.
struct AssociationTable {
  std::string_view table;
  std::string_view first_id;
  std::string_view first_type;
  std::string_view second_id;
  std::string_view second_type;
  std::string_view unique_index;   // (first_id, second_id), also the by-first index
  std::string_view reverse_index;  // (second_id, first_id, first_type)
};

// Which supplemental attributes are attached to which components.
inline constexpr AssociationTable kSupplementalAttributeAssociations = {
    "supplemental_attribute_associations", "component_id", "component_type", "attribute_id",
    "attribute_type", "uq_sa_assoc", "idx_sa_assoc_attribute"};
// Directed edges between components (a generator to its bus).
inline constexpr AssociationTable kParentChildAssociations = {
    "parent_child_associations", "parent_id", "parent_type", "child_id", "child_type",
    "uq_parent_child", "idx_parent_child_child"};

// "CREATE TABLE IF NOT EXISTS" for an association table, with its two indexes.
std::string create_endpoint_table(const AssociationTable& table);

// "CREATE TABLE [IF NOT EXISTS] <table_name> (...)" with the definition of
// time_series_associations, for the schema batch and for the table rebuild of
// a revision step.
std::string create_associations_table(std::string_view table_name, bool if_not_exists);

// The schema batch: every statement idempotent, run whole on every writable
// open. Running it again changes nothing except that the view is recreated.
const std::string& schema_text();

}  // namespace kestrava::metadata
