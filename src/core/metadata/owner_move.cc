// The catalog side of moving every series of one owner to another owner id:
// the family probe that must find nothing first, then one update.
#include "metadata/metadata_store.h"

namespace kestrava {

namespace {

// A moving row whose family at the new owner already holds the other type
// of the Deterministic / DeterministicSingleTimeSeries pair.
constexpr std::string_view kFamilyConflict =
    "SELECT moving.name, moving.time_series_type, existing.time_series_type\n"
    "             FROM time_series_associations AS moving\n"
    "             JOIN time_series_associations AS existing\n"
    "               ON existing.owner_id = ?2\n"
    "              AND existing.owner_category = moving.owner_category\n"
    "              AND existing.name = moving.name\n"
    "              AND existing.resolution IS moving.resolution\n"
    "              AND existing.features_hash = moving.features_hash\n"
    "              AND existing.time_series_type = CASE moving.time_series_type\n"
    "                                                WHEN ?4 THEN ?5\n"
    "                                                WHEN ?5 THEN ?4\n"
    "                                              END\n"
    "             WHERE moving.owner_id = ?1 AND moving.owner_category = ?3\n"
    "             LIMIT 1";

}  // namespace

Result<std::optional<metadata::OwnerMoveClash>> MetadataStore::owner_move_clash(
    int64_t old_owner, int64_t new_owner, OwnerCategory category) {
  KESTRAVA_TRY(sqlite::Statement stmt, conn_.prepare(kFamilyConflict));
  KESTRAVA_TRY_VOID(stmt.bind_all(old_owner, new_owner, owner_category_code(category),
                                  time_series_type::code(TimeSeriesType::Deterministic),
                                  time_series_type::code(
                                      TimeSeriesType::DeterministicSingleTimeSeries)));
  KESTRAVA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<metadata::OwnerMoveClash>();
  metadata::OwnerMoveClash clash;
  KESTRAVA_TRY(clash.name, stmt.get_text(0));
  KESTRAVA_TRY(clash.moving_type_code, stmt.get_i64(1));
  KESTRAVA_TRY(clash.existing_type_code, stmt.get_i64(2));
  return std::optional<metadata::OwnerMoveClash>(std::move(clash));
}

Result<int64_t> MetadataStore::move_owner(int64_t old_owner, int64_t new_owner,
                                          OwnerCategory category) {
  Status moved = conn_.execute(
      "UPDATE time_series_associations SET owner_id = ?1\n"
      "             WHERE owner_id = ?2 AND owner_category = ?3",
      new_owner, old_owner, owner_category_code(category));
  if (!moved) {
    // The unique indexes on a series' identity are the only constraints an
    // owner id takes part in.
    if (sqlite::is_constraint_violation(moved.error()))
      return fail(TimeSeriesError::duplicate_time_series());
    return fail(std::move(moved).error());
  }
  return conn_.changes();
}

}  // namespace kestrava
