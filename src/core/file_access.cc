#include "file_access.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace kestrava {

namespace {

constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;

// Where the kernel keeps a file's access ACL, and the layout of its value:
// a 4-byte version (2), then 8-byte entries of a 2-byte tag, 2-byte
// permissions and 4-byte id, little-endian.
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclGroupObj = 0x04;
constexpr uint16_t kAclMask = 0x10;

// The value of an ACL read by `get` (getxattr or fgetxattr of kAccessAcl,
// given a buffer and its size), or nothing where there is none or it
// cannot be read. A value that grows between the size probe and the read
// is read again.
template <class Get>
std::optional<std::string> read_acl(Get get) {
  for (int round = 0; round < 4; ++round) {
    const ssize_t size = get(nullptr, 0);
    if (size <= 0) return std::nullopt;
    std::string value(static_cast<size_t>(size), '\0');
    const ssize_t got = get(value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

uint32_t little_endian(std::string_view bytes, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i)
    v |= uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return v;
}

// Makes the access ACL of the open file `fd` what `access` asks for: its
// ACL as it is, or none (also taking away one the folder's default gave).
// A file system that keeps no ACLs has nothing to set or take away.
void set_acl(int fd, const FileAccess& access) {
  if (injected_make_failure(MakeStep::Acl) != 0) return;
  if (access.acl) {
    (void)::fsetxattr(fd, kAccessAcl, access.acl->data(), access.acl->size(), 0);
  } else {
    (void)::fremovexattr(fd, kAccessAcl);
  }
}

// Gives the open file `fd`, which `st` describes, the group `group` where it
// differs and this process may set it (it is a member: the system refuses
// otherwise), and the owner `owner` where it differs and this process is
// root. A refusal keeps what is there; root on a file system that maps it
// to nobody may still set the group alone.
void set_group_and_owner(int fd, const struct stat& st, std::optional<uid_t> owner,
                         std::optional<gid_t> group) {
  constexpr uid_t kKeepOwner = static_cast<uid_t>(-1);
  constexpr gid_t kKeepGroup = static_cast<gid_t>(-1);
  const uid_t new_owner = ::geteuid() == 0 && owner && *owner != st.st_uid ? *owner : kKeepOwner;
  const gid_t new_group = group && *group != st.st_gid ? *group : kKeepGroup;
  if (new_owner == kKeepOwner && new_group == kKeepGroup) return;
  if (injected_make_failure(MakeStep::Owner) != 0) return;
  if (::fchown(fd, new_owner, new_group) == 0 || new_owner == kKeepOwner ||
      new_group == kKeepGroup)
    return;
  (void)::fchown(fd, kKeepOwner, new_group);
}

std::function<int(MakeStep)>& make_steps() {
  static std::function<int(MakeStep)> steps;
  return steps;
}

}  // namespace

FileAccess FileAccess::fresh() { return FileAccess{}; }

FileAccess FileAccess::like(const struct stat& replaced, std::optional<std::string> acl) {
  return FileAccess{.bits = static_cast<mode_t>(replaced.st_mode & kPermissionBits),
                    .minus_umask = false,
                    .owner = replaced.st_uid,
                    .group = replaced.st_gid,
                    .exact_acl = true,
                    .acl = std::move(acl)};
}

FileAccess FileAccess::from_source(const struct stat& source,
                                   const std::optional<std::string>& acl) {
  mode_t source_bits = source.st_mode & kPermissionBits;
  // With an ACL, the group bits of the mode are its mask: what the widest
  // of the users and groups it names may do, not what the owning group may.
  if (acl)
    if (const std::optional<mode_t> group = acl_owning_group_bits(*acl))
      source_bits = (source_bits & ~S_IRWXG) | (*group << 3);
  const mode_t bits = (source_bits & ~current_umask()) | S_IRUSR | S_IWUSR;
  FileAccess made;
  made.bits = bits;
  made.minus_umask = false;
  return made;
}

std::optional<FileAccess> FileAccess::of_file(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return like(st, access_acl_of(path));
}

std::optional<FileAccess> FileAccess::of_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return like(st, access_acl_of(fd));
}

std::optional<std::string> access_acl_of(int fd) {
  return read_acl([fd](char* buf, size_t size) { return ::fgetxattr(fd, kAccessAcl, buf, size); });
}

std::optional<std::string> access_acl_of(const std::filesystem::path& path) {
  return read_acl([&path](char* buf, size_t size) {
    return ::getxattr(path.c_str(), kAccessAcl, buf, size);
  });
}

std::optional<std::string> access_acl_at(int dir_fd, const char* name) {
  return access_acl_of(std::filesystem::path(fmt::format("/proc/self/fd/{}", dir_fd)) / name);
}

std::optional<mode_t> acl_owning_group_bits(std::string_view acl) {
  if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || little_endian(acl, 0, 4) != kAclVersion)
    return std::nullopt;
  std::optional<mode_t> group, mask;
  for (size_t at = 4; at < acl.size(); at += 8) {
    const uint32_t tag = little_endian(acl, at, 2);
    const auto perm = static_cast<mode_t>(little_endian(acl, at + 2, 2) & 07);
    if (tag == kAclGroupObj) group = perm;
    if (tag == kAclMask) mask = perm;
  }
  if (!group) return std::nullopt;
  return mask ? (*group & *mask) : *group;
}

