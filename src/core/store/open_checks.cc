#include "store/open_checks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "catalog_log_steps.h"
#include "file_access.h"
#include "file_locks.h"
#include "log/log.h"
#include "metadata/open.h"
#include "metadata/sqlite/lock_bytes.h"
#include "metadata/sqlite/sqlite_error.h"
#include "store/files.h"
#include "store/path_lock.h"

namespace kestrava::store {
namespace fs = std::filesystem;

std::optional<TimeSeriesError> explain_array_open_failure(const fs::path& path, bool writing,
                                                          std::string_view detail) {
  // O_NONBLOCK: should a FIFO have taken the file's place meanwhile, this
  // open must not wait for a writer either.
  const int fd = ::open(path.c_str(),
                        (writing ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err != EACCES && err != EPERM && err != EROFS) return std::nullopt;
    return TimeSeriesError::io(
        fmt::format("cannot open the store's array file {} for {}: {}; {}. libhdf5 reported: {}",
                    path.string(), writing ? "writing" : "reading", os_error(err).text(),
                    writing ? "open it read-only, or give this process write permission"
                            : "give this process read permission",
                    detail),
        err);
  }
  // The array file's driver locks it for as long as a store has it open:
  // shared while reading, exclusive while writing. A lock this process
  // cannot take now is held by another process; any other failure of the
  // lock the driver met itself, and reported.
  const int err = locks::lock_call(locks::LockStep::ArrayFile, [&] {
    return ::flock(fd, (writing ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0 ? 0 : errno;
  });
  ::close(fd);
  if (err != EWOULDBLOCK) return std::nullopt;
  return TimeSeriesError::io(
      fmt::format("the store's array file {} is in use by another process, which holds it "
                  "locked; close the store there first{}. libhdf5 reported: {}",
                  path.string(), writing ? ", or open it read-only if that process only reads it" : "",
                  detail),
      EWOULDBLOCK);
}

Status check_catalog_writable(const fs::path& catalog) {
  // O_NONBLOCK: the catalog's kind was checked, but a FIFO may have taken
  // its place since.
  const int fd = ::open(catalog.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  const int err = errno;
  if (err != EACCES && err != EPERM && err != EROFS && err != ETXTBSY) return {};
  return fail(TimeSeriesError::io(
      fmt::format("cannot open the store's catalog {} for writing: {}; open the store "
                  "read-only, or give this process write permission on it",
                  catalog.string(), os_error(err).text()),
      err));
}

Status refuse_other_connections(const fs::path& path) {
  const fs::path catalog = catalog_file(path);
  const int fd = ::open(catalog.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    return fail(TimeSeriesError::io(fmt::format("cannot open the store's catalog {} to test its "
                                                "locks: {}",
                                                catalog.string(), os_error(err).text()),
                                    err));
  }
  // Any connection to the catalog, in any process, holds a lock in this
  // range for as long as it has a write-ahead-log catalog open.
  int err = 0;
  const std::optional<pid_t> holder = sqlite::lock_holder(
      fd, sqlite::kPendingByte, sqlite::kSharedFirst + sqlite::kSharedSize - sqlite::kPendingByte,
      &err);
  ::close(fd);
  if (err != 0 && !locks::keeps_no_locks(err))
    return fail(TimeSeriesError::io(
        fmt::format("cannot test the locks of the store's catalog {}: {}", catalog.string(),
                    os_error(err).text()),
        err));
  if (!holder) return {};
  return fail(catalog_in_use(path));
}

namespace {

// A log beside a catalog that this process may not write: why not, whose
// it is, how much it holds and which file it was when it was found.
struct Shut {
  fs::path log;
  int err;
  uid_t owner;
  off_t size;
  FileId id;
};

// Gives the log open at `fd`, which `st` describes, the access of the
// catalog `catalog` where this process owns it and it has another (another
// program of this user made it with this user's own group).
void give_catalogs_access(int fd, const struct stat& st, const fs::path& catalog) {
  if (st.st_uid != ::geteuid()) return;
  const std::optional<FileAccess> want = FileAccess::of_file(catalog);
  if (!want) return;
  if (want->group == st.st_gid && want->bits == (st.st_mode & 07777) &&
      access_acl_of(fd) == want->acl)
    return;
  give_access(fd, *want);
}

// The catalog's "-wal" and "-shm" of the store at `path` that this process
// may not write, as they are now; with `adopt`, the ones it may write and
// owns get the catalog's access. `missing` counts the logs that are not
// there.
std::vector<Shut> logs_it_may_not_write(const fs::path& path, bool adopt,
                                        int* missing = nullptr) {
  const auto files = catalog_files(catalog_file(path));
  std::vector<Shut> shut;
  for (const fs::path& log : {files[1], files[2]}) {
    struct stat st;
    if (::lstat(log.c_str(), &st) != 0) {
      if (missing && errno == ENOENT) ++*missing;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const int fd = ::open(log.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd >= 0) {
      if (adopt) give_catalogs_access(fd, st, files[0]);
      ::close(fd);
      continue;
    }
    // A read-only file system: nothing there is written or taken away, and
    // SQLite says so.
    const int err = errno;
    if (err != EACCES && err != EPERM) continue;
    shut.push_back(Shut{log, err, st.st_uid, st.st_size, FileId::of(st)});
  }
  return shut;
}

// Io naming the "-wal" among `shut` that holds commits, which no program
// has open: a killed writer's last commits, neither written nor taken away.
Status refuse_log_with_commits(const std::vector<Shut>& shut) {
  for (const Shut& s : shut)
    if (s.log.native().ends_with("-wal") && s.size > 0)
      return fail(TimeSeriesError::io(
          fmt::format("cannot open the catalog's log {} for writing: {}; it holds commits that "
                      "are not in the catalog yet (a writer of uid {} left it), so it is neither "
                      "written nor taken away: give this process write permission on it, or "
                      "have its owner open the store for writing once, which moves them into "
                      "the catalog",
                      s.log.string(), os_error(s.err).text(), static_cast<long>(s.owner)),
          s.err));
  return {};
}

// Io (EWOULDBLOCK) "in use": another program has the catalog of the store
// at `path` open with its log `log`, which this process may not write.
TimeSeriesError log_in_use(const fs::path& path, const fs::path& log) {
  return in_use(path, fmt::format("has its catalog {} open with the log {}, which this process "
                                  "may not write",
                                  catalog_file(path).string(), log.string()));
}

}  // namespace

std::string what_another_connection_does(const fs::path& path) {
  const fs::path catalog = catalog_file(path);
  const auto said = [&](std::string_view what, pid_t pid) {
    return fmt::format(fmt::runtime(what), catalog.string(), static_cast<long>(pid));
  };
  const int fd = ::open(catalog.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fmt::format("is opening or closing its catalog {}", catalog.string());
  // The catalog's header says which journal it keeps: 2 at byte 18 for the
  // write-ahead log, 1 for a rollback journal.
  unsigned char header[20] = {};
  const bool logged = ::pread(fd, header, sizeof header, 0) == sizeof header && header[18] == 2;
  std::string doing;
  // The pending and reserved locks are a rollback-mode writer's, the
  // shared range every connection's while it reads (in write-ahead-log
  // mode, while it is connected).
  if (const auto pid = sqlite::lock_holder(fd, sqlite::kPendingByte, 2)) {
    doing = said("is writing its catalog {} (process {})", *pid);
  } else if (logged) {
    const fs::path shm = catalog_files(catalog)[2];
    const int index =
        ::open(shm.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (index >= 0) {
      if (const auto pid = sqlite::lock_holder(index, sqlite::kShmWriteLock, 1)) {
        doing = said("is writing its catalog {} (process {})", *pid);
      } else if (const auto pid = sqlite::lock_holder(index, sqlite::kShmCheckpointLock, 1)) {
        doing = said("is moving its log into its catalog {} (process {})", *pid);
      } else if (const auto pid = sqlite::lock_holder(index, sqlite::kShmReadLocks,
                                                      sqlite::kShmReadLockCount)) {
        doing = said("is reading its catalog {} (process {})", *pid);
      }
      ::close(index);
    }
  }
  if (doing.empty())
    if (const auto pid = sqlite::lock_holder(fd, sqlite::kSharedFirst, sqlite::kSharedSize))
      doing = said(logged ? "has its catalog {} open (process {})"
                          : "is reading its catalog {} (process {})",
                   *pid);
  ::close(fd);
  if (doing.empty()) doing = fmt::format("is opening or closing its catalog {}", catalog.string());
  return doing;
}

TimeSeriesError catalog_in_use(const fs::path& path) {
  return in_use(path, what_another_connection_does(path));
}

Status retire_catalog(const fs::path& path) {
  const fs::path catalog = catalog_file(path);
  struct stat st;
  if (::stat(catalog.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  KESTRAVA_TRY_VOID(check_catalog_logs(catalog, "replace the catalog beside"));
  CatalogLogs logs(path);
  Status retired = metadata::retire(catalog, &logs);
  if (retired) return {};
  TimeSeriesError why = logs.explain(std::move(retired).error());
  if (sqlite::is_busy(why)) return fail(catalog_in_use(path));
  if (is_in_use(why)) return fail(std::move(why));
  return refuse_other_connections(path);
}

Status check_logs_for_writing(const fs::path& path) {
  const std::vector<Shut> shut = logs_it_may_not_write(path, false);
  if (shut.empty()) return {};
  // A program that has the catalog open is at work with its logs.
  KESTRAVA_TRY_VOID(refuse_other_connections(path));
  return refuse_log_with_commits(shut);
}

Status CatalogLogs::ready_alone() {
  catalog_log_step("alone");
  // Before SQLite opens the logs, or looks for a hot journal: what stopped
  // makes left at their private names, and a rollback journal that holds
  // nothing, which only a writer holding the catalog alone may judge.
  remove_logs_left_at_private_names(path_);
  remove_journal_holding_nothing(path_);
  const std::vector<Shut> shut = logs_it_may_not_write(path_, true);
  KESTRAVA_TRY_VOID(refuse_log_with_commits(shut));
  for (const Shut& s : shut) {
    // Only the file found holding nothing: one put at its name since stays.
    const Status gone = remove_if_same(s.log, s.id);
    if (gone) continue;
    const int err = gone.error().code();
    return fail(TimeSeriesError::io(
        fmt::format("cannot take away the catalog's log {}, which holds nothing but which this "
                    "process may not write ({}): {}; have its owner (uid {}) or root delete it, "
                    "or give this process write permission on it",
                    s.log.string(), os_error(s.err).text(), os_error(err).text(),
                    static_cast<long>(s.owner)),
        err));
  }
  if (!shut.empty())
    KESTRAVA_INFO(log::target::kStore, "took away the catalog's logs another user's program left",
                  {"catalog", catalog_file(path_).string()});
  catalog_log_step("readied");
  return {};
}

Status CatalogLogs::check_shared() {
  int missing = 0;
  const std::vector<Shut> shut = logs_it_may_not_write(path_, true, &missing);
  if (!shut.empty()) return fail(log_in_use(path_, shut.front().log));
  // Another connection is making its logs, or taking them away, or the
  // catalog is in rollback mode and it is reading or writing it.
  if (missing > 0) return fail(catalog_in_use(path_));
  return {};
}

void CatalogLogs::shared() { catalog_log_step("shared"); }

TimeSeriesError CatalogLogs::explain(TimeSeriesError error) const {
  if (refusal) return *refusal;
  // SQLite answers a log it may not write "readonly" where it opened it
  // for reading instead, "unable to open" where it could not.
  if (!sqlite::is_read_only(error) && !sqlite::is_cant_open(error)) return error;
  const std::vector<Shut> shut = logs_it_may_not_write(path_, false);
  if (shut.empty()) return error;
  return log_in_use(path_, shut.front().log);
}

TimeSeriesError explain_catalog_open_failure(TimeSeriesError error, const fs::path& catalog,
                                             bool writing) {
  if (!sqlite::is_cant_open(error)) return error;
  const auto files = catalog_files(catalog);
  for (const fs::path& file : files) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool log = file != catalog;
    // A reader reads a log only where it holds something, and never the
    // "-shm"; a writer writes both.
    if (!writing && log && (file == files[2] || st.st_size == 0)) continue;
    const int fd = ::open(file.c_str(), (writing ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC |
                                            O_NOCTTY);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    const int err = errno;
    if (err != EACCES && err != EPERM && err != EROFS) continue;
    return TimeSeriesError::io(
        fmt::format("cannot open {} {} for {}: {}; give this process {} permission on it",
                    log ? "the catalog's log" : "the store's catalog", file.string(),
                    writing ? "writing" : "reading", os_error(err).text(),
                    writing ? "read and write" : "read"),
        err);
  }
  return error;
}

CatalogFiles::CatalogFiles(const fs::path& catalog) : catalog_(catalog) {
  // lstat: a dangling symbolic link is there too, and not this open's to delete.
  struct stat st;
  existed_ = ::lstat(catalog.c_str(), &st) == 0;
}

}  // namespace kestrava::store
