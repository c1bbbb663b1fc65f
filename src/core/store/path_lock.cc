#include "store/path_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "file_access.h"
#include "held_file.h"
#include "log/log.h"
#include "storage/hdf5/journal.h"
#include "store/files.h"

namespace kestrava::store {
namespace fs = std::filesystem;

namespace {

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

TimeSeriesError lock_in_use(const fs::path& shown, const fs::path& lock_file,
                            bool held_for_writing) {
  return in_use(shown,
                fmt::format("holds its lock in {} for {}", lock_file.string(),
                            held_for_writing
                                ? "writing (the store open for writing, or being made, "
                                  "copied to, saved to or rebuilt)"
                                : "reading (the store open read-only, or being copied)"));
}

TimeSeriesError not_a_file(const fs::path& shown, const fs::path& lock_file, int err) {
  return TimeSeriesError::io(
      fmt::format("the lock file {} of the store at {} is not a regular file; move it away",
                  lock_file.string(), shown.string()),
      err);
}

// What the folder's lock file is given in the folder `folder` describes
// (FileAccess::locking): read and write for every user who may change the
// folder's stores, read for every user who may open them, as the kernel
// reads the folder's access ACL. Made by root in a folder root does not
// own, it is that folder's owner's, since root's first call there must not
// take the lock from the folder's users; made by another user, it is its
// maker's, the folder's owner and group carried over to named entries where
// its maker may not give it the folder's group (FileAccess::as_made).
FileAccess lock_file_access(const fs::path& folder_path, const struct stat& folder) {
  return FileAccess::locking(folder, access_acl_of(folder_path));
}

// Gives the lock file open at `fd` back to whoever may change the folder's
// stores, where this process owns it or is root: the access
// lock_file_access asks for, whole, its ACL included, where it has another
// (one an older build made with bits alone or under its umask, one a call
// killed before it had its access left, a folder whose access changed
// since); as root, where root owns it in a folder root does not own, also
// the folder's owner. A lock file another user made stays that user's.
// Best effort: a file system without modes, owners or ACLs keeps what it
// has, as does a group this process may not set.
void give_back_to_folder(int fd, const fs::path& lock_file) {
  const fs::path folder_path = containing_dir(lock_file);
  struct stat folder, file;
  if (::stat(folder_path.c_str(), &folder) != 0 || ::fstat(fd, &file) != 0 ||
      !S_ISREG(file.st_mode) || (file.st_uid != ::geteuid() && ::geteuid() != 0))
    return;
  FileAccess access = lock_file_access(folder_path, folder);
  access.sets_owner = file.st_uid == 0;
  give_access(fd, access);
}

// Says once per folder, at WARNING, that this process, which may write the
// folder, cannot open its lock file: every call there goes on without the
// path lock until someone mends the lock file's access.
void warn_lock_file_shut(const fs::path& lock_file, int err) {
  static std::mutex mutex;
  static std::set<std::string> told;
  const fs::path folder = containing_dir(lock_file);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return;
  {
    std::lock_guard guard(mutex);
    if (!told.insert(lock_file.string()).second) return;
  }
  KESTRAVA_WARN(log::target::kStore,
                "cannot open the folder's lock file: calls on its stores go on without the path "
                "lock, so creates, copies and saves there are not kept apart from other "
                "processes' calls; give every user who works with these stores read and write "
                "permission on it (its owner, or root, can change its group and mode)",
                {"lock_file", lock_file.string()}, {"errno", int64_t{err}});
}

// What opening the folder's lock file came to: its descriptor, or the errno
// of the step that failed and whether that step was making the file.
struct Opened {
  int fd = -1;
  int err = 0;
  bool making = false;
};

// Deletes what killed makes of the folder's lock file left at its private
// names (private_name_of): a second name of the lock file itself, `lock`
// (by identity), which a make stopped between linking the file to its name
// and taking its private name away leaves, and which goes at once, since
// the file stays at its name; and each other regular file there that is
// empty, which holds nothing of anyone's, unless another process holds it
// locked: a make at work, which holds its file there from the moment after
// it is made to the moment before it is named (one taken in either moment,
// or one whose lock cannot be seen, is made again). A file another user's
// make left in its maker's group, which this process may not open, goes
// too. Best effort: what cannot be deleted stays.
void remove_killed_makes(const fs::path& lock_file, const std::optional<FileId>& lock) {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(containing_dir(lock_file), ec)) {
    const fs::path& path = entry.path();
    struct stat st;
    if (private_name_target(path.filename().native()) != kLockFileName ||
        ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (FileId::of(st) == lock) {
      (void)remove_if_same(path, *lock);
      continue;
    }
    if (st.st_size != 0) continue;
    const int fd = held_files::open([&] {
      return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    });
    const bool at_work = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!at_work) (void)remove_if_same(path, FileId::of(st));
    held_files::close(fd);
  }
}

// remove_killed_makes where the lock file open at `fd` has a second name:
// one fstat on every open, and a look through the folder only where a
// make that was stopped on a file system without a rename that never
// replaces (NFS) left its private name beside it, which no later make of
// the lock file would take away.
void remove_lock_file_second_names(int fd, const fs::path& lock_file) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink >= 2)
    remove_killed_makes(lock_file, FileId::of(st));
}

