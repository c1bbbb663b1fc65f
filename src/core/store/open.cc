// The create and open operations of Store, and the checks they share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "file_name.h"
#include "held_file.h"
#include "storage/hdf5/attr.h"
#include "storage/hdf5/backend.h"
#include "storage/hdf5/format.h"
#include "storage/hdf5/journal.h"
#include "storage/hdf5/journal_driver.h"
#include "storage/hdf5/probe.h"
#include "storage/memory.h"
#include "store/create_files.h"
#include "store/files.h"
#include "store/found_file.h"
#include "store/generation.h"
#include "store/open_checks.h"
#include "store/store.h"
#include "text.h"

namespace kestrava {
namespace fs = std::filesystem;
using store::OpenGuard;

namespace {

using store::catalog_file;

// A store path reaches the operating system, HDF5 and SQLite as a C string:
// an embedded NUL would make each of them act on a shorter, different path,
// so such a path is refused before anything is looked up, made or deleted.
Status check_store_path(const fs::path& path) {
  if (path.empty()) return invalid("the store path is empty");
  if (path.native().find('\0') != std::string::npos)
    return invalid("the store path {} contains a NUL byte", text::quoted(path.native()));
  return {};
}

Result<MetadataStore> open_catalog(const fs::path& path, bool read_only, CatalogMode mode,
                                   sqlite::LogsForWriting* logs,
                                   const MetadataStore::StampCheck& before_init) {
  if (mode == CatalogMode::Attached)
    return MetadataStore::open_path(catalog_file(path), read_only, logs, before_init);
  return MetadataStore::open_in_memory_copy(catalog_file(path), read_only, logs, before_init);
}

// The catalog a create or rebuild just made beside the array file at
// `path` (held by `made`, which lets go of it first: the hold's descriptor,
// closed once SQLite has the catalog open, would take SQLite's locks with
// it), opened for writing as any writer opens one: another program that
// opened it meanwhile (a reader, whose logs this process may not write) is
// kept out while its logs are readied and the catalog switched to the
// write-ahead log, or the call is refused "in use".
Result<MetadataStore> open_new_catalog(const fs::path& path, store::NewStoreFiles& made) {
  made.let_go_of_catalog();
  store::CatalogLogs logs(path);
  Result<MetadataStore> opened = MetadataStore::open_path(catalog_file(path), false, &logs);
  if (!opened) return fail(logs.explain(std::move(opened).error()));
  return opened;
}

// A store opened read-write with its catalog attached finishes a pending
// upgrade of the array file's format now; an in-memory catalog leaves it to
// the save that writes the catalog out.
Status finish_upgrade(StorageBackend& backend, CatalogMode mode) {
  if (mode == CatalogMode::Attached && backend.pending_format_upgrade())
    return backend.finish_format_upgrade();
  return {};
}

// Puts a catalog file just made for the array file at `path`, with what it
// committed (its stamp), on the disk with its name: its log synced, then the
// folder. From then on a power cut leaves a pair that opens. A catalog in
// memory has nothing to put there.
Status sync_new_catalog(MetadataStore& meta, const fs::path& path, CatalogMode mode) {
  if (mode == CatalogMode::Memory) return {};
  KESTRAVA_TRY_VOID(meta.sync_log());
  return store::sync_parent_dir(path);
}

// Refuses anything but a regular file at the array file's path, the
// catalog's and each of the catalog's logs (a link to a store's file
// passes, never one at a log's name): opening a FIFO would block, a device
// would be read as a store.
Status check_store_files(const fs::path& path, const store::CatalogFiles& catalog_files) {
  const fs::path files[] = {path, catalog_files.catalog()};
  constexpr std::string_view kAction = "open a store with";
  KESTRAVA_TRY_VOID(store::check_regular_files(files, kAction));
  return store::check_catalog_logs(catalog_files.catalog(), kAction);
}

}  // namespace

namespace store {

Result<std::unique_ptr<StorageBackend>> open_backend(const fs::path& path, bool read_only) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // A call putting a store in place there holds its catalog before its
    // array file has the name (a copy made by an earlier build linked its
    // catalog first): the store is in use.
    const fs::path cat = catalog_file(path);
    if (err == ENOENT && held_by_another_process(cat, true).value_or(false))
      return fail(held_refusal(path, cat, WhichFile::Catalog));
    return fail(TimeSeriesError::io(
        fmt::format("cannot open store {}: {}", path.string(), os_error(err).text()), err));
  }
  // A file a call of this process holds (a copy's, renamed into place) is
  // locked by that hold, which no lock test here may take for another
  // process's.
  const bool own = held_files::holds(FileId::of(st));
  {
    bool journal_refused = false;
    auto probe = hdf5::open_probe(path.string(), &journal_refused);
    // The journal's refusal names the journal and says what to do; a writer
    // elsewhere holding it is told as the store in use, below.
    if (!probe && journal_refused && probe.error().code() != EWOULDBLOCK)
      return fail(std::move(probe.error()));
    if (!probe) {
      if (auto cause =
              own ? std::nullopt
                  : store::explain_array_open_failure(path, false, probe.error().text()))
        return fail(std::move(*cause));
      // The driver met another process's lock, which was let go since: the
      // store was in use, and is being made, closed or replaced there.
      if (store::is_in_use(probe.error())) return fail(std::move(probe.error()));
      if (store::placeholder_at(path))
        return fail(TimeSeriesError::io(
            fmt::format("cannot open store {}: no store is there, only what a copy or an "
                        "overwrite that was stopped left in the place of its array file (a "
                        "placeholder); Store.create at this path replaces it",
                        path.string()),
            ENOENT));
      return invalid(
          "{} could not be opened as an HDF5 file, so whether it is an kestrava store is "
          "unknown. If another process has it open for writing, close that one first — HDF5 "
          "takes an exclusive lock on a store it is writing. libhdf5 reported: {}",
          path.string(), probe.error().text());
    }
    if (hdf5::read_str_attr(probe->get(), hdf5::format::kStorageBackendAttr) !=
        hdf5::format::kStorageBackendValue)
      return invalid(
          "{} is not an kestrava hdf5 store: it is an HDF5 file without the `storage_backend` "
          "root attribute every store carries",
          path.string());
  }
  auto backend = Hdf5Backend::open(path.string(), read_only);
  if (!backend) {
    if (auto cause =
            own ? std::nullopt
                : store::explain_array_open_failure(path, !read_only, backend.error().text()))
      return fail(std::move(*cause));
    return fail(std::move(backend.error()));
  }
  return std::unique_ptr<StorageBackend>(std::move(*backend));
}

}  // namespace store

