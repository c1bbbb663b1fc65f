// PathLock: the lock across processes on a store's path, held by every call
// that makes, opens, copies from, saves to, compacts or rebuilds the store's
// files. It is a byte-range lock (an open-file-description lock) on a lock
// file of the store's folder, ".kestrava.lock", at a place that the store's
// file name picks: no call renames or deletes that file, so the lock outlives
// the renames that put new files under the store's names, and stores of one
// folder never wait for each other. Shared to read what the names hold,
// exclusive to change it; a store open for writing holds its path
// exclusively until it is closed, one open for reading shares it. Two
// processes can still miss each other there (the lock file deleted, or one
// that a process could not have), never at the store's files themselves:
// whatever deletes or replaces them tests their own locks too
// (refuse_held_files).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "error.h"
#include "file_locks.h"

namespace kestrava::store {

// The lock file of a folder.
inline constexpr std::string_view kLockFileName = ".kestrava.lock";

enum class LockMode { Shared, Exclusive };

class PathLock {
 public:
  // An unheld lock.
  PathLock() = default;

  // Takes the lock of the store whose canonical path (canonical_store_path)
  // is `canonical`, without waiting. Io (EWOULDBLOCK) "the store at {path} is
  // in use by another process ..." naming `shown` (the path as the caller
  // gave it) and the hold found when another process holds a lock that
  // conflicts. InvalidParameter when the store's array file or catalog file
  // would be a lock file. The lock file opens for reading and writing for
  // every user who may write and search the folder, for reading for every
  // user who may search it, and for nobody else, as the kernel reads the
  // folder's access ACL (FileAccess::locking), whatever the umask; it takes
  // the folder's group where this process may set it, and where it may not,
  // the folder's owner and group are carried over to named entries of its
  // ACL: made as every file of a store is (make_unheld_file), it appears at
  // its name so or not at all, and what killed makes left at its private
  // names goes with it. One that has another access is given that access
  // whole, its ACL included, by its owner's call or root's. An
  // unheld lock, the call going on with its deletions resting on the files'
  // own locks, only where this process cannot have the lock file for a reason
  // of the folder or its file system: a folder or lock file it may not write,
  // or a read-only file system; for a shared lock also a lock file that is
  // missing and cannot be made for want of room (ENOSPC, EDQUOT), since no
  // one holds a lock in a file that is not there; and a file system that
  // keeps no such locks (locks::keeps_no_locks: ENOSYS, EOPNOTSUPP). Any
  // other failure to open, make or lock the lock file (EMFILE, ENFILE,
  // ENOMEM, ENOLCK, EINVAL, an exclusive lock's ENOSPC, ...) is Io naming it;
  // EINTR is asked again.
  static Result<PathLock> take(const std::filesystem::path& canonical,
                               const std::filesystem::path& shown, LockMode mode);

  PathLock(PathLock&& other) noexcept;
  PathLock& operator=(PathLock&& other) noexcept;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  // Releases the lock.
  ~PathLock();

  bool held() const { return fd_ >= 0; }

 private:
  explicit PathLock(int fd) : fd_(fd) {}
  void release();

  int fd_ = -1;
};

// Io (EWOULDBLOCK) "the store at {shown} is in use by another process, which
// has ..." when another process holds the array file at `path`, its journal
// or its catalog file locked, as the array file's driver and the journal do
// for as long as a store is open (shared to read, exclusive to write), and a
// copy or create does the files it is putting in place; Io naming the file
// when its lock cannot be tested (held_by_another_process). Files that are
// not there, or not regular files, pass, as do files this process holds
// itself. A call that deletes or replaces a store's files, other than the
// ones it has open itself, runs it first, whether or not it holds the
// path's lock.
Status refuse_held_files(const std::filesystem::path& path, const std::filesystem::path& shown);

// Io (EWOULDBLOCK) "the store at {shown} is in use by another process,
// which {holds}; ...": every refusal of a store another process holds.
TimeSeriesError in_use(const std::filesystem::path& shown, std::string_view holds);

// Io (EWOULDBLOCK) "the store at {shown} is in use by a connection of this
// process, which {holds}; ...": the refusal where what holds the store is
// one of the caller's own process (SQLite's connections of one process
// share their locks, which no lock test from that process sees as
// another's), an "in use" all the same (is_in_use).
TimeSeriesError in_use_in_this_process(const std::filesystem::path& shown, std::string_view holds);

// The files of a store whose locks tell that another process has it open or
// is making it, each as a refusal words it.
enum class WhichFile { ArrayFile, Journal, Catalog, CatalogLog };

// Io (EWOULDBLOCK) "the store at {shown} is in use by another process,
// which ..." for another process found holding `file`, the file `which`
// of that store: every refusal of a call that met such a hold.
TimeSeriesError held_refusal(const std::filesystem::path& shown, const std::filesystem::path& file,
                             WhichFile which);

// Io "cannot tell whether another process has the store at {shown} open, so
// nothing there is deleted or replaced: {cause}" with the errno of `cause`,
// a lock test that could not tell.
TimeSeriesError untested_refusal(const std::filesystem::path& shown, const TimeSeriesError& cause);

// Whether `error` is a refusal because another process holds the store or
// one of its files: Io with EWOULDBLOCK, as every "in use" is.
bool is_in_use(const TimeSeriesError& error);

// The test steps of every lock call (locks::LockStep), under the names the
// store's tests know them by.
using locks::injected_lock_failure;
using locks::LockStep;
using locks::set_lock_steps;

}  // namespace kestrava::store
