// Where SQLite's unix VFS takes its locks, for the tests that tell what
// another program's connection to a database is doing: the byte ranges of
// the database file and of its "-shm", and who holds a lock in one.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <optional>

#include "file_locks.h"

namespace kestrava::sqlite {

// The database file's: its pending byte, its reserved byte right after it,
// then its shared range.
inline constexpr off_t kPendingByte = 0x40000000;
inline constexpr off_t kReservedByte = kPendingByte + 1;
inline constexpr off_t kSharedFirst = kPendingByte + 2;
inline constexpr off_t kSharedSize = 510;

// The "-shm"'s in write-ahead-log mode: the writer's, the checkpointer's,
// and the readers' (one byte each of five).
inline constexpr off_t kShmWriteLock = 120;
inline constexpr off_t kShmCheckpointLock = 121;
inline constexpr off_t kShmReadLocks = 123;
inline constexpr off_t kShmReadLockCount = 5;

// The process holding a lock on the `len` bytes at `at` of the open file
// `fd` that a write lock there would meet; nothing where none does. This
// process's own locks never count. Where the test itself fails, nothing,
// with its errno in `*err` where `err` is given (0 otherwise).
inline std::optional<pid_t> lock_holder(int fd, off_t at, off_t len, int* err = nullptr) {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = at;
  probe.l_len = len;
  const int failed =
      locks::retrying_interrupted([&] { return ::fcntl(fd, F_GETLK, &probe) == 0 ? 0 : errno; });
  if (err) *err = failed;
  if (failed != 0 || probe.l_type == F_UNLCK) return std::nullopt;
  return probe.l_pid;
}

}  // namespace kestrava::sqlite
