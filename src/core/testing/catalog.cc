/*
 * Gives tests direct SQL access to a catalog: listing schema names, reading single values,
 * inserting rows and writing a file with a hand-made schema. A snapshot turns the schema and then
 * the rows of each listed table into one string, so two states can be compared as text. Failed
 * calls pass through the must helpers, which throw a std::runtime_error labelled with the step.
 */
#include "testing/catalog.h"

#include <stdexcept>

#include <fmt/format.h>

#include "metadata/open.h"
#include "metadata/schema.h"

namespace kestrava::testing {
namespace {

// Takes the Result by value so that the content can be moved out, which also works for types that
// cannot be copied.
template <class T>
T must(Result<T> r, std::string_view what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().to_string()));
  return std::move(*r);
}

void must(Status s, std::string_view what) {
  if (!s) throw std::runtime_error(fmt::format("{}: {}", what, s.error().to_string()));
}

std::string cell(sqlite::Statement& stmt, int i) {
  switch (stmt.column_class(i)) {
    case sqlite::StorageClass::Null:
      return "NULL";
    case sqlite::StorageClass::Integer:
      return std::to_string(*stmt.get_i64(i));
    case sqlite::StorageClass::Real:
      return fmt::format("{}", *stmt.get_f64(i));
    case sqlite::StorageClass::Text:
      return "'" + *stmt.get_text(i) + "'";
    case sqlite::StorageClass::Blob:
      // The format applies to each byte in turn, so the bytes 0 and 255 print as x'00ff'.
      return fmt::format("x'{:02x}'", fmt::join(*stmt.get_blob(i), ""));
  }
  return "?";
}

}  // namespace

std::vector<std::string> schema_objects(sqlite::Connection& conn, std::string_view type) {
  // The filter drops SQLite's internal objects, such as the automatic indexes behind primary keys.
  auto stmt = must(conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT "
                                "LIKE 'sqlite_%' ORDER BY name"),
                   "schema_objects");
  must(stmt.bind(1, type), "bind");
  std::vector<std::string> names;
  while (must(stmt.step(), "step")) names.push_back(*stmt.get_text(0));
  return names;
}

std::string snapshot(sqlite::Connection& conn) {
  std::string out;
  std::vector<std::string> tables;
  // Unlike schema_objects, this keeps the internal objects. Automatic indexes have no SQL of their
  // own and print NULL.
  auto schema = must(
      conn.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY type, name"), "snapshot");
  while (must(schema.step(), "step")) {
    out += fmt::format("{} {}: {}\n", cell(schema, 0), cell(schema, 1), cell(schema, 2));
    if (*schema.get_text(0) == "table") tables.push_back(*schema.get_text(1));
  }
  for (const auto& table : tables) {
    // Only the first column sets the order; rows equal in it come as SQLite yields them.
    auto rows = must(conn.prepare(fmt::format("SELECT * FROM \"{}\" ORDER BY 1", table)), "rows");
    while (must(rows.step(), "step")) {
      out += table + ":";
      for (int i = 0; i < rows.column_count(); ++i) out += " " + cell(rows, i);
      out += "\n";
    }
  }
  return out;
}

std::string snapshot_file(const std::filesystem::path& path) {
  // Opened read-only so that taking a snapshot cannot change the file being compared.
  auto conn = must(metadata::open_read_only(path), "snapshot_file");
  return snapshot(conn);
}

int64_t query_i64(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = must(conn.prepare(sql), "query_i64");
  if (!must(stmt.step(), "step")) throw std::runtime_error(fmt::format("no row: {}", sql));
  return must(stmt.get_i64(0), "get_i64");
}

int64_t insert_association(sqlite::Connection& conn, std::string_view name,
                           int64_t time_series_type) {
  // Owner, category and both hashes are fixed, so only name and type tell these rows apart.
  must(conn.execute("INSERT INTO time_series_associations (owner_id, owner_type, "
                    "owner_category, time_series_type, name, data_hash, features_hash) "
                    "VALUES (1, 'Generator', 0, ?1, ?2, x'00', x'00')",
                    time_series_type, name),
       "insert_association");
  return conn.last_insert_rowid();
}

void write_revision1(const std::filesystem::path& path, int rows,
                     const std::vector<int64_t>& deleted) {
  auto conn = open_raw(path);
  std::string table = metadata::create_associations_table("time_series_associations", false);
  const size_t at = table.find(metadata::kTimeSeriesTypeCheck);
  // Without this stop, a reworded check would leave the current constraint in the file unnoticed.
  if (at == std::string::npos) throw std::runtime_error("write_revision1: no type check found");
  table.replace(at, metadata::kTimeSeriesTypeCheck.size(), "CHECK(time_series_type BETWEEN 0 AND 5)");
  must(conn.execute_batch(table), "write_revision1 table");
  // SQLite treats NULLs in a unique index as distinct, so uq_assoc alone would admit duplicates
  // with no resolution or interval. The second index replaces NULL before comparing and refuses
  // them.
  must(conn.execute_batch(R"(
    CREATE TABLE feature_sets (key TEXT NOT NULL, value_kind TEXT NOT NULL,
        value_int INTEGER, value_float REAL, value_bool INTEGER, value_str TEXT,
        features_hash BLOB NOT NULL, PRIMARY KEY (features_hash, key));
    CREATE UNIQUE INDEX uq_assoc ON time_series_associations (
        owner_id, owner_category, time_series_type, name, resolution, interval, features_hash);
    CREATE UNIQUE INDEX uq_assoc_coalesced ON time_series_associations (
        owner_id, owner_category, time_series_type, name,
        COALESCE(resolution, ''), COALESCE(interval, ''), features_hash);
  )"),
       "write_revision1 schema");
  // Deleting after all the inserts leaves gaps: 3 rows with {2} deleted keep ids 1 and 3.
  for (int i = 1; i <= rows; ++i) insert_association(conn, "series" + std::to_string(i));
  for (int64_t id : deleted)
    must(conn.execute("DELETE FROM time_series_associations WHERE id = ?1", id), "delete");
}

// Sets up no tables itself; write_revision1 relies on that to add its own.
sqlite::Connection open_raw(const std::string& path) {
  return must(sqlite::Connection::open(path, sqlite::OpenMode::ReadWriteCreate, false),
              "open_raw");
}

}  // namespace kestrava::testing
