// OpenGuard: a store's registration in OPEN_ARTIFACTS, the process-wide list
// of open stores, which refuses a second handle on one store in one process,
// together with the store path's lock across processes (PathLock). A store
// is told by its files, whatever names reach them, and by its path while it
// has none yet. The registration and the lock last as long as the guard; in
// a forked child, the parent's registrations stand for the inherited
// handles, and the parent's locks stay the parent's.
#pragma once

#include <cstdint>
#include <filesystem>

#include "error.h"
#include "store/path_lock.h"

namespace kestrava::store {

class OpenGuard {
 public:
  // Registers `path` by its canonical form (canonical_store_path) and by the
  // identities (file_id) of its array file and of its catalog file
  // (catalog_file) where they exist. StoreInUse naming `path` as given when
  // a store this process opened has a path equal to it component by
  // component, or shares a file with it: a hard link is the file it links
  // to. In a forked child, such a store that the parent registered is Io
  // (EBUSY) naming the parent: until the child closes the handle it
  // inherited, HDF5 would give a new open that handle's file, which never
  // writes in the child.
  // A registered store's files are looked up again at its path first (a
  // save or a compaction puts new files under the same names); where its
  // path no longer leads to a file, the identity seen before stands. A path
  // that cannot be resolved is registered as it falls back.
  // Then takes the path's lock in `mode` (PathLock::take): Io "in use"
  // while another process holds a lock that conflicts, and nothing is
  // registered.
  static Result<OpenGuard> acquire(const std::filesystem::path& path, LockMode mode);

  // The path's lock, shared, for a call that reads the store at `path`
  // without opening it (the source of a copy): unheld when this process has
  // that store open, whose own lock already keeps writers elsewhere out;
  // otherwise as PathLock::take gives it.
  static Result<PathLock> lock_for_reading(const std::filesystem::path& path);

  OpenGuard(OpenGuard&& other) noexcept;
  OpenGuard& operator=(OpenGuard&& other) noexcept;
  OpenGuard(const OpenGuard&) = delete;
  OpenGuard& operator=(const OpenGuard&) = delete;
  // Unregisters the store.
  ~OpenGuard();

  // The canonical form held in the registry.
  const std::filesystem::path& path() const { return path_; }

 private:
  OpenGuard(std::filesystem::path path, uint64_t token) : path_(std::move(path)), token_(token) {}
  // The registration alone, as acquire() makes it before taking the lock.
  static Result<OpenGuard> register_store(const std::filesystem::path& path);
  void release();

  std::filesystem::path path_;
  // This registration's number in the registry; 0 once released or moved from.
  uint64_t token_ = 0;
  // Released before the registration goes: a thread of this process that
  // finds the store unregistered never finds its path still locked here.
  PathLock lock_;
};

// Whether a path equal (component by component) to `path` is registered,
// by this process or one it was forked from; for tests and diagnostics.
bool is_registered(const std::filesystem::path& canonical);

}  // namespace kestrava::store
