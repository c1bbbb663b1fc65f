// Moving every series of one owner to another owner id: one catalog update,
// since arrays, time axes and feature sets are shared by content.
#include <sqlite3.h>

#include <fmt/format.h>

#include "store/store.h"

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

Result<TimeSeriesType> stored_type(int64_t code) {
  const auto type = time_series_type::from_code(code);
  if (!type) return integrity("unknown time_series_type {}", code);
  return *type;
}

Status check_no_family_conflict(sqlite::Connection& conn, int64_t old_owner, int64_t new_owner,
                                OwnerCategory category) {
  KESTRAVA_TRY(sqlite::Statement stmt, conn.prepare(kFamilyConflict));
  KESTRAVA_TRY_VOID(stmt.bind_all(old_owner, new_owner, owner_category_code(category),
                                  time_series_type::code(TimeSeriesType::Deterministic),
                                  time_series_type::code(
                                      TimeSeriesType::DeterministicSingleTimeSeries)));
  KESTRAVA_TRY(const bool row, stmt.step());
  if (!row) return {};
  KESTRAVA_TRY(const std::string name, stmt.get_text(0));
  KESTRAVA_TRY(const int64_t moving_code, stmt.get_i64(1));
  KESTRAVA_TRY(const int64_t existing_code, stmt.get_i64(2));
  KESTRAVA_TRY(const TimeSeriesType moving, stored_type(moving_code));
  KESTRAVA_TRY(const TimeSeriesType existing, stored_type(existing_code));
  return invalid(
      "cannot move owner {} to {}: '{}' would put a {} and a {} in the same series family; they "
      "are mutually exclusive",
      old_owner, new_owner, name, time_series_type::name(moving),
      time_series_type::name(existing));
}

}  // namespace

Result<uint64_t> Store::replace_owner(int64_t old_owner, int64_t new_owner,
                                      OwnerCategory category) {
  KESTRAVA_TRY_VOID(check_not_rolled_back());
  KESTRAVA_TRY(sqlite::Savepoint sp, catalog_.savepoint());
  sqlite::Connection& conn = catalog_.connection();
  KESTRAVA_TRY_VOID(check_no_family_conflict(conn, old_owner, new_owner, category));
  Status moved = conn.execute(
      "UPDATE time_series_associations SET owner_id = ?1\n"
      "             WHERE owner_id = ?2 AND owner_category = ?3",
      new_owner, old_owner, owner_category_code(category));
  if (!moved) {
    // The unique indexes on a series' identity are the only constraints an
    // owner id takes part in.
    if ((moved.error().code() & 0xff) == SQLITE_CONSTRAINT)
      return fail(TimeSeriesError::duplicate_time_series());
    return fail(std::move(moved).error());
  }
  const int64_t changed = conn.changes();
  KESTRAVA_TRY_VOID(sp.commit());
  return static_cast<uint64_t>(changed);
}

}  // namespace kestrava
