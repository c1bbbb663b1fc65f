#include "metadata/sqlite/savepoint.h"

#include <sqlite3.h>

#include <algorithm>

namespace kestrava::sqlite {
namespace {

bool is_identifier(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_';
  });
}

}  // namespace

Result<Savepoint> Savepoint::begin(Connection& conn, std::string_view name) {
  if (!is_identifier(name)) fatal(fmt::format("invalid savepoint name {:?}", name));
  const bool outermost = conn.is_autocommit();
  KESTRAVA_TRY_VOID(conn.execute_batch(fmt::format("SAVEPOINT {};", name)));
  return Savepoint(conn.raw(), std::string(name), outermost);
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      name_(std::move(other.name_)),
      outermost_(other.outermost_) {}

Status Savepoint::commit() {
  if (db_ == nullptr) fatal("savepoint committed twice");
  KESTRAVA_TRY_VOID(execute_batch(db_, fmt::format("RELEASE {};", name_)));
  db_ = nullptr;
  return {};
}

Status Savepoint::rollback() {
  if (db_ == nullptr) fatal("savepoint rolled back after it was closed");
  KESTRAVA_TRY_VOID(execute_batch(db_, fmt::format("ROLLBACK TO {};", name_)));
  Status released = execute_batch(db_, fmt::format("RELEASE {};", name_));
  // Nothing is left to commit: a transaction whose commit fails (a full
  // disk) is ended without one, so the rollback never reports a failure
  // after it undid the changes.
  if (!released && outermost_ && sqlite3_get_autocommit(db_) == 0)
    released = execute_batch(db_, "ROLLBACK;");
  if (!released) return released;
  db_ = nullptr;
  return {};
}

Savepoint::~Savepoint() {
  if (db_ == nullptr) return;
  // Failures are ignored: a destructor cannot report them, and SQLite rolls
  // back whatever is left open when the connection closes.
  (void)rollback();
}

}  // namespace kestrava::sqlite
