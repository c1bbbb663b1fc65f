// Opening catalog connections: the read-only open with its immutable fallback
// for catalogs in directories the process cannot write, and the table
// existence probe the presence flags and the revision check rest on.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.h"
#include "metadata/sqlite/connection.h"

namespace kestrava::metadata {

// A read-only connection to the catalog file at `path`, probed by reading its
// schema so a missing, locked or foreign file fails here. When that fails and
// no "<path>-wal" exists, the file is opened again as an immutable URI
// (without locks or log); should that fail as well, the first failure is
// returned.
Result<sqlite::Connection> open_read_only(const std::filesystem::path& path);

// A read-only connection to the catalog file at `path` as an immutable URI,
// probed as open_read_only probes: the file alone is read, without locks,
// and nothing is made beside it. Only sound while no "<path>-wal" holds
// transactions the file lacks.
Result<sqlite::Connection> open_immutable(const std::filesystem::path& path);

// A read-only connection to the catalog file at `path` that leaves nothing
// beside it: without a log there the file alone is the catalog, read
// through open_immutable (no "-wal" or "-shm" made); a log another
// connection, or a killed one, left is read through open_read_only.
Result<sqlite::Connection> open_untouched(const std::filesystem::path& path);

// A connection to read the whole of the catalog file at `path` on behalf of a
// store open for writing: opened for writing (never made), probed as
// open_read_only probes, so that as the last connection to the catalog
// closes, SQLite moves what a killed writer left in its "-wal" into the file
// and takes away the "-wal" and "-shm" that reading it makes or finds
// beside it, which a read-only connection cannot: the store closes as its
// two files. Where it cannot be opened so (a folder this process may not
// write), open_read_only.
Result<sqlite::Connection> open_to_read_whole(const std::filesystem::path& path);

// Gives the "-wal" and "-shm" beside the catalog file at `path` that this
// process's connections made the catalog's group where this process may
// set it (and as root its owner, as SQLite itself does): SQLite gives them
// the catalog's bits but its maker's group, which would shut out users who
// share the catalog through its group. Never fails.
void adopt_logs(const std::filesystem::path& path);

// Whether the connection's main database holds a table named `name`.
Result<bool> table_exists(sqlite::Connection& conn, std::string_view name);

}  // namespace kestrava::metadata
