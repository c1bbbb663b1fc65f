#include "file_access.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>

namespace kestrava {

namespace {

constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;

// Where the kernel keeps a file's access ACL, and the layout of its value:
// a 4-byte version (2), then 8-byte entries of a 2-byte tag, 2-byte
// permissions and 4-byte id, little-endian.
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";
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

// Whether a file of the permission bits `bits` that has an access ACL is
// read by it: the kernel passes over an ACL whose mask (the group bits) is
// empty, and the bits alone decide.
bool acl_counts(mode_t bits) { return (bits & S_IRWXG) != 0; }

// The ACL that decides what users may do with a file of the permission bits
// `bits` and the access ACL `acl` (nothing: none), as the kernel reads it:
// the ACL where it counts, the one its bits amount to otherwise (no ACL, or
// one whose mask is empty); nothing where `acl` is not well-formed.
std::optional<Acl> deciding_acl(mode_t bits, const std::optional<std::string>& acl) {
  if (!acl || !acl_counts(bits)) return acl_of_bits(bits);
  return parse_acl(*acl);
}

// The entries of the ACL that decides what users may do with a file of the
// permission bits `bits` and the access ACL `acl` (deciding_acl; its bits
// where the ACL is not well-formed), each what it lets through the mask,
// the mask left out.
Acl acting_entries(mode_t bits, const std::optional<std::string>& acl) {
  const Acl deciding = deciding_acl(bits, acl).value_or(acl_of_bits(bits));
  const AclEntry* mask = find(deciding, kAclMask);
  Acl acting;
  for (const AclEntry& e : deciding)
    if (e.tag != kAclMask)
      acting.push_back({e.tag, mask && masked(e) ? e.perm & mask->perm : e.perm, e.id});
  return acting;
}

// The permission bits and access ACL of a file whose entries are `acting`
// (acting_entries: each what it lets through, no mask), so that every user
// may do exactly what they say: bits alone where the ACL names no user or
// group, or where only its owner may do anything; else the ACL with the
// mask that lets each entry through, read where none lets anything through
// (an empty mask would make the kernel pass over the ACL, and read lets
// no entry through then).
std::pair<mode_t, std::optional<std::string>> settle(Acl acting) {
  const mode_t user = find(acting, kAclUserObj)->perm;
  const mode_t other = find(acting, kAclOther)->perm;
  mode_t mask = 0;
  bool names = false;
  for (const AclEntry& e : acting) {
    if (masked(e)) mask |= e.perm;
    names = names || e.tag == kAclUser || e.tag == kAclGroup;
  }
  if (!names || (mask | other) == 0)
    return {(user << 6) | (find(acting, kAclGroupObj)->perm << 3) | other, std::nullopt};
  if (mask == 0) mask = S_IROTH;
  acting.push_back({kAclMask, mask});
  return {(user << 6) | (mask << 3) | other, encode_acl(std::move(acting))};
}

// What the user `uid`, who is in `groups`, may do with a file of the owner
// `owner` and the group `group` (nothing: no one) whose deciding ACL is
// `acl` (deciding_acl), as the kernel decides it: the owner by its entry;
// else by its named entry; else by the entries of every group it is in, any
// one of which must allow all that is asked at once; else by the others'
// entry; each named and group entry within the mask.
Permission permission_in(const Acl& acl, std::optional<uid_t> owner, std::optional<gid_t> group,
                         uid_t uid, std::span<const gid_t> groups) {
  const auto perm_of = [&acl](uint16_t tag) {
    const AclEntry* e = find(acl, tag);
    return e ? e->perm : 0;
  };
  if (owner && uid == *owner) return Permission::up_to(perm_of(kAclUserObj));
  const AclEntry* mask = find(acl, kAclMask);
  const auto through = [mask](const AclEntry& e) { return mask ? e.perm & mask->perm : e.perm; };
  // Not find(): kNoUser is its "any id", and names no one here.
  const auto named = std::ranges::find_if(
      acl, [uid](const AclEntry& e) { return e.tag == kAclUser && e.id == uid; });
  if (named != acl.end()) return Permission::up_to(through(*named));
  const auto in = [&](gid_t g) { return std::ranges::find(groups, g) != groups.end(); };
  std::optional<Permission> matched;
  for (const AclEntry& e : acl)
    if ((e.tag == kAclGroupObj && group && in(*group)) || (e.tag == kAclGroup && in(e.id)))
      matched = matched.value_or(Permission{0}) | Permission::up_to(through(e));
  return matched.value_or(Permission::up_to(perm_of(kAclOther)));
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

FileAccess FileAccess::from_source(const struct stat& source, std::optional<std::string> acl) {
  FileAccess made = like(source, std::move(acl));
  made.sets_owner = false;
  made.sets_group = false;
  made.copied = true;
  return made;
}

FileAccess FileAccess::locking(const struct stat& folder, const std::optional<std::string>& acl) {
  constexpr mode_t kWriteAndSearch = S_IWOTH | S_IXOTH;
  Acl acting = acting_entries(folder.st_mode & kPermissionBits, acl);
  for (AclEntry& e : acting)
    e.perm = (e.perm & kWriteAndSearch) == kWriteAndSearch ? kReadWrite
             : (e.perm & S_IXOTH) != 0                     ? S_IROTH
                                                           : 0;
  auto [bits, made] = settle(std::move(acting));
  return FileAccess{.bits = bits,
                    .minus_umask = false,
                    .owner = folder.st_uid,
                    .group = folder.st_gid,
                    .exact_acl = true,
                    .acl = std::move(made)};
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

Permission Permission::up_to(mode_t perm) {
  Permission p{0};
  for (mode_t asked = 0; asked < 8; ++asked)
    if ((asked & ~perm) == 0) p.granted |= static_cast<uint8_t>(1u << asked);
  return p;
}

mode_t Permission::widest() const {
  mode_t bits = 0;
  for (mode_t asked = 0; asked < 8; ++asked)
    if (allows(asked)) bits |= asked;
  return bits;
}

Permission FileAccess::permission_of(uid_t uid, std::span<const gid_t> groups) const {
  const mode_t mode = final_bits();
  // An ACL the kernel would not have kept: the bits, which it keeps.
  const Acl deciding = deciding_acl(mode, acl).value_or(acl_of_bits(mode));
  return permission_in(deciding, owner, group, uid, groups);
}

mode_t FileAccess::bits_alone() const {
  const mode_t bits = final_bits();
  mode_t members = 07, others = 07;
  for (const AclEntry& e : acting_entries(bits, acl)) {
    if (e.tag == kAclGroupObj || e.tag == kAclUser) members &= e.perm;
    if (e.tag == kAclGroup || e.tag == kAclUser || e.tag == kAclOther) others &= e.perm;
  }
  return (bits & S_IRWXU) | (members << 3) | others;
}

std::string folder_of(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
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
  // The old access as the kernel reads it: an ACL whose mask is empty
  // counts for nothing, and what its bits amount to is carried.
  const std::optional<Acl> old = deciding_acl(bits, acl);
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
    const mode_t had =
        permission_in(*old, owner, group, new_owner,
                      groups_of(new_owner).value_or(std::vector<gid_t>{}))
            .widest();
    const mode_t former = entry(kAclUserObj)->entry.perm;
    drop(kAclUser, new_owner);
    drop(kAclUser, *owner);
    *entry(kAclUserObj) = Want{{kAclUserObj, had | kReadWrite}, std::nullopt};
    // It needs none only where whatever entry decides for it allows exactly
    // what it had.
    const std::optional<std::vector<gid_t>> theirs = groups_of(*owner);
    if (!theirs || permission_in(acting(), new_owner, new_group, *owner, *theirs) !=
                       Permission::up_to(former))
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
    std::tie(carried.bits, carried.acl) = settle(acting());
    return carried;
  }
  // The old mask stays where it lets through every entry that changed;
  // otherwise it is widened, and every entry it limits is cut to what it
  // let through, so that no one gains by the wider mask.
  mode_t mask = old_mask ? old_mask->perm : 0;
  for (const Want& w : want)
    if (masked(w.entry) && (!old_mask || !w.kept)) mask |= w.entry.perm;
  // An empty mask would make the kernel pass over the ACL: one that lets
  // through only entries that are nothing reads the same, and counts.
  if (mask == 0) mask = S_IROTH;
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

FileAccess FileAccess::as_made(uid_t new_owner, gid_t new_group,
                               const GroupsOf& groups_of) const {
  FileAccess made = carried_to(new_owner, new_group, groups_of);
  if (!copied) return made;
  const mode_t umask = current_umask();
  Acl acting = acting_entries(made.final_bits(), made.acl);
  for (AclEntry& e : acting) {
    if (e.tag == kAclUserObj) {
      e.perm = (e.perm & ~(umask >> 6)) | kReadWrite;
    } else {
      e.perm &= ~(e.tag == kAclOther ? umask : umask >> 3);
    }
    e.perm &= 07;
  }
  std::tie(made.bits, made.acl) = settle(std::move(acting));
  made.minus_umask = false;
  made.exact_acl = true;
  made.copied = false;
  made.owner = new_owner;
  made.group = new_group;
  return made;
}

mode_t FileAccess::final_bits() const {
  return minus_umask ? (bits & kPermissionBits & ~current_umask()) : (bits & kPermissionBits);
}

namespace {

// What a new file gets from its folder as it is made: the group (the
// folder's where the folder has the setgid bit, this process's otherwise),
// and whether the folder's default ACL gives it an ACL.
struct Birthplace {
  gid_t group = 0;
  bool default_acl = false;
};

Birthplace birthplace_of(int dir_fd, const std::string& folder) {
  Birthplace at{::getegid(), false};
  struct stat st;
  if (::fstatat(dir_fd, folder.c_str(), &st, 0) == 0 && (st.st_mode & S_ISGID) != 0)
    at.group = st.st_gid;
  const std::filesystem::path path =
      dir_fd == AT_FDCWD ? std::filesystem::path(folder)
                         : std::filesystem::path(fmt::format("/proc/self/fd/{}", dir_fd)) / folder;
  at.default_acl = read_acl([&path](char* buf, size_t size) {
                     return ::getxattr(path.c_str(), kDefaultAcl, buf, size);
                   }).has_value();
  return at;
}

// Whether this process may give a file it owns the group `group`: root any,
// anyone else one of its own.
bool may_take_group(gid_t group) {
  if (::geteuid() == 0 || group == ::getegid()) return true;
  const std::optional<std::vector<gid_t>> mine = groups_of_user(::geteuid());
  return mine && std::ranges::find(*mine, group) != mine->end();
}

// A new file's access, worked out before the file is made: the owner and
// group it is to end with (those asked for, where this process may set
// them; else what the system gives), the access asked for as made for them
// (as_made), and the bits it is made with.
struct Plan {
  uid_t owner;
  gid_t group;
  FileAccess access;
  mode_t first;
};

// The bits a file that is to end with `planned` may be made with in a
// folder that gives it `at`: no user may do more with it than `planned`
// lets them in the end. Its owner's part is planned's. Made in the group it
// keeps (`group`), its group gets what that group's entry, and every named
// user who may be in it, lets through, and others what others, every named
// user and every named group do (so without an ACL that counts, its bits);
// made in another group, or where the folder's default ACL names others,
// group and others both get what every user but its owner may do. Made by
// root for another owner, who is one of the group or others until the file
// is given to it, neither part gets more than that owner does in the end.
mode_t first_bits(const FileAccess& planned, uid_t owner, gid_t group, const Birthplace& at) {
  const mode_t bits = planned.bits_alone();
  mode_t members = (bits >> 3) & 07, others = bits & 07;
  if (owner != ::geteuid()) {
    members &= (bits >> 6) & 07;
    others &= (bits >> 6) & 07;
  }
  if (group != at.group || (planned.exact_acl && at.default_acl)) {
    members &= others;
    others = members;
  }
  return (bits & S_IRWXU) | (members << 3) | others;
}

Plan plan_for(const FileAccess& asked, const Birthplace& at) {
  const uid_t me = ::geteuid();
  const uid_t owner = me == 0 && asked.owner && asked.sets_owner ? *asked.owner : me;
  const gid_t group = asked.group && asked.sets_group && may_take_group(*asked.group)
                          ? *asked.group
                          : at.group;
  Plan plan{owner, group, asked.as_made(owner, group, groups_of_user), 0};
  plan.first = first_bits(plan.access, owner, group, at);
  return plan;
}

// openat(2) of a new file at a name, made with the permission bits `mode`
// whatever the umask: in a thread of its own whose umask is 0, which
// unshare(CLONE_FS) keeps from every other thread (their files keep the
// umask). Where the system gives no such thread, the umask narrows `mode`,
// as for any file.
int open_without_umask(int dir_fd, const char* name, int flags, mode_t mode) {
  int fd = -1;
  int err = 0;
  try {
    std::thread([&] {
      if (::unshare(CLONE_FS) == 0) ::umask(0);
      fd = ::openat(dir_fd, name, flags, mode);
      err = errno;
    }).join();
  } catch (const std::system_error&) {
    fd = ::openat(dir_fd, name, flags, mode);
    err = errno;
  }
  errno = err;
  return fd;
}

// Gives the open file `fd` the group and owner of `asked` where this
// process may, then its ACL and bits: those of `planned` where the file got
// the owner and group planned for it, else `asked` as made for the ones it
// got (as_made), so that no user gains or loses by the move.
void give(int fd, const FileAccess& asked, const Plan* planned) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  set_group_and_owner(fd, st, asked.sets_owner ? asked.owner : std::nullopt,
                      asked.sets_group ? asked.group : std::nullopt);
  if (::fstat(fd, &st) != 0) return;
  const FileAccess access = planned && planned->owner == st.st_uid && planned->group == st.st_gid
                                ? planned->access
                                : asked.as_made(st.st_uid, st.st_gid, groups_of_user);
  // The ACL before the bits: setting one sets the bits it implies.
  if (access.exact_acl && set_acl(fd, access) && access.acl) return;
  // The ACL could not be set: bits that let no one do more than it would
  // (never its mask, which was the widest any named user or group had).
  const mode_t want = access.exact_acl && access.acl ? access.bits_alone() : access.final_bits();
  // Read again: a change of owner or group clears the setgid bit.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != want &&
      injected_make_failure(MakeStep::Bits) == 0)
    (void)::fchmod(fd, want);
}

}  // namespace

int make_file_at(int dir_fd, const char* name, int flags, const FileAccess& access) {
  // An unnamed file (O_TMPFILE) takes neither O_CREAT nor O_EXCL, which
  // would keep it from ever being linked to a name.
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  // A file whose group, owner or ACL is still to change is planned first.
  // One that only needs its bits is made with them, and one of bits minus
  // the umask as the system makes any new file (in a folder with a default
  // ACL, with that ACL limited by them).
  const bool adjusted = access.owner || access.group || access.exact_acl;
  const bool as_any = access.minus_umask;
  const Birthplace at =
      as_any ? Birthplace{} : birthplace_of(dir_fd, unnamed ? std::string(name) : folder_of(name));
  std::optional<Plan> plan;
  if (adjusted && !as_any) plan = plan_for(access, at);
  const mode_t first = plan ? plan->first : (access.bits & kPermissionBits);
  if (const int err = injected_make_failure(MakeStep::Create)) {
    errno = err;
    return -1;
  }
  const int open_flags = (unnamed ? flags : flags | O_CREAT | O_EXCL) | O_CLOEXEC;
  // A file at a name, which others may open from its first moment, is made
  // with all of its first bits; an unnamed one takes them before its name.
  const bool exact = !as_any && !unnamed && !at.default_acl && (first & current_umask()) != 0;
  const int fd = exact ? open_without_umask(dir_fd, name, open_flags, first)
                       : ::openat(dir_fd, name, open_flags, first);
  if (fd < 0 || access.minus_umask) return fd;
  const int saved = errno;
  if (plan) {
    give(fd, access, &*plan);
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

void give_access(int fd, const FileAccess& asked) { give(fd, asked, nullptr); }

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
