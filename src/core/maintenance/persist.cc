// Saving a store: both halves as a new pair at another place (or an
// in-memory catalog beside the store's own array file), and only the array
// half. Every save writes finished temporaries beside its target, flushes
// them, renames them into place and flushes the directory.
#include <cstdio>

#include <fmt/format.h>

#include "log/log.h"
#include "storage/hdf5/backend.h"
#include "storage/hdf5/file.h"
#include "storage/hdf5/journal.h"
#include "storage/hdf5/journal_driver.h"
#include "storage/memory.h"
#include "file_name.h"
#include "store/files.h"
#include "store/open_checks.h"
#include "store/generation.h"
#include "store/path_lock.h"
#include "maintenance/save_destination.h"
#include "maintenance/save_faults.h"
#include "maintenance/maintenance.h"
#include "text.h"

namespace kestrava {
namespace fs = std::filesystem;

namespace {

using store::catalog_file;

Status refuse_in_transaction(bool open, std::string_view what) {
  if (open)
    return invalid("cannot {} while a transaction is open; commit or roll back first", what);
  return {};
}

// Renames a finished array file over `to`. The journal of the file it
// replaces goes first, and its removal is on the disk (with the temporary's
// name) before the rename: a power cut must never leave a journal written
// for the old file beside the new one.
Status rename_array_file_over(const fs::path& from, const fs::path& to) {
  KESTRAVA_TRY_VOID(hdf5::journal::discard(to.native()));
  KESTRAVA_TRY_VOID(store::sync_parent_dir(to));
  return store::rename_file(from, to);
}

// Renames a finished catalog over `to`. Where a catalog or a log lies there,
// every log goes first ("-wal", "-shm" and the rollback journal), and their
// removal is on the disk before the rename: a power cut that kept the rename
// but lost the removal would leave the old log beside the new catalog, and
// SQLite would read the old pages over it, or roll the old journal back
// over it. The catalog replaced was readied by the caller
// (store::retire_catalog, before anything of the store changed). A catalog
// put where none was rests on no removal.
Status rename_catalog_over(const fs::path& from, const fs::path& to) {
  const auto [catalog, wal, shm] = store::catalog_files(to);
  const fs::path rollback = append_to_file_name(to, "-journal");
  const bool replaces = store::file_exists(catalog) || store::file_exists(wal) ||
                        store::file_exists(rollback);
  KESTRAVA_TRY_VOID(store::remove_catalog_logs(to));
  KESTRAVA_TRY_VOID(store::remove_if_exists(rollback));
  if (replaces) KESTRAVA_TRY_VOID(store::sync_parent_dir(to));
  return store::rename_file(from, to);
}

// A save must never replace one of the store's own files through a name
// that only looks unrelated: `dest`'s array file or catalog (with its
// companions) being the store's catalog file, a companion of it or the array
// file's journal, or the store's array file being one of `dest`'s catalog
// files.
Status refuse_own_files(const std::optional<fs::path>& own, const fs::path& dest) {
  if (!own) return {};
  const auto own_catalog = store::catalog_files(catalog_file(*own));
  const fs::path own_journal = hdf5::journal::journal_path(own->native());
  const auto dest_catalog = store::catalog_files(catalog_file(dest));
  auto clash = [&](const fs::path& target) -> Status {
    for (const fs::path& mine : own_catalog)
      if (store::same_file(mine, target))
        return invalid("cannot persist onto {}: it is one of this store's own catalog files",
                       text::quoted(target.native()));
    if (store::same_file(own_journal, target))
      return invalid("cannot persist onto {}: it is the journal of this store's array file",
                     text::quoted(target.native()));
    return {};
  };
  KESTRAVA_TRY_VOID(clash(dest));
  for (const fs::path& target : dest_catalog) {
    KESTRAVA_TRY_VOID(clash(target));
    if (store::same_file(*own, target))
      return invalid("cannot persist onto {}: its catalog would replace this store's array file",
                     text::quoted(dest.native()));
  }
  return {};
}

// `made`, the making of a new file at `path`; when that failed for a cause
// the operating system can tell (a missing or read-only directory), Io
// naming the path and the cause instead of the library's account.
template <class T>
Result<T> made_at(Result<T> made, const fs::path& path) {
  if (made) return made;
  if (auto cause = store::explain_create_failure(path)) return fail(std::move(*cause));
  return made;
}

Status swap_into_place(const fs::path& temp_h5, const fs::path& dest, const fs::path& temp_catalog,
                       const fs::path& dest_catalog) {
  // Again, right before the files are replaced: a process that missed this
  // one at the path's lock may have opened them while the save wrote.
  KESTRAVA_TRY_VOID(store::refuse_held_files(dest, dest));
  // A program that has the catalog replaced open refuses the save "in use"
  // before anything changes; one that opened it before reads it alone
  // afterwards.
  KESTRAVA_TRY_VOID(store::retire_catalog(dest));
  KESTRAVA_TRY_VOID(rename_array_file_over(temp_h5, dest));
  // The array file's new name is on the disk before the old catalog loses
  // its log and the new one takes its name, so that a power cut leaves no
  // other state between them than a kill does. Should that sync fail, the
  // catalog still follows (unless the sync its own rename rests on fails as
  // well), and the failure is answered once the pair is in place.
  const Status ordered = store::sync_parent_dir(dest);
  KESTRAVA_TRY_VOID(store::save_step(store::SaveStep::BetweenRenames));
  KESTRAVA_TRY_VOID(rename_catalog_over(temp_catalog, dest_catalog));
  KESTRAVA_TRY_VOID(store::sync_parent_dir(dest));
  return ordered;
}

// What a save's new files at `dest` are made with: over a store that is
// there (`over`), the access of its files; at a new place, that of a store
// made from the one saved, whose own path is `own_path` where it has one.
store::StoreAccess save_access(const fs::path& dest, bool over,
                               const std::optional<fs::path>& own_path) {
  if (over) return store::StoreAccess::replacing(dest);
  return own_path ? store::StoreAccess::made_from(*own_path) : store::StoreAccess{};
}

}  // namespace

Status Maintenance::write_live_set(const fs::path& path, const std::optional<std::string>& stamp,
                                  const FileAccess& access, HeldFile& made) {
  {
    Result<std::unique_ptr<Hdf5Backend>> created = [&] {
      hdf5::journal_driver::CreateWith scope(access);
      auto target = Hdf5Backend::create(path.string(), store_.backend().compression());
      made = scope.take_file();
      return target;
    }();
    KESTRAVA_TRY(const std::unique_ptr<Hdf5Backend> target, made_at(std::move(created), path));
    Status written = [&]() -> Status {
      if (stamp) KESTRAVA_TRY_VOID(target->set_generation(*stamp));
      KESTRAVA_TRY_VOID(materialize_into(*target));
      return target->flush();
    }();
    // A close that fails leaves a file no one may rename into place.
    Status closed = target->close();
    KESTRAVA_TRY_VOID(written);
    KESTRAVA_TRY_VOID(closed);
  }
  return store::sync_file(path);
}

Status Maintenance::write_catalog_copy(const fs::path& temp,
                                      const std::optional<std::string>& stamp,
                                      const FileAccess& access, HeldFile& made) {
  // Made by this call before SQLite writes into it, so that it takes the
  // access asked for, not SQLite's own.
  KESTRAVA_TRY(made, store::make_empty_file(temp, access));
  KESTRAVA_TRY_VOID(made_at(store_.catalog().backup_to(temp), temp));
  {
    KESTRAVA_TRY(MetadataStore copy, MetadataStore::open_path(temp, false));
    if (stamp) KESTRAVA_TRY_VOID(copy.set_generation(*stamp));
    KESTRAVA_TRY_VOID(copy.checkpoint());
  }
  return store::sync_file(temp);
}

Status Maintenance::stage_persist_pair(const fs::path& temp_h5, const fs::path& temp_catalog,
                                       std::string_view stamp, const store::StoreAccess& access,
                                       HeldFile& made_h5, HeldFile& made_catalog) {
  KESTRAVA_TRY_VOID(write_live_set(temp_h5, std::string(stamp), access.array_file, made_h5));
  KESTRAVA_TRY_VOID(
      write_catalog_copy(temp_catalog, std::string(stamp), access.catalog, made_catalog));
  return store::save_step(store::SaveStep::Staged);
}

Status Maintenance::persist_to(const fs::path& dest) {
  return store::naming(save_to(dest), dest, fmt::format("cannot persist onto {}", dest.string()));
}

Status Maintenance::persist_arrays_to(const fs::path& dest) {
  return store::naming(save_arrays_to(dest), dest,
                       fmt::format("cannot persist the arrays onto {}", dest.string()));
}

Status Maintenance::save_to(const fs::path& dest) {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "persist_to",
                {"dest", dest.string()});
  KESTRAVA_TRY_VOID(store_.check_attached());
  KESTRAVA_TRY_VOID(refuse_in_transaction(store_.in_transaction(), "persist"));
  const bool own = store_.is_own_array_file(dest);
  if (own && store_.read_only()) return fail(TimeSeriesError::read_only_store());
  if (!own) KESTRAVA_TRY_VOID(refuse_own_files(store_.path(), dest));
  std::optional<store::OpenGuard> guard;
  if (!own) {
    KESTRAVA_TRY(store::OpenGuard taken,
                 store::OpenGuard::acquire(dest, store::LockMode::Exclusive));
    guard = std::move(taken);
  }
  const fs::path dest_catalog = catalog_file(dest);
  const bool replaces = !own || store_.catalog_in_memory();
  if (own) KESTRAVA_TRY_VOID(store_.check_own_files("save the store onto its own path"));
  if (replaces) KESTRAVA_TRY_VOID(store::check_save_destination(dest, dest_catalog, own));
  KESTRAVA_TRY_VOID(store_.flush());
  // Both halves are the files in place, and now flushed; what killed saves,
  // compactions and copies left beside them goes all the same.
  if (!replaces) return sweep_own_temporaries();
  if (own) return save_own_pair(store::kSaveTemporary);
  KESTRAVA_TRY_VOID(store::remove_killed_temporaries(dest));

