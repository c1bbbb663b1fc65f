#include "testing/power_cut.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <utility>

#include "storage/hdf5/journal.h"
#include "testing/store_workload.h"

namespace kestrava::testing::power_cut {

namespace fs = std::filesystem;
namespace journal = hdf5::journal;

namespace {

constexpr uint64_t kSector = journal::kSector;

struct State {
  std::string folder;  // with a trailing slash
  std::vector<Op> ops;
};
State* g_state = nullptr;

// The name in the recorded folder of `path`, if it lies there.
std::optional<std::string> name_in_folder(std::string_view path) {
  if (!g_state || !path.starts_with(g_state->folder)) return std::nullopt;
  std::string_view rest = path.substr(g_state->folder.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

void add(Op::Kind kind, std::string_view path, uint64_t offset = 0, std::string bytes = {}) {
  if (!g_state) return;
  if (kind == Op::Kind::FolderSync) {
    std::string_view folder = g_state->folder;
    folder.remove_suffix(1);
    if (path == folder) g_state->ops.push_back(Op{kind, "", 0, {}});
    return;
  }
  if (auto name = name_in_folder(path)) g_state->ops.push_back(Op{kind, *name, offset, std::move(bytes)});
}

// --- the journal layer ------------------------------------------------------------

class Hook : public journal::IoHook {
 public:
  size_t before(journal::IoOp, size_t len) override { return len; }
  void after(journal::IoOp, std::string_view) override {}
  [[noreturn]] void stop() override { std::abort(); }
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
        if (auto to = name_in_folder(e.to)) add(Op::Kind::Rename, e.path, 0, *to);
        break;
    }
  }
};
Hook g_hook;

// --- the catalog: a VFS over the default one ------------------------------------------

sqlite3_vfs* g_real = nullptr;

struct File {
  sqlite3_file base;
  std::string* name;
  bool sync_names;  // the unix VFS syncs the folder at the first sync of such a file
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

int x_close(sqlite3_file* f) {
  const int rc = of(f)->real()->pMethods->xClose(of(f)->real());
  delete of(f)->name;
  return rc;
}
int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
  return of(f)->real()->pMethods->xRead(of(f)->real(), p, n, at);
}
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

const sqlite3_io_methods kMethods = {
    3,           x_close,      x_read,        x_write,         x_truncate,    x_sync,
    x_file_size, x_lock,       x_unlock,      x_check_reserved, x_file_control, x_sector_size,
    x_device,    x_shm_map,    x_shm_lock,    x_shm_barrier,   x_shm_unmap,   x_fetch,
    x_unfetch};

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = of(f);
  file->base.pMethods = nullptr;
  const bool existed = name != nullptr && ::access(name, F_OK) == 0;
  const int rc = g_real->xOpen(g_real, name, file->real(), flags, out_flags);
  if (file->real()->pMethods == nullptr) return rc;
  file->name = new std::string(name ? name : "");
  file->sync_names = (flags & SQLITE_OPEN_CREATE) &&
                     (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL));
  file->base.pMethods = &kMethods;
  if (rc == SQLITE_OK && name && !existed && (flags & SQLITE_OPEN_CREATE))
    add(Op::Kind::Create, *file->name);
  return rc;
}
int v_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  const int rc = g_real->xDelete(g_real, name, sync_dir);
  if (rc == SQLITE_OK) {
    add(Op::Kind::Remove, name);
    if (sync_dir) {
      const std::string n(name);
      add(Op::Kind::FolderSync, n.substr(0, n.rfind('/')));
    }
  }
  return rc;
}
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
  g_real = sqlite3_vfs_find(nullptr);
  if (g_real == nullptr) throw std::runtime_error("no default SQLite VFS");
  g_vfs = sqlite3_vfs{};
  g_vfs.iVersion = 2;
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
  if (sqlite3_vfs_register(&g_vfs, 1) != SQLITE_OK)
    throw std::runtime_error("cannot register the recording SQLite VFS");
}

void unregister_vfs() {
  sqlite3_vfs_unregister(&g_vfs);
  // The default again, as it was.
  sqlite3_vfs_register(g_real, 1);
}

// --- images ------------------------------------------------------------------------

// A file being rebuilt.
struct Rebuilt {
  bool exists = false;
  std::string bytes;
};

void apply(Rebuilt& f, const Op& op, const std::vector<bool>* sectors = nullptr) {
  switch (op.kind) {
    case Op::Kind::Write: {
      if (!f.exists) return;
      const uint64_t end = op.offset + op.bytes.size();
      for (uint64_t p = op.offset; p < end;) {
        const uint64_t q = std::min(end, (p / kSector + 1) * kSector);
        const size_t k = static_cast<size_t>(p / kSector - op.offset / kSector);
        if (!sectors || (*sectors)[k]) {
          if (f.bytes.size() < q) f.bytes.resize(static_cast<size_t>(q), '\0');
          std::memcpy(f.bytes.data() + p, op.bytes.data() + (p - op.offset),
                      static_cast<size_t>(q - p));
        }
        p = q;
      }
      return;
    }
    case Op::Kind::Truncate:
      if (f.exists) f.bytes.resize(static_cast<size_t>(op.offset), '\0');
      return;
    case Op::Kind::Create:
      if (!f.exists) f = Rebuilt{true, {}};
      return;
    case Op::Kind::Remove:
      f = Rebuilt{};
      return;
    default:
      return;
  }
}