mode_t FileAccess::final_bits() const {
  return minus_umask ? (bits & kPermissionBits & ~current_umask()) : (bits & kPermissionBits);
}

int make_file_at(int dir_fd, const char* name, int flags, const FileAccess& access) {
  // A file whose group, owner or ACL is still to change starts as its
  // owner's alone. One that only needs its bits is made with them, as the
  // system makes any new file: minus the umask, or, in a folder with a
  // default ACL, with that ACL limited by them.
  const bool adjusted = access.owner || access.group || access.exact_acl;
  const mode_t first = adjusted ? (access.bits & S_IRWXU) : (access.bits & kPermissionBits);
  // An unnamed file (O_TMPFILE) takes neither O_CREAT nor O_EXCL, which
  // would keep it from ever being linked to a name.
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  if (const int err = injected_make_failure(MakeStep::Create)) {
    errno = err;
    return -1;
  }
  const int fd = ::openat(dir_fd, name, (unnamed ? flags : flags | O_CREAT | O_EXCL) | O_CLOEXEC,
                          first);
  if (fd < 0 || access.minus_umask) return fd;
  const int saved = errno;
  if (adjusted) {
    give_access(fd, access);
  } else if (!access_acl_of(fd)) {
    // The umask narrowed the bits asked for exactly: they are set again.
    // A default ACL of the folder made them what they are, and stays.
    struct stat st;
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != access.final_bits() &&
        injected_make_failure(MakeStep::Bits) == 0)
      (void)::fchmod(fd, access.final_bits());
  }
  errno = saved;
  return fd;
}

void give_access(int fd, const FileAccess& access) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  set_group_and_owner(fd, st, access.owner, access.group);
  // The ACL before the bits: setting one sets the bits it implies, which
  // are the replaced file's own.
  if (access.exact_acl) set_acl(fd, access);
  mode_t want = access.final_bits();
  if (access.exact_acl && access.acl) {
    if (access_acl_of(fd) == access.acl) return;
    // The ACL could not be set: the owning group gets what the ACL gave it,
    // never its mask, which was the widest any named user or group had.
    if (const std::optional<mode_t> group = acl_owning_group_bits(*access.acl))
      want = (want & ~S_IRWXG) | (*group << 3);
  }
  // Read again: a change of owner or group clears the setgid bit.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != want &&
      injected_make_failure(MakeStep::Bits) == 0)
    (void)::fchmod(fd, want);
}

void set_make_steps(std::function<int(MakeStep)> step) { make_steps() = std::move(step); }

int injected_make_failure(MakeStep step) {
  const auto& steps = make_steps();
  return steps ? steps(step) : 0;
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
