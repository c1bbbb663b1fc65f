#include "store/path_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "store/files.h"

namespace kestrava::store {
namespace fs = std::filesystem;

namespace {

// The descriptors of the locks this process holds. A forked child inherits
// them, and with them the open file descriptions the locks belong to, which
// would keep a lock alive for as long as the child runs: the child points
// its copies at nothing, so that a store's locks go with the process that
// took them.
struct Held {
  std::mutex mutex;
  std::vector<int> fds;
};

Held& held_locks() {
  // Never destroyed: locks still held at exit may outlive static destructors.
  static Held* held = [] {
    auto* made = new Held();
    ::pthread_atfork([] { held_locks().mutex.lock(); }, [] { held_locks().mutex.unlock(); },
                     [] {
                       Held& h = held_locks();
                       const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                       if (nothing >= 0) {
                         for (int fd : h.fds) (void)::dup3(nothing, fd, O_CLOEXEC);
                         ::close(nothing);
                       }
                       h.mutex.unlock();
                     });
    return made;
  }();
  return *held;
}

// Where in the lock file the store named `name` is locked: a 62-bit FNV-1a
// hash of the name, so that the stores of one folder lock bytes of their own.
off_t place_of(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return static_cast<off_t>(h & ((uint64_t{1} << 62) - 1));
}

struct flock range_of(off_t at, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  return fl;
}

TimeSeriesError in_use(const fs::path& shown, const fs::path& lock_file, bool held_for_writing) {
  return TimeSeriesError::io(
      fmt::format("the store at {} is in use by another process, which holds its lock in {} for "
                  "{}; close the store there first, or try again once that process's call is done",
                  shown.string(), lock_file.string(),
                  held_for_writing ? "writing (the store open for writing, or being made, "
                                     "copied to, saved to or rebuilt)"
                                   : "reading (the store open read-only, or being copied)"),
      EWOULDBLOCK);
}

TimeSeriesError not_a_file(const fs::path& shown, const fs::path& lock_file, int err) {
  return TimeSeriesError::io(
      fmt::format("the lock file {} of the store at {} is not a regular file; move it away",
                  lock_file.string(), shown.string()),
      err);
}

}  // namespace

Result<PathLock> PathLock::take(const fs::path& canonical, const fs::path& shown,
                                LockMode mode) {
  const fs::path lock_file = containing_dir(canonical) / kLockFileName;
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | flags, 0666);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS) &&
      mode == LockMode::Shared)
    fd = ::open(lock_file.c_str(), O_RDONLY | flags);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP)
      return fail(TimeSeriesError::io(
          fmt::format("the lock file {} of the store at {} is a symbolic link; it is only ever a "
                      "file of its own: move it away",
                      lock_file.string(), shown.string()),
          err));
    if (err == EISDIR || err == ENXIO) return fail(not_a_file(shown, lock_file, err));
    // No lock file can be had here (a folder this process may not write, or
    // that is missing, which the call itself reports): none that another
    // process could have taken either, beyond what this one can see.
    KESTRAVA_DEBUG(log::target::kStore, "no lock file for the store's path",
                   {"lock_file", lock_file.string()}, {"errno", int64_t{err}});
    return PathLock();
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(not_a_file(shown, lock_file, EINVAL));
  }
  const off_t at = place_of(canonical.filename().native());
  struct flock fl = range_of(at, mode == LockMode::Exclusive ? F_WRLCK : F_RDLCK);
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    const int err = errno;
    struct flock theirs = range_of(at, F_WRLCK);
    const bool writing = ::fcntl(fd, F_OFD_GETLK, &theirs) != 0 || theirs.l_type != F_RDLCK;
    ::close(fd);
    if (err == EAGAIN || err == EACCES) return fail(in_use(shown, lock_file, writing));
    // A file system that keeps no such locks (some network and FUSE file
    // systems): the call goes on as it would where no lock file can be had.
    if (err == EINVAL || err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS) {
      KESTRAVA_WARN(log::target::kStore, "the file system of the store's folder keeps no locks",
                    {"lock_file", lock_file.string()}, {"errno", int64_t{err}});
      return PathLock();
    }
    return fail(TimeSeriesError::io(
        fmt::format("cannot lock the store at {} in {}: {}", shown.string(), lock_file.string(),
                    os_error(err).text()),
        err));
  }
  Held& h = held_locks();
  std::lock_guard guard(h.mutex);
  h.fds.push_back(fd);
  return PathLock(fd);
}

PathLock::PathLock(PathLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PathLock& PathLock::operator=(PathLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PathLock::~PathLock() { release(); }

void PathLock::release() {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return;
  Held& h = held_locks();
  std::lock_guard guard(h.mutex);
  std::erase(h.fds, fd);
  // Closing the last descriptor of the open file description releases the
  // lock; a forked child's copies were pointed elsewhere.
  ::close(fd);
}

}  // namespace kestrava::store
