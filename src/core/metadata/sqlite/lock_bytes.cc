#include "metadata/sqlite/lock_bytes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "file_locks.h"

namespace kestrava::sqlite {
namespace {

// A descriptor of this process that leads to the file `st` describes, found
// among its open descriptors; -1 where none does (or they cannot be listed).
int descriptor_of(const struct stat& st) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() ||
        fd == ::dirfd(dir))
      continue;
    struct stat at;
    if (::fstat(fd, &at) == 0 && S_ISREG(at.st_mode) && at.st_dev == st.st_dev &&
        at.st_ino == st.st_ino) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

namespace {

// The lock on the `len` bytes at `at` of the file open at `fd` that a write
// lock there, tested with `command`, would meet: 0 with `*found` filled in
// (l_type F_UNLCK where none would), or the errno of the test.
int test_lock(int fd, int command, off_t at, off_t len, struct flock* found) {
  return locks::retrying_interrupted([&] {
    *found = {};
    found->l_type = F_WRLCK;
    found->l_whence = SEEK_SET;
    found->l_start = at;
    found->l_len = len;
    return ::fcntl(fd, command, found) == 0 ? 0 : errno;
  });
}

}  // namespace

std::optional<LockHolder> lock_holder(int fd, off_t at, off_t len, int* err,
                                      bool this_process_too) {
  struct flock found;
  const int failed = test_lock(fd, F_GETLK, at, len, &found);
  if (err) *err = failed;
  if (failed != 0) return std::nullopt;
  if (found.l_type != F_UNLCK) return LockHolder{found.l_pid};
  if (this_process_too && held_in_this_process(fd, at, len)) return LockHolder{::getpid()};
  return std::nullopt;
}

bool held_in_this_process(int fd, off_t at, off_t len) {
  struct flock found;
  return test_lock(fd, F_OFD_GETLK, at, len, &found) == 0 && found.l_type != F_UNLCK &&
         found.l_pid == ::getpid() && found.l_start >= at && found.l_len > 0 &&
         found.l_start + found.l_len <= at + len;
}

bool open_in_this_process(const std::filesystem::path& path) {
  return LockProbe::borrowed(path).has_value();
}

std::optional<LockProbe> LockProbe::borrowed(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const int fd = descriptor_of(st);
  if (fd < 0) return std::nullopt;
  return LockProbe(fd, true);
}

std::optional<LockProbe> LockProbe::open(const std::filesystem::path& path, int flags, int* err) {
  if (err) *err = 0;
  if (std::optional<LockProbe> probe = borrowed(path)) return probe;
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  return LockProbe(fd, false);
}

LockProbe::LockProbe(LockProbe&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), borrowed_(other.borrowed_) {}

LockProbe::~LockProbe() {
  if (fd_ >= 0 && !borrowed_) ::close(fd_);
}

}  // namespace kestrava::sqlite