// Makes the folder's lock file `lock_file`, which is missing, with its
// access (lock_file_access), in the one way every file is made: it appears
// at its name with its bits and group, or not at all, and is never
// flock-held (make_unheld_file). Its descriptor, or the errno.
std::expected<int, int> make_lock_file(const fs::path& lock_file) {
  if (const int err = injected_lock_failure(LockStep::Make)) return std::unexpected(err);
  const fs::path folder_path = containing_dir(lock_file);
  struct stat folder;
  if (::stat(folder_path.c_str(), &folder) != 0) return std::unexpected(errno);
  Result<int> made = make_unheld_file(AT_FDCWD, lock_file.native(),
                                      lock_file_access(folder_path, folder), lock_file.native());
  if (!made) return std::unexpected(made.error().code());
  return *made;
}

// Opens the folder's lock file for `mode`, making it where it is missing:
// read-write, or read-only for a shared lock where this process may not
// write it. Its descriptor is made known to the fork handlers as it is
// opened (held_files::open): a child forked at any moment holds no copy of
// a descriptor that the lock then belongs to.
Opened open_lock_file(const fs::path& lock_file, LockMode mode) {
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  const auto open_it = [&](int access) {
    int err = 0;
    const int fd = held_files::open([&] {
      const int opened = ::open(lock_file.c_str(), access | flags);
      err = errno;
      return opened;
    });
    return Opened{fd, fd < 0 ? err : 0, false};
  };
  // A lock file deleted between the two opens each time is someone
  // deleting it on purpose: a few rounds, then the last error stands.
  Opened out;
  for (int round = 0; round < 8; ++round) {
    const Opened opened = open_it(O_RDWR);
    if (opened.fd >= 0) {
      give_back_to_folder(opened.fd, lock_file);
      remove_lock_file_second_names(opened.fd, lock_file);
      return opened;
    }
    if (opened.err == ENOENT) {
      const std::expected<int, int> made = make_lock_file(lock_file);
      if (made || made.error() == EEXIST) remove_killed_makes(lock_file, std::nullopt);
      if (made) return Opened{*made};
      if (made.error() != EEXIST) return Opened{-1, made.error(), true};
      out = Opened{-1, EEXIST, false};
      continue;
    }
    const int err = opened.err;
    if ((err == EACCES || err == EPERM || err == EROFS) && mode == LockMode::Shared) {
      const Opened reading = open_it(O_RDONLY);
      if (reading.fd >= 0) remove_lock_file_second_names(reading.fd, lock_file);
      return reading;
    }
    return opened;
  }
  return out;
}

// Whether a lock file that could not be opened (or made, with `making`) for
// `mode` with `err` lets the call go on unheld: this process cannot have it
// for a reason of the folder or its file system. Where the folder may not
// be written or is read-only, no process that may change its stores is
// kept out by a lock there either; where a reader finds no lock file and no
// room to make one, no process holds a lock in it. No folder at all is the
// call's own to report.
bool unheld_for_want_of(int err, bool making, LockMode mode) {
  if (err == EACCES || err == EPERM || err == EROFS || err == ENOENT || err == ENOTDIR)
    return true;
  return making && mode == LockMode::Shared && (err == ENOSPC || err == EDQUOT);
}

// InvalidParameter when the store at `canonical` would have a lock file for
// its array file or its catalog file: a store made there would delete or
// write over every lock of the folder.
Status refuse_lock_file_names(const fs::path& canonical, const fs::path& shown) {
  const auto is_lock_file = [](const fs::path& p) { return p.filename() == kLockFileName; };
  const std::optional<fs::path> catalog = resolve(catalog_file(canonical));
  if (is_lock_file(canonical) || (catalog && is_lock_file(*catalog)))
    return invalid("the store path {} leads to a lock file ({}), which holds the locks of the "
                   "stores of its folder and is never a store's file: choose another name",
                   shown.string(), kLockFileName);
  return {};
}

}  // namespace

namespace {

// Io (EWOULDBLOCK) "the store at {shown} is in use by {whom}, which {holds};
// {then}".
TimeSeriesError in_use_by(const fs::path& shown, std::string_view whom, std::string_view holds,
                          std::string_view then) {
  return TimeSeriesError::io(
      fmt::format("the store at {} is in use by {}, which {}; {}", shown.string(), whom, holds,
                  then),
      EWOULDBLOCK);
}

}  // namespace

TimeSeriesError in_use(const fs::path& shown, std::string_view holds) {
  return in_use_by(shown, "another process", holds,
                   "close the store there first, or try again once that process's call is done");
}

