#include "store/open_checks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include <sqlite3.h>

#include "catalog_log_steps.h"
#include "file_access.h"
#include "file_locks.h"
#include "file_name.h"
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
  int err = 0;
  if (sqlite::open_in_this_process(catalog)) {
    // A descriptor of it closed here would cancel the locks of this
    // process's connection to it: asked of the kernel by name instead.
    if (::faccessat(AT_FDCWD, catalog.c_str(), W_OK, AT_EACCESS) == 0) return {};
    err = errno;
  } else {
    // O_NONBLOCK: the catalog's kind was checked, but a FIFO may have
    // taken its place since.
    const int fd = ::open(catalog.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      ::close(fd);
      return {};
    }
    err = errno;
  }
  if (err != EACCES && err != EPERM && err != EROFS && err != ETXTBSY) return {};
  return fail(TimeSeriesError::io(
      fmt::format("cannot open the store's catalog {} for writing: {}; open the store "
                  "read-only, or give this process write permission on it",
                  catalog.string(), os_error(err).text()),
      err));
}

Status refuse_other_connections(const fs::path& path) {
  const fs::path catalog = catalog_file(path);
  int err = 0;
  const std::optional<sqlite::LockProbe> probe = sqlite::LockProbe::open(catalog, O_RDONLY, &err);
  if (!probe)
    return fail(TimeSeriesError::io(fmt::format("cannot open the store's catalog {} to test its "
                                                "locks: {}",
                                                catalog.string(), os_error(err).text()),
                                    err));
  // Any connection to the catalog, in any process, holds a lock in this
  // range for as long as it has a write-ahead-log catalog open.
  const std::optional<sqlite::LockHolder> holder = sqlite::lock_holder(
      probe->fd(), sqlite::kPendingByte,
      sqlite::kSharedFirst + sqlite::kSharedSize - sqlite::kPendingByte, &err);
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
    // A log a connection of this process has open is in use, as it is: a
    // descriptor of it closed here would cancel that connection's locks.
    if (sqlite::open_in_this_process(log)) continue;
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

// The rollback journal beside the catalog of the store at `path` as SQLite's
// test of a hot journal finds it when a connection opens the catalog: none
// (missing, empty, not a regular file, or a live writer's, whose reserved or
// pending lock is held), or this one.
struct JournalFound {
  fs::path journal;
  struct stat st;
  // The errno of its open for writing (0: it opens so), and, where that
  // failed, of its open for reading.
  int write_err = 0;
  int read_err = 0;
  // Hot by SQLite's test (its first byte not zero, beside a catalog that is
  // not empty), or, not readable, taken for hot, as SQLite takes it.
  bool hot = false;
};

std::optional<JournalFound> journal_beside(const fs::path& path) {
  const fs::path catalog = catalog_file(path);
  JournalFound found;
  found.journal = append_to_file_name(catalog, "-journal");
  if (::lstat(found.journal.c_str(), &found.st) != 0 || !S_ISREG(found.st.st_mode) ||
      found.st.st_size == 0)
    return std::nullopt;
  struct stat cat;
  const std::optional<sqlite::LockProbe> probe = sqlite::LockProbe::open(catalog, O_RDONLY);
  if (!probe) return std::nullopt;
  const bool sized = ::fstat(probe->fd(), &cat) == 0 && cat.st_size > 0;
  // Another process's writer's pending or reserved lock: its journal is
  // live. (This process's own connections are SQLite's to tell apart, and
  // the caller's may hold the catalog alone right now.)
  if (sqlite::lock_holder(probe->fd(), sqlite::kPendingByte, 2, nullptr, false))
    return std::nullopt;
  constexpr int kFlags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
  int fd = ::open(found.journal.c_str(), O_RDWR | kFlags);
  if (fd < 0) {
    found.write_err = errno;
    fd = ::open(found.journal.c_str(), O_RDONLY | kFlags);
    if (fd < 0) found.read_err = errno;
  }
  found.hot = sized && (fd < 0 || metadata::journal_holds_pages(fd).value_or(false));
  if (fd >= 0) ::close(fd);
  return found;
}

// Io naming the journal `j`, which this process may not open as SQLite must
// (for writing, or to read at all), its owner, whether it holds anything,
// and what lets the call in.
TimeSeriesError journal_refusal(const JournalFound& j) {
  const int err = j.read_err != 0 ? j.read_err : j.write_err;
  const long owner = static_cast<long>(j.st.st_uid);
  const std::string rolled_back = fmt::format(
      "the next open for writing of the store by its owner (uid {}) or by root rolls it back",
      owner);
  constexpr std::string_view kSetgid =
      "; a folder with the setgid bit keeps such journals in the store's group, for every "
      "member to roll back";
  std::string state, cure;
  if (j.read_err != 0) {
    state = "left by a program of that user that wrote the catalog, and whether it holds pages "
            "the catalog needs back (whether it is hot) cannot be told without reading it";
    cure = fmt::format("{} where it is hot (where it is not, it holds nothing, and either may "
                       "delete it){}",
                       rolled_back, kSetgid);
  } else if (j.hot) {
    state = "and it is hot: it holds the pages that put the catalog back as it was before a "
            "transaction of a program of that user that did not finish, which must be rolled "
            "back before the catalog is read";
    cure = fmt::format("{}{}", rolled_back, kSetgid);
  } else {
    state = "and it holds nothing (it is not hot, by SQLite's own test), but SQLite writes the "
            "catalog through it";
    cure = fmt::format("the call goes through once it is gone, which SQLite sees to after "
                       "such a failed write, or its owner (uid {}) or root may delete it",
                       owner);
  }
  std::string what = fmt::format(
      "cannot open the catalog's journal {}{}: {}; it is uid {}'s (group {}), {}, so the "
      "catalog is neither read nor changed: {}",
      j.journal.string(), j.read_err != 0 ? "" : " for writing", os_error(err).text(), owner,
      static_cast<long>(j.st.st_gid), state, cure);
  return TimeSeriesError::io(std::move(what), err);
}

// journal_beside, where this process may not open the journal for writing.
std::optional<JournalFound> unwritable_journal(const fs::path& path) {
  std::optional<JournalFound> j = journal_beside(path);
  if (j && j->write_err == 0) j.reset();
  return j;
}

}  // namespace

