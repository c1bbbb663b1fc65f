// Files this process holds: a new file made already locked (flock, exclusive)
// before it has a name, so that it appears at its name held, and the
// process-wide list of the descriptors whose locks are this process's alone.
// Another process's test of a file's lock (the sweep of killed calls'
// temporaries, the test of a store's files before they are deleted) finds
// such a file held from its first moment until its maker lets go, with or
// without the folder's path lock. A forked child holds none of them: its
// copies of the descriptors are pointed at /dev/null.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "file_access.h"

namespace kestrava {

// A regular file this process holds locked exclusively (flock) through a
// descriptor of its own, known by its identity, and registered as held
// (held_files::holds). Move-only; letting go (release, destruction) closes
// the descriptor, which ends the lock unless a copy of the descriptor lives
// on (held_files::dup_of). An empty one holds nothing.
class HeldFile {
 public:
  HeldFile() = default;
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();

  // Takes over `fd`, a descriptor held_files::open made, whose file `id`
  // this process has just locked exclusively (or that lies on a file
  // system that keeps no locks), and registers the file as held; with
  // `locked` false, a file it has not locked, which it does not register.
  static HeldFile adopt(int fd, const FileId& id, bool locked = true);

  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const FileId& id() const { return id_; }

  // Lets go: the file is no longer registered and the descriptor is closed.
  void release();
  // Hands the descriptor, and with it the lock, to the caller, who closes
  // it and keeps it from forked children itself; the file is no longer
  // registered as held.
  int into_descriptor();
  // Hands the descriptor to the caller, who closes it with
  // held_files::close: it stays among those a forked child points at
  // /dev/null, and the file is no longer registered as held.
  int into_listed_descriptor();

 private:
  int fd_ = -1;
  FileId id_;
};

// Makes a new, empty regular file `name` in the folder open at `dir`
// (AT_FDCWD: `name` is a path) with `access` (make_file_at), and answers it
// held: the one way every file of a store is made, so that no other process
// ever finds one at its name without its final access (bits, group, owner,
// ACL), nor unlocked. It is made without a name (O_TMPFILE), given its
// access, locked, then linked to its name. Where the file system makes no
// unnamed file (NFS, many FUSE and SMB mounts), it is made at a private
// name of this call beside its name (private_name_of), given its access and
// locked there, then renamed to its name where the file system can rename
// without replacing, else linked and its private name taken away. Neither
// ever replaces anything: Io with EEXIST "cannot create {shown}: ..." where
// a file is there, which stays as it is. Only where the file system can do
// none of these is the file made at its name exclusively, with as much of
// its access as lets no one do more than `access` will (its final bits
// where the folder gives it its group: make_file_at), and locked right
// after. A file another process took before this one locked it (a sweep of
// killed calls' files) is made again; should that go on, Io (EBUSY) says
// so, naming `shown`. A file system that keeps no locks gives the file
// unlocked (locks::keeps_no_locks). Io naming `shown` with the operating
// system's errno for any other failure; nothing is left at the name, and a
// private name goes again but where a kill stops the call.
Result<HeldFile> make_held_file(int dir, const std::string& name, const FileAccess& access,
                                std::string_view shown);

// make_held_file for a file that is never locked (flock) once it has its
// name: the folder's lock file, which processes lock in byte ranges of
// their own, and which an flock would shut them all out of where the file
// system makes flock a lock of the whole file's range (NFS). It appears at
// its name with `access` or not at all, in the same ways, never over
// another file, and refuses as make_held_file does; at a private name it is
// locked, as every file there is, until the moment before it is named.
// Its descriptor, opened
// through held_files::open (no forked child holds a copy), for the caller
// to close with held_files::close.
Result<int> make_unheld_file(int dir, const std::string& name, const FileAccess& access,
                             std::string_view shown);

// make_held_file of `path` (relative to the working directory), named so
// in its messages.
Result<HeldFile> make_held_file(const std::filesystem::path& path, const FileAccess& access);

// What a private name of a make_held_file call carries between the name it
// is for and its call's tag (is_call_tag).
inline constexpr std::string_view kPrivateNameInfix = ".new-";

// The length of a call's tag, the part of a temporary's or a private name's
// name that tells its call from others.
inline constexpr size_t kCallTagSize = 16;

// Whether `text` is a call's tag: kCallTagSize lowercase hex digits.
bool is_call_tag(std::string_view text);

// The private name under which a make_held_file call tagged `tag` makes the
// file `name` where the file system makes no unnamed file.
std::string private_name_of(const std::string& name, std::string_view tag);

// The name `name` is the private name of (private_name_of), where it is
// one; nothing for any other name. The one test of a private name's shape;
// a name of that shape proves nothing of its file (anyone may name a file
// so): a killed make leaves there an empty file, or a second name of the
// very file at the name this answers.
std::optional<std::string_view> private_name_target(std::string_view name);

namespace held_files {

// Runs `open` (it answers a descriptor, or -1 with errno set) and puts the
// descriptor among those a forked child points at /dev/null, both at once
// as a fork sees them (it waits for them): a child forked at any moment holds no copy of a
// descriptor whose lock is this process's. The descriptor, or -1 with the
// errno `open` left.
int open(const std::function<int()>& open);

// Takes `fd` (opened through open()) off the list and closes it.
void close(int fd);

// Whether this process holds the file `id` through a HeldFile.
bool holds(const FileId& id);

// A new descriptor (close-on-exec) of the open file through which this
// process holds the file `id`, sharing its lock, for a caller that keeps
// the file locked on its own from now on (and keeps its copy from forked
// children itself); -1 where this process holds no such file.
int dup_of(const FileId& id);

}  // namespace held_files

}  // namespace kestrava