  const std::string tag = store::temp_tag();
  const fs::path temp_h5 = store::temporary_path(dest, store::kSaveTemporary, tag);
  const fs::path temp_catalog = store::temporary_path(dest_catalog, store::kSaveTemporary, tag);
  const std::string stamp = store::mint_generation();
  const store::StoreAccess access = save_access(
      dest, store::file_exists(dest) || store::file_exists(dest_catalog), store_.path());

  // Held until they are renamed into place, or deleted.
  HeldFile made_h5, made_catalog;
  Status saved = stage_persist_pair(temp_h5, temp_catalog, stamp, access, made_h5, made_catalog);
  if (saved) saved = swap_into_place(temp_h5, dest, temp_catalog, dest_catalog);
  if (!saved) {
    store::remove_temporary(temp_h5, made_h5);
    store::remove_temporary(temp_catalog, made_catalog);
  }
  return saved;
}

Status Maintenance::replace_own_array_file(std::string_view infix) {
  const fs::path& path = *store_.path();
  // Where the name leads, links followed: a link to the store stays a link,
  // to the new file.
  const fs::path target = store::canonical_store_path(path);
  const fs::path temp = store::temporary_path(target, infix, store::temp_tag());
  // Held from its first moment until the store's reopen holds it in its
  // turn, or it is deleted.
  HeldFile made;
  // The same stamp, so the catalog beside it still pairs with the new file;
  // the same access, so that it is the same file to every user.
  Status written = write_live_set(temp, store_.backend().generation(),
                                  store::StoreAccess::beside(target), made);
  if (written) written = store::save_step(store::SaveStep::RepackWritten);
  if (!written) {
    store::remove_temporary(temp, made);
    return written;
  }
  // The old file is closed: its journal goes before the new file takes its
  // place. A close that failed keeps the old file, which its reopen rolls
  // back to its last flush. The path is checked again first: the rewrite
  // took a while.
  if (Status still = store_.check_own_files("replace the array file of the store"); !still) {
    store::remove_temporary(temp, made);
    return still;
  }
  Status renamed = store_.release_backend();
  if (renamed) renamed = rename_array_file_over(temp, target);
  if (!renamed) store::remove_temporary(temp, made);
  if (renamed) renamed = store::save_step(store::SaveStep::Swapped);
  // The rewritten file after a rename, the old one after a failed one; the
  // reopen keeps the rewritten file's hold as its lock.
  KESTRAVA_TRY_VOID(store_.reopen_after_swap(path));
  store_.note_own_files();
  KESTRAVA_TRY_VOID(renamed);
  return store::sync_parent_dir(target);
}

