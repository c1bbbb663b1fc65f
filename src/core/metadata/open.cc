#include "metadata/open.h"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include <sqlite3.h>

#include "file_name.h"
#include "metadata/catalog_path.h"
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
  KESTRAVA_TRY(sqlite::Connection conn, open_writing(path, sqlite::OpenMode::ReadWrite, logs));
  KESTRAVA_TRY_VOID(probe(conn));
  // Read whole, a rollback-mode catalog is not switched to the log: others
  // come in once it is read.
  if (logs) sqlite::stop_keeping_logs(conn.raw());
  return conn;
}

Result<sqlite::Connection> open_for_writing(const std::filesystem::path& path,
                                            sqlite::LogsForWriting* logs) {
  return open_writing(path, sqlite::OpenMode::ReadWriteCreate, logs);
}

Result<bool> move_log_in(sqlite::Connection& conn) {
  KESTRAVA_TRY(sqlite::Statement stmt, conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
  KESTRAVA_TRY(const bool row, stmt.step());
  if (!row) return fail(TimeSeriesError::sqlite("the catalog's checkpoint returned no row"));
  KESTRAVA_TRY(const int64_t busy, stmt.get_i64(0));
  return busy == 0;
}

Status retire(const std::filesystem::path& path, sqlite::LogsForWriting& logs) {
  logs.alone_to_the_end = true;
  KESTRAVA_TRY(sqlite::Connection conn, open_writing(path, sqlite::OpenMode::ReadWrite, &logs));
  // The log's index in this connection's memory: no "-shm" is made or used,
  // the catalog being held alone from the first read.
  KESTRAVA_TRY_VOID(conn.execute_batch("PRAGMA locking_mode=EXCLUSIVE;"));
  // The first read: the catalog held alone (waited for while another
  // connection has it open), a hot journal rolled back.
  KESTRAVA_TRY_VOID(probe(conn));
  // What the log holds moves into the file, the log synced before and the
  // file after (only where it holds frames): the log goes next, and the file
  // must hold every commit on the disk first.
  KESTRAVA_TRY_VOID(conn.execute_batch("PRAGMA synchronous=NORMAL;"));
  KESTRAVA_TRY(const bool moved, move_log_in(conn));
  if (!moved)
    return fail(TimeSeriesError::sqlite(
        fmt::format("the log of the catalog {} could not be moved into it", path.string()),
        SQLITE_BUSY));
  // The switch out of the log, which takes the log away, writes only the
  // header's bytes in the file's first sector, through a journal in memory
  // and unsynced: a power cut leaves the catalog in either mode, each whole
  // without the log, and the switch is for the programs that hold the file
  // open meanwhile, which no power cut leaves.
  KESTRAVA_TRY_VOID(conn.execute_batch("PRAGMA synchronous=OFF;"));
  KESTRAVA_TRY(sqlite::Statement stmt, conn.prepare("PRAGMA journal_mode=MEMORY"));
  KESTRAVA_TRY(const bool row, stmt.step());
  KESTRAVA_TRY(const std::string mode, row ? stmt.get_text(0) : Result<std::string>(""));
  if (mode != "memory")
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
