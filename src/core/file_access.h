// How the files of a store are made on a shared machine: the permission
// bits, group and owner each new file takes. A store's files are one unit
// of access (whoever may read or write one may read or write the others),
// and nothing of a store is ever made more readable than what it came from.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrava {

// A file as the operating system knows it: the device and inode that every
// name of it (hard links, symbolic links, other spellings) leads to.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;

  static FileId of(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }
  friend bool operator==(const FileId&, const FileId&) = default;
};

// The groups the user `uid` is in, its own group among them; nothing where
// that cannot be known (a user the system has no entry for).
using GroupsOf = std::function<std::optional<std::vector<gid_t>>(uid_t uid)>;

// What a user may do with a file: the requests (each a set of read, write
// and execute bits, 0 to 7) the kernel grants it. A user in several groups
// that an ACL names is granted what any one of their entries allows at once
// (read through one, write through another is neither read and write), so
// this is a set of requests, not one set of bits.
struct Permission {
  uint8_t granted = 1;  // bit k: the request k; asking nothing is granted

  // Every request within `perm`.
  static Permission up_to(mode_t perm);
  bool allows(mode_t asked) const { return ((granted >> (asked & 07)) & 1) != 0; }
  // Every bit that some granted request asks.
  mode_t widest() const;
  // What either grants: a user whom two entries decide for.
  Permission operator|(Permission other) const {
    return Permission{static_cast<uint8_t>(granted | other.granted)};
  }
  friend bool operator==(Permission, Permission) = default;
};

// The id no user has, which no ACL entry names: permission_of it tells what
// a user may do who is neither a file's owner nor named in its ACL.
inline constexpr uid_t kNoUser = static_cast<uid_t>(-1);

// groups_of_user for this process's own user: its effective and
// supplementary groups; for another user, what the system's user and group
// lists say.
std::optional<std::vector<gid_t>> groups_of_user(uid_t uid);

// What a new file is given: its permission bits (read, write and execute
// only: never setuid, setgid or sticky), whether the umask narrows them,
// and, for a file that stands for another (a replacement, a log, a copy's
// half, a folder's lock file), the access of what it stands for: its
// owner, group and access ACL, which the new file takes where this process
// may set them and is carried over to where it may not (as_made).
struct FileAccess {
  mode_t bits = 0666;
  bool minus_umask = true;
  // Whose access `bits` and `acl` describe; unless `sets_owner` or
  // `sets_group` is false, also the owner (as root) and group (as one of
  // its members) the new file is given.
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
  bool sets_owner = true;
  bool sets_group = true;
  // With `exact_acl`, the file's access ACL is made exactly `acl` (the
  // kernel's encoding of "system.posix_acl_access"), or none where `acl` is
  // empty: an ACL the folder's default gave the new file is taken away. A
  // file system without ACLs keeps none either way.
  bool exact_acl = false;
  std::optional<std::string> acl;
  // A new store's file made from another's (a copy): once carried over to
  // the owner and group the file gets, the umask narrows what every user
  // but its owner may do, and its owner may read and write it.
  bool copied = false;

  // A file at a free name: 0666 minus the umask, with the owner and group
  // the operating system gives it (and, in a folder with a default ACL,
  // that ACL, as the system gives it to any new file).
  static FileAccess fresh();
  // A file that takes the place of the file `replaced` describes, whose
  // access ACL is `acl`, or is made beside it as a half or a log of its
  // store: its permission bits as they are (the umask does not narrow them),
  // its ACL as it is, its group where this process may set it (it is a
  // member), its owner where it may (root).
  static FileAccess like(const struct stat& replaced, std::optional<std::string> acl);
  // A file of a new store made from another, whose file `source` describes
  // and whose access ACL is `acl`: the source's access (like()) carried
  // over to the owner and group the new file gets, which are the maker's
  // and the group the folder gives it (no folder's default ACL: the file's
  // access is exact), minus the umask, plus its owner's read and write, so
  // that its maker can open it for writing. No user may do more with it
  // than with the source: a user or group the source's ACL names keeps
  // its own entry, narrower than the group or others may be.
  static FileAccess from_source(const struct stat& source, std::optional<std::string> acl);
  // A folder's lock file, in the folder `folder` describes, whose access
  // ACL is `acl`: read and write for every user who may write and search
  // the folder, read for every user who may only search it (and so open
  // its stores by name), nothing for anyone else, as the kernel decides it
  // for the folder (its named users and groups included); described for
  // the folder's owner and group, and given them where this process may.
  static FileAccess locking(const struct stat& folder, const std::optional<std::string>& acl);
  // like() of the file at `path` (links followed) where one is there;
  // nothing otherwise.
  static std::optional<FileAccess> of_file(const std::filesystem::path& path);
  // like() of the open file `fd`; nothing where it cannot be read.
  static std::optional<FileAccess> of_fd(int fd);

  // The permission bits the file ends with.
  mode_t final_bits() const;

  // What the user `uid`, who is in the groups `groups`, may do with a file
  // of this access (like(): its bits, owner, group and ACL), as the kernel
  // decides it (acl_permission_check): its owner by the owner's bits; where
  // the file has an ACL and its group bits (the ACL's mask) are not 0, by
  // the ACL: the user's named entry, else the entries of every group it is
  // in, one of which must allow all that is asked, else the others' entry,
  // each named and group entry within the mask; otherwise (no ACL, or one
  // whose mask is empty, which counts for nothing) a member of the file's
  // group by the group bits and anyone else by the others' bits, named in
  // the ACL or not. Root's privilege aside.
  Permission permission_of(uid_t uid, std::span<const gid_t> groups) const;
  // The permission bits that let no user do more with a file of this access
  // than its bits and ACL let them (permission_of), for a file that keeps no
  // ACL: its owner's part; for its group what the owning group's entry and
  // every named user let through, never the ACL's mask, which lets through
  // what the widest of the users and groups it names may do; for others
  // what others, every named user and every named group do. Its bits where
  // no ACL counts. Users and groups the ACL names wider than that lose the
  // difference.
  mode_t bits_alone() const;