Status Maintenance::save_own_pair(std::string_view infix) {
  KESTRAVA_TRY_VOID(persist_catalog());
  return replace_own_array_file(infix);
}

Status Maintenance::persist_catalog() {
  Status saved = save_catalog();
  if (saved || !store_.path()) return saved;
  return store::naming(std::move(saved), *store_.path(),
                       fmt::format("cannot save the catalog {}",
                                   catalog_file(*store_.path()).string()));
}

Status Maintenance::save_catalog() {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "persist_catalog");
  KESTRAVA_TRY_VOID(store_.check_attached());
  if (store_.read_only()) return fail(TimeSeriesError::read_only_store());
  KESTRAVA_TRY_VOID(refuse_in_transaction(store_.in_transaction(), "persist the catalog"));
  if (!store_.catalog_in_memory()) {
    // Saving an attached catalog is flushing it; what killed saves,
    // compactions and copies left beside the store goes all the same.
    KESTRAVA_TRY_VOID(store_.flush());
    return sweep_own_temporaries();
  }
  if (!store_.path())
    return invalid(
        "an in-memory store has no HDF5 file for a catalog to pair with; use persist_to");
  KESTRAVA_TRY_VOID(store_.check_own_files("save the catalog of the store"));
  KESTRAVA_TRY_VOID(store_.write_buffer().write_all_except({}, store_.backend()));
  KESTRAVA_TRY_VOID(store_.backend().flush());

  // Where the name leads, links followed, as for the array file.
  const fs::path catalog = store::canonical_store_path(catalog_file(*store_.path()));
  KESTRAVA_TRY_VOID(sweep_own_temporaries());
  const fs::path temp = store::temporary_path(catalog, store::kSaveTemporary, store::temp_tag());
  // The catalog it replaces, or the array file it is the other half of.
  const FileAccess access = FileAccess::of_file(catalog).value_or(
      store::StoreAccess::beside(store::canonical_store_path(*store_.path())));
  // Held until it is renamed into place, or deleted.
  HeldFile made;
  auto write = [&]() -> Status {
    KESTRAVA_TRY_VOID(write_catalog_copy(temp, store_.backend().generation(), access, made));
    // The catalog file stays the store's until the rename, with its log
    // gone: what a writer killed before this open left in that log goes
    // into the file first, in the switch that readies it to be replaced.
    // The path is checked again first: the copy took a while.
    KESTRAVA_TRY_VOID(store_.check_own_files("save the catalog of the store"));
    // A program that has it open refuses the save "in use" once the wait is
    // over, nothing changed and the store open; one that opened it before
    // reads it alone afterwards.
    KESTRAVA_TRY_VOID(store::retire_catalog(store::canonical_store_path(*store_.path())));
    KESTRAVA_TRY_VOID(rename_catalog_over(temp, catalog));
    store_.note_own_files();
    return store::sync_parent_dir(catalog);
  };
  if (Status written = write(); !written) {
    store::remove_temporary(temp, made);
    return written;
  }
  if (store_.backend().pending_format_upgrade())
    KESTRAVA_TRY_VOID(store_.backend().finish_format_upgrade());
  return {};
}