size_t sectors_of(const Op& op) {
  if (op.bytes.empty()) return 0;
  return static_cast<size_t>((op.offset + op.bytes.size() - 1) / kSector - op.offset / kSector + 1);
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
  g_state = new State{fs::canonical(folder).string() + "/", {}};
  register_vfs();
  journal::set_io_hook(&g_hook);
}

Recorder::~Recorder() {
  journal::set_io_hook(nullptr);
  unregister_vfs();
  delete g_state;
  g_state = nullptr;
}

void Recorder::mark(const std::string& text) { g_state->ops.push_back(Op{Op::Kind::Mark, "", 0, text}); }

const std::vector<Op>& Recorder::ops() const { return g_state->ops; }

Files snapshot(const fs::path& folder, const std::vector<std::string>& names) {
  Files files;
  for (const std::string& name : names) {
    const fs::path p = folder / name;
    if (fs::exists(p))
      files[name] = workload::read_bytes(p);
    else
      files[name] = std::nullopt;
  }
  return files;
}

void write_files(const Files& files, const fs::path& folder) {
  fs::create_directories(folder);
  for (const auto& [name, bytes] : files)
    if (bytes) std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << *bytes;
}

std::vector<Image> images_at(const Files& base, const std::vector<Op>& ops, size_t done,
                             const std::string& array_file, const std::string& catalog,
                             std::mt19937_64& rng, bool honor_syncs) {
  // What each file's last sync, and the folder's, made durable.
  std::map<std::string, size_t> synced;  // file -> index after its last sync
  size_t names_synced = 0;
  std::set<std::string> names;
  for (const auto& [name, bytes] : base) names.insert(name);
  for (size_t i = 0; i < done; ++i) {
    const Op& op = ops[i];
    if (!op.file.empty()) names.insert(op.file);
    if (op.kind == Op::Kind::Rename) names.insert(op.bytes);
    if (!honor_syncs) continue;
    if (op.kind == Op::Kind::Sync) synced[op.file] = i + 1;
    if (op.kind == Op::Kind::FolderSync) names_synced = i + 1;
  }
  // The operations a power cut may lose.
  std::vector<size_t> unsynced;
  for (size_t i = 0; i < done; ++i) {
    const Op& op = ops[i];
    const bool data = op.kind == Op::Kind::Write || op.kind == Op::Kind::Truncate;
    const bool name = op.kind == Op::Kind::Create || op.kind == Op::Kind::Remove ||
                      op.kind == Op::Kind::Rename;
    if ((data && i >= synced[op.file]) || (name && i >= names_synced)) unsynced.push_back(i);
  }

  std::vector<Choice> choices;
  choices.push_back({"every unsynced write kept (a kill)", true, {}, {}});
  {
    Choice c{"every unsynced write dropped", false, {}, {}};
    for (size_t i : unsynced) c.keep[i] = false;
    choices.push_back(std::move(c));
  }
  for (size_t i : unsynced) {
    Choice c{"op " + std::to_string(i) + " alone dropped", false, {}, {}};
    c.keep[i] = false;
    choices.push_back(std::move(c));
  }
  for (int r = 0; r < 4 && !unsynced.empty(); ++r) {
    Choice c{"random subset " + std::to_string(r), false, {}, {}};
    for (size_t i : unsynced) c.keep[i] = rng() % 2 == 0;
    choices.push_back(std::move(c));
  }
  auto dropping = [&](std::string how, auto lost) {
    Choice c{std::move(how), false, {}, {}};
    for (size_t i : unsynced)
      if (lost(ops[i].file)) c.keep[i] = false;
    choices.push_back(std::move(c));
  };
  const std::string journal_name = array_file + std::string(journal::kSuffix);
  dropping("the array file's writes kept, its journal's lost",
           [&](const std::string& f) { return f == journal_name; });
  dropping("the catalog's writes kept, the array file's lost",
           [&](const std::string& f) { return f == array_file; });
  dropping("the array file's and its journal's writes kept, the catalog's lost",
           [&](const std::string& f) { return f.starts_with(catalog); });
  // Writes of several sectors, torn: some sectors kept, the rest lost.
  std::vector<size_t> long_writes;
  for (size_t i : unsynced)
    if (ops[i].kind == Op::Kind::Write && sectors_of(ops[i]) > 1) long_writes.push_back(i);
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
    std::map<std::string, Rebuilt> files;
    for (const std::string& name : names) {
      auto it = base.find(name);
      if (it != base.end() && it->second) files[name] = Rebuilt{true, *it->second};
      else files[name] = Rebuilt{};
    }
    for (size_t i = 0; i < done; ++i) {
      const Op& op = ops[i];
      if (op.file.empty()) continue;
      if (auto k = c.keep.find(i); k != c.keep.end() && !k->second) continue;
      if (op.kind == Op::Kind::Rename) {
        files[op.bytes] = std::exchange(files[op.file], Rebuilt{});
        continue;
      }
      auto torn = c.torn.find(i);
      apply(files[op.file], op, torn == c.torn.end() ? nullptr : &torn->second);
    }
    Image image{c.how, c.kill, {}};
    std::string key;
    for (const auto& [name, f] : files) {
      image.files[name] = f.exists ? std::optional<std::string>(f.bytes) : std::nullopt;
      key += name + (f.exists ? "+" + workload::digest(f.bytes) : "-");
    }
    if (!seen.insert(key).second && !c.kill) continue;
    images.push_back(std::move(image));
  }
  return images;
}

}  // namespace kestrava::testing::power_cut
