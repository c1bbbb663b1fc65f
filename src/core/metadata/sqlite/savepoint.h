// Savepoint: a guard over one named SQLite savepoint, for a single call's
// writes and for each level of a transaction alike. Committing releases it;
// rolling back, or dropping it uncommitted, rolls back to it and releases it.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "metadata/sqlite/connection.h"

struct sqlite3;

namespace kestrava::sqlite {

class Savepoint {
 public:
  // Opens the savepoint `name` on `conn`. The name is written into the SQL
  // text, so it must be a fixed identifier of the engine (letters, digits and
  // '_'); any other name is a fatal internal error.
  static Result<Savepoint> begin(Connection& conn, std::string_view name);

  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  ~Savepoint();

  // Releases the savepoint: outside any transaction this commits its changes.
  // After a failure the guard still rolls back when dropped.
  Status commit();
  // Rolls back to the savepoint and releases it, as dropping the guard does,
  // but reports a failure, after which nothing changed and the guard is
  // still armed. The release of a savepoint that began the transaction
  // commits it, which can meet a full disk even with nothing left to
  // commit: that transaction is then ended by a plain rollback instead.
  Status rollback();
  // Forgets a savepoint SQLite has already dropped (it rolls the whole
  // transaction back after some failed statements): nothing is run.
  void abandon() { db_ = nullptr; }
  const std::string& name() const { return name_; }

 private:
  Savepoint(sqlite3* db, std::string name, bool outermost)
      : db_(db), name_(std::move(name)), outermost_(outermost) {}
  // The connection's handle rather than the Connection object, which may
  // move while a transaction level's guard is held.
  sqlite3* db_;
  std::string name_;
  // It began the transaction (the connection was in autocommit mode).
  bool outermost_ = false;
};

}  // namespace kestrava::sqlite
