// The association insert of MetadataStore: one time_series_associations row,
// preceded by its feature set the first time a batch meets its hash; and the
// highest id issued so far, which explicit ids must stay above.

#include <cstdint>
#include <limits>

#include <sqlite3.h>

#include "metadata/metadata_store.h"
#include "metadata/rows.h"

namespace kestrava {
namespace {

// OR IGNORE lets a batch write a set that an earlier batch already stored: the rows that clash are
// skipped without an error.
constexpr std::string_view kInsertFeature =
    "INSERT OR IGNORE INTO feature_sets (features_hash, key, value_kind, value_int, "
    "value_float, value_bool, value_str) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// The parameters are positional, so the column order here must stay the same as the argument order
// of bind_all in insert_row; a swap of two text columns would raise no error.
constexpr std::string_view kInsertAssociation =
    "INSERT INTO time_series_associations (id, owner_id, owner_type, owner_category, "
    "time_series_type, name, data_hash, initial_timestamp, resolution, length, horizon, "
    "interval, count, timestamps_hash, units, quantity_kind, unit_system, time_reference, "
    "component_field, percentiles_json, element_type, element_shape, application_data, "
    "features_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
    "?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)";

sqlite::Blob blob(const ContentHash& hash) { return sqlite::Blob{hash.bytes}; }

// An unset period stays nullopt and is bound as NULL, which keeps it distinct from a period of
// zero length.
std::optional<std::string> iso(const std::optional<Period>& p) {
  if (!p) return std::nullopt;
  return p->to_iso8601();
}

// SQLite integers are signed; a count above their range is refused rather
// than stored wrapped into a negative number.
Result<std::optional<int64_t>> stored_count(std::optional<uint64_t> value,
                                            std::string_view field) {
  // An absent count is a success that holds nullopt, not a failure. The largest value accepted
  // below is 2^63 - 1, and 2^63 is the first one refused.
  if (!value) return std::optional<int64_t>();
  if (*value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return invalid("{} {} does not fit the catalog's signed 64-bit integers", field, *value);
  return std::optional<int64_t>(static_cast<int64_t>(*value));
}

// The timestamps hash to store: the loaded axis's own when the metadata
// carries one, else the hash the metadata names.
Result<std::optional<ContentHash>> stored_timestamps_hash(const TimeSeriesMetadata& m) {
  // Without a loaded axis there is nothing to check the named hash against, so it is passed on as
  // it is, set or unset.
  if (!m.timestamps) return m.timestamps_hash;
  const ContentHash computed = hash::timestamps_hash(*m.timestamps);
  // When both are present they must agree; otherwise the row would point at a time axis other than
  // the one it came with.
  if (m.timestamps_hash && *m.timestamps_hash != computed)
    return invalid("the timestamps hash {} does not match the time axis, whose hash is {}",
                   hash::hash_hex(*m.timestamps_hash), hash::hash_hex(computed));
  return std::optional<ContentHash>(computed);
}

// Writes one row per feature, all under the same hash, and nothing for an empty map. It stops at
// the first error and leaves the rows already written for the caller to roll back.
Status insert_feature_set(sqlite::Connection& conn, const ContentHash& hash,
                          const Features& features) {
  for (const auto& [key, value] : features) {
    // The same cached statement serves each feature, and SQLite keeps bound values across a reset.
    // Setting all four value columns to NULL first keeps the previous feature's value out of this
    // row.
    KESTRAVA_TRY(auto stmt, conn.prepare_cached(kInsertFeature));
    KESTRAVA_TRY_VOID(stmt->bind(1, blob(hash)));
    KESTRAVA_TRY_VOID(stmt->bind(2, key));
    // One value column per kind; the other three stay NULL.
    for (int i = 4; i <= 7; ++i) KESTRAVA_TRY_VOID(stmt->bind(i, std::nullopt));
    switch (value.kind()) {
      case FeatureValue::Kind::Int:
        KESTRAVA_TRY_VOID(stmt->bind(3, "int"));
        KESTRAVA_TRY_VOID(stmt->bind(4, value.as_int()));
        break;
      case FeatureValue::Kind::Float:
        KESTRAVA_TRY_VOID(stmt->bind(3, "float"));
        KESTRAVA_TRY_VOID(stmt->bind(5, value.as_float()));
        break;
      case FeatureValue::Kind::Bool:
        KESTRAVA_TRY_VOID(stmt->bind(3, "bool"));
        // SQLite has no boolean type, so true is stored as 1 and false as 0.
        KESTRAVA_TRY_VOID(stmt->bind(6, int64_t{value.as_bool() ? 1 : 0}));
        break;
      case FeatureValue::Kind::Str:
        KESTRAVA_TRY_VOID(stmt->bind(3, "str"));
        KESTRAVA_TRY_VOID(stmt->bind(7, value.as_str()));
        break;
    }
    KESTRAVA_TRY_VOID(stmt->run());
  }
  return {};
}

// A constraint failure of the association insert in the engine's terms; any
// other failure passes unchanged.
TimeSeriesError insert_error(TimeSeriesError e, const TimeSeriesMetadata& m) {
  // The extended result code tells the cases apart: a unique index means the series key is taken,
  // the primary key means the id is. The latter is reported as a duplicate id only if the caller
  // gave one, since the error names that id.
  if (!sqlite::is_constraint_violation(e)) return e;
  const int code = e.code();
  if (code == SQLITE_CONSTRAINT_UNIQUE) return TimeSeriesError::duplicate_time_series();
  if (code == SQLITE_CONSTRAINT_PRIMARYKEY && m.id)
    return TimeSeriesError::duplicate_association_id(m.id->value);
  // SQLite's message would quote the offending row; the codes say enough.
  return TimeSeriesError::sqlite(
      fmt::format("constraint failed (result code {}, extended result code {})",
                  SQLITE_CONSTRAINT, code),
      code);
}

}  // namespace

// Opens no transaction of its own. If the association insert fails, the feature rows and the entry
// in written_feature_sets are already made, so the caller must roll back and clear the set
// together.
Result<TimeSeriesId> MetadataStore::insert_row(
    const TimeSeriesMetadata& metadata, std::unordered_set<ContentHash>& written_feature_sets) {
  const TimeSeriesMetadata& m = metadata;
  const ContentHash features_hash =
      m.features.empty() ? metadata::EMPTY_FEATURES_HASH() : hash::features_hash(m.features);

  // Everything that can refuse the metadata is rendered before any write.
  const std::optional<std::string> initial_timestamp =
      m.initial_timestamp ? std::optional(timestamps::to_rfc3339(*m.initial_timestamp))
                          : std::nullopt;
  KESTRAVA_TRY(const auto length, stored_count(m.length, "length"));
  KESTRAVA_TRY(const auto count, stored_count(m.count, "count"));
  KESTRAVA_TRY(const auto timestamps_hash, stored_timestamps_hash(m));
  std::optional<std::string> percentiles;
  if (m.percentiles) {
    KESTRAVA_TRY(percentiles, metadata::render_percentiles(*m.percentiles));
  }
  const std::string element_shape = metadata::render_element_shape(m.element_shape);
  const std::optional<std::string_view> unit_system =
      m.unit_system ? std::optional(unit_system_name(*m.unit_system)) : std::nullopt;
  const std::optional<std::string> time_reference =
      m.time_reference ? std::optional(m.time_reference->as_storage_string()) : std::nullopt;
  // An unset id is bound as NULL, which makes SQLite assign one.
  const std::optional<int64_t> id = m.id ? std::optional(m.id->value) : std::nullopt;
  const std::optional<sqlite::Blob> timestamps_blob =
      timestamps_hash ? std::optional(blob(*timestamps_hash)) : std::nullopt;

  // insert().second is true only the first time the batch meets this hash. The hash of an empty
  // map is entered too, but it has no rows to write.
  if (written_feature_sets.insert(features_hash).second && !m.features.empty()) {
    KESTRAVA_TRY_VOID(insert_feature_set(conn_, features_hash, m.features));
  }

  KESTRAVA_TRY(auto stmt, conn_.prepare_cached(kInsertAssociation));
  KESTRAVA_TRY_VOID(stmt->bind_all(
      id, m.owner_id, m.owner_type, owner_category_code(m.owner_category),
      time_series_type::code(m.time_series_type), m.name, blob(m.data_hash), initial_timestamp,
      iso(m.resolution), length, iso(m.horizon), iso(m.interval), count, timestamps_blob,
      m.units, m.quantity_kind, unit_system, time_reference, m.component_field, percentiles,
      m.element_type.to_string(), element_shape, m.application_data, blob(features_hash)));
  // Only the failure of this step is translated; errors from preparing or binding pass through as
  // they are.
  if (auto done = stmt->run(); !done) return fail(insert_error(std::move(done).error(), m));
  // Gives the id in both cases, whether assigned or explicit. It must be read before this
  // connection inserts anything else.
  return TimeSeriesId{conn_.last_insert_rowid()};
}

// SQLite keeps the highest id ever used by an AUTOINCREMENT table in sqlite_sequence, and deleting
// rows does not lower it, unlike max(id). After ids 1, 2 and 42 the mark is 42.
Result<int64_t> MetadataStore::id_high_water_mark() {
  KESTRAVA_TRY(auto stmt, conn_.prepare("SELECT seq FROM sqlite_sequence WHERE name = ?1"));
  KESTRAVA_TRY_VOID(stmt.bind(1, "time_series_associations"));
  KESTRAVA_TRY(const bool found, stmt.step());
  // SQLite adds the table's entry with its first insert, so no entry means that no id has been
  // issued.
  if (!found) return int64_t{0};
  return stmt.get_i64(0);
}

}  // namespace kestrava