  // This access (of like()) for a file that ended up owned by `owner` and of
  // `group`, which this process could not make the ones asked for (it is not
  // root; it is not a member of the group): the replaced file's ACL as the
  // kernel reads it (permission_of: one whose mask is empty counts for
  // nothing, and what its bits give is carried), or the one its bits amount
  // to, carried over so that every user may do what it could. The former
  // owner gets a named entry with its owner entry's permissions, unless the
  // new ACL gives it exactly those through its groups or others (where its
  // groups are known). The new owner's entry is what the old ACL gave it,
  // plus read and write: its call made the file and goes on using it, and
  // could have put any file at that name. Where the group moved, the former
  // group gets a named entry with what it had, and the new group no more than
  // the old ACL gave others and every group, so that no member of it gains
  // anything (a member who had more as others loses it). Where the mask would
  // cut an entry, the mask is widened and every entry it limits is first cut
  // to what it let through; a mask that would be empty while the ACL names
  // anyone is made read (which lets through no entry, each cut to nothing),
  // so that the ACL counts. An ACL that says no more than bits is none (the
  // bits alone). `groups_of` tells whose groups are whose. The access as it
  // is where nothing moved, no exact ACL is asked for, or the old ACL lacks
  // an owner, group or others entry.
  FileAccess carried_to(uid_t owner, gid_t group, const GroupsOf& groups_of) const;

  // The access a file made with this one ends with where it is owned by
  // `owner` and of `group`: the one rule by which every new file that
  // stands for another gets its access. carried_to them; for a copy then
  // narrowed by the umask for everyone but its owner, who may read and
  // write it, each entry the ACL's mask limits cut to what it let through
  // (an ACL that says no more than bits, or lets no one but its owner do
  // anything, is none).
  FileAccess as_made(uid_t owner, gid_t group, const GroupsOf& groups_of) const;
};

// Makes a new file at `name` in the folder `dir_fd` (AT_FDCWD: `name` is a
// path), exclusively (O_CREAT | O_EXCL, plus `flags`), and gives it
// `access`. The access it is to end with is worked out before it is made
// (the owner and group it will have, as_made for them, the lookups of users'
// groups included), and it is made with as much of its bits as lets no one
// do more than that access will let them, whatever the umask: where the
// folder gives it the group it keeps (a folder with the setgid bit, say),
// its group gets what its group's entry and every named user let through
// and others what others, every named user and every named group do (its
// bits, where no ACL counts); otherwise its owner's part, and for its group
// and others what every user but its owner may do in the end. Then it takes
// its group and owner, its ACL, and the rest of its bits. So at no moment
// may anyone read it whom `access` does not let, and where the folder gives
// it its group the file's users can open it (to test its lock) from its
// first moment. With O_TMPFILE among `flags`, the file is made without a
// name in the folder `name` names, to be linked to its name once it is
// ready (linkat(2)). The descriptor, or -1 with errno as openat(2) leaves
// it. A group or owner this process may not set, or bits the file system
// does not keep, leave what the file got.
int make_file_at(int dir_fd, const char* name, int flags, const FileAccess& access);

// Gives the open file `fd` the group and owner of `access` where this
// process may, then its ACL and bits (give_access on a file just made), as
// made for the owner and group the file has then (as_made). Only what
// differs is changed, so a file that has its access already is left
// untouched.
void give_access(int fd, const FileAccess& access);

// The access ACL of the open file `fd` (its "system.posix_acl_access", as
// the kernel encodes it), or of the file at `path` (links followed);
// nothing where it has none or the file system keeps none.
std::optional<std::string> access_acl_of(int fd);
std::optional<std::string> access_acl_of(const std::filesystem::path& path);
// The same of the file `name` in the open folder `dir_fd`, without opening
// the file (read through /proc/self/fd).
std::optional<std::string> access_acl_at(int dir_fd, const char* name);

// The folder of `name`, a file's path relative to the folder it is
// resolved in: what precedes its last component, or "." for a bare name.
std::string folder_of(const std::string& name);

// This process's umask, read without changing it where the system can say.
mode_t current_umask();

// The steps by which a new file is made and given its access, at which
// tests stop a call or make a step fail: the file made (Create: without a
// name, or at a private name of its call), its group and owner set (Owner),
// its ACL (Acl) and its permission bits (Bits), its lock taken (Lock), its
// name given, never over another file (Name: an unnamed file linked to it,
// or a private name renamed to it; Link: a private name linked to it where
// the file system renames none without replacing), and its private name
// taken away again (Unname).
enum class MakeStep : uint8_t { Create, Owner, Acl, Bits, Lock, Name, Link, Unname };

// For tests: `step` runs before each of those steps in this process; an
// errno it answers makes the step fail with it, as the operating system's
// own failure would, and 0 lets it go on. An empty function removes it. Not
// thread-safe: set while no file is being made. Create is asked while the
// fork handlers' mutex is held (held_files::open): never a place to fork.
void set_make_steps(std::function<int(MakeStep)> step);

// The errno the installed test steps make `step` fail with, or 0.
int injected_make_failure(MakeStep step);

}  // namespace kestrava
