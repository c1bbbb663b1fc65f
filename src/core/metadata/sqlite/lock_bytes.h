// Where SQLite's unix VFS takes its locks, for the tests that tell what
// another connection to a database is doing: the byte ranges of the
// database file and of its "-shm", who holds a lock in one, and the
// descriptor to test them through, which never cancels a lock of this
// process's own connections.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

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

// A lock that another connection holds on a file: the process holding it,
// which may be this process (another connection of its own, such as
// Python's sqlite3 beside the engine).
struct LockHolder {
  pid_t pid;
  bool this_process() const { return pid == ::getpid(); }
};

// The holder of a lock on the `len` bytes at `at` of the file open at `fd`
// that a write lock there would meet; nothing where none does. Another
// process's locks are found first, then, with `this_process_too`, this
// process's own (held_in_this_process): not where a connection of the
// caller's own holds the file. Where the test itself fails, nothing, with
// its errno in `*err` where `err` is given (0 otherwise). `fd` is a
// LockProbe's: a descriptor of a file that this process closes cancels
// every lock it holds there.
std::optional<LockHolder> lock_holder(int fd, off_t at, off_t len, int* err = nullptr,
                                      bool this_process_too = true);

// Whether a connection of this process holds a lock on the `len` bytes at
// `at` of the file open at `fd` that a write lock there would meet: the
// process's own test (F_GETLK) passes over its own locks, the test of an
// open file description (F_OFD_GETLK) meets them, and they are told as
// found within those bytes (SQLite's, never a lock of the whole file, as
// flock(2) is kept on a network file system). False where the kernel has
// no such test.
bool held_in_this_process(int fd, off_t at, off_t len);

// Whether this process has the file at `path` open, through a descriptor
// of any of its parts (a SQLite connection of its own, such as Python's
// sqlite3 beside the engine, or the engine's own): closing a descriptor of
// it that the engine opened would let go of every lock this process holds
// there, that connection's included, so the engine opens none.
bool open_in_this_process(const std::filesystem::path& path);

// A descriptor of a file to test its locks through, and read it, that
// never cancels a lock this process holds there: where this process has the
// file open already (open_in_this_process), one of those descriptors,
// borrowed and never closed; otherwise one of its own, closed with the
// probe.
class LockProbe {
 public:
  // The probe of the file at `path`, opened with `flags` (O_NONBLOCK,
  // O_CLOEXEC and O_NOCTTY added) where it is not borrowed; nothing where
  // it cannot be opened, with the errno in `*err` where `err` is given.
  static std::optional<LockProbe> open(const std::filesystem::path& path, int flags,
                                       int* err = nullptr);
  // The probe of the file at `path` where this process has it open
  // already: one of those descriptors, borrowed. Nothing otherwise, and
  // nothing is opened.
  static std::optional<LockProbe> borrowed(const std::filesystem::path& path);
  LockProbe(LockProbe&& other) noexcept;
  LockProbe& operator=(LockProbe&&) = delete;
  ~LockProbe();

  int fd() const { return fd_; }
  // Whether the descriptor is another part of this process's, which has
  // the file open.
  bool borrowed() const { return borrowed_; }

 private:
  LockProbe(int fd, bool borrowed) : fd_(fd), borrowed_(borrowed) {}
  int fd_;
  bool borrowed_;
};

}  // namespace kestrava::sqlite
