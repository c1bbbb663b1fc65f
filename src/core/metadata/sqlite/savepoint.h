// Savepoint: a guard over one named SQLite savepoint. Committing releases it;
// dropping it uncommitted rolls back to it and releases it.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "metadata/sqlite/connection.h"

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
  const std::string& name() const { return name_; }

 private:
  Savepoint(Connection& conn, std::string name) : conn_(&conn), name_(std::move(name)) {}
  Connection* conn_;
  std::string name_;
};

}  // namespace kestrava::sqlite
