#include "metadata/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include <sqlite3.h>

#include "file_name.h"
#include "metadata/catalog_path.h"
#include "metadata/sqlite/lock_bytes.h"
#include "metadata/sqlite/sqlite_error.h"

namespace kestrava::metadata {
namespace {

// Forces SQLite to read the schema, so an unreadable file fails at open.
Status probe(sqlite::Connection& conn) {
  KESTRAVA_TRY(sqlite::Statement stmt, conn.prepare("SELECT count(*) FROM sqlite_schema"));
  KESTRAVA_TRY(const bool row, stmt.step());
  if (!row) return fail(TimeSeriesError::sqlite("the schema probe returned no row"));
  return {};
}

Result<sqlite::Connection> open_probed(std::string_view name, bool uri) {
  KESTRAVA_TRY(sqlite::Connection conn,
               sqlite::Connection::open(name, sqlite::OpenMode::ReadOnly, uri));
  KESTRAVA_TRY_VOID(probe(conn));
  return conn;
}

Result<sqlite::Connection> open_writing(const std::filesystem::path& path, sqlite::OpenMode mode,
                                        sqlite::LogsForWriting* logs) {
  KESTRAVA_TRY(const std::string name, plain_file_name(path));
  KESTRAVA_TRY(sqlite::Connection conn, sqlite::Connection::open(name, mode, false));
  if (logs) KESTRAVA_TRY_VOID(sqlite::keep_logs_for_writing(conn.raw(), *logs));
  return conn;
}

// Whether a "-wal" beside the catalog at `path` may hold frames: any file
// there that is not empty (an empty one is what a reader of an older build,
// or another program's, left).
bool log_holds_anything(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(append_to_file_name(path, "-wal").c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace

std::optional<bool> journal_holds_pages(int fd) {
  unsigned char first = 0;
  const ssize_t got = ::pread(fd, &first, 1, 0);
  if (got < 0) return std::nullopt;
  return got == 1 && first != 0;
}

bool journal_is_hot(const std::filesystem::path& path) {
  const std::filesystem::path journal = append_to_file_name(path, "-journal");
  struct stat st;
  if (::stat(journal.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  const int jfd = ::open(journal.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (jfd < 0) return false;
  const bool started = journal_holds_pages(jfd).value_or(false);
  ::close(jfd);
  if (!started) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  const bool sized = ::fstat(fd, &st) == 0 && st.st_size > 0;
  // A writer's pending or reserved lock.
  const bool live = sqlite::lock_holder(fd, sqlite::kPendingByte, 2).has_value();
  ::close(fd);
  return sized && !live;
}

Status roll_back_journal(const std::filesystem::path& path, sqlite::LogsForWriting* logs) {
  KESTRAVA_TRY(sqlite::Connection conn, open_writing(path, sqlite::OpenMode::ReadWrite, logs));
  KESTRAVA_TRY_VOID(probe(conn));
  if (conn.is_read_only())
    return fail(TimeSeriesError::sqlite(
        fmt::format("cannot roll back the hot journal beside the catalog {}: it opened read-only",
                    path.string()),
        SQLITE_READONLY_ROLLBACK));
  return {};
}

Result<sqlite::Connection> open_read_only(const std::filesystem::path& path) {
  if (!log_holds_anything(path)) return open_immutable(path);
  KESTRAVA_TRY(const std::string name, plain_file_name(path));
  KESTRAVA_TRY(sqlite::Connection conn,
               sqlite::Connection::open(name, sqlite::OpenMode::ReadOnly, false,
                                        sqlite::Vfs::Unlocked));
  // Exclusive before the first read: the log's index is then kept in this
  // connection's memory, never in a "-shm". Nothing moves into the file
  // when it closes.
  if (const int rc = sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      rc != SQLITE_OK)
    return fail(sqlite::last_error(conn.raw(), rc));
  KESTRAVA_TRY_VOID(conn.execute_batch("PRAGMA locking_mode=EXCLUSIVE;"));
  KESTRAVA_TRY_VOID(probe(conn));
  return conn;
}

Result<sqlite::Connection> open_to_read_whole(const std::filesystem::path& path,
                                              sqlite::LogsForWriting* logs) {
  Result<sqlite::Connection> writable = open_writing(path, sqlite::OpenMode::ReadWrite, logs);
  if (writable) {
    if (Status probed = probe(*writable); !probed) writable = fail(std::move(probed).error());
  }
  // Read whole, a rollback-mode catalog is not switched to the log: others
  // come in once it is read.
  if (writable && logs) sqlite::stop_keeping_logs(writable->raw());
  if (writable) return writable;
  // Logs this writer was refused: the refusal stands.
  if (logs && logs->refusal) return writable;
  return open_read_only(path);
}

Result<sqlite::Connection> open_for_writing(const std::filesystem::path& path,
                                            sqlite::LogsForWriting* logs) {
  return open_writing(path, sqlite::OpenMode::ReadWriteCreate, logs);
}

Status retire(const std::filesystem::path& path, sqlite::LogsForWriting* logs) {
  KESTRAVA_TRY(sqlite::Connection conn, open_writing(path, sqlite::OpenMode::ReadWrite, logs));
  // The log moved into the file, and the switch, on the disk before the
  // file goes: the file a program may still hold is whole.
  KESTRAVA_TRY_VOID(conn.execute_batch("PRAGMA synchronous=FULL;"));
  KESTRAVA_TRY(sqlite::Statement stmt, conn.prepare("PRAGMA journal_mode=DELETE"));
  KESTRAVA_TRY(const bool row, stmt.step());
  KESTRAVA_TRY(const std::string mode, row ? stmt.get_text(0) : Result<std::string>(""));
  if (mode != "delete")
    return fail(TimeSeriesError::sqlite(
        fmt::format("the catalog {} stays in {} mode", path.string(), mode.empty() ? "its" : mode),
        SQLITE_BUSY));
  return {};
}

Result<sqlite::Connection> open_immutable(const std::filesystem::path& path) {
  return open_probed(immutable_uri(path), true);
}

Result<bool> table_exists(sqlite::Connection& conn, std::string_view name) {
  KESTRAVA_TRY(sqlite::Statement stmt,
               conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  KESTRAVA_TRY_VOID(stmt.bind(1, name));
  return stmt.step();
}

}  // namespace kestrava::metadata
