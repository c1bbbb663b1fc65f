// Catalog probes for tests: which schema objects a database holds, a
// snapshot of its schema and rows to show that an operation changed nothing,
// and plain-SQL association inserts that need no row codec.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/sqlite/connection.h"

namespace kestrava::testing {

// Names of the schema objects of `type` ("table", "index", "view"), sorted,
// without SQLite's own (sqlite_sequence, automatic indexes).
std::vector<std::string> schema_objects(sqlite::Connection& conn, std::string_view type);

// Every schema object's SQL text and every row of every table, as one text.
std::string snapshot(sqlite::Connection& conn);

// snapshot() of the database file at `path`, read through a read-only open.
std::string snapshot_file(const std::filesystem::path& path);

// Runs a query expected to give one integer in one row.
int64_t query_i64(sqlite::Connection& conn, std::string_view sql);

// Inserts an association row with only its required columns (owner 1,
// "Generator", component), returning the new id.
int64_t insert_association(sqlite::Connection& conn, std::string_view name,
                           int64_t time_series_type = 0);

// Writes, at `path`, a catalog as the first revision wrote it: the
// association table with the bounded type check, the feature table and the
// unique pair under its old names, nothing else. Rows 1 to `rows` are
// inserted, then the ids in `deleted` removed.
void write_revision1(const std::filesystem::path& path, int rows,
                     const std::vector<int64_t>& deleted);

// Opens the database file at the absolute `path` writable, creating it.
sqlite::Connection open_raw(const std::string& path);

}  // namespace kestrava::testing
