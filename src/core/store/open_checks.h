// Checks an open runs on a store's files before, and after, handing them to
// HDF5 and SQLite: what kind of file sits at each path, why the array file
// could not be opened when the library's own account is unclear, and which
// catalog files an open that failed made and must take away again.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <span>
#include <vector>

#include "error.h"
#include "metadata/sqlite/vfs.h"

namespace kestrava::store {

// Why HDF5 could not open the array file at `path` when the cause is one the
// library's own account buries: Io saying this process lacks the permission,
// or that another process holds the file locked, followed by `detail` (the
// library's text); nothing when neither is the cause.
std::optional<TimeSeriesError> explain_array_open_failure(const std::filesystem::path& path,
                                                          bool writing, std::string_view detail);

// Io "cannot open the store's catalog {catalog} for writing: ..." with the
// operating system's errno when this process may not write the catalog
// file (no permission, a read-only file system): an open for writing runs
// it before anything changes, as the array file's own open refuses one it
// may not write. Changes nothing; a catalog that is not there passes.
Status check_catalog_writable(const std::filesystem::path& catalog);

// What an open for writing does with the "-wal" and "-shm" beside the
// catalog of the store at `path`, handed to the catalog's connection for
// writing (sqlite::keep_logs_for_writing), whose first lock runs it. Logs
// this process may not write (another user's program left them: SQLite's
// own shell, Python's sqlite3 even with mode=ro, a reader of an older
// build) would make that connection fail "attempt to write a readonly
// database". With the catalog held alone (no other connection in any
// process has it open, and none can open it until this one holds its
// logs), they are taken away while they hold nothing (a "-shm" never does,
// being an index SQLite rebuilds from the log; a "-wal" while it is
// empty): Io naming a "-wal" that holds commits, which stays, or a log
// that cannot be deleted. Where another connection has the catalog open,
// the logs are used as they are where this process may write both, and it
// waits as for any busy catalog otherwise, refused as "in use" naming the
// log should the wait end first. Logs this process owns that another
// program of its user made with that user's own group get the catalog's
// access, so that what this writer commits into them stays its store's
// users'. Each refusal changes nothing.
class CatalogLogs : public sqlite::LogsForWriting {
 public:
  explicit CatalogLogs(std::filesystem::path path) : path_(std::move(path)) {}
  Status ready_alone() override;
  Status check_shared() override;
  void shared() override;

  // The catalog's open for writing failed with `error`: the refusal of
  // its logs where there was one, or Io "in use" naming a log this process
  // may not write where SQLite found one so; otherwise `error` itself.
  TimeSeriesError explain(TimeSeriesError error) const;

 private:
  std::filesystem::path path_;
};

// What another program's connection to the catalog of the store at `path`
// is doing, as its locks on the catalog and its "-shm" tell, worded for
// in_use: "is writing its catalog C (process N)", "is moving its log into
// its catalog C (process N)", "is reading its catalog C (process N)", "has
// its catalog C open (process N)", or, where it holds no lock a test can
// see, "is opening or closing its catalog C".
std::string what_another_connection_does(const std::filesystem::path& path);

// Io (EWOULDBLOCK) "in use" (in_use) for a call that another program's
// connection to the catalog of the store at `path` kept out, saying what
// that connection is doing.
TimeSeriesError catalog_in_use(const std::filesystem::path& path);

// Io (EWOULDBLOCK) "in use" (catalog_in_use) where another process holds
// one of SQLite's locks on the catalog of the store at `path`: a connection
// of another program, which shares the logs beside it. Io naming the
// catalog when that cannot be tested; nothing where no process holds one
// (or the file system keeps no locks).
Status refuse_other_connections(const std::filesystem::path& path);

// Readies the catalog of the store at `path` for a call about to delete it
// or put another catalog in its place (metadata::retire: switched to
// rollback mode, its logs moved in and taken away by SQLite), so that a
// program of SQLite's own that opened it before reads it alone afterwards
// and makes no log at the names of the catalog that takes its place. Io
// "in use" (catalog_in_use) where another program has it open, the catalog
// as it was. A catalog this process may not write, or that is no database
// (what a killed create left), stays as it is, and is refused "in use" all
// the same where SQLite's locks show a program at it
// (refuse_other_connections). Nothing where no catalog is there.
Status retire_catalog(const std::filesystem::path& path);

// The refusals of CatalogLogs, without changing anything and without a
// connection: an open for writing runs it before anything changes.
Status check_logs_for_writing(const std::filesystem::path& path);

// `error`, SQLite's failure to open the catalog file at `catalog`, as it
// should be told: where SQLite answered only "unable to open database file"
// (which names no file), Io naming the catalog, or the log beside it, that
// this process may not open for reading (or, `writing`, for writing), with
// the operating system's errno; otherwise, or where each of them opens,
// `error` itself. A reader reads the catalog and a "-wal" that holds
// anything; a writer writes the catalog and its "-wal" and "-shm".
TimeSeriesError explain_catalog_open_failure(TimeSeriesError error,
                                             const std::filesystem::path& catalog, bool writing);

// A store's catalog file as it was when an open began.
class CatalogFiles {
 public:
  explicit CatalogFiles(const std::filesystem::path& catalog);

  // The catalog file.
  const std::filesystem::path& catalog() const { return catalog_; }
  // Whether the catalog file itself was there.
  bool catalog_existed() const { return existed_; }

 private:
  std::filesystem::path catalog_;
  bool existed_ = false;
};

}  // namespace kestrava::store
