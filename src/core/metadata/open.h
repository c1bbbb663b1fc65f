// Opening catalog connections: the read-only open, which makes nothing beside
// the catalog, the open of a writer that reads the whole catalog, the switch
// that readies a catalog to be replaced, and the table existence probe the
// presence flags and the revision check rest on.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "error.h"
#include "metadata/sqlite/connection.h"
#include "metadata/sqlite/vfs.h"

namespace kestrava::metadata {

// The eight bytes a rollback journal opens with once SQLite has written its
// header: its pages apply to the database beside it.
inline constexpr std::string_view kJournalMagic{"\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8};

// What SQLite's test of a rollback journal finds in the file open at `fd`:
// whether it may hold pages to put back (it is not empty, and its first
// byte is not zero: SQLite writes a journal's header once its pages are in,
// and zeroes or truncates it once its transaction is over); nothing where
// it cannot be read. A journal found holding none is never played back.
std::optional<bool> journal_holds_pages(int fd);

// A read-only connection to the catalog file at `path`, probed by reading its
// schema so a missing, locked or foreign file fails here, that makes nothing
// beside the catalog: a reader never leaves a file a writer may not write.
// Where no "<path>-wal" holds anything, the file alone is the catalog, read
// as an immutable URI (open_immutable). Where one does (a killed writer's
// last commits), it is read as it stands, its index built in the
// connection's own memory, without SQLite's locks: no "-shm" is made or
// used, and nothing is folded into the file at the close. Only sound while
// no writer changes the catalog, which the store's own locks see to.
Result<sqlite::Connection> open_read_only(const std::filesystem::path& path);

// A read-only connection to the catalog file at `path` as an immutable URI,
// probed as open_read_only probes: the file alone is read, without locks,
// and nothing is made beside it. Only sound while no "<path>-wal" holds
// transactions the file lacks.
Result<sqlite::Connection> open_immutable(const std::filesystem::path& path);

// A connection to read the whole of the catalog file at `path` on behalf of a
// store open for writing: opened for writing (never made), under SQLite's
// locks, probed as open_read_only probes, so that a hot journal is rolled
// back first (or the open fails), another connection's lock is waited for
// as any busy lock is, and, as the last connection to the catalog closes,
// SQLite moves what a killed writer left in its "-wal" into the file and
// takes away the "-wal" and "-shm" that reading it makes or finds beside
// it, which a read-only connection cannot: the store closes as its two
// files. Never a read without SQLite's locks: where it cannot be opened so
// (another connection past the wait, a journal it may not use, a folder
// this process may not write), that failure. With `logs`, the connection
// readies the catalog's logs through it at its first lock.
Result<sqlite::Connection> open_to_read_whole(const std::filesystem::path& path,
                                              sqlite::LogsForWriting* logs = nullptr);

// A connection for writing to the catalog file at `path` (made where it is
// missing), a plain file name, never a URI; with `logs`, it readies the
// catalog's logs through it at its first lock (sqlite::keep_logs_for_writing).
Result<sqlite::Connection> open_for_writing(const std::filesystem::path& path,
                                            sqlite::LogsForWriting* logs = nullptr);

// Moves what the write-ahead log of the connection `conn`'s database holds
// into the database file and empties the log ("PRAGMA
// wal_checkpoint(TRUNCATE)"), waiting for other connections as for any busy
// lock: true where every frame moved, false where a read kept some in the
// log (what moved is then not synced).
Result<bool> move_log_in(sqlite::Connection& conn);

// Readies the catalog file at `path` for a call about to delete it or put
// another catalog in its place, through one connection for writing (never
// made) that holds it alone from its first read to its close (`logs`
// readied as open_for_writing readies them, held alone to the end:
// LogsForWriting::alone_to_the_end), waiting for it as for any busy lock
// while another connection has it open: a hot journal is rolled back,
// what the write-ahead log holds moves into the file, on the disk, and the
// file is switched to rollback mode, SQLite taking the log away itself. A
// program of SQLite's own that opened the file before and reads it only
// afterwards, under no name, then reads it alone and makes no log at its
// name, where none is there (one that is there, another catalog's by then,
// SQLite reads over it: it ties a log to its database by name alone).
// Sqlite (SQLITE_BUSY: sqlite::is_busy) where another connection kept it
// past the wait; the catalog is then as it was.
Status retire(const std::filesystem::path& path, sqlite::LogsForWriting& logs);

// Whether the connection's main database holds a table named `name`.
Result<bool> table_exists(sqlite::Connection& conn, std::string_view name);

}  // namespace kestrava::metadata
