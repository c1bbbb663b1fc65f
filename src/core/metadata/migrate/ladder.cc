/*
 * Applies pending catalog revisions in sequence, giving each one its own transaction. The loop
 * opens the transaction, the step changes the tables, the new revision is recorded, and foreign
 * keys are checked before the commit. A failure at any of these points returns to the loop, which
 * rolls back what is still open and stops.
 */
#include "metadata/migrate/ladder.h"

#include "log/log.h"

#include "metadata/open.h"
#include "metadata/schema.h"

namespace kestrava::metadata::migrate {
namespace {

// Keep targets ascending: the loop runs entries as listed and compares each with the starting
// revision. From revision 1 the entry with target 2 runs; from 2 it is skipped.
constexpr MigrationStep kSteps[] = {
    {"widen the time_series_associations time_series_type CHECK from BETWEEN 0 AND 5 to >= 0",
     &relax_time_series_type_check, 2},
};

// Needs a transaction already open, and on failure leaves it for the caller to roll back.
Status run_step(sqlite::Connection& conn, const MigrationStep& step) {
  KESTRAVA_TRY_VOID(step.apply(conn));
  KESTRAVA_TRY_VOID(record_revision(conn, step.target));
  KESTRAVA_TRY(sqlite::Statement check,
               conn.prepare("SELECT COUNT(*) FROM pragma_foreign_key_check"));
  KESTRAVA_TRY(const bool row, check.step());
  if (!row) return fail(TimeSeriesError::sqlite("the foreign-key check returned no row"));
  KESTRAVA_TRY(const int64_t violations, check.get_i64(0));
  if (violations > 0)
    return integrity(
        "catalog migration to revision {} left {} foreign-key violations behind; the catalog "
        "was not modified",
        step.target, violations);
  return conn.execute_batch("COMMIT");
}

}  // namespace

std::span<const MigrationStep> steps() { return kSteps; }

Status record_revision(sqlite::Connection& conn, int64_t revision) {
  KESTRAVA_TRY_VOID(
      conn.execute_batch("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);"));
  // Clearing first leaves a single row, which read_revision relies on: it takes one row with no
  // ordering.
  KESTRAVA_TRY_VOID(conn.execute("DELETE FROM schema_version"));
  return conn.execute("INSERT INTO schema_version (version) VALUES (?1)", revision);
}

Status run_ladder(sqlite::Connection& conn, int64_t current) {
  for (const MigrationStep& step : kSteps) {
    if (step.target <= current) continue;
    KESTRAVA_INFO(log::target::kMigrate, "applying catalog migration", {"revision", step.target},
                  {"description", step.description});
    KESTRAVA_TRY_VOID(conn.execute_batch("BEGIN DEFERRED"));
    Status done = run_step(conn, step);
    if (!done) {
      // Some SQLite errors end the transaction themselves, and a ROLLBACK would then fail. Its
      // result is dropped so that the step's own error is returned.
      if (!conn.is_autocommit()) (void)conn.execute_batch("ROLLBACK");
      return done;
    }
  }
  return {};
}

Status relax_time_series_type_check(sqlite::Connection& conn) {
  // Rebuilding the table lets SQLite reset its counter to the highest copied
  // id, which lies below the old mark whenever the newest rows were deleted;
  // the mark is read first and restored so freed ids are never issued again.
  std::optional<int64_t> mark;
  // SQLite creates sqlite_sequence with the first AUTOINCREMENT table; without it the SELECT below
  // could not be prepared.
  KESTRAVA_TRY(const bool has_sequence, table_exists(conn, "sqlite_sequence"));
  if (has_sequence) {
    KESTRAVA_TRY(sqlite::Statement stmt,
                 conn.prepare("SELECT seq FROM sqlite_sequence WHERE name = "
                              "'time_series_associations'"));
    KESTRAVA_TRY(const bool row, stmt.step());
    if (row) {
      KESTRAVA_TRY(const int64_t seq, stmt.get_i64(0));
      mark = seq;
    }
  }
  KESTRAVA_TRY_VOID(
      conn.execute_batch(create_associations_table("time_series_associations_new", false)));
  KESTRAVA_TRY_VOID(conn.execute_batch(fmt::format(
      "DROP VIEW IF EXISTS time_series_readable;\n"
      "INSERT INTO time_series_associations_new ({0}) SELECT {0} FROM time_series_associations;\n"
      "DROP TABLE time_series_associations;\n"
      "ALTER TABLE time_series_associations_new RENAME TO time_series_associations;",
      kAssociationColumns)));
  if (!mark) {
    // INSERT ... SELECT writes a counter row even when it copies nothing; a
    // table that never had one keeps having none.
    return conn.execute(
        "DELETE FROM sqlite_sequence WHERE name = 'time_series_associations' AND seq = 0");
  }
  {
    KESTRAVA_TRY_VOID(conn.execute(
        "INSERT INTO sqlite_sequence (name, seq) SELECT 'time_series_associations', ?1 "
        "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = "
        "'time_series_associations')",
        *mark));
    // Only ever raises the counter. With ids issued up to 10 and rows 8 to 10 deleted, the copy
    // leaves 7, this restores 10, and the next id is 11.
    KESTRAVA_TRY_VOID(conn.execute(
        "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'time_series_associations' AND "
        "seq < ?1",
        *mark));
  }
  return {};
}

}  // namespace kestrava::metadata::migrate
