// Checks an open runs on a store's files before, and after, handing them to
// HDF5 and SQLite: what kind of file sits at each path, why the array file
// could not be opened when the library's own account is unclear, and which
// catalog files an open that failed made and must take away again.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "metadata/sqlite/lock_bytes.h"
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
// users'. A hot journal (or one it cannot read to tell) that this process
// may not write is refused before anything is taken away
// (journal_in_the_way). Each refusal changes nothing.
class CatalogLogs : public sqlite::LogsForWriting {
 public:
  explicit CatalogLogs(std::filesystem::path path) : path_(std::move(path)) {}
  Status ready_alone() override;
  Status check_shared() override;
  void shared() override;

  // The catalog's open for writing (or any statement of that connection)
  // failed with `error`, as it should be told: the refusal of its logs
  // where there was one; Io "in use" (catalog_in_use) where another
  // connection kept the catalog past the wait (SQLite's "database is
  // locked"), told once this process's connection is closed; the journal
  // in the way (journal_in_the_way), as it is or as the first lock found
  // it (SQLite deletes a journal that is not hot once its write through it
  // failed); Io "in use" naming a log this process may not write where
  // SQLite found one so; otherwise `error` itself.
  TimeSeriesError explain(TimeSeriesError error) const;

 private:
  std::filesystem::path path_;
  // journal_in_the_way, as the first lock found it.
  std::optional<TimeSeriesError> journal_;
};

// What another connection to the catalog of the store at `path` is doing,
// as its locks on the catalog and its "-shm" tell: `doing`, worded for
// in_use ("is writing its catalog C", "is moving its log into its catalog
// C", "is reading its catalog C", "has its catalog C open", or, where it
// holds no lock a test can see, "is opening or closing its catalog C"),
// and the process holding the lock that told it, this process included
// (a connection of its own, such as Python's sqlite3 beside the engine).
struct CatalogUse {
  std::string doing;
  std::optional<sqlite::LockHolder> holder;
};
CatalogUse what_another_connection_does(const std::filesystem::path& path);

// Io (EWOULDBLOCK) "in use" for a call that another connection to the
// catalog of the store at `path` kept out, saying what that connection is
// doing (what_another_connection_does) and whose it is: in_use naming its
// process ("(process N)"), or in_use_in_this_process where it is one of
// this process's own.
TimeSeriesError catalog_in_use(const std::filesystem::path& path);

// Io (EWOULDBLOCK) "in use" (catalog_in_use) where a connection, of another
// process or of this one, holds one of SQLite's locks on the catalog of the
// store at `path`: another program, which shares the logs beside it. Io
// naming the catalog when that cannot be tested; nothing where none holds
// one (or the file system keeps no locks).
Status refuse_other_connections(const std::filesystem::path& path);

// Io naming the rollback journal beside the catalog of the store at `path`
// where this process may not open it as SQLite must, for writing (or, to
// tell whether it is hot, for reading), and no writer holds the catalog (a
// live writer's journal is not hot): its owner, whether it holds anything
// (hot by SQLite's own test, not hot, or not readable to tell), and what
// lets the call in (its owner's or root's next open for writing rolls it
// back; a folder with the setgid bit keeps journals in the store's group).
// Nothing where there is none, it is empty, or this process may write it.
std::optional<TimeSeriesError> journal_in_the_way(const std::filesystem::path& path);

// Io "in use" (catalog_in_use: in_use_in_this_process) where a connection
// of this process holds one of SQLite's locks on the catalog of the store
// at `path` or its "-shm", told through the descriptor that connection has
// open (sqlite::LockProbe), never one of this call's own, which, closed,
// would cancel those locks. Such a connection is not waited for: the
// caller's own thread keeps it from going on. A call that would take the
// catalog's files, or ready it to be replaced, runs it before it opens
// any. Nothing otherwise.
Status refuse_connections_of_this_process(const std::filesystem::path& path);

// Readies the catalog of the store at `path` for a call about to delete it
// or put another catalog in its place (metadata::retire: held alone, a hot
// journal rolled back, its log moved in, switched to rollback mode and its
// logs taken away by SQLite), so that a program of SQLite's own that opened
// it before reads it alone afterwards and makes no log at the names of the
// catalog that takes its place. Another connection that has it open is
// waited for up to the connections' busy wait, then refused Io "in use"
// (catalog_in_use), the catalog as it was. A catalog this process may not
// write, or that is no database (what a killed create left), stays as it
// is, and is refused "in use" all the same where SQLite's locks show a
// connection at it (refuse_other_connections); a hot journal beside it that
// was not rolled back is refused, naming it (journal_in_the_way, or Io
// saying why it was not rolled back), since it goes with no catalog.
// Nothing where no catalog is there.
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
