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
  // Whether this connection holds the database alone, its lock raised to
  // exclusive by its first lock, until SQLite has opened its logs.
  bool alone;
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
    return SQLITE_OK;
  }
  // What the attempt took on the way (the pending byte) goes again.
  (void)base->xUnlock(file->real, SQLITE_LOCK_SHARED);
  if (rc != SQLITE_BUSY) return refuse(rc, {});
  if (Status usable = logs.check_shared(); !usable) return refuse(SQLITE_BUSY, usable);
  logs.refusal.reset();
  file->logs = nullptr;
  return SQLITE_OK;
}

// Lets the database down to shared once a connection that held it alone
// holds its logs, letting other connections in.
void let_others_in(File* file) {
  if (!file->alone) return;
  file->alone = false;
  (void)file->real->pMethods->xUnlock(file->real, SQLITE_LOCK_SHARED);
  LogsForWriting* logs = std::exchange(file->logs, nullptr);
  if (logs) logs->shared();
}

int x_lock(sqlite3_file* f, int l) {
  if (File* file = of(f); file->logs && !file->alone && l == SQLITE_LOCK_SHARED)
    return lock_with_logs(file);
  return base_methods(f)->xLock(real(f), l);
}
int x_unlock(sqlite3_file* f, int l) {
  // SQLite lets go of what it took: the exclusive hold goes with it.
  if (File* file = of(f); file->alone) {
    file->alone = false;
    file->logs = nullptr;
  }
  return base_methods(f)->xUnlock(real(f), l);
}
int x_check_reserved(sqlite3_file* f, int* out) {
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
    make_log(*file->db + "-shm", file->db->c_str());
    file->shm_made = true;
  }
  const int rc = base_methods(f)->xShmMap(real(f), page, size, extend, pp);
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
  if (log && (flags & SQLITE_OPEN_CREATE)) make_log(name, sqlite3_filename_database(name));
  file->real = static_cast<sqlite3_file*>(std::calloc(1, static_cast<size_t>(base->szOsFile)));
  if (file->real == nullptr) return SQLITE_NOMEM;
  const int rc = base->xOpen(base, name, file->real, flags, out_flags);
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

Status keep_logs_for_writing(sqlite3* db, LogsForWriting& logs) {
  sqlite3_file* f = nullptr;
  const int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f);
  const auto ours = [](const sqlite3_io_methods* m) {
    return std::ranges::any_of(kMethods, [m](const sqlite3_io_methods& k) { return m == &k; });
  };
  if (rc != SQLITE_OK || f == nullptr || !ours(f->pMethods))
    return fail(TimeSeriesError::sqlite(
        "the catalog's connection does not reach its file through the engine's VFS",
        rc == SQLITE_OK ? SQLITE_MISUSE : rc));
  of(f)->logs = &logs;
  return {};
}

}  // namespace kestrava::sqlite
