#include "metadata/metadata_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>

#include "file_name.h"
#include "metadata/catalog_path.h"
#include "metadata/migrate/migrate.h"
#include "metadata/open.h"
#include "metadata/schema.h"
#include "text.h"

namespace kestrava {
namespace {

Result<sqlite::Connection> open_memory() {
  return sqlite::Connection::open(":memory:", sqlite::OpenMode::ReadWriteCreate, false);
}

// Runs a query that must answer with a row, whose values are not examined.
Status query_with_row(sqlite::Connection& conn, std::string_view sql) {
  KESTRAVA_TRY(sqlite::Statement stmt, conn.prepare(sql));
  KESTRAVA_TRY(const bool row, stmt.step());
  if (!row) return fail(TimeSeriesError::sqlite(fmt::format("{} returned no row", sql)));
  return {};
}

}  // namespace

Result<MetadataStore> MetadataStore::open_path(const std::filesystem::path& path,
                                               bool read_only, sqlite::LogsForWriting* logs,
                                               const StampCheck& before_init) {
  KESTRAVA_TRY(sqlite::Connection conn, read_only ? metadata::open_read_only(path)
                                                  : metadata::open_for_writing(path, logs));
  if (before_init) {
    KESTRAVA_TRY(const std::optional<std::string> stamp, generation(conn));
    KESTRAVA_TRY_VOID(before_init(stamp));
  }
  KESTRAVA_TRY_VOID(init(conn));
  // The catalog is in the write-ahead log and its logs open by now, unless
  // it could only be opened read-only: others come in either way.
  if (logs) sqlite::stop_keeping_logs(conn.raw());
  return from_connection(std::move(conn), read_only);
}

Result<MetadataStore> MetadataStore::open_in_memory() {
  KESTRAVA_TRY(sqlite::Connection conn, open_memory());
  KESTRAVA_TRY_VOID(init(conn));
  return from_connection(std::move(conn), false);
}

Result<MetadataStore> MetadataStore::open_in_memory_copy(const std::filesystem::path& path,
                                                         bool read_only,
                                                         sqlite::LogsForWriting* logs,
                                                         const StampCheck& before_init) {
  KESTRAVA_TRY(sqlite::Connection conn, open_memory());
  {
    KESTRAVA_TRY(sqlite::Connection source, read_only
                                                ? metadata::open_read_only(path)
                                                : metadata::open_to_read_whole(path, logs));
    if (before_init) {
      KESTRAVA_TRY(const std::optional<std::string> stamp, generation(source));
      KESTRAVA_TRY_VOID(before_init(stamp));
    }
    KESTRAVA_TRY_VOID(sqlite::copy_database(source, conn));
  }
  KESTRAVA_TRY_VOID(init(conn));
  return from_connection(std::move(conn), read_only);
}

Status MetadataStore::init(sqlite::Connection& conn) {
  KESTRAVA_TRY_VOID(conn.execute_batch("PRAGMA foreign_keys = ON;"));
  if (!conn.is_read_only()) {
    // An in-memory database keeps its own journal mode; the answer is not
    // examined either way.
    KESTRAVA_TRY_VOID(query_with_row(conn, "PRAGMA journal_mode=WAL"));
    KESTRAVA_TRY_VOID(conn.execute_batch("PRAGMA synchronous=NORMAL;"));
  }
  conn.set_cache_capacity(kStatementCacheCapacity);
  // SQLite's answer decides, not the caller's flag: a write-protected file
  // opened for writing is checked, not migrated.
  if (conn.is_read_only()) return metadata::migrate::check_read_only(conn);
  return metadata::migrate::apply(conn);
}

Result<MetadataStore> MetadataStore::from_connection(sqlite::Connection conn, bool read_only) {
  KESTRAVA_TRY(const bool sa, metadata::table_exists(conn, "supplemental_attribute_associations"));
  KESTRAVA_TRY(const bool pc, metadata::table_exists(conn, "parent_child_associations"));
  KESTRAVA_TRY(const bool attrs, metadata::table_exists(conn, "store_attributes"));
  MetadataStore store(std::move(conn));
  store.read_only_ = read_only;
  store.has_sa_associations_ = sa;
  store.has_parent_child_associations_ = pc;
  store.has_store_attributes_ = attrs;
  return store;
}

Result<bool> MetadataStore::checkpoint() {
  if (read_only_ || ::getpid() != owner_ || !conn_.is_autocommit()) return false;
  return metadata::move_log_in(conn_);
}

Status MetadataStore::sync_log() {
  if (read_only_) return {};
  // The file SQLite keeps its log in, WAL or rollback journal: syncing it
  // is what a checkpoint does first, without the rest of the checkpoint.
  sqlite3_file* log = nullptr;
  int rc = sqlite3_file_control(conn_.raw(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (rc != SQLITE_OK) return fail(sqlite::last_error(conn_.raw(), rc));
  if (log == nullptr || log->pMethods == nullptr) return {};
  rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) return fail(TimeSeriesError::sqlite(
                           fmt::format("cannot sync the catalog's log: {}", sqlite3_errstr(rc)), rc));
  return {};
}

Status MetadataStore::backup_to(sqlite::Connection& conn, const std::filesystem::path& path) {
  // Bound, never spliced: VACUUM INTO reads its target like an ATTACH name,
  // so the plain-name form keeps "file:..." and ":memory:" paths literal.
  KESTRAVA_TRY(const std::string name, metadata::plain_file_name(path));
  return conn.execute("VACUUM INTO ?1", name);
}

Status MetadataStore::set_generation(std::string_view stamp) {
  // Both statements in one savepoint: a failure between them must not leave
  // the catalog unstamped beside a stamped array file.
  KESTRAVA_TRY(sqlite::Savepoint guard, savepoint());
  KESTRAVA_TRY_VOID(conn_.execute("DELETE FROM catalog_identity"));
  KESTRAVA_TRY_VOID(conn_.execute("INSERT INTO catalog_identity (generation) VALUES (?1)", stamp));
  return guard.commit();
}

Status MetadataStore::backup_file(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  // Untouched: a copy leaves nothing beside the catalog it copies.
  KESTRAVA_TRY(sqlite::Connection conn, metadata::open_read_only(from));
  return backup_to(conn, to);
}

Result<std::optional<std::string>> MetadataStore::generation_of_file(
    const std::filesystem::path& path) {
  KESTRAVA_TRY(sqlite::Connection conn, metadata::open_read_only(path));
  return generation(conn);
}

namespace {

// Whether the rollback journal beside the catalog at `path` is hot and says
// the catalog had no pages before its transaction began. A catalog in WAL
// mode only keeps a rollback journal while it is being made (the switch to
// WAL): one a power cut left there means the catalog's creation never
// completed, and rolled back the catalog is empty.
bool made_from_nothing(const std::filesystem::path& path) {
  std::ifstream in(append_to_file_name(path, "-journal"), std::ios::binary);
  unsigned char header[20] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  const uint32_t pages_before = (uint32_t{header[16]} << 24) | (uint32_t{header[17]} << 16) |
                                (uint32_t{header[18]} << 8) | header[19];
  const std::string_view magic = metadata::kJournalMagic;
  return std::memcmp(header, magic.data(), magic.size()) == 0 && pages_before == 0;
}

}  // namespace

Result<std::optional<std::string>> MetadataStore::peek_generation(
    const std::filesystem::path& path) {
  KESTRAVA_TRY(sqlite::Connection conn, metadata::open_read_only(path));
  return generation(conn);
}

namespace {

// The names of the tables of `conn`'s main database, SQLite's own left out.
Result<std::vector<std::string>> table_names(sqlite::Connection& conn) {
  std::vector<std::string> tables;
  KESTRAVA_TRY(sqlite::Statement list,
               conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                            "name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"));
  for (;;) {
    KESTRAVA_TRY(const bool row, list.step());
    if (!row) break;
    KESTRAVA_TRY(std::string name, list.get_text(0));
    tables.push_back(std::move(name));
  }
  return tables;
}

// The tables a catalog of this build has: the schema batch run on a
// database of its own.
Result<std::vector<std::string>> catalog_tables() {
  KESTRAVA_TRY(sqlite::Connection conn, open_memory());
  KESTRAVA_TRY_VOID(conn.execute_batch(metadata::schema_text()));
  return table_names(conn);
}

}  // namespace

Result<bool> MetadataStore::holds_nothing(const std::filesystem::path& path) {
  if (made_from_nothing(path)) return true;
  KESTRAVA_TRY(sqlite::Connection conn, metadata::open_read_only(path));
  KESTRAVA_TRY(const std::optional<std::string> stamp, generation(conn));
  if (stamp) return false;
  // A catalog's schema and revision commit together, so what a create cut
  // short leaves holds no table or the catalog's tables: a database with a
  // table of any other name is someone else's, rows or not.
  KESTRAVA_TRY(const std::vector<std::string> tables, table_names(conn));
  KESTRAVA_TRY(const std::vector<std::string> ours, catalog_tables());
  for (const std::string& table : tables)
    if (std::find(ours.begin(), ours.end(), table) == ours.end()) return false;
  // Every table but the revision number, which is no one's, holds no row.
  for (const std::string& table : tables) {
    if (table == "schema_version") continue;
    std::string quoted;
    for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    KESTRAVA_TRY(sqlite::Statement any,
                 conn.prepare(fmt::format("SELECT 1 FROM \"{}\" LIMIT 1", quoted)));
    KESTRAVA_TRY(const bool row, any.step());
    if (row) return false;
  }
  return true;
}

Status MetadataStore::run_script(std::string_view sql) { return conn_.execute_batch(sql); }

Result<std::optional<std::string>> MetadataStore::generation(sqlite::Connection& conn) {
  KESTRAVA_TRY(const bool exists, metadata::table_exists(conn, "catalog_identity"));
  if (!exists) return std::optional<std::string>();
  KESTRAVA_TRY(sqlite::Statement stmt,
               conn.prepare("SELECT generation FROM catalog_identity LIMIT 1"));
  KESTRAVA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return stmt.get_opt_text(0);
}

}  // namespace kestrava