Result<Store> Store::create_with_catalog(const std::optional<fs::path>& path, bool in_memory,
                                         const CompressionPolicy& compression,
                                         CatalogMode catalog) {
  // The policy's level is checked where the policy is made
  // (CompressionPolicy::checked_deflate), so every policy here is valid.
  if (in_memory) {
    if (catalog == CatalogMode::Attached)
      return invalid("an in-memory store has no file for CatalogMode::Attached to sit beside");
    KESTRAVA_TRY(MetadataStore meta, MetadataStore::open_in_memory());
    return from_parts(std::make_unique<MemoryBackend>(), std::move(meta), false, std::nullopt,
                      true, std::nullopt);
  }
  if (!path) return invalid("path is required when in_memory=false");
  KESTRAVA_TRY_VOID(check_store_path(*path));
  KESTRAVA_TRY(OpenGuard guard, claim(*path));
  return store::naming(
      create_claimed(*path, compression, catalog, std::move(guard), store::StoreAccess{}), *path,
      fmt::format("cannot create store {}", path->string()));
}

Result<OpenGuard> Store::claim(const fs::path& path) {
  Result<OpenGuard> guard = OpenGuard::acquire(path, store::LockMode::Exclusive);
  // Another process holds the path: a store is there, or is being made,
  // copied or saved there; either way the path is claimed.
  if (!guard && store::is_in_use(guard.error()))
    return fail(TimeSeriesError::store_of_another_process(path.string()));
  return guard;
}

