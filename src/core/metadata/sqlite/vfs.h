// The VFS every catalog connection opens its files through: the process's
// default one (the system's "unix"), with these changes to what SQLite's
// own file layer does:
// - The logs SQLite makes beside a database (its "-wal", "-shm" and
//   rollback "-journal") are made by the engine first, with that database's
//   access (FileAccess::like: its bits, ACL, group and owner, carried over to
//   the maker where it cannot keep them), appearing at their names complete
//   (make_held_file). SQLite's own would give them the database's bits but
//   its maker's group, so that for a moment, or for good where the maker may
//   not set the group, others than the catalog's users could read them and
//   the catalog's users could not write them.
// - SQLite's own open of a log sets the database's permission bits on it
//   where it is empty (as root, its owner and group too), which on a file
//   with an ACL would rewrite its owner, mask and others entries under the
//   named ones. Within a log's open through this VFS those calls give the
//   log the database's whole access instead; outside one they are SQLite's.
// - A connection that writes an existing database raises its first lock to
//   exclusive and readies the logs there, every other connection in any
//   process kept out (keep_logs_for_writing), until SQLite has its logs open
//   or the engine ends it (stop_keeping_logs); one that is to hold the
//   database alone to the end (LogsForWriting::alone_to_the_end) waits for
//   it as for a busy lock and keeps it until the engine ends it or closes.
// - A reader's connection (Vfs::Unlocked) takes no lock and makes no file.
// - A log name at which something other than a regular file lies (a FIFO, a
//   directory, a device, a symbolic link) is not opened: the open answers
//   SQLITE_CANTOPEN, where SQLite's own would block on a FIFO until a
//   writer came, or read and write another file through a link. (The
//   engine refuses such names before it opens a catalog, naming them:
//   store::check_catalog_logs.)
//
// The guarantees of SQLite's own layer it keeps, each with a test behind it:
// - Its locking protocol as other connections see it: a lock held alone
//   only ever keeps others out longer; what SQLite takes and lets go of is
//   tracked as it knows it, and its test of another connection's reserved
//   lock answers about the others, never about the raised lock. So a hot
//   rollback journal is rolled back by the next connection that opens the
//   database, this engine's own writers included, never skipped.
// - The access of its logs: once SQLite has a log open, the log has exactly
//   the database's access (carried to the maker), and no user has more than
//   that at any moment.
// - The deletion of the logs at the last close: the base's, untouched.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string_view>

#include "error.h"

namespace kestrava::sqlite {

// How a connection reaches its files.
enum class Vfs {
  // Through the default VFS, with SQLite's locks.
  Locked,
  // Through "unix-none": no lock is taken or tested, and no file is made: a
  // "-wal" that is not there (any more) reads as an empty one. Only for a
  // reader that other locks keep every writer away from, reading a log in
  // heap memory (locking_mode=EXCLUSIVE), which makes no "-shm".
  Unlocked,
};

// What a connection that writes a database does with the "-wal" and "-shm"
// beside it at its first lock (keep_logs_for_writing). Another program's
// connection shares them with it; logs that this process may not write
// would make it fail. SQLite's own locks on the database decide which of
// the two steps runs.
class LogsForWriting {
 public:
  virtual ~LogsForWriting() = default;
  // No other connection, in any process, has the database open, and none
  // can open it until this connection holds both logs open: its lock on
  // the database is raised to exclusive before this runs, and let down to
  // the one SQLite holds only once SQLite has opened its logs (or
  // stop_keeping_logs ends it), through any statements that switch a
  // rollback-mode database to the write-ahead log, or roll a hot journal
  // back, meanwhile. Readies them (takes away
  // what this connection cannot use, gives what it can the database's
  // access); an error refuses the connection's first statement.
  virtual Status ready_alone() = 0;
  // Another connection has the database open (the exclusive lock could not
  // be had): OK where this connection may use the logs as they are; an
  // error makes it wait for the database, as for any busy lock, and is the
  // refusal should the wait end first.
  virtual Status check_shared() = 0;
  // Called once this connection, having readied the logs alone, holds them
  // and lets other connections in again.
  virtual void shared() {}

  // The error the last step answered, cleared where a later one passed.
  std::optional<TimeSeriesError> refusal;

  // Whether the connection holds the database alone until the engine ends
  // it (stop_keeping_logs, or its close), SQLite's opening of its logs
  // notwithstanding, and waits for it as for any busy lock while another
  // connection has the database open (check_shared is not asked): for a
  // call that takes the database out of the write-ahead log, which only a
  // connection that has it alone can do, and which no other may meet half
  // done.
  bool alone_to_the_end = false;
};

// Has the connection `db`, just opened read-write through Vfs::Locked and
// not used yet, ready the logs of its main database through `logs` at its
// first lock, as LogsForWriting says. `logs` outlives that first statement.
// Sqlite error where `db` does not reach its database through this VFS.
Status keep_logs_for_writing(sqlite3* db, LogsForWriting& logs);

// Ends the hold of `db`'s database kept for its logs (keep_logs_for_writing)
// where SQLite has not ended it by opening them: the file's lock goes down to
// the one SQLite holds, letting other connections in (or, where SQLite holds
// more than a shared lock, once it lets go of it). For a connection whose
// database stays in rollback mode, or that is opened read-only. Nothing for
// a connection that keeps no logs.
void stop_keeping_logs(sqlite3* db);

// The name of the registered VFS for `vfs` (registered at the first call,
// never as the default).
const char* vfs_name(Vfs vfs);

// For tests: `made` is called with the path of each log the VFS makes
// itself, after it is made; an empty function removes it. Not thread-safe:
// set while no connection opens a file.
void set_log_made_hook(std::function<void(std::string_view path)> made);

}  // namespace kestrava::sqlite