Status Maintenance::sweep_own_temporaries() {
  // Only beside the store's own files: where its path now leads elsewhere,
  // what lies there is another store's business.
  if (!store_.check_own_files("sweep")) return {};
  return store::remove_killed_temporaries(store::canonical_store_path(*store_.path()));
}

Status Maintenance::save_arrays_to(const fs::path& dest) {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "persist_arrays_to",
                {"dest", dest.string()});
  KESTRAVA_TRY_VOID(store_.check_attached());
  KESTRAVA_TRY_VOID(refuse_in_transaction(store_.in_transaction(), "persist"));
  if (store_.is_own_array_file(dest))
    return invalid("cannot persist a store's arrays onto its own array file");
  KESTRAVA_TRY_VOID(refuse_own_files(store_.path(), dest));
  KESTRAVA_TRY(store::OpenGuard guard,
               store::OpenGuard::acquire(dest, store::LockMode::Exclusive));
  const fs::path dest_catalog = catalog_file(dest);
  // That catalog belongs to the file this would replace.
  if (store::file_exists(dest_catalog))
    return fail(TimeSeriesError::store_exists(dest_catalog.string()));
  KESTRAVA_TRY_VOID(store::check_save_destination(dest, std::nullopt, false));
  KESTRAVA_TRY_VOID(store_.flush());

  KESTRAVA_TRY_VOID(store::remove_killed_temporaries(dest));
  const fs::path temp = store::temporary_path(dest, store::kSaveTemporary, store::temp_tag());
  const std::string stamp = store::mint_generation();
  const FileAccess access = save_access(dest, store::file_exists(dest), store_.path()).array_file;
  // Held until it is renamed into place, or deleted.
  HeldFile made;
  auto write = [&]() -> Status {
    KESTRAVA_TRY_VOID(write_live_set(temp, stamp, access, made));
    KESTRAVA_TRY_VOID(store::save_step(store::SaveStep::Staged));
    KESTRAVA_TRY_VOID(store::refuse_held_files(dest, dest));
    KESTRAVA_TRY_VOID(rename_array_file_over(temp, dest));
    return store::sync_parent_dir(dest);
  };
  Status written = write();
  if (!written) store::remove_temporary(temp, made);
  return written;
}

}  // namespace kestrava