Result<Store> Store::create_claimed(const fs::path& path, const CompressionPolicy& compression,
                                    CatalogMode catalog, OpenGuard guard,
                                    const store::StoreAccess& access) {
  KESTRAVA_TRY(const bool leftovers, store::killed_create_leftovers(path));
  KESTRAVA_TRY_VOID(store::refuse_dangling_links(path));
  KESTRAVA_TRY_VOID(store::check_catalog_logs(catalog_file(path), "create a store with"));
  KESTRAVA_TRY_VOID(store::check_store_directory(path));
  // A copy killed before it put anything in place left its temporaries
  // alone: they go too.
  KESTRAVA_TRY_VOID(store::clear_for_new_store(path, leftovers));
  store::NewStoreFiles made(path);
  auto create = [&]() -> Result<Store> {
    // The array file holds the stamp, flushed, before the catalog commits
    // it: a kill before that commit leaves leftovers the next create
    // replaces, a kill after it a pair that opens.
    const std::string stamp = store::mint_generation();
    Result<std::unique_ptr<Hdf5Backend>> backend = [&] {
      hdf5::journal_driver::CreateWith scope(access.array_file);
      auto created = Hdf5Backend::create(path.string(), compression, stamp);
      made.note_array_file(scope.take_file(), scope.journal());
      // A file this create did not make is at the name: another process
      // made it since this one looked, without the path's lock between them.
      if (!created && !scope.file() && (scope.found_one() || store::file_exists(path)))
        return Result<std::unique_ptr<Hdf5Backend>>(
            fail(TimeSeriesError::store_of_another_process(path.string())));
      return created;
    }();
    if (!backend) return fail(std::move(backend).error());
    Result<MetadataStore> meta = MetadataStore::open_in_memory();
    if (catalog == CatalogMode::Attached) {
      const fs::path cat = catalog_file(path);
      Status catalog_made = made.make_catalog(access.catalog);
      if (!catalog_made && catalog_made.error().code() == EEXIST)
        return fail(TimeSeriesError::store_of_another_process(cat.string()));
      KESTRAVA_TRY_VOID(std::move(catalog_made));
      meta = open_new_catalog(path, made);
    }
    if (!meta) return fail(std::move(meta).error());
    KESTRAVA_TRY_VOID(meta->set_generation(stamp));
    KESTRAVA_TRY_VOID(sync_new_catalog(*meta, path, catalog));
    return from_parts(std::move(*backend), std::move(*meta), false, path,
                      catalog == CatalogMode::Memory, std::move(guard));
  };
  Result<Store> created = create();
  // Every handle the attempt opened is closed by now. Only what this call
  // made goes, known by what its own creates made: without the path's lock,
  // another process may have made files at these names meanwhile.
  if (!created) made.remove_new();
  return created;
}

Result<Store> Store::create_replacing(const fs::path& path, const CompressionPolicy& compression,
                                      CatalogMode catalog) {
  // Every argument is checked before the first deletion: a refusal must
  // leave the store that is there intact. The path is held from before the
  // first deletion until the new store is closed: another process that
  // holds the store refuses the call before anything goes.
  KESTRAVA_TRY_VOID(check_store_path(path));
  KESTRAVA_TRY(OpenGuard guard, OpenGuard::acquire(path, store::LockMode::Exclusive));
  KESTRAVA_TRY_VOID(store::check_store_directory(path));
  // A directory cannot be deleted as a file; finding that out at the
  // third deletion would leave a half-deleted store.
  const auto victims = store::store_files(path);
  KESTRAVA_TRY_VOID(store::refuse_directories(victims));
  // A store its caller may not write stays, as it does under a save over it.
  KESTRAVA_TRY_VOID(store::refuse_protected_store(path));
  // The new store takes the place of the old one: its files are made as
  // the old ones were, for the same users.
  const store::StoreAccess access = store::StoreAccess::replacing(path);
  // Every file of the store goes, its logs and journals with it, the
  // catalog's logs first: a catalog is never left with an older log
  // beside it, and none is left for the new store to take over. A
  // placeholder takes the array file's place first, so that a stop on the
  // way leaves what the next create replaces.
  KESTRAVA_TRY_VOID(store::remove_store_files(path, access.array_file));
  return store::naming(create_claimed(path, compression, catalog, std::move(guard), access), path,
                       fmt::format("cannot create store {}", path.string()));
}

