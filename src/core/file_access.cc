#include "file_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace kestrava {

namespace {

constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;

// Gives the file `st` describes the group `group` where it differs and this
// process may set it (it is a member: the system refuses otherwise), and
// the owner `owner` where it differs and this process is root, through
// `chown` (fchown or lchown of that file, which answers 0 on success). A
// refusal keeps what is there; root on a file system that maps it to
// nobody may still set the group alone.
template <class Chown>
void set_group_and_owner(const struct stat& st, std::optional<uid_t> owner,
                         std::optional<gid_t> group, Chown chown) {
  constexpr uid_t kKeepOwner = static_cast<uid_t>(-1);
  constexpr gid_t kKeepGroup = static_cast<gid_t>(-1);
  const uid_t new_owner = ::geteuid() == 0 && owner && *owner != st.st_uid ? *owner : kKeepOwner;
  const gid_t new_group = group && *group != st.st_gid ? *group : kKeepGroup;
  if (new_owner == kKeepOwner && new_group == kKeepGroup) return;
  if (chown(new_owner, new_group) == 0 || new_owner == kKeepOwner || new_group == kKeepGroup)
    return;
  (void)chown(kKeepOwner, new_group);
}

}  // namespace

FileAccess FileAccess::fresh() { return FileAccess{}; }

FileAccess FileAccess::like(const struct stat& replaced) {
  return FileAccess{.bits = static_cast<mode_t>(replaced.st_mode & kPermissionBits),
                    .minus_umask = false,
                    .owner = replaced.st_uid,
                    .group = replaced.st_gid};
}

FileAccess FileAccess::from_source(const struct stat& source) {
  const mode_t bits = (source.st_mode & kPermissionBits & ~current_umask()) | S_IRUSR | S_IWUSR;
  return FileAccess{.bits = bits, .minus_umask = false, .owner = std::nullopt,
                    .group = std::nullopt};
}

std::optional<FileAccess> FileAccess::of_file(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return like(st);
}

mode_t FileAccess::final_bits() const {
  return minus_umask ? (bits & kPermissionBits & ~current_umask()) : (bits & kPermissionBits);
}

int make_file_at(int dir_fd, const char* name, int flags, const FileAccess& access) {
  const bool adjusted = !access.minus_umask || access.owner || access.group;
  // A file whose group or bits are still to change starts as its owner's
  // alone; one at a free name is made as the system makes it.
  const mode_t first = adjusted ? (access.bits & S_IRWXU) : (access.bits & kPermissionBits);
  // An unnamed file (O_TMPFILE) takes neither O_CREAT nor O_EXCL, which
  // would keep it from ever being linked to a name.
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  const int fd = ::openat(dir_fd, name, (unnamed ? flags : flags | O_CREAT | O_EXCL) | O_CLOEXEC,
                          first);
  if (fd < 0 || !adjusted) return fd;
  const int saved = errno;
  give_access(fd, access);
  errno = saved;
  return fd;
}

void give_access(int fd, const FileAccess& access) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  set_group_and_owner(st, access.owner, access.group,
                      [fd](uid_t owner, gid_t group) { return ::fchown(fd, owner, group); });
  const mode_t want = access.final_bits();
  // Read again: a change of owner or group clears the setgid bit.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != want) (void)::fchmod(fd, want);
}

void adopt_group_and_owner(const std::filesystem::path& path, const struct stat& like) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  set_group_and_owner(st, like.st_uid, like.st_gid, [&path](uid_t owner, gid_t group) {
    return ::lchown(path.c_str(), owner, group);
  });
}

mode_t current_umask() {
  // Linux says it in /proc; elsewhere it is read by setting it, which other
  // threads must not see half done.
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, status))
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        found = true;
        break;
      }
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask & kPermissionBits);
  }
  static std::mutex mutex;
  std::lock_guard guard(mutex);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

}  // namespace kestrava
