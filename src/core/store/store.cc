// The Store's own state: building it from its parts, the write guard every
// write passes, and the array file swapped under it by a save.
#include "store/store.h"

#include <fmt/format.h>

#include "log/log.h"
#include "storage/memory.h"

namespace kestrava {

Store Store::from_parts(std::unique_ptr<StorageBackend> backend, MetadataStore catalog,
                        bool read_only, std::optional<std::filesystem::path> path,
                        bool catalog_in_memory, std::optional<store::OpenGuard> guard) {
  if (!backend) fatal("a store needs a backend");
  // Held absolute, as the working directory makes it now: a save or a
  // compaction replaces the store's own files, never those that a relative
  // path names after a change of directory.
  if (path) {
    std::error_code ec;
    if (std::filesystem::path whole = std::filesystem::absolute(*path, ec); !ec) path = whole;
  }
  Store s(std::move(backend), std::move(catalog), std::move(path), std::move(guard));
  s.note_own_files();
  s.read_only_ = read_only;
  s.catalog_in_memory_ = catalog_in_memory;
  return s;
}

Status Store::refuse_if_failed() const {
  KESTRAVA_TRY_VOID(check_attached());
  // A store whose array file failed over keeps its catalog as it stands
  // too: rows written now would name arrays that file can no longer take,
  // or drop ones its rollback keeps.
  return backend_->refuse_if_failed();
}

Status Store::check_open_for_writes() const {
  if (read_only_) return fail(TimeSeriesError::read_only_store());
  return refuse_if_failed();
}

Status Store::check_writable() {
  KESTRAVA_TRY_VOID(check_open_for_writes());
  return catalog_.check_writable();
}

Result<sqlite::Savepoint> Store::begin_catalog_write() {
  KESTRAVA_TRY_VOID(refuse_if_failed());
  return catalog_.savepoint();
}

Status Store::check_attached() const {
  if (detached_) return fail(*detached_);
  return {};
}

Status Store::check_own_files(std::string_view action) const {
  if (!path_) return {};
  return store::check_same_place(*path_, own_files_,
                                 fmt::format("{} at {}", action, path_->string()));
}

void Store::note_own_files() {
  if (path_) own_files_ = store::StorePlace::at(*path_);
}

bool Store::is_own_array_file(const std::filesystem::path& path) const {
  if (!path_) return false;
  if (store::same_file(*path_, path)) return true;
  const std::optional<store::FileId> id = store::file_id(path);
  return id && id == own_files_.array_file;
}

Status Store::reopen_backend(const std::filesystem::path& path) {
  KESTRAVA_TRY(std::unique_ptr<StorageBackend> opened, store::open_backend(path, read_only_));
  backend_ = std::move(opened);
  return {};
}

Status Store::reopen_after_swap(const std::filesystem::path& path) {
  Status reopened = reopen_backend(path);
  if (reopened) return {};
  // The stand-in backend holds nothing and writes nowhere: going on over it
  // would lose every later array. The store refuses all work until closed.
  detached_ = TimeSeriesError::io(
      fmt::format("the array file {} could not be reopened after it was replaced, so this store "
                  "no longer has an array file; close it and open the store again ({})",
                  path.string(), reopened.error().to_string()),
      reopened.error().kind() == TimeSeriesError::Kind::Io ? reopened.error().code() : 0);
  KESTRAVA_ERROR(log::target::kStore, "array file could not be reopened; store detached",
                 {"path", path.string()}, {"error", reopened.error().to_string()});
  return fail(*detached_);
}

Status Store::close() {
  Status closed = backend_->close();
  // The log moves into the catalog file, as flush() does: closing the
  // connection does that only where no other connection has the catalog
  // open, and a closed store is its two files. What another program's
  // read still needs of the log (past the checkpoint's wait) stays there.
  Result<bool> moved = catalog_in_memory_ ? Result<bool>(false) : catalog_.checkpoint();
  // Everything the catalog committed reaches the disk, moved or not.
  Status synced = moved.value_or(false) ? Status{} : catalog_.sync_log();
  if (!closed) return closed;
  if (!moved) return fail(std::move(moved).error());
  return synced;
}

Status Store::release_backend() {
  Status closed = backend_->close();
  backend_ = std::make_unique<MemoryBackend>();
  return closed;
}

}  // namespace kestrava