Result<Store> Store::open_with_catalog(const fs::path& path, bool read_only, CatalogMode catalog) {
  KESTRAVA_TRY_VOID(check_store_path(path));
  KESTRAVA_TRY(OpenGuard guard,
               OpenGuard::acquire(path, read_only ? store::LockMode::Shared
                                                  : store::LockMode::Exclusive));
  return open_registered(path, read_only, catalog, guard);
}

Result<Store> Store::open_registered(const fs::path& path, bool read_only, CatalogMode catalog,
                                     OpenGuard& guard) {
  const fs::path cat = catalog_file(path);
  const store::CatalogFiles catalog_files(cat);
  KESTRAVA_TRY_VOID(check_store_files(path, catalog_files));
  // A catalog made where a moved one left its log would take that log over.
  if (!catalog_files.catalog_existed() && !read_only && catalog == CatalogMode::Attached)
    KESTRAVA_TRY_VOID(store::refuse_logs_without_files(path));
  // A writer must be able to write both halves: a catalog it could only
  // read would fail its first add after the array file had changed. (An
  // array file it may not write is refused by its own open, naming it.)
  if (!read_only && catalog_files.catalog_existed() &&
      ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) {
    KESTRAVA_TRY_VOID(store::check_catalog_writable(cat));
    KESTRAVA_TRY_VOID(store::check_logs_for_writing(path));
  }
  store::NewStoreFiles made(path);
  auto open = [&]() -> Result<Store> {
    KESTRAVA_TRY(std::unique_ptr<StorageBackend> backend, store::open_backend(path, read_only));
    // A stopped call's temporary name on this store's own file is taken
    // away before anything is written: the store is whole, and no such name
    // is ever read as a stopped copy's mark.
    if (!read_only) store::remove_second_names(path);
    const auto pairs = [&](const std::optional<std::string>& stamp) {
      return store::check_generation_pair(backend->generation(), stamp);
    };
    // A writer reads the catalog only through its connection for writing,
    // which holds SQLite's locks: a hot journal a stopped program left is
    // rolled back first, as any SQLite program opening the catalog for
    // writing would, and another program's transaction is waited for, never
    // read half done. Logs another user's program left would keep it from
    // its catalog: it readies them at its first lock, holding the catalog
    // alone (with the array file held, no writer of the store is about, and
    // no other program can open the catalog meanwhile).
    const bool writes_catalog = catalog_files.catalog_existed() && !read_only;
    // A mismatched pair is refused before anything of the catalog changes,
    // which could otherwise migrate or create a catalog that belongs
    // elsewhere: a reader's, and a missing catalog (one without a stamp),
    // here; a writer's through its connection, before it sets the catalog
    // up or copies it.
    if (!writes_catalog) {
      std::optional<std::string> found;
      if (catalog_files.catalog_existed()) {
        KESTRAVA_TRY(found, MetadataStore::generation_of_file(cat));
      }
      KESTRAVA_TRY_VOID(pairs(found));
    }
    // A catalog made for the array file is one unit of access with it.
    if (!catalog_files.catalog_existed() && !read_only && catalog == CatalogMode::Attached) {
      KESTRAVA_TRY_VOID(made.make_catalog(store::StoreAccess::beside(path)));
      // Its hold goes before SQLite opens it (open_new_catalog).
      made.let_go_of_catalog();
    }
    store::CatalogLogs logs(path);
    Result<MetadataStore> opened_catalog =
        writes_catalog ? open_catalog(path, false, catalog, &logs, pairs)
                       : open_catalog(path, read_only, catalog, nullptr, {});
    if (!opened_catalog && writes_catalog)
      return fail(logs.explain(std::move(opened_catalog).error()));
    KESTRAVA_TRY(MetadataStore meta, std::move(opened_catalog));
    KESTRAVA_TRY_VOID(finish_upgrade(*backend, catalog));
    // Again on what was opened: the in-memory copy, and a catalog that
    // changed since the probe.
    KESTRAVA_TRY(const std::optional<std::string> stamp, meta.generation());
    KESTRAVA_TRY_VOID(store::check_generation_pair(backend->generation(), stamp));
    return from_parts(std::move(backend), std::move(meta), read_only, path,
                      catalog == CatalogMode::Memory, std::move(guard));
  };
  Result<Store> opened = open();
  // Every connection the attempt made is closed by now.
  if (!opened) made.remove_new();
  // SQLite's account of a catalog or log it may not open names neither.
  if (!opened)
    return fail(store::explain_catalog_open_failure(std::move(opened).error(), cat, !read_only));
  return opened;
}

