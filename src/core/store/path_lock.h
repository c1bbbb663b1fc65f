// PathLock: the lock across processes on a store's path, held by every call
// that makes, opens, copies from, saves to, compacts or rebuilds the store's
// files. It is a byte-range lock (an open-file-description lock) on a lock
// file of the store's folder, ".kestrava.lock", at a place that the store's
// file name picks: no call renames or deletes that file, so the lock outlives
// the renames that put new files under the store's names, and stores of one
// folder never wait for each other. Shared to read what the names hold,
// exclusive to change it; a store open for writing holds its path
// exclusively until it is closed, one open for reading shares it.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.h"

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
  // conflicts. Where the folder's lock file can be neither made nor opened
  // for the mode (a folder this process may not write, a read-only file
  // system), or whose file system keeps no such locks, an unheld lock: no
  // other process can change the store's files there either, or none that
  // this one could exclude.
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

}  // namespace kestrava::store