std::optional<TimeSeriesError> journal_in_the_way(const fs::path& path) {
  const std::optional<JournalFound> j = unwritable_journal(path);
  if (!j) return std::nullopt;
  return journal_refusal(*j);
}

CatalogUse what_another_connection_does(const fs::path& path) {
  const fs::path catalog = catalog_file(path);
  CatalogUse use;
  const auto found = [&](std::string_view what, std::optional<sqlite::LockHolder> holder) {
    if (!holder) return false;
    use.doing = fmt::format(fmt::runtime(what), catalog.string());
    use.holder = holder;
    return true;
  };
  if (const std::optional<sqlite::LockProbe> db = sqlite::LockProbe::open(catalog, O_RDONLY)) {
    const int fd = db->fd();
    // The catalog's header says which journal it keeps: 2 at byte 18 for the
    // write-ahead log, 1 for a rollback journal.
    unsigned char header[20] = {};
    const bool logged = ::pread(fd, header, sizeof header, 0) == sizeof header && header[18] == 2;
    // The pending and reserved locks are a rollback-mode writer's, the
    // shared range every connection's while it reads (in write-ahead-log
    // mode, while it is connected).
    bool told = found("is writing its catalog {}", sqlite::lock_holder(fd, sqlite::kPendingByte, 2));
    if (!told && logged) {
      const fs::path shm = catalog_files(catalog)[2];
      if (const std::optional<sqlite::LockProbe> index =
              sqlite::LockProbe::open(shm, O_RDONLY | O_NOFOLLOW)) {
        told = found("is writing its catalog {}",
                     sqlite::lock_holder(index->fd(), sqlite::kShmWriteLock, 1)) ||
               found("is moving its log into its catalog {}",
                     sqlite::lock_holder(index->fd(), sqlite::kShmCheckpointLock, 1)) ||
               found("is reading its catalog {}",
                     sqlite::lock_holder(index->fd(), sqlite::kShmReadLocks,
                                         sqlite::kShmReadLockCount));
      }
    }
    if (!told)
      found(logged ? "has its catalog {} open" : "is reading its catalog {}",
            sqlite::lock_holder(fd, sqlite::kSharedFirst, sqlite::kSharedSize));
  }
  if (!use.holder) use.doing = fmt::format("is opening or closing its catalog {}", catalog.string());
  return use;
}