Result<Store> Store::open_without_catalog(const fs::path& path, CatalogMode catalog) {
  KESTRAVA_TRY_VOID(check_store_path(path));
  KESTRAVA_TRY(OpenGuard guard, OpenGuard::acquire(path, store::LockMode::Exclusive));
  const fs::path cat = catalog_file(path);
  // A catalog's log without its catalog is someone's last commits. A real
  // catalog would lose its rows; one that holds nothing is what an earlier
  // rebuild (or create) left when it was cut short, and is replaced.
  KESTRAVA_TRY_VOID(store::refuse_logs_without_files(path));
  KESTRAVA_TRY(const bool unfinished, store::catalog_holds_nothing(path));
  if (unfinished) {
    KESTRAVA_TRY_VOID(store::remove_catalog_files(path));
    // Its log's removal on the disk before a new catalog takes the name: a
    // power cut must never leave that log beside the new catalog, whose
    // pages SQLite would read from it.
    KESTRAVA_TRY_VOID(store::sync_parent_dir(path));
  }
  const store::CatalogFiles catalog_files(cat);
  KESTRAVA_TRY_VOID(check_store_files(path, catalog_files));
  store::NewStoreFiles made(path);
  auto open = [&]() -> Result<Store> {
    KESTRAVA_TRY(std::unique_ptr<StorageBackend> backend, store::open_backend(path, false));
    Result<MetadataStore> meta_made = MetadataStore::open_in_memory();
    if (catalog == CatalogMode::Attached) {
      // The rebuilt catalog takes the array file's access: it is the other
      // half of that file's store.
      KESTRAVA_TRY_VOID(made.make_catalog(store::StoreAccess::beside(path)));
      meta_made = open_new_catalog(path, made);
    }
    KESTRAVA_TRY(MetadataStore meta, std::move(meta_made));
    KESTRAVA_TRY_VOID(finish_upgrade(*backend, catalog));
    // A file without a stamp leaves the catalog without one.
    if (const std::optional<std::string> stamp = backend->generation())
      KESTRAVA_TRY_VOID(meta.set_generation(*stamp));
    KESTRAVA_TRY_VOID(sync_new_catalog(meta, path, catalog));
    return from_parts(std::move(backend), std::move(meta), false, path,
                      catalog == CatalogMode::Memory, std::move(guard));
  };
  Result<Store> opened = open();
  if (!opened) made.remove_new();
  return opened;
}

Result<Store> Store::open_copy(const fs::path& src, const fs::path& dest, CatalogMode catalog) {
  return store::naming(copy_to(src, dest, catalog), dest,
                       fmt::format("cannot copy the store {} to {}", src.string(), dest.string()));
}

