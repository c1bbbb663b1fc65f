#include "metadata/sqlite/savepoint.h"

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
  KESTRAVA_TRY_VOID(conn.execute_batch(fmt::format("SAVEPOINT {};", name)));
  return Savepoint(conn, std::string(name));
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), name_(std::move(other.name_)) {}

Status Savepoint::commit() {
  if (conn_ == nullptr) fatal("savepoint committed twice");
  KESTRAVA_TRY_VOID(conn_->execute_batch(fmt::format("RELEASE {};", name_)));
  conn_ = nullptr;
  return {};
}

Savepoint::~Savepoint() {
  if (conn_ == nullptr) return;
  // Failures are ignored: a destructor cannot report them, and SQLite rolls
  // back whatever is left open when the connection closes.
  if (conn_->execute_batch(fmt::format("ROLLBACK TO {};", name_)))
    (void)conn_->execute_batch(fmt::format("RELEASE {};", name_));
}

}  // namespace kestrava::sqlite
