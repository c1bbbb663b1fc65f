#include "file_access.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <tuple>

#include <fmt/format.h>

namespace kestrava {

namespace {

constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;

// Where the kernel keeps a file's access ACL, and the layout of its value:
// a 4-byte version (2), then 8-byte entries of a 2-byte tag, 2-byte
// permissions and 4-byte id, little-endian.
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclUserObj = 0x01;
constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclGroupObj = 0x04;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclOther = 0x20;
constexpr uint32_t kAclNoId = 0xFFFFFFFF;
constexpr mode_t kReadWrite = 06;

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

// One entry of an access ACL: whom it names (the owner, a user, the owning
// group, a group, the mask or others) and what it lets them do ("rwx", 0 to
// 7); `id` only for a named user or group.
struct AclEntry {
  uint16_t tag;
  mode_t perm;
  uint32_t id = kAclNoId;
};
using Acl = std::vector<AclEntry>;

// Whether the mask limits what the entry lets through.
bool masked(const AclEntry& e) {
  return e.tag == kAclUser || e.tag == kAclGroupObj || e.tag == kAclGroup;
}

const AclEntry* find(const Acl& acl, uint16_t tag, uint32_t id = kAclNoId) {
  const auto it = std::ranges::find_if(
      acl, [&](const AclEntry& e) { return e.tag == tag && (id == kAclNoId || e.id == id); });
  return it == acl.end() ? nullptr : &*it;
}

// The entries of the ACL value `value`; nothing where its version or size
// is not the kernel's.
std::optional<Acl> parse_acl(std::string_view value) {
  if (value.size() < 4 || (value.size() - 4) % 8 != 0 || little_endian(value, 0, 4) != kAclVersion)
    return std::nullopt;
  Acl acl;
  for (size_t at = 4; at < value.size(); at += 8)
    acl.push_back(AclEntry{static_cast<uint16_t>(little_endian(value, at, 2)),
                           static_cast<mode_t>(little_endian(value, at + 2, 2) & 07),
                           little_endian(value, at + 4, 4)});
  return acl;
}

// Whether `acl` is one whose owner, owning group and others each have an
// entry, as every ACL the kernel keeps does.
bool complete(const Acl& acl) {
  return find(acl, kAclUserObj) && find(acl, kAclGroupObj) && find(acl, kAclOther);
}

// The ACL value of `acl`, its entries in the order the kernel requires: by
// tag, then by id.
std::string encode_acl(Acl acl) {
  std::ranges::sort(acl, {}, [](const AclEntry& e) { return std::tuple(e.tag, e.id); });
  std::string value;
  const auto put = [&value](uint32_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) value += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(kAclVersion, 4);
  for (const AclEntry& e : acl) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return value;
}

// The ACL that the permission bits `bits` amount to.
Acl acl_of_bits(mode_t bits) {
  return {{kAclUserObj, (bits >> 6) & 07},
          {kAclGroupObj, (bits >> 3) & 07},
          {kAclOther, bits & 07}};
}

// The entries of `acl` that decide what the user `uid`, who is in `groups`,
// may do with a file of the owner `owner` and the group `group`, as the
// kernel picks them, each as it lets through (the mask applied): the owner
// entry; else its named entry; else the entries of every group it is in,
// any one of which must allow all that is asked at once; else the others'
// entry.
std::vector<mode_t> deciding_entries(const Acl& acl, uid_t owner, gid_t group, uid_t uid,
                                     std::span<const gid_t> groups) {
  if (uid == owner) return {find(acl, kAclUserObj)->perm};
  const AclEntry* mask = find(acl, kAclMask);
  const auto through = [mask](const AclEntry& e) { return mask ? e.perm & mask->perm : e.perm; };
  if (const AclEntry* named = find(acl, kAclUser, uid)) return {through(*named)};
  const auto in = [&](gid_t g) { return std::ranges::find(groups, g) != groups.end(); };
  std::vector<mode_t> matched;
  for (const AclEntry& e : acl)
    if ((e.tag == kAclGroupObj && in(group)) || (e.tag == kAclGroup && in(e.id)))
      matched.push_back(through(e));
  if (matched.empty()) return {find(acl, kAclOther)->perm};
  return matched;
}

// Makes the access ACL of the open file `fd` what `access` asks for: its
// ACL as it is, or none (also taking away one the folder's default gave),
// where it has another. Whether the file has it afterwards: a file system
// that keeps no ACLs has nothing to set or take away.
bool set_acl(int fd, const FileAccess& access) {
  if (access_acl_of(fd) == access.acl) return true;
  if (injected_make_failure(MakeStep::Acl) != 0) return false;
  if (access.acl) {
    (void)::fsetxattr(fd, kAccessAcl, access.acl->data(), access.acl->size(), 0);
  } else {
    (void)::fremovexattr(fd, kAccessAcl);
  }
  return access_acl_of(fd) == access.acl;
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

std::optional<mode_t> acl_owning_group_bits(std::string_view value) {
  const std::optional<Acl> acl = parse_acl(value);
  if (!acl) return std::nullopt;
  const AclEntry* group = find(*acl, kAclGroupObj);
  const AclEntry* mask = find(*acl, kAclMask);
  if (!group) return std::nullopt;
  return mask ? (group->perm & mask->perm) : group->perm;
}

std::optional<std::vector<gid_t>> groups_of_user(uid_t uid) {
  if (uid == ::geteuid()) {
    std::vector<gid_t> groups;
    for (int round = 0; round < 4; ++round) {
      const int count = ::getgroups(0, nullptr);
      if (count < 0) return std::nullopt;
      groups.resize(static_cast<size_t>(count));
      const int got = ::getgroups(count, groups.data());
      if (got >= 0) {
        groups.resize(static_cast<size_t>(got));
        groups.push_back(::getegid());
        return groups;
      }
      if (errno != EINVAL) return std::nullopt;
    }
    return std::nullopt;
  }
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int err;
  while ((err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (size_t{1} << 24))
    buffer.resize(buffer.size() * 2);
  if (err != 0 || found == nullptr) return std::nullopt;
  std::vector<gid_t> groups(64);
  for (int round = 0; round < 8; ++round) {
    int count = static_cast<int>(groups.size());
    const int got = ::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count);
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    if (got >= 0) return groups;
  }
  return std::nullopt;
}

FileAccess FileAccess::carried_to(uid_t new_owner, gid_t new_group,
                                  const GroupsOf& groups_of) const {
  const bool owner_moved = owner && *owner != new_owner;
  const bool group_moved = group && *group != new_group;
  if (!exact_acl || !owner || !group || (!owner_moved && !group_moved)) return *this;
  const std::optional<Acl> old = acl ? parse_acl(*acl) : acl_of_bits(bits);
  if (!old || !complete(*old)) return *this;
  const AclEntry* old_mask = find(*old, kAclMask);
  const auto through = [old_mask](const AclEntry& e) {
    return old_mask && masked(e) ? e.perm & old_mask->perm : e.perm;
  };

  // The new ACL as it acts: each entry what it lets through, and, where it
  // stays as the old ACL had it, the old entry's own permissions, which the
  // mask may have cut (and may let through again once it is widened by
  // hand: they are kept where the mask stays).
  struct Want {
    AclEntry entry;
    std::optional<mode_t> kept;
  };
  std::vector<Want> want;
  for (const AclEntry& e : *old)
    if (e.tag != kAclMask) want.push_back({{e.tag, through(e), e.id}, e.perm});
  const auto entry = [&want](uint16_t tag, uint32_t id = kAclNoId) -> Want* {
    const auto it = std::ranges::find_if(want, [&](const Want& w) {
      return w.entry.tag == tag && (id == kAclNoId || w.entry.id == id);
    });
    return it == want.end() ? nullptr : &*it;
  };
  const auto drop = [&want](uint16_t tag, uint32_t id) {
    std::erase_if(want, [&](const Want& w) { return w.entry.tag == tag && w.entry.id == id; });
  };
  const auto acting = [&want] {
    Acl acl;
    for (const Want& w : want) acl.push_back(w.entry);
    return acl;
  };

  if (group_moved) {
    // The new group's members who had no entry of their own had what others
    // had, or what the groups they are in had: it gets no more than any.
    mode_t every_group = 07;
    for (const AclEntry& e : *old)
      if (e.tag == kAclGroupObj || e.tag == kAclGroup) every_group &= through(e);
    mode_t former = entry(kAclGroupObj)->entry.perm;
    if (const Want* named = entry(kAclGroup, *group)) former |= named->entry.perm;
    drop(kAclGroup, *group);
    mode_t now = entry(kAclOther)->entry.perm & every_group;
    if (const Want* named = entry(kAclGroup, new_group)) now = named->entry.perm;
    drop(kAclGroup, new_group);
    *entry(kAclGroupObj) = Want{{kAclGroupObj, now}, std::nullopt};
    // Its members need no entry where others have what it had, and every
    // group at least that.
    if (former != entry(kAclOther)->entry.perm || (former & ~(now & every_group)) != 0)
      want.push_back(Want{{kAclGroup, former, *group}, std::nullopt});
  }
  if (owner_moved) {
    mode_t had = 0;
    for (mode_t perm : deciding_entries(*old, *owner, *group, new_owner,
                                        groups_of(new_owner).value_or(std::vector<gid_t>{})))
      had |= perm;
    const mode_t former = entry(kAclUserObj)->entry.perm;
    drop(kAclUser, new_owner);
    drop(kAclUser, *owner);
    *entry(kAclUserObj) = Want{{kAclUserObj, had | kReadWrite}, std::nullopt};
    // It needs none only where whatever entry decides for it allows exactly
    // what it had.
    const std::optional<std::vector<gid_t>> theirs = groups_of(*owner);
    if (!theirs || !std::ranges::all_of(
                       deciding_entries(acting(), new_owner, new_group, *owner, *theirs),
                       [former](mode_t perm) { return perm == former; }))
      want.push_back(Want{{kAclUser, former, *owner}, std::nullopt});
  }

  FileAccess carried = *this;
  carried.owner = new_owner;
  carried.group = new_group;
  const mode_t user = entry(kAclUserObj)->entry.perm;
  const mode_t other = entry(kAclOther)->entry.perm;
  if (std::ranges::none_of(want, [](const Want& w) {
        return w.entry.tag == kAclUser || w.entry.tag == kAclGroup;
      })) {
    carried.acl.reset();
    carried.bits = (user << 6) | (entry(kAclGroupObj)->entry.perm << 3) | other;
    return carried;
  }
  // The old mask stays where it lets through every entry that changed;
  // otherwise it is widened, and every entry it limits is cut to what it
  // let through, so that no one gains by the wider mask.
  mode_t mask = old_mask ? old_mask->perm : 0;
  for (const Want& w : want)
    if (masked(w.entry) && (!old_mask || !w.kept)) mask |= w.entry.perm;
  const bool widened = old_mask && mask != old_mask->perm;
  Acl made;
  for (const Want& w : want) {
    AclEntry e = w.entry;
    if (masked(e) && w.kept && old_mask && !widened) e.perm = *w.kept;
    made.push_back(e);
  }
  made.push_back({kAclMask, mask});
  carried.acl = encode_acl(std::move(made));
  carried.bits = (user << 6) | (mask << 3) | other;
  return carried;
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

void give_access(int fd, const FileAccess& asked) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  set_group_and_owner(fd, st, asked.owner, asked.group);
  // An owner or group that could not be set: the ACL is carried over to the
  // ones the file has, so that no user gains or loses by the move.
  if (::fstat(fd, &st) != 0) return;
  const FileAccess access = asked.carried_to(st.st_uid, st.st_gid, groups_of_user);
  // The ACL before the bits: setting one sets the bits it implies.
  if (access.exact_acl && set_acl(fd, access) && access.acl) return;
  mode_t want = access.final_bits();
  if (access.exact_acl && access.acl) {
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