TimeSeriesError catalog_in_use(const fs::path& path) {
  const CatalogUse use = what_another_connection_does(path);
  if (use.holder && use.holder->this_process()) return in_use_in_this_process(path, use.doing);
  if (!use.holder) return in_use(path, use.doing);
  return in_use(path, fmt::format("{} (process {})", use.doing, static_cast<long>(use.holder->pid)));
}

Status refuse_connections_of_this_process(const fs::path& path) {
  const fs::path catalog = catalog_file(path);
  const auto held_here = [](const fs::path& file, off_t at, off_t len) {
    const std::optional<sqlite::LockProbe> probe = sqlite::LockProbe::borrowed(file);
    return probe && sqlite::held_in_this_process(probe->fd(), at, len);
  };
  if (held_here(catalog, sqlite::kPendingByte,
                sqlite::kSharedFirst + sqlite::kSharedSize - sqlite::kPendingByte) ||
      held_here(catalog_files(catalog)[2], sqlite::kShmWriteLock,
                sqlite::kShmReadLocks + sqlite::kShmReadLockCount - sqlite::kShmWriteLock))
    return fail(catalog_in_use(path));
  return {};
}

Status retire_catalog(const fs::path& path) {
  const fs::path catalog = catalog_file(path);
  struct stat st;
  if (::stat(catalog.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  KESTRAVA_TRY_VOID(check_catalog_logs(catalog, "replace the catalog beside"));
  KESTRAVA_TRY_VOID(refuse_connections_of_this_process(path));
  CatalogLogs logs(path);
  Status retired = metadata::retire(catalog, logs);
  if (retired) return {};
  TimeSeriesError why = logs.explain(std::move(retired).error());
  if (is_in_use(why)) return fail(std::move(why));
  // A hot journal that was not rolled back goes with no catalog: it holds
  // what that catalog was before a transaction that did not finish.
  if (const std::optional<JournalFound> j = journal_beside(path); j && j->hot)
    return fail(j->write_err != 0
                    ? journal_refusal(*j)
                    : TimeSeriesError::io(
                          fmt::format("cannot roll back the hot journal {} beside the catalog "
                                      "{}, so neither is deleted or replaced: {}",
                                      j->journal.string(), catalog.string(), why.text()),
                          why.code()));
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
  // Before anything is taken away: a hot journal (or one it cannot read to
  // tell) that SQLite could neither roll back nor pass over keeps the
  // catalog as it is.
  if (const std::optional<JournalFound> journal = unwritable_journal(path_);
      journal && journal->hot)
    return fail(journal_refusal(*journal));
  // Before SQLite opens the logs, or looks for a hot journal: what stopped
  // makes left at their private names, and a rollback journal that holds
  // nothing, which only a writer holding the catalog alone may judge.
  remove_logs_left_at_private_names(path_);
  remove_journal_holding_nothing(path_);
  // What is left of another user's journal, as the first lock finds it.
  journal_ = journal_in_the_way(path_);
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
  journal_ = journal_in_the_way(path_);
  int missing = 0;
  const std::vector<Shut> shut = logs_it_may_not_write(path_, true, &missing);
  if (!shut.empty()) return fail(log_in_use(path_, shut.front().log));
  // Another connection is making its logs, or taking them away, or the
  // catalog is in rollback mode and it is reading or writing it. What it
  // does is told once the wait is over (explain), when this connection no
  // longer holds a lock of its own there.
  if (missing > 0)
    return fail(TimeSeriesError::sqlite("another connection has the catalog open", SQLITE_BUSY));
  return {};
}

void CatalogLogs::shared() { catalog_log_step("shared"); }

TimeSeriesError CatalogLogs::explain(TimeSeriesError error) const {
  if (refusal && !sqlite::is_busy(*refusal)) return *refusal;
  // Another connection kept the catalog past the wait.
  if (refusal || sqlite::is_busy(error)) return catalog_in_use(path_);
  // SQLite answers a journal it may not open "unable to open", or, where it
  // opened it read-only, fails its first write.
  if (error.is(TimeSeriesError::Kind::Sqlite)) {
    if (std::optional<TimeSeriesError> journal = journal_in_the_way(path_)) return *journal;
    if (journal_) return *journal_;
  }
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
    // Open in this process already; and a descriptor closed here would
    // cancel the locks of its connection there.
    if (sqlite::open_in_this_process(file)) continue;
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