TimeSeriesError in_use_in_this_process(const fs::path& shown, std::string_view holds) {
  return in_use_by(shown, "a connection of this process", holds,
                   "close that connection first, or try again once its transaction is done");
}

bool is_in_use(const TimeSeriesError& error) {
  return error.is(TimeSeriesError::Kind::Io) && error.code() == EWOULDBLOCK;
}

TimeSeriesError held_refusal(const fs::path& shown, const fs::path& file, WhichFile which) {
  switch (which) {
    case WhichFile::ArrayFile:
      return in_use(shown, fmt::format("has its array file {} open", file.string()));
    case WhichFile::Journal:
      return in_use(shown,
                    fmt::format("writes its array file (its journal {} is locked)", file.string()));
    case WhichFile::Catalog:
      return in_use(shown, fmt::format("is putting it in place (its catalog {} is locked)",
                                       file.string()));
    case WhichFile::CatalogLog:
      break;
  }
  return in_use(shown, fmt::format("holds {} locked", file.string()));
}

TimeSeriesError untested_refusal(const fs::path& shown, const TimeSeriesError& cause) {
  return TimeSeriesError::io(
      fmt::format("cannot tell whether another process has the store at {} open, so nothing "
                  "there is deleted or replaced: {}",
                  shown.string(), cause.text()),
      cause.code());
}

Status refuse_held_files(const fs::path& path, const fs::path& shown) {
  // The journal is only ever a file of its own; the array file and the
  // catalog are locked by whatever name leads to them.
  const struct {
    fs::path file;
    WhichFile which;
    bool follow;
  } tested[] = {{path, WhichFile::ArrayFile, true},
                {hdf5::journal::journal_path(path.native()), WhichFile::Journal, false},
                {catalog_file(path), WhichFile::Catalog, true}};
  for (const auto& [file, which, follow] : tested) {
    const Result<bool> held = held_by_another_process(file, follow);
    if (!held) return fail(untested_refusal(shown, held.error()));
    if (*held) return fail(held_refusal(shown, file, which));
  }
  return {};
}

Result<PathLock> PathLock::take(const fs::path& canonical, const fs::path& shown,
                                LockMode mode) {
  KESTRAVA_TRY_VOID(refuse_lock_file_names(canonical, shown));
  const fs::path lock_file = containing_dir(canonical) / kLockFileName;
  Opened opened;
  if (const int err = injected_lock_failure(LockStep::Open)) {
    opened.err = err;
  } else {
    opened = open_lock_file(lock_file, mode);
  }
  const int fd = opened.fd;
  if (fd < 0) {
    const int err = opened.err;
    if (err == ELOOP)
      return fail(TimeSeriesError::io(
          fmt::format("the lock file {} of the store at {} is a symbolic link; it is only ever a "
                      "file of its own: move it away",
                      lock_file.string(), shown.string()),
          err));
    if (err == EISDIR || err == ENXIO) return fail(not_a_file(shown, lock_file, err));
    if (unheld_for_want_of(err, opened.making, mode)) {
      if (!opened.making && (err == EACCES || err == EPERM)) warn_lock_file_shut(lock_file, err);
      KESTRAVA_DEBUG(log::target::kStore, "no lock file for the store's path",
                     {"lock_file", lock_file.string()}, {"errno", int64_t{err}});
      return PathLock();
    }
    return fail(TimeSeriesError::io(
        fmt::format("cannot {} the lock file {} of the store at {}: {}",
                    opened.making ? "make" : "open", lock_file.string(), shown.string(),
                    os_error(err).text()),
        err));
  }
  PathLock taken(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return fail(not_a_file(shown, lock_file, EINVAL));
  const off_t at = place_of(canonical.filename().native());
  struct flock fl = range_of(at, mode == LockMode::Exclusive ? F_WRLCK : F_RDLCK);
  const int err = locks::lock_call(
      LockStep::Lock, [&] { return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno; });
  if (err != 0) {
    struct flock theirs = range_of(at, F_WRLCK);
    const bool writing = ::fcntl(fd, F_OFD_GETLK, &theirs) != 0 || theirs.l_type != F_RDLCK;
    if (err == EAGAIN || err == EACCES) return fail(lock_in_use(shown, lock_file, writing));
    // A file system that keeps no such locks (some network and FUSE file
    // systems): the call goes on as it would where no lock file can be had.
    if (locks::keeps_no_locks(err)) {
      KESTRAVA_WARN(log::target::kStore, "the file system of the store's folder keeps no locks",
                    {"lock_file", lock_file.string()}, {"errno", int64_t{err}});
      return PathLock();
    }
    return fail(TimeSeriesError::io(
        fmt::format("cannot lock the store at {} in {}: {}", shown.string(), lock_file.string(),
                    os_error(err).text()),
        err));
  }
  return taken;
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
  // Closing the last descriptor of the open file description releases the
  // lock; a forked child's copies were pointed elsewhere.
  held_files::close(std::exchange(fd_, -1));
}

}  // namespace kestrava::store
