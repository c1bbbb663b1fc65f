/*
 * Opens SQLite connections and runs or prepares SQL on them, turning failing result codes into
 * errors through last_error. Each Connection holds one State with the database handle and its
 * statement cache, so statements come either fresh from prepare or through the cache, which falls
 * back to prepare on a miss.
 */
#include "metadata/sqlite/connection.h"

#include <sqlite3.h>

#include <cstring>

namespace kestrava::sqlite {

// The body runs before members are destroyed, so the cache must be emptied here: left to its own
// destructor, its statements would still be alive at the close.
Connection::State::~State() {
  cache.clear();
  // close_v2 defers the close should a statement still be alive, instead of
  // failing and leaking the handle.
  sqlite3_close_v2(db);
}

// Replacing the state destroys the target's old one, which closes its handle. The moved-from
// connection has no state left and may only be assigned to or destroyed.
Connection& Connection::operator=(Connection&& other) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(std::string_view name, OpenMode mode, bool uri, Vfs vfs) {
  // c_str() would end at the NUL, and SQLite would open the shorter path.
  if (name.find('\0') != std::string_view::npos)
    return fail(TimeSeriesError::sqlite(
        "the database path holds a NUL byte, which SQLite cannot take", SQLITE_CANTOPEN));
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= mode == OpenMode::ReadOnly    ? SQLITE_OPEN_READONLY
           : mode == OpenMode::ReadWrite ? SQLITE_OPEN_READWRITE
                                         : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (uri) flags |= SQLITE_OPEN_URI;
  const std::string owned(name);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(owned.c_str(), &db, flags, vfs_name(vfs));
  // A failed open can still hand back a handle, which holds the message: read the error first,
  // then close.
  if (rc != SQLITE_OK) {
    TimeSeriesError e = last_error(db, rc);
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  // From here conn owns the handle, so a failure below closes it on return.
  Connection conn(db);
  KESTRAVA_TRY_VOID(conn.set_busy_timeout(kBusyTimeoutMs));
  return conn;
}

Status Connection::execute_batch(std::string_view sql) { return sqlite::execute_batch(raw(), sql); }

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(raw(), sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return fail(last_error(raw(), rc));
  // Owned before the checks, so each early return finalizes it. Empty or comment-only text
  // prepares without error but leaves stmt null.
  Statement owned(stmt);
  if (stmt == nullptr)
    return fail(TimeSeriesError::sqlite("the SQL text holds no statement", SQLITE_MISUSE));
  // For "SELECT 1; SELECT 2" the tail starts at offset 9 and the rest, " SELECT 2", is refused;
  // "SELECT 1; ;" passes.
  const std::string_view rest(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos)
    return fail(TimeSeriesError::sqlite(
        "the SQL text holds more than one statement; run it as a batch", SQLITE_MISUSE));
  return owned;
}

Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  if (auto hit = state_->cache.take(sql))
    return CachedStatement(state_->cache, std::string(sql), std::move(*hit));
  KESTRAVA_TRY(Statement stmt, prepare(sql));
  return CachedStatement(state_->cache, std::string(sql), std::move(stmt));
}

Status Connection::set_busy_timeout(int ms) {
  const int rc = sqlite3_busy_timeout(raw(), ms);
  if (rc != SQLITE_OK) return fail(last_error(raw(), rc));
  return {};
}

bool Connection::is_autocommit() const { return sqlite3_get_autocommit(raw()) != 0; }

// SQLite answers -1 for an unknown database name, hence the comparison with 1.
bool Connection::is_read_only() const { return sqlite3_db_readonly(raw(), "main") == 1; }

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(raw()); }
int64_t Connection::changes() const { return sqlite3_changes64(raw()); }

Status execute_batch(sqlite3* db, std::string_view sql) {
  const std::string owned(sql);
  char* message = nullptr;
  // Stops at the first failing statement; earlier ones keep their effect unless a transaction
  // around them is rolled back.
  const int rc = sqlite3_exec(db, owned.c_str(), nullptr, nullptr, &message);
  sqlite3_free(message);  // the same text stays available from errmsg
  if (rc != SQLITE_OK) return fail(last_error(db, rc));
  return {};
}

Status copy_database(Connection& from, Connection& to) {
  sqlite3_backup* backup = sqlite3_backup_init(to.raw(), "main", from.raw(), "main");
  if (backup == nullptr) return fail(last_error(to.raw(), sqlite3_errcode(to.raw())));
  int rc = SQLITE_OK;
  do {
    // SQLITE_OK means pages remain. A busy or locked database also ends the loop, without a retry.
    rc = sqlite3_backup_step(backup, 1024);
  } while (rc == SQLITE_OK);
  // Finishing frees the backup on either outcome and rolls back an incomplete copy; the loop's rc
  // decides the result.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return fail(last_error(to.raw(), rc));
  return {};
}

}  // namespace kestrava::sqlite
