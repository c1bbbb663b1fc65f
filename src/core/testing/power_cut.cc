/*
 * Records the operations that the journal layer and SQLite make on one folder's files, and
 * rebuilds the states a power cut could have left that folder in. A Recorder installs a journal
 * hook and a SQLite VFS, and both feed add(), which appends to the single global State and may end
 * or pause the process at a chosen count. images_at() later works on the record alone: lay_out()
 * finds which file each operation reached, a list of choices says which unsynced operations are
 * lost, and each choice is replayed over the base. write_files() puts a result on disk.
 */
#include "testing/power_cut.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <utility>

#include "metadata/sqlite/vfs.h"
#include "storage/hdf5/journal.h"
#include "testing/store_workload.h"
#include "testing/temp_dir.h"

namespace kestrava::testing::power_cut {

namespace fs = std::filesystem;
namespace journal = hdf5::journal;

namespace {

constexpr uint64_t kSector = journal::kSector;

// Lives as long as its Recorder. `counted` only grows, and stop_at and pause_at are absolute
// values of it, not distances.
struct State {
  std::string folder;  // with a trailing slash
  std::vector<Op> ops;
  uint64_t counted = 0;   // the operations on the files so far
  uint64_t stop_at = 0;   // stop_after's n; 0: never
  int stop_code = 0;
  uint64_t pause_at = 0;  // pause_after's n; 0: never
  std::function<void()> pause{};
  std::function<int(journal::IoOp)> fail{};  // fail_with's
};
State* g_state = nullptr;

// The name in the recorded folder of `path`, if it lies there.
std::optional<std::string> name_in_folder(std::string_view path) {
  // The trailing slash of `folder` keeps a sibling from matching: with "/t/a/", the path "/t/a/x"
  // gives "x", while "/t/ab/x" and "/t/a/b/x" give nothing.
  if (!g_state || !path.starts_with(g_state->folder)) return std::nullopt;
  std::string_view rest = path.substr(g_state->folder.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

// Appends one operation and counts it; a path outside the folder returns before the count. `bytes`
// holds the data of a Write, the text of a Step, and the new name of a Rename or Link.
void add(Op::Kind kind, std::string_view path, uint64_t offset = 0, std::string bytes = {}) {
  if (!g_state) return;
  if (kind == Op::Kind::Step) {
    g_state->ops.push_back(Op{kind, "", 0, std::move(bytes)});
  } else if (kind == Op::Kind::FolderSync) {
    std::string_view folder = g_state->folder;
    // State keeps the folder with a trailing slash, which has to go before the comparison with the
    // reported path.
    folder.remove_suffix(1);
    if (path != folder) return;
    g_state->ops.push_back(Op{kind, "", 0, {}});
  } else if (auto name = name_in_folder(path)) {
    g_state->ops.push_back(Op{kind, *name, offset, std::move(bytes)});
  } else {
    return;
  }
  // The operation reached the operating system: a kill right after it.
  if (++g_state->counted == g_state->stop_at) ::_exit(g_state->stop_code);
  // The count is at least 1 by now, so a pause_at or stop_at of 0 matches nothing. The operation
  // is already in `ops` when the pause runs.
  if (g_state->counted == g_state->pause_at) g_state->pause();
}

// --- the journal layer ------------------------------------------------------------

class Hook : public journal::IoHook {
 public:
  size_t before(journal::IoOp, size_t len) override { return len; }
  void after(journal::IoOp, std::string_view) override {}
  [[noreturn]] void stop() override { std::abort(); }
  // 0 when no recorder is live or it was given no function.
  int fail(journal::IoOp op) override { return g_state && g_state->fail ? g_state->fail(op) : 0; }
  void record(const journal::DiskEvent& e) override {
    using K = journal::DiskEvent::Kind;
    switch (e.kind) {
      case K::Write:
        add(Op::Kind::Write, e.path, e.offset,
            std::string(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size()));
        break;
      case K::Truncate:
        add(Op::Kind::Truncate, e.path, e.offset);
        break;
      case K::Sync:
        add(Op::Kind::Sync, e.path);
        break;
      case K::Create:
        add(Op::Kind::Create, e.path);
        break;
      case K::Remove:
        add(Op::Kind::Remove, e.path);
        break;
      case K::FolderSync:
        add(Op::Kind::FolderSync, e.path);
        break;
      case K::Rename:
        // The new name must lie in the folder too; add() then drops the operation if the old one
        // does not.
        if (auto to = name_in_folder(e.to)) add(Op::Kind::Rename, e.path, 0, std::move(*to));
        break;
      case K::Link:
        if (auto to = name_in_folder(e.to)) add(Op::Kind::Link, e.path, 0, std::move(*to));
        break;
    }
  }
};
Hook g_hook;

// --- the catalog: a VFS over the default one ------------------------------------------

sqlite3_vfs* g_real = nullptr;

// SQLite allocates szOsFile bytes for each open file. This struct takes the front and the real
// VFS's own file object follows directly, which is where real() points. `base` must stay the first
// member, because of() casts SQLite's pointer to it.
struct File {
  sqlite3_file base;
  std::string* name;
  bool sync_names;  // the unix VFS syncs the folder at the first sync of such a file
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

int x_close(sqlite3_file* f) {
  const int rc = of(f)->real()->pMethods->xClose(of(f)->real());
  // The name was allocated in v_open() and is freed whatever the real close returned.
  delete of(f)->name;
  return rc;
}
int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
  return of(f)->real()->pMethods->xRead(of(f)->real(), p, n, at);
}
// The real write goes first and is recorded only on success, so the record holds what the
// operating system accepted. x_truncate(), x_sync() and v_delete() keep the same order.
int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
  const int rc = of(f)->real()->pMethods->xWrite(of(f)->real(), p, n, at);
  if (rc == SQLITE_OK)
    add(Op::Kind::Write, *of(f)->name, static_cast<uint64_t>(at),
        std::string(static_cast<const char*>(p), static_cast<size_t>(n)));
  return rc;
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  const int rc = of(f)->real()->pMethods->xTruncate(of(f)->real(), size);
  if (rc == SQLITE_OK) add(Op::Kind::Truncate, *of(f)->name, static_cast<uint64_t>(size));
  return rc;
}
int x_sync(sqlite3_file* f, int flags) {
  const int rc = of(f)->real()->pMethods->xSync(of(f)->real(), flags);
  if (rc == SQLITE_OK) {
    add(Op::Kind::Sync, *of(f)->name);
    // The exchange clears the flag, so a file brings at most one folder sync. It is recorded after
    // the file's own sync, and from there on the names made earlier count as durable.
    if (std::exchange(of(f)->sync_names, false)) {
      const std::string& name = *of(f)->name;
      add(Op::Kind::FolderSync, name.substr(0, name.rfind('/')));
    }
  }
  return rc;
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return of(f)->real()->pMethods->xFileSize(of(f)->real(), size);
}
int x_lock(sqlite3_file* f, int l) { return of(f)->real()->pMethods->xLock(of(f)->real(), l); }
int x_unlock(sqlite3_file* f, int l) { return of(f)->real()->pMethods->xUnlock(of(f)->real(), l); }
int x_check_reserved(sqlite3_file* f, int* out) {
  return of(f)->real()->pMethods->xCheckReservedLock(of(f)->real(), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return of(f)->real()->pMethods->xFileControl(of(f)->real(), op, arg);
}
int x_sector_size(sqlite3_file* f) { return of(f)->real()->pMethods->xSectorSize(of(f)->real()); }
int x_device(sqlite3_file* f) {
  return of(f)->real()->pMethods->xDeviceCharacteristics(of(f)->real());
}
int x_shm_map(sqlite3_file* f, int pg, int size, int extend, void volatile** pp) {
  return of(f)->real()->pMethods->xShmMap(of(f)->real(), pg, size, extend, pp);
}
int x_shm_lock(sqlite3_file* f, int at, int n, int flags) {
  return of(f)->real()->pMethods->xShmLock(of(f)->real(), at, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { of(f)->real()->pMethods->xShmBarrier(of(f)->real()); }
int x_shm_unmap(sqlite3_file* f, int del) {
  return of(f)->real()->pMethods->xShmUnmap(of(f)->real(), del);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** pp) {
  return of(f)->real()->pMethods->xFetch(of(f)->real(), at, n, pp);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return of(f)->real()->pMethods->xUnfetch(of(f)->real(), at, p);
}

// Version 3 tells SQLite that the shared-memory methods and xFetch/xUnfetch are present, so the
// real file's table must have them too. Changes made through memory mapped by xShmMap pass no
// method here and are not recorded.
const sqlite3_io_methods kMethods = {
    3,           x_close,      x_read,        x_write,         x_truncate,    x_sync,
    x_file_size, x_lock,       x_unlock,      x_check_reserved, x_file_control, x_sector_size,
    x_device,    x_shm_map,    x_shm_lock,    x_shm_barrier,   x_shm_unmap,   x_fetch,
    x_unfetch};

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = of(f);
  // SQLite calls xClose after a failed open if pMethods is set, so it stays null until the real
  // file has methods to close with.
  file->base.pMethods = nullptr;
  // Must be asked before the real open, which may create the file and so hide whether it was
  // there.
  const bool existed = name != nullptr && ::access(name, F_OK) == 0;
  const int rc = g_real->xOpen(g_real, name, file->real(), flags, out_flags);
  if (file->real()->pMethods == nullptr) return rc;
  // SQLite passes no name for a temporary file; the empty string lies outside the folder, so add()
  // ignores its operations.
  file->name = new std::string(name ? name : "");
  file->sync_names = (flags & SQLITE_OPEN_CREATE) &&
                     (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL));
  file->base.pMethods = &kMethods;
  // An open that found the file records nothing; a Create therefore stands for a name that came
  // into being.
  if (rc == SQLITE_OK && name && !existed && (flags & SQLITE_OPEN_CREATE))
    add(Op::Kind::Create, *file->name);
  return rc;
}
int v_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  const int rc = g_real->xDelete(g_real, name, sync_dir);
  if (rc == SQLITE_OK) {
    add(Op::Kind::Remove, name);
    // The folder sync follows the Remove in the record, which makes the removal durable in the
    // images.
    if (sync_dir) {
      const std::string n(name);
      add(Op::Kind::FolderSync, n.substr(0, n.rfind('/')));
    }
  }
  return rc;
}
// From here on the calls are passed through unrecorded. They hand over g_real, not this VFS,
// because the real functions expect their own object as the first argument.
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int v_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* v_dlopen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void v_dlerror(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*v_dlsym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void v_dlclose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int v_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int v_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int v_current_time(sqlite3_vfs*, double* t) { return g_real->xCurrentTime(g_real, t); }
int v_last_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int v_current_time64(sqlite3_vfs*, sqlite3_int64* t) {
  return g_real->xCurrentTimeInt64(g_real, t);
}

sqlite3_vfs g_vfs = {};

void register_vfs() {
  // Must come before the registration below: afterwards the default would be g_vfs itself, and
  // each forwarded call would call itself without end.
  g_real = sqlite3_vfs_find(nullptr);
  if (g_real == nullptr) throw std::runtime_error("no default SQLite VFS");
  g_vfs = sqlite3_vfs{};
  // Version 2 is the one that adds xCurrentTimeInt64; the system-call methods of version 3 are not
  // offered.
  g_vfs.iVersion = 2;
  // Room for both objects: with a File of 24 bytes and a real file of 120, SQLite allocates 144.
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
  g_vfs.mxPathname = g_real->mxPathname;
  g_vfs.zName = "kestrava-power-cut";
  g_vfs.xOpen = v_open;
  g_vfs.xDelete = v_delete;
  g_vfs.xAccess = v_access;
  g_vfs.xFullPathname = v_full_pathname;
  g_vfs.xDlOpen = v_dlopen;
  g_vfs.xDlError = v_dlerror;
  g_vfs.xDlSym = v_dlsym;
  g_vfs.xDlClose = v_dlclose;
  g_vfs.xRandomness = v_randomness;
  g_vfs.xSleep = v_sleep;
  g_vfs.xCurrentTime = v_current_time;
  g_vfs.xGetLastError = v_last_error;
  g_vfs.xCurrentTimeInt64 = v_current_time64;
  // The 1 makes this the default VFS, so a connection opened without naming a VFS goes through it.
  // One opened earlier keeps the VFS it has and is not recorded.
  if (sqlite3_vfs_register(&g_vfs, 1) != SQLITE_OK)
    throw std::runtime_error("cannot register the recording SQLite VFS");
  // The catalog's logs are made by the engine's own VFS, over this one.
  sqlite::set_log_made_hook([](std::string_view path) { add(Op::Kind::Create, path); });
}

void unregister_vfs() {
  sqlite::set_log_made_hook({});
  sqlite3_vfs_unregister(&g_vfs);
  // The default again, as it was.
  sqlite3_vfs_register(g_real, 1);
}

// --- images ------------------------------------------------------------------------

// A file's bytes being rebuilt.
void apply(std::string& f, const Op& op, const std::vector<bool>* sectors = nullptr) {
  if (op.kind == Op::Kind::Truncate) {
    // Sets the size either way: a longer file is cut, a shorter one is filled with zero bytes.
    f.resize(static_cast<size_t>(op.offset), '\0');
    return;
  }
  if (op.kind != Op::Kind::Write) return;
  const uint64_t end = op.offset + op.bytes.size();
  // Goes piece by piece, each ending at a sector boundary or at the end of the write; `k` numbers
  // the sectors from the first one the write touches.
  for (uint64_t p = op.offset; p < end;) {
    const uint64_t q = std::min(end, (p / kSector + 1) * kSector);
    const size_t k = static_cast<size_t>(p / kSector - op.offset / kSector);
    if (!sectors || (*sectors)[k]) {
      // Growth happens for kept sectors alone. A lost sector beyond the old end reads as zeros if
      // a later one is kept, and leaves the file short if none is.
      if (f.size() < q) f.resize(static_cast<size_t>(q), '\0');
      std::memcpy(f.data() + p, op.bytes.data() + (p - op.offset), static_cast<size_t>(q - p));
    }
    p = q;
  }
}

// Counts the sectors touched, which can be more than the length suggests. If a sector were 512
// bytes, 100 bytes at offset 500 would end at byte 599 and touch 599/512 - 500/512 + 1 = 2. This
// matches apply()'s `k`, so a vector of this size covers each piece.
size_t sectors_of(const Op& op) {
  if (op.bytes.empty()) return 0;
  return static_cast<size_t>((op.offset + op.bytes.size() - 1) / kSector - op.offset / kSector + 1);
}

// Splits the operations by what makes them durable: data by a sync of its file, name changes by a
// sync of the folder.
bool is_data(Op::Kind k) { return k == Op::Kind::Write || k == Op::Kind::Truncate; }

// What part a file plays in a store, by its name.
enum class Role : uint8_t { ArrayFile, Journal, Catalog };
Role role_of(const std::string& name) {
  // Tested first and anywhere in the name, so "a.sqlite-wal" counts as part of a catalog.
  if (name.find(".sqlite") != std::string::npos) return Role::Catalog;
  if (name.ends_with(journal::kSuffix)) return Role::Journal;
  return Role::ArrayFile;
}

// The record read as the process saw the folder: which file each operation
// reached. Files are numbered: the base's first, then each Create's.
struct Layout {
  std::map<std::string, size_t> base_names;  // name -> file, when the record began
  std::vector<std::optional<std::string>> start;  // per file: its bytes then (base files)
  std::vector<std::string> first_name;            // per file, for a report
  std::vector<std::optional<size_t>> file_of;     // per op: the file it reached, if any
  std::set<std::string> names;                    // every name the base or the record holds
};

// Walks the first `done` operations with none lost. The file numbers it gives do not depend on
// names, so images_at() can leave out a Create or Rename and still send later writes to the right
// file.
Layout lay_out(const Files& base, const std::vector<Op>& ops, size_t done) {
  Layout l;
  std::map<std::string, size_t> live;
  // A name's last file: a write through a descriptor opened before the
  // name went (renamed away or deleted) still reaches that file.
  std::map<std::string, size_t> last;
  auto make = [&](const std::string& name, std::optional<std::string> bytes) {
    l.start.push_back(std::move(bytes));
    l.first_name.push_back(name);
    return l.start.size() - 1;
  };
  for (const auto& [name, bytes] : base) {
    l.names.insert(name);
    // An entry without bytes is a known name with no file behind it: it is listed in `names` but
    // gets no number.
    if (!bytes) continue;
    const size_t f = make(name, *bytes);
    l.base_names[name] = live[name] = last[name] = f;
  }
  l.file_of.resize(done);
  for (size_t i = 0; i < done; ++i) {
    const Op& op = ops[i];
    // A Step, Mark or FolderSync has no file name, and its file_of stays empty.
    if (op.file.empty()) continue;
    l.names.insert(op.file);
    auto file_named = [&](const std::string& name) -> std::optional<size_t> {
      if (auto it = live.find(name); it != live.end()) return it->second;
      // If file 0 is renamed from x to y, a later write recorded under x finds no live x and gets
      // file 0 from here.
      if (auto it = last.find(name); it != last.end()) return it->second;
      return std::nullopt;
    };
    switch (op.kind) {
      case Op::Kind::Write:
      case Op::Kind::Truncate:
      case Op::Kind::Sync:
        // A file no Create of the record made and the base did not hold:
        // one of its own that no name reaches.
        if (!(l.file_of[i] = file_named(op.file))) l.file_of[i] = last[op.file] = make(op.file, "");
        break;
      case Op::Kind::Create:
        // An open that finds the file there makes nothing.
        if (live.contains(op.file)) break;
        // Gives a new number even if the name was used before, so the bytes of a removed file do
        // not mix with those of its successor.
        l.file_of[i] = live[op.file] = last[op.file] = make(op.file, std::nullopt);
        break;
      case Op::Kind::Remove:
        if (auto it = live.find(op.file); it != live.end()) {
          l.file_of[i] = it->second;
          // Only the name goes. The file keeps its number and its entry in `last`, as another link
          // or an open descriptor may still reach it.
          live.erase(it);
        }
        break;
      case Op::Kind::Rename:
        l.names.insert(op.bytes);
        if (auto it = live.find(op.file); it != live.end()) {
          const size_t f = it->second;
          l.file_of[i] = f;
          live.erase(it);
          // A file that had the new name before loses it here but keeps its number and its bytes.
          live[op.bytes] = last[op.bytes] = f;
        }
        break;
      case Op::Kind::Link:
        l.names.insert(op.bytes);
        if (auto it = live.find(op.file); it != live.end()) {
          const size_t f = it->second;
          l.file_of[i] = f;
          live[op.bytes] = last[op.bytes] = f;
        }
        break;
      default:
        break;
    }
  }
  return l;
}

// What becomes of each unsynced operation in one image.
struct Choice {
  std::string how;
  bool kill = false;
  std::map<size_t, bool> keep;                       // op index -> kept (default: kept)
  std::map<size_t, std::vector<bool>> torn;          // op index -> the sectors kept
};

}  // namespace

Recorder::Recorder(const fs::path& folder) {
  if (g_state) throw std::runtime_error("one power-cut recorder at a time");
  // canonical() needs an existing folder and resolves symbolic links. name_in_folder() compares
  // plain text, so a path reported under another spelling of the folder is not recorded.
  g_state = new State{fs::canonical(folder).string() + "/", {}};
  register_vfs();
  journal::set_io_hook(&g_hook);
}

// The sources of operations are detached before the State they write to is deleted.
Recorder::~Recorder() {
  journal::set_io_hook(nullptr);
  unregister_vfs();
  delete g_state;
  g_state = nullptr;
}

// A Step reaches no file and changes no image, but it counts, so stop_after() and pause_after()
// can land on it.
void count_step(const std::string& what) { add(Op::Kind::Step, {}, 0, what); }

// Goes around add(), so a mark moves no count and triggers no stop or pause. disk_ops() leaves
// marks out for the same reason.
void Recorder::mark(const std::string& text) { g_state->ops.push_back(Op{Op::Kind::Mark, "", 0, text}); }

const std::vector<Op>& Recorder::ops() const { return g_state->ops; }

void Recorder::stop_after(uint64_t n, int code) {
  // `n` is counted from now: with 10 operations so far, stop_after(3) sets 13, and the process
  // exits right after the third one from here. An `n` of 0 switches the stop off.
  g_state->stop_at = n == 0 ? 0 : g_state->counted + n;
  g_state->stop_code = code;
}

void Recorder::pause_after(uint64_t n, std::function<void()> pause) {
  g_state->pause_at = n == 0 ? 0 : g_state->counted + n;
  g_state->pause = std::move(pause);
}

void Recorder::fail_with(std::function<int(journal::IoOp)> fail) { g_state->fail = std::move(fail); }

Files snapshot(const fs::path& folder) {
  Files files;
  for (const fs::directory_entry& e : entries(folder))
    if (e.is_regular_file()) files[e.path().filename().string()] = workload::read_bytes(e.path());
  return files;
}

size_t disk_ops(const std::vector<Op>& ops) {
  return static_cast<size_t>(std::count_if(
      ops.begin(), ops.end(), [](const Op& op) { return op.kind != Op::Kind::Mark; }));
}

Links links_in(const fs::path& folder) {
  // The set sorts the names, so the result does not depend on the order the folder is listed in:
  // for a and b on one file, it is b that links to a.
  std::set<std::string> names;
  for (const fs::directory_entry& e : entries(folder))
    if (e.is_regular_file()) names.insert(e.path().filename().string());
  Links links;
  // An inode number is unique only within its device, so the key needs both.
  std::map<std::pair<dev_t, ino_t>, std::string> first_name_of;
  for (const std::string& name : names) {
    struct stat st;
    if (::stat((folder / name).c_str(), &st) != 0) continue;
    if (auto [first, made] = first_name_of.emplace(std::pair(st.st_dev, st.st_ino), name); !made)
      links[name] = first->second;
  }
  return links;
}

void write_files(const Files& files, const fs::path& folder, const Links& links) {
  fs::create_directories(folder);
  // A linked name is left to the loop below. A name without bytes is skipped, not deleted, so
  // `folder` should not hold it already.
  for (const auto& [name, bytes] : files)
    if (bytes && !links.contains(name))
      std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << *bytes;
  // Links come after the files because the name they point to must exist. The remove clears an
  // older entry, which would make create_hard_link() fail.
  for (const auto& [name, first] : links) {
    fs::remove(folder / name);
    fs::create_hard_link(folder / first, folder / name);
  }
}

std::vector<Image> images_at(const Files& base, const std::vector<Op>& ops, size_t done,
                             std::mt19937_64& rng, bool honor_syncs) {
  const Layout layout = lay_out(base, ops, done);
  // What each file's last sync, and the folder's, made durable.
  std::map<size_t, size_t> synced;  // file -> index after its last sync
  size_t names_synced = 0;
  // With honor_syncs false the loop does not run, so nothing counts as durable and every operation
  // that reached a file can be lost.
  for (size_t i = 0; i < done && honor_syncs; ++i) {
    // lay_out() gives a Sync a file even when it has to make one, so file_of holds a value here.
    if (ops[i].kind == Op::Kind::Sync) synced[*layout.file_of[i]] = i + 1;
    if (ops[i].kind == Op::Kind::FolderSync) names_synced = i + 1;
  }
  // The operations a power cut may lose: a file's data past its last sync,
  // a name past the folder's.
  std::vector<size_t> unsynced;
  for (size_t i = 0; i < done; ++i) {
    if (!layout.file_of[i] || ops[i].kind == Op::Kind::Sync) continue;
    // A file with no sync gets 0 here, so all its data can be lost. For a write at 0, a sync at 1
    // and a write at 2, `after` is 2 and just the last write is unsynced.
    const size_t after = is_data(ops[i].kind) ? synced[*layout.file_of[i]] : names_synced;
    if (i >= after) unsynced.push_back(i);
  }

  std::vector<Choice> choices;
  // Put first, with nothing lost: after a kill the operating system still holds all that was
  // written to it.
  choices.push_back({"every unsynced write kept (a kill)", true, {}, {}});
  auto dropping = [&](std::string how, auto lost) {
    Choice c{std::move(how), false, {}, {}};
    for (size_t i : unsynced)
      if (lost(i)) c.keep[i] = false;
    // A choice that loses nothing would repeat the kill and is not added.
    if (!c.keep.empty()) choices.push_back(std::move(c));
  };
  dropping("every unsynced write dropped", [](size_t) { return true; });
  for (size_t i : unsynced)
    dropping("op " + std::to_string(i) + " alone dropped", [&](size_t j) { return j == i; });
  for (int r = 0; r < 4 && !unsynced.empty(); ++r) {
    Choice c{"random subset " + std::to_string(r), false, {}, {}};
    for (size_t i : unsynced) c.keep[i] = rng() % 2 == 0;
    choices.push_back(std::move(c));
  }
  dropping("every unsynced name change dropped, every write kept",
           [&](size_t i) { return !is_data(ops[i].kind); });
  // Covers a file whose new name survived while its contents did not: it shows up empty or with
  // older bytes.
  dropping("every unsynced name change kept, every write dropped",
           [&](size_t i) { return is_data(ops[i].kind); });
  // One kind of file, or one file, whose unsynced operations (its data and
  // its names) are all lost while the others' are kept.
  auto role_lost = [&](std::string how, Role lost) {
    // The role follows the name the operation was recorded under, so a rename counts for its old
    // name.
    dropping(std::move(how), [&](size_t i) { return role_of(ops[i].file) == lost; });
  };
  role_lost("the array files' writes kept, their journals' lost", Role::Journal);
  role_lost("the catalogs' writes kept, the array files' lost", Role::ArrayFile);
  role_lost("the array files' and journals' writes kept, the catalogs' lost", Role::Catalog);
  std::set<size_t> touched;
  for (size_t i : unsynced) touched.insert(*layout.file_of[i]);
  // With a single file touched, losing its operations is the same as dropping everything, which is
  // already in the list.
  if (touched.size() > 1)
    for (size_t f : touched)
      dropping(layout.first_name[f] + "'s writes and names alone lost",
               [&](size_t i) { return layout.file_of[i] == f; });
  // Writes of several sectors, torn: some sectors kept, the rest lost.
  std::vector<size_t> long_writes;
  // A write within one sector is either kept whole or lost, so it is not a candidate for tearing.
  for (size_t i : unsynced)
    if (ops[i].kind == Op::Kind::Write && sectors_of(ops[i]) > 1) long_writes.push_back(i);
  // Round 0 keeps the leading sectors, 2 of 5 for example; the later rounds draw each sector at
  // random. All other operations are kept, including those after the torn one.
  for (int t = 0; t < 3 && !long_writes.empty(); ++t) {
    const size_t i = long_writes[rng() % long_writes.size()];
    std::vector<bool> kept(sectors_of(ops[i]));
    if (t == 0) {
      // The first half of its sectors.
      for (size_t k = 0; k < kept.size() / 2; ++k) kept[k] = true;
    } else {
      for (size_t k = 0; k < kept.size(); ++k) kept[k] = rng() % 2 == 0;
    }
    Choice c{"op " + std::to_string(i) + " torn", false, {}, {}};
    c.torn[i] = std::move(kept);
    choices.push_back(std::move(c));
  }

  std::vector<Image> images;
  std::set<std::string> seen;
  for (const Choice& c : choices) {
    // Bytes belong to file numbers and names are a separate map, so a file can keep its data and
    // lose its name, or the reverse.
    std::vector<std::string> bytes(layout.start.size());
    for (size_t f = 0; f < bytes.size(); ++f)
      if (layout.start[f]) bytes[f] = *layout.start[f];
    std::map<std::string, size_t> names = layout.base_names;
    for (size_t i = 0; i < done; ++i) {
      const Op& op = ops[i];
      if (!layout.file_of[i]) continue;
      if (auto k = c.keep.find(i); k != c.keep.end() && !k->second) continue;
      const size_t f = *layout.file_of[i];
      switch (op.kind) {
        case Op::Kind::Create:
          names[op.file] = f;
          break;
        case Op::Kind::Remove:
          names.erase(op.file);
          break;
        case Op::Kind::Rename:
          names.erase(op.file);
          // The file comes from the layout, not from `names`, so a kept Rename gives the file its
          // new name even if its Create was lost.
          names[op.bytes] = f;
          break;
        case Op::Kind::Link:
          names[op.bytes] = f;
          break;
        // A Sync lands here as well, and apply() ignores it.
        default: {
          auto torn = c.torn.find(i);
          apply(bytes[f], op, torn == c.torn.end() ? nullptr : &torn->second);
        }
      }
    }
    Image image{c.how, c.kill, {}, {}};
    std::string key;
    std::map<size_t, std::string> first_name_of;  // file -> the first name reaching it
    // Goes through every known name, so one that is gone appears with no bytes instead of being
    // left out.
    for (const std::string& name : layout.names) {
      auto it = names.find(name);
      image.files[name] =
          it == names.end() ? std::nullopt : std::optional<std::string>(bytes[it->second]);
      // The key describes the whole folder: "-" for an absent name, "+" and a digest for a present
      // one. The "=" part below tells two links to one file from two files with equal bytes.
      key += name + (it == names.end() ? "-" : "+" + workload::digest(bytes[it->second]));
      if (it == names.end()) continue;
      if (auto [first, made] = first_name_of.emplace(it->second, name); !made) {
        image.links[name] = first->second;
        key += "=" + first->second;
      }
    }
    // Different choices can lead to the same folder, and the first one is returned. The kill heads
    // the list, so it is its later twins that are dropped.
    if (!seen.insert(key).second && !c.kill) continue;
    images.push_back(std::move(image));
  }
  return images;
}

}  // namespace kestrava::testing::power_cut