Result<Store> Store::copy_to(const fs::path& src, const fs::path& dest, CatalogMode catalog) {
  KESTRAVA_TRY_VOID(check_store_path(src));
  KESTRAVA_TRY_VOID(check_store_path(dest));
  // The destination is claimed as a create claims its path, and held until
  // the copy is closed. What a copy, create or rebuild cut short left there
  // is replaced; anything else there is refused.
  Result<OpenGuard> claimed = claim(dest);
  // A store this process has open there is a store there.
  if (!claimed && claimed.error().is(TimeSeriesError::Kind::StoreInUse))
    return fail(TimeSeriesError::store_exists(dest.string()));
  KESTRAVA_TRY(OpenGuard guard, std::move(claimed));
  KESTRAVA_TRY(const bool leftovers,
               store::killed_create_leftovers(dest, store::MakingCall::Copy));
  KESTRAVA_TRY_VOID(check_store_files(src, store::CatalogFiles(catalog_file(src))));
  // The copy's catalog is opened at the destination as the store's.
  KESTRAVA_TRY_VOID(store::check_catalog_logs(catalog_file(dest), "create a store with"));
  // The source, shared, across both halves: a writer elsewhere is kept out
  // until both are copied, so the copy is one committed state.
  KESTRAVA_TRY(store::PathLock source, OpenGuard::lock_for_reading(src));
  KESTRAVA_TRY_VOID(store::clear_for_new_store(dest, leftovers));
  const fs::path src_catalog = catalog_file(src);
  const fs::path dest_catalog = catalog_file(dest);
  const std::string tag = store::temp_tag();
  const fs::path temp = store::temporary_path(dest, store::kCopyTemporary, tag);
  const fs::path temp_catalog = store::temporary_path(dest_catalog, store::kCopyTemporary, tag);
  const bool with_catalog = store::file_exists(src_catalog);
  // A new store of the copy's maker, no more open than the source.
  const store::StoreAccess access = store::StoreAccess::made_from(src);
  // The copy's two files, held from their first moment until the store's
  // own open holds the array file, or they are deleted: another process's
  // sweep of temporaries, or its test of leftovers at the destination, finds
  // them in use, with or without the path's lock.
  HeldFile array_made, catalog_made;
  // The catalog's, once it is let go.
  std::optional<store::FileId> catalog_id;
  // The placeholder that holds the array file's name until the array file
  // takes it (store::Placeholder), naming the copy's catalog.
  HeldFile placeholder;
  // What this copy put at the destination's names, by identity: only those
  // files are ever taken away again.
  std::optional<store::FileId> placed, catalog_placed;
  // Both halves are written whole beside the destination and on the disk
  // before either takes its name. Then a placeholder claims the array
  // file's name, the catalog takes its own (over an empty file this copy
  // made there), and the array file takes the placeholder's place in one
  // rename, each name synced before the next: a copy stopped anywhere
  // leaves its source, leftovers that the placeholder proves this copy's
  // (which the next create or copy there replaces), or the whole copy. A
  // destination that appeared since the check is someone else's and is
  // never replaced.
  auto copy_and_open = [&]() -> Result<Store> {
    // The source as a rollback would leave it: a killed writer's journal is
    // laid over the copy.
    const bool writing = hdf5::journal_driver::writes(src.native());
    KESTRAVA_TRY_VOID(hdf5::journal::copy_rolled_back(src.native(), temp.native(), writing,
                                                      access.array_file, array_made));
    if (with_catalog) {
      KESTRAVA_TRY(catalog_made, store::make_empty_file(temp_catalog, access.catalog));
      catalog_id = catalog_made.id();
      // SQLite's account of a catalog or log it may not read names neither.
      if (Status copied = MetadataStore::backup_file(src_catalog, temp_catalog); !copied)
        return fail(
            store::explain_catalog_open_failure(std::move(copied).error(), src_catalog, false));
      // Opened once as the store will open it, so that it is a catalog in
      // write-ahead-log mode before it takes its name: the switch goes
      // through a rollback journal, which a power cut could otherwise leave
      // hot beside the copy's catalog.
      KESTRAVA_TRY_VOID(MetadataStore::open_path(temp_catalog, false));
      KESTRAVA_TRY_VOID(store::sync_file(temp_catalog));
    }
    KESTRAVA_TRY_VOID(store::sync_parent_dir(dest));
    const auto claimed_by_another = [](Result<HeldFile> made, const fs::path& at) {
      if (!made && made.error().code() == EEXIST)
        return Result<HeldFile>(fail(TimeSeriesError::store_of_another_process(at.string())));
      return made;
    };
    store::Placeholder mark{tag, std::nullopt};
    if (with_catalog) {
      mark.catalog = store::digest_of(catalog_made.fd());
      if (!mark.catalog)
        return fail(TimeSeriesError::io(
            fmt::format("cannot read the copy's catalog {}", temp_catalog.string()), EIO));
    }
    KESTRAVA_TRY(placeholder,
                 claimed_by_another(store::make_placeholder(dest, access.array_file, mark), dest));
    if (with_catalog) {
      KESTRAVA_TRY(HeldFile claim, claimed_by_another(
                                       store::make_empty_file(dest_catalog, access.catalog),
                                       dest_catalog));
      Status put = store::rename_over(temp_catalog, dest_catalog, claim.id(), false);
      if (!put) (void)store::remove_if_same(dest_catalog, claim.id());
      KESTRAVA_TRY_VOID(store::put_in_place(std::move(put), temp_catalog, dest_catalog));
      catalog_placed = catalog_id;
      KESTRAVA_TRY_VOID(store::sync_parent_dir(dest));
    }
    KESTRAVA_TRY_VOID(store::put_in_place(
        store::rename_over(temp, dest, placeholder.id(), false), temp, dest));
    placed = array_made.id();
    placeholder.release();
    source = store::PathLock();
    KESTRAVA_TRY_VOID(store::sync_parent_dir(dest));
    // The array file's hold keeps the pair from here on: the catalog's goes
    // before SQLite opens it as the store's, since closing a descriptor of a
    // file drops every lock SQLite holds on it in this process. The store's
    // open keeps the copy's hold of its array file as its lock.
    catalog_made.release();
    return open_registered(dest, false, catalog, guard);
  };
  Result<Store> opened = copy_and_open();
  // A copy that failed takes its files away while it still holds the
  // destination and them: no other process has opened them meanwhile.
  if (!opened) {
    // Best effort, the first error being the one worth reporting; taken
    // apart in the reverse order, so that a stop on the way leaves
    // leftovers: a placeholder back in the array file's place, then the
    // catalog, then the placeholder.
    std::optional<store::FileId> marked;
    if (placeholder.held()) marked = placeholder.id();
    std::optional<store::TakenFile> back;
    struct stat st;
    if (placed && ::lstat(dest.c_str(), &st) == 0 && store::FileId::of(st) == *placed) {
      // The catalog the failed open may have written is named as it is now.
      store::Placeholder mark{tag, std::nullopt};
      if (catalog_placed && store::file_id(dest_catalog) == catalog_placed)
        mark.catalog = store::digest_of_file(dest_catalog);
      if (Result<store::TakenFile> put = store::put_placeholder_in_place(
              dest, *placed, false, temp, access.array_file, mark)) {
        back = std::move(*put);
        marked = back->id();
        // The journal the failed open left is this copy's: its array file
        // was held until the placeholder took its place.
        const fs::path journal = hdf5::journal::journal_path(dest.native());
        if (const Result<store::Take> left = store::take_file(journal, false); left && left->taken)
          (void)store::remove_taken(*left->taken);
      }
    }
    // The catalog goes, with its logs, only beside this copy's placeholder:
    // beside its array file, it is one of a pair this copy could not take
    // apart; beside another process's array file, or none, it is this
    // copy's alone.
    const bool at_dest = marked && ::lstat(dest.c_str(), &st) == 0 &&
                         store::FileId::of(st) == *marked;
    const bool array_file_ours = placed && store::file_id(dest) == placed;
    if (catalog_placed && store::file_id(dest_catalog) == catalog_placed && !array_file_ours)
      store::remove_temporary(dest_catalog, catalog_placed);
    if (at_dest) (void)store::remove_if_same(dest, *marked);
    placeholder.release();
    store::remove_temporary(temp, array_made);
    store::remove_temporary(temp_catalog, catalog_id);
  }
  return opened;
}

}  // namespace kestrava
