#include "metadata/sqlite/vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "catalog_log_steps.h"
#include "file_access.h"
#include "held_file.h"

namespace kestrava::sqlite {
namespace {

std::function<void(std::string_view)>& log_made_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// Makes the log at `log` of the database at `db`, where neither is missing
// nor the log there already, with the database's access, held as it is
// made (make_held_file: it appears at its name with that access) and let
// go at once: SQLite keeps it with its own locks. Whatever fails here,
// SQLite's own open that follows reports.
void make_log(const std::string& log, const char* db) {
  struct stat st;
  if (db == nullptr || ::stat(db, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (struct stat there; ::lstat(log.c_str(), &there) == 0) return;
  const FileAccess access = FileAccess::like(st, access_acl_of(std::filesystem::path(db)));
  if (!make_held_file(std::filesystem::path(log), access)) return;
  if (const auto& hook = log_made_hook()) hook(log);
}

// Whether something other than a regular file lies at the log name `log`
// (a FIFO, a directory, a device, a symbolic link), which SQLite is not to
// open: its open of a FIFO blocks, and it reads and writes through a link.
bool irregular_log(const char* log) {
  struct stat st;
  return ::lstat(log, &st) == 0 && !S_ISREG(st.st_mode);
}

// The database whose log this thread's SQLite is opening through a VFS
// that makes files (v_open, x_shm_map), for SQLite's own calls that give a
// new log its access.
thread_local const char* t_log_of = nullptr;

class OpeningLogOf {
 public:
  explicit OpeningLogOf(const char* db) : was_(std::exchange(t_log_of, db)) {}
  ~OpeningLogOf() { t_log_of = was_; }
  OpeningLogOf(const OpeningLogOf&) = delete;
  OpeningLogOf& operator=(const OpeningLogOf&) = delete;

 private:
  const char* was_;
};

using Fchmod = int (*)(int, mode_t);
using Fchown = int (*)(int, uid_t, gid_t);
Fchmod g_fchmod = ::fchmod;
Fchown g_fchown = ::fchown;

// Gives the log open at `fd` the access of the database `db`: what SQLite's
// own open of a log does with its bits (and, as root, its owner), done
// whole. SQLite sets the database's permission bits on a new, empty log,
// which on a file with an ACL rewrites its owner, mask and others entries
// under the named ones the engine carried over; the log keeps the
// database's access instead, ACL, group and owner with it, as it was made
// (make_log), and a log made otherwise gets it here.
void give_log_its_access(int fd, const char* db) {
  struct stat st;
  if (::stat(db, &st) != 0) return;
  give_access(fd, FileAccess::like(st, access_acl_of(std::filesystem::path(db))));
}

int log_fchmod(int fd, mode_t mode) {
  if (t_log_of == nullptr) return g_fchmod(fd, mode);
  give_log_its_access(fd, t_log_of);
  return 0;
}
int log_fchown(int fd, uid_t owner, gid_t group) {
  if (t_log_of == nullptr) return g_fchown(fd, owner, group);
  give_log_its_access(fd, t_log_of);
  return 0;
}

// Routes the system's VFS's fchmod and fchown (the table every "unix" VFS
// shares) through the ones above, which act as SQLite's own outside a log's
// open through this VFS.
void route_log_access() {
  sqlite3_vfs* unix = sqlite3_vfs_find("unix");
  if (unix == nullptr || unix->iVersion < 3 || unix->xSetSystemCall == nullptr) return;
  if (sqlite3_syscall_ptr was = unix->xGetSystemCall(unix, "fchmod"))
    g_fchmod = reinterpret_cast<Fchmod>(was);
  if (sqlite3_syscall_ptr was = unix->xGetSystemCall(unix, "fchown"))
    g_fchown = reinterpret_cast<Fchown>(was);
  (void)unix->xSetSystemCall(unix, "fchmod", reinterpret_cast<sqlite3_syscall_ptr>(log_fchmod));
  (void)unix->xSetSystemCall(unix, "fchown", reinterpret_cast<sqlite3_syscall_ptr>(log_fchown));
}

// The VFS a registered one of ours hands its work to: the process's
// default at the moment (which tests may wrap), or a named one.
struct Shim {
  sqlite3_vfs vfs;
  const char* base_name;  // nullptr: the default
  // Whether its connections make files (a writer's logs); a reader's never.
  bool makes_files;
  sqlite3_vfs* base() const { return sqlite3_vfs_find(base_name); }
};

Shim* shim_of(sqlite3_vfs* vfs) { return static_cast<Shim*>(vfs->pAppData); }
sqlite3_vfs* base_of(sqlite3_vfs* vfs) { return shim_of(vfs)->base(); }

// A file opened through a shim: the base VFS's file lives on the heap, since
// its size depends on the base, which may change between opens.
struct File {
  sqlite3_file head;
  // The base VFS's file; none for a reader's stand-in of a missing log.
  sqlite3_file* real;
  // The main database's name, for its "-shm"; empty for any other file.
  std::string* db;
  bool shm_made;
  // A writer's, until its first lock has readied the logs.
  LogsForWriting* logs;
  // Whether this connection holds the database alone: its lock on the
  // file raised to exclusive by its first lock, and kept so until SQLite
  // has its logs open (or the engine ends it: stop_keeping_logs).
  bool alone;
  // While alone: the lock SQLite holds as it knows it, which it takes and
  // lets go of as it would on its own, the file's lock staying exclusive.
  int asked;
  // While alone: SQLite opened its logs holding more than a shared lock;
  // others are let in once it is down to shared.
  bool logs_open;
};

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return of(f)->real; }
const sqlite3_io_methods* base_methods(sqlite3_file* f) { return real(f)->pMethods; }

int x_close(sqlite3_file* f) {
  const int rc = base_methods(f)->xClose(real(f));
  delete of(f)->db;
  std::free(of(f)->real);
  of(f)->db = nullptr;
  of(f)->real = nullptr;
  return rc;
}
int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
  return base_methods(f)->xRead(real(f), p, n, at);
}
int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
  return base_methods(f)->xWrite(real(f), p, n, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return base_methods(f)->xTruncate(real(f), size);
}
int x_sync(sqlite3_file* f, int flags) { return base_methods(f)->xSync(real(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return base_methods(f)->xFileSize(real(f), size);
}
// A writer's first lock: raised to exclusive, its logs readied alone, and
// kept so until SQLite has opened them (x_shm_map lets it down); where
// another connection is in, the logs as they are, if this one may use them.
int lock_with_logs(File* file) {
  const sqlite3_io_methods* base = file->real->pMethods;
  LogsForWriting& logs = *file->logs;
  // Lets go of the database and answers `rc`, keeping the refusal `why`.
  const auto refuse = [&](int rc, Status why) {
    if (!why) logs.refusal = std::move(why).error();
    (void)base->xUnlock(file->real, SQLITE_LOCK_NONE);
    return rc;
  };
  int rc = base->xLock(file->real, SQLITE_LOCK_SHARED);
  if (rc != SQLITE_OK) return rc;
  rc = base->xLock(file->real, SQLITE_LOCK_EXCLUSIVE);
  if (rc == SQLITE_OK) {
    if (Status ready = logs.ready_alone(); !ready) return refuse(SQLITE_IOERR_LOCK, ready);
    logs.refusal.reset();
    file->alone = true;
    file->asked = SQLITE_LOCK_SHARED;
    file->logs_open = false;
    return SQLITE_OK;
  }
  // What the attempt took on the way (the pending byte) goes again.
  (void)base->xUnlock(file->real, SQLITE_LOCK_SHARED);
  if (rc != SQLITE_BUSY) return refuse(rc, {});
  if (logs.alone_to_the_end) {
    logs.refusal.reset();
    return refuse(SQLITE_BUSY, {});
  }
  if (Status usable = logs.check_shared(); !usable) return refuse(SQLITE_BUSY, usable);
  logs.refusal.reset();
  file->logs = nullptr;
  return SQLITE_OK;
}

// Lets the database down to the lock SQLite holds as it knows it, letting
// other connections in, once a connection that held it alone is done with
// its logs (or, held alone to the end, once the engine ends it: `ended`).
// Where SQLite holds more than a shared lock, that waits for it to let go
// (x_unlock).
void let_others_in(File* file, bool ended = false) {
  if (!file->alone) return;
  if (!ended && !file->logs_open && file->logs && file->logs->alone_to_the_end) return;
  if (file->asked > SQLITE_LOCK_SHARED) {
    file->logs_open = true;
    return;
  }
  file->alone = false;
  (void)file->real->pMethods->xUnlock(file->real, file->asked);
  LogsForWriting* logs = std::exchange(file->logs, nullptr);
  if (logs) logs->shared();
}

int x_lock(sqlite3_file* f, int l) {
  File* file = of(f);
  // Held alone, the file's lock is exclusive already: SQLite's own takes
  // nothing more from it.
  if (file->alone) {
    file->asked = std::max(file->asked, l);
    return SQLITE_OK;
  }
  if (file->logs && l == SQLITE_LOCK_SHARED) return lock_with_logs(file);
  return base_methods(f)->xLock(real(f), l);
}
int x_unlock(sqlite3_file* f, int l) {
  File* file = of(f);
  // What SQLite lets go of, it lets go of as it knows it; the file stays
  // held alone until the logs are open, whatever mode the database is in
  // meanwhile (a rollback-mode catalog switched to the write-ahead log
  // lets go between its statements).
  if (file->alone) {
    file->asked = l;
    if (file->logs_open) let_others_in(file);
    return SQLITE_OK;
  }
  return base_methods(f)->xUnlock(real(f), l);
}
int x_check_reserved(sqlite3_file* f, int* out) {
  // The base answers "reserved" for this connection's own raised lock.
  // SQLite asks about the others (its test of a hot journal), and while it
  // holds the file alone none can hold any lock: only its own, as it knows
  // it, counts, so that a hot journal is rolled back, never taken for
  // another connection's live one.
  if (const File* file = of(f); file->alone) {
    *out = file->asked >= SQLITE_LOCK_RESERVED ? 1 : 0;
    return SQLITE_OK;
  }
  return base_methods(f)->xCheckReservedLock(real(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return base_methods(f)->xFileControl(real(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return base_methods(f)->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return base_methods(f)->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** pp) {
  // The base makes the "-shm" at the first map, where it is missing.
  File* file = of(f);
  if (file->db && !file->shm_made) {
    const std::string shm = *file->db + "-shm";
    if (irregular_log(shm.c_str())) return SQLITE_CANTOPEN;
    make_log(shm, file->db->c_str());
    file->shm_made = true;
  }
  int rc;
  {
    const OpeningLogOf opening(file->db ? file->db->c_str() : nullptr);
    rc = base_methods(f)->xShmMap(real(f), page, size, extend, pp);
  }
  // The log is open by now (SQLite maps its index only once it has it).
  if (rc == SQLITE_OK) let_others_in(file);
  return rc;
}
int x_shm_lock(sqlite3_file* f, int at, int n, int flags) {
  return base_methods(f)->xShmLock(real(f), at, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { base_methods(f)->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return base_methods(f)->xShmUnmap(real(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** pp) {
  return base_methods(f)->xFetch(real(f), at, n, pp);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return base_methods(f)->xUnfetch(real(f), at, p);
}

// The methods of each version: a file offers no more than its base's.
const sqlite3_io_methods kMethods[] = {
    {1, x_close, x_read, x_write, x_truncate, x_sync, x_file_size, x_lock, x_unlock,
     x_check_reserved, x_file_control, x_sector_size, x_device, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {2, x_close, x_read, x_write, x_truncate, x_sync, x_file_size, x_lock, x_unlock,
     x_check_reserved, x_file_control, x_sector_size, x_device, x_shm_map, x_shm_lock,
     x_shm_barrier, x_shm_unmap, nullptr, nullptr},
    {3, x_close, x_read, x_write, x_truncate, x_sync, x_file_size, x_lock, x_unlock,
     x_check_reserved, x_file_control, x_sector_size, x_device, x_shm_map, x_shm_lock,
     x_shm_barrier, x_shm_unmap, x_fetch, x_unfetch},
};

// A reader's stand-in for a "-wal" that is not there: an empty file, which
// nothing writes.
int e_close(sqlite3_file*) { return SQLITE_OK; }
int e_read(sqlite3_file*, void* p, int n, sqlite3_int64) {
  std::memset(p, 0, static_cast<size_t>(n));
  return SQLITE_IOERR_SHORT_READ;
}
int e_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int e_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int e_sync(sqlite3_file*, int) { return SQLITE_OK; }
int e_file_size(sqlite3_file*, sqlite3_int64* size) {
  *size = 0;
  return SQLITE_OK;
}
int e_lock(sqlite3_file*, int) { return SQLITE_OK; }
int e_check_reserved(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int e_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int e_sector_size(sqlite3_file*) { return 512; }
int e_device(sqlite3_file*) { return 0; }
const sqlite3_io_methods kEmptyLog = {
    1,       e_close,          e_read,         e_write,       e_truncate, e_sync, e_file_size,
    e_lock,  e_lock,           e_check_reserved, e_file_control, e_sector_size, e_device,
    nullptr, nullptr,          nullptr,        nullptr,       nullptr,    nullptr};

int v_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_vfs* base = base_of(vfs);
  File* file = of(f);
  *file = File{};
  if (base == nullptr) return SQLITE_CANTOPEN;
  const bool log = name != nullptr && (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL));
  if (log && irregular_log(name)) return SQLITE_CANTOPEN;
  if (name != nullptr && (flags & SQLITE_OPEN_WAL) && !shim_of(vfs)->makes_files) {
    // A reader makes no log beside what it reads: one that is not there
    // (another program moved it into the database and took it away
    // meanwhile) reads empty. (What a reader writes into, VACUUM INTO's
    // target, has a rollback journal of its own.)
    flags &= ~SQLITE_OPEN_CREATE;
    catalog_log_step("reading a log");
    if (struct stat st; ::lstat(name, &st) != 0 && errno == ENOENT) {
      file->head.pMethods = &kEmptyLog;
      if (out_flags) *out_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_WAL;
      return SQLITE_OK;
    }
  }
  // A log SQLite is to make, beside the database it belongs to.
  const char* db = log ? sqlite3_filename_database(name) : nullptr;
  if (log && (flags & SQLITE_OPEN_CREATE)) make_log(name, db);
  file->real = static_cast<sqlite3_file*>(std::calloc(1, static_cast<size_t>(base->szOsFile)));
  if (file->real == nullptr) return SQLITE_NOMEM;
  int rc;
  {
    const OpeningLogOf opening(log && shim_of(vfs)->makes_files ? db : nullptr);
    rc = base->xOpen(base, name, file->real, flags, out_flags);
  }
  const sqlite3_io_methods* methods = file->real->pMethods;
  if (methods == nullptr) {
    std::free(file->real);
    file->real = nullptr;
    return rc;
  }
  if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB)) file->db = new (std::nothrow) std::string(name);
  const int version = methods->iVersion < 1 ? 1 : methods->iVersion > 3 ? 3 : methods->iVersion;
  file->head.pMethods = &kMethods[version - 1];
  return rc;
}
// The rest is the base's, asked afresh each time.
int v_delete(sqlite3_vfs* v, const char* name, int sync_dir) {
  return base_of(v)->xDelete(base_of(v), name, sync_dir);
}
int v_access(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return base_of(v)->xAccess(base_of(v), name, flags, out);
}
int v_full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return base_of(v)->xFullPathname(base_of(v), name, n, out);
}
void* v_dlopen(sqlite3_vfs* v, const char* name) { return base_of(v)->xDlOpen(base_of(v), name); }
void v_dlerror(sqlite3_vfs* v, int n, char* out) { base_of(v)->xDlError(base_of(v), n, out); }
void (*v_dlsym(sqlite3_vfs* v, void* h, const char* sym))(void) {
  return base_of(v)->xDlSym(base_of(v), h, sym);
}
void v_dlclose(sqlite3_vfs* v, void* h) { base_of(v)->xDlClose(base_of(v), h); }
int v_randomness(sqlite3_vfs* v, int n, char* out) {
  return base_of(v)->xRandomness(base_of(v), n, out);
}
int v_sleep(sqlite3_vfs* v, int us) { return base_of(v)->xSleep(base_of(v), us); }
int v_current_time(sqlite3_vfs* v, double* t) { return base_of(v)->xCurrentTime(base_of(v), t); }
int v_last_error(sqlite3_vfs* v, int n, char* out) {
  return base_of(v)->xGetLastError(base_of(v), n, out);
}
int v_current_time64(sqlite3_vfs* v, sqlite3_int64* t) {
  return base_of(v)->xCurrentTimeInt64(base_of(v), t);
}

// Fills `shim` as the VFS `name` over `base_name`, sized and named for the
// system's own VFS, which every base wraps.
void fill(Shim& shim, const char* name, const char* base_name, bool makes_files) {
  const sqlite3_vfs* system = sqlite3_vfs_find(base_name);
  shim.base_name = base_name;
  shim.makes_files = makes_files;
  shim.vfs = sqlite3_vfs{};
  shim.vfs.iVersion = 2;
  shim.vfs.szOsFile = static_cast<int>(sizeof(File));
  shim.vfs.mxPathname = system ? system->mxPathname : 512;
  shim.vfs.zName = name;
  shim.vfs.pAppData = &shim;
  shim.vfs.xOpen = v_open;
  shim.vfs.xDelete = v_delete;
  shim.vfs.xAccess = v_access;
  shim.vfs.xFullPathname = v_full_pathname;
  shim.vfs.xDlOpen = v_dlopen;
  shim.vfs.xDlError = v_dlerror;
  shim.vfs.xDlSym = v_dlsym;
  shim.vfs.xDlClose = v_dlclose;
  shim.vfs.xRandomness = v_randomness;
  shim.vfs.xSleep = v_sleep;
  shim.vfs.xCurrentTime = v_current_time;
  shim.vfs.xGetLastError = v_last_error;
  shim.vfs.xCurrentTimeInt64 = v_current_time64;
}

struct Shims {
  Shim locked, unlocked;
};

Shims& shims() {
  // Never destroyed: SQLite keeps pointers to registered VFSes.
  static Shims* made = [] {
    auto* s = new Shims();
    fill(s->locked, "kestrava", nullptr, true);
    fill(s->unlocked, "kestrava-unlocked", "unix-none", false);
    route_log_access();
    sqlite3_vfs_register(&s->locked.vfs, 0);
    sqlite3_vfs_register(&s->unlocked.vfs, 0);
    return s;
  }();
  return *made;
}

}  // namespace

const char* vfs_name(Vfs vfs) {
  Shims& s = shims();
  return vfs == Vfs::Locked ? s.locked.vfs.zName : s.unlocked.vfs.zName;
}

void set_log_made_hook(std::function<void(std::string_view path)> made) {
  log_made_hook() = std::move(made);
}

namespace {

// The file of `db`'s main database where it is one of this VFS's; nothing
// otherwise, with SQLite's answer in `rc`.
File* main_file(sqlite3* db, int& rc) {
  sqlite3_file* f = nullptr;
  rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f);
  const auto ours = [](const sqlite3_io_methods* m) {
    return std::ranges::any_of(kMethods, [m](const sqlite3_io_methods& k) { return m == &k; });
  };
  if (rc != SQLITE_OK || f == nullptr || !ours(f->pMethods)) return nullptr;
  return of(f);
}

}  // namespace

Status keep_logs_for_writing(sqlite3* db, LogsForWriting& logs) {
  int rc = SQLITE_OK;
  File* file = main_file(db, rc);
  if (file == nullptr)
    return fail(TimeSeriesError::sqlite(
        "the catalog's connection does not reach its file through the engine's VFS",
        rc == SQLITE_OK ? SQLITE_MISUSE : rc));
  file->logs = &logs;
  return {};
}

void stop_keeping_logs(sqlite3* db) {
  int rc = SQLITE_OK;
  File* file = main_file(db, rc);
  if (file == nullptr) return;
  let_others_in(file, true);
  // Not to be called later: the caller's logs may be gone by then.
  file->logs = nullptr;
}

}  // namespace kestrava::sqlite
