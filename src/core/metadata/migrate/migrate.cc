#include "metadata/migrate/migrate.h"

#include "metadata/migrate/ladder.h"
#include "metadata/open.h"
#include "metadata/schema.h"

namespace kestrava::metadata::migrate {
namespace {

// Runs the schema batch and the revision write as one transaction: a failure
// or crash in between cannot leave a catalog that claims the current revision
// without its schema, or carries the schema under an older revision.
Status create_schema(sqlite::Connection& conn) {
  KESTRAVA_TRY_VOID(conn.execute_batch("BEGIN IMMEDIATE"));
  Status done = conn.execute_batch(schema_text());
  if (done) done = write_revision(conn);
  if (done) done = conn.execute_batch("COMMIT");
  if (!done && !conn.is_autocommit()) (void)conn.execute_batch("ROLLBACK");
  return done;
}

}  // namespace

Result<int64_t> read_revision(sqlite::Connection& conn) {
  KESTRAVA_TRY(const bool exists, table_exists(conn, "schema_version"));
  if (!exists) return 1;
  KESTRAVA_TRY(sqlite::Statement stmt, conn.prepare("SELECT version FROM schema_version LIMIT 1"));
  KESTRAVA_TRY(const bool row, stmt.step());
  if (!row) return 1;
  return stmt.get_i64(0);
}

Status write_revision(sqlite::Connection& conn) {
  return record_revision(conn, CATALOG_SCHEMA_REVISION);
}

Status apply(sqlite::Connection& conn) {
  KESTRAVA_TRY(const int64_t revision, read_revision(conn));
  if (revision > CATALOG_SCHEMA_REVISION)
    return fail(TimeSeriesError::catalog_too_new(revision, CATALOG_SCHEMA_REVISION));
  KESTRAVA_TRY(const bool has_associations, table_exists(conn, "time_series_associations"));
  if (has_associations && revision != CATALOG_SCHEMA_REVISION) {
    // SQLite ignores this pragma inside a transaction, so it is set around the
    // ladder's transactions, and switched back on whatever the ladder did.
    KESTRAVA_TRY_VOID(conn.execute_batch("PRAGMA foreign_keys=OFF;"));
    const Status laddered = run_ladder(conn, revision);
    KESTRAVA_TRY_VOID(conn.execute_batch("PRAGMA foreign_keys=ON;"));
    KESTRAVA_TRY_VOID(laddered);
  }
  return create_schema(conn);
}

Status check_read_only(sqlite::Connection& conn) {
  KESTRAVA_TRY(const int64_t revision, read_revision(conn));
  if (revision > CATALOG_SCHEMA_REVISION)
    return fail(TimeSeriesError::catalog_too_new(revision, CATALOG_SCHEMA_REVISION));
  KESTRAVA_TRY(const bool has_associations, table_exists(conn, "time_series_associations"));
  if (has_associations && revision != CATALOG_SCHEMA_REVISION)
    return fail(TimeSeriesError::catalog_migration_required(revision, CATALOG_SCHEMA_REVISION));
  return {};
}

}  // namespace kestrava::metadata::migrate
