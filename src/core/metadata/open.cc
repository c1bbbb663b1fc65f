#include "metadata/open.h"

#include <sys/stat.h>

#include <system_error>

#include "file_access.h"
#include "file_name.h"
#include "metadata/catalog_path.h"

namespace kestrava::metadata {
namespace {

// Forces SQLite to read the schema, so an unreadable file fails at open.
Status probe(sqlite::Connection& conn) {
  KESTRAVA_TRY(sqlite::Statement stmt, conn.prepare("SELECT count(*) FROM sqlite_schema"));
  KESTRAVA_TRY(const bool row, stmt.step());
  if (!row) return fail(TimeSeriesError::sqlite("the schema probe returned no row"));
  return {};
}

Result<sqlite::Connection> open_probed(std::string_view name, bool uri,
                                       sqlite::OpenMode mode = sqlite::OpenMode::ReadOnly) {
  KESTRAVA_TRY(sqlite::Connection conn, sqlite::Connection::open(name, mode, uri));
  KESTRAVA_TRY_VOID(probe(conn));
  // The probe made the logs, where there were none.
  if (!uri) adopt_logs(std::filesystem::path(name));
  return conn;
}

}  // namespace

Result<sqlite::Connection> open_read_only(const std::filesystem::path& path) {
  KESTRAVA_TRY(const std::string name, plain_file_name(path));
  auto first = open_probed(name, false);
  if (first) return first;
  // An immutable open ignores the write-ahead log, so it would miss the
  // transactions still held there; it is only safe without one.
  std::error_code ec;
  const auto wal = std::filesystem::status(append_to_file_name(path, "-wal"), ec);
  if (!ec && std::filesystem::exists(wal)) return first;
  auto second = open_immutable(path);
  if (second) return second;
  return first;
}

Result<sqlite::Connection> open_to_read_whole(const std::filesystem::path& path) {
  KESTRAVA_TRY(const std::string name, plain_file_name(path));
  if (auto writable = open_probed(name, false, sqlite::OpenMode::ReadWrite)) return writable;
  return open_read_only(path);
}

Result<sqlite::Connection> open_immutable(const std::filesystem::path& path) {
  return open_probed(immutable_uri(path), true);
}

Result<sqlite::Connection> open_untouched(const std::filesystem::path& path) {
  std::error_code ec;
  const bool logged = std::filesystem::exists(append_to_file_name(path, "-wal"), ec);
  return logged ? open_read_only(path) : open_immutable(path);
}

void adopt_logs(const std::filesystem::path& path) {
  struct stat catalog;
  if (::stat(path.c_str(), &catalog) != 0) return;
  for (std::string_view log : {"-wal", "-shm"})
    adopt_group_and_owner(append_to_file_name(path, log), catalog);
}

Result<bool> table_exists(sqlite::Connection& conn, std::string_view name) {
  KESTRAVA_TRY(sqlite::Statement stmt,
               conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  KESTRAVA_TRY_VOID(stmt.bind(1, name));
  return stmt.step();
}

}  // namespace kestrava::metadata
