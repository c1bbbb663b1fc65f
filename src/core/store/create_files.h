// The files a create makes at a store path: what it finds there first
// (nothing, the leftovers of a create that was killed, or someone's files),
// and taking away again what a create that failed made.
#pragma once

#include <array>
#include <filesystem>
#include <optional>

#include "error.h"
#include "held_file.h"
#include "storage/hdf5/journal.h"
#include "store/files.h"

namespace kestrava::store {

// The files of the store at `path`: the array file, its journal, the
// catalog file, the catalog's "-wal" and "-shm", and the rollback journal
// SQLite keeps while it makes the catalog ("-journal"), in that order.
std::array<std::filesystem::path, 6> store_files(const std::filesystem::path& path);

// What a create, or a copy, finds at `path`. False when neither the array
// file nor the catalog file is there. True when what is there is the
// leftover of a create, copy or rebuild that was cut short and holds no
// store of its own, all of it regular files:
// - an array file that holds nothing (hdf5::holds_nothing: empty once its
//   journal is rolled back, or a store file with empty groups) and beside it
//   no catalog, or one that holds nothing (catalog_holds_nothing);
// - a catalog beside no array file that is the first half a copy put in
//   place before it was stopped (copy_stopped_between_its_files): its source
//   still holds everything. An array file at `path` that holds anything is
//   never leftovers.
// Otherwise StoreExists naming the array file, or the catalog file when that
// is there alone; first of all, StoreExists naming a log that lies without
// its file (refuse_logs_without_files). Changes nothing it finds.
Result<bool> killed_create_leftovers(const std::filesystem::path& path);

// StoreExists naming the first log of the store at `path` that lies without
// its file and holds what may be someone's last commits: the array file's
// journal holding records (hdf5::journal::holds_records) where no array file
// is, or, where no catalog file is, the catalog's "-wal" holding frames or a
// hot rollback journal ("-journal"). A store's files moved away by hand
// leave such logs; moved back beside them, they give every commit. A new
// file at `path` would delete them, or take them over.
Status refuse_logs_without_files(const std::filesystem::path& path);

// Whether the catalog of the store at `path`, its array file absent, is the
// first half a copy put in place before it was stopped: the catalog file
// and, as a second name of that very file, the copy's temporary catalog
// "<catalog>.copy-{tag}" (a copy links its catalog into place and drops the
// temporary name only once its array file is in place), beside the copy's
// finished temporary array file "<path>.copy-{tag}" holding the catalog's
// stamp; all regular files. No other copy, no hand copy and no store moved
// there leaves the catalog file and that name on one file.
bool copy_stopped_between_its_files(const std::filesystem::path& path);

// Whether the catalog of the store at `path` is what the making of a catalog
// leaves when it is cut short: the catalog file and its companions regular
// files, and the catalog holding no stamp and no row
// (MetadataStore::holds_nothing). False when there is no catalog file;
// StoreExists naming it when it holds anything, or cannot be read.
Result<bool> catalog_holds_nothing(const std::filesystem::path& path);

// Io "cannot create store {path}: {file} is a symbolic link to {target},
// which does not exist" with EEXIST for the first of the store's files that
// is a link to nothing: the libraries would make the file at the link's
// target, or fail later saying only that a file is missing.
Status refuse_dangling_links(const std::filesystem::path& path);

// Deletes the store's files where they are (the catalog with its logs and
// rollback journal, then the array file with its journal) and every
// ".copy-" temporary beside them. Each is taken first (take_file), all of
// them before the first goes, and held until it is gone, each deleted only
// while its name leads to the file taken: Io "in use" where another process
// holds one (held_refusal), or Io naming a file whose lock cannot be tested
// (untested_refusal), and nothing is deleted. A temporary another process
// holds, or whose lock cannot be tested, stays with the rest of its call's
// (stale_temporaries). Each half goes through remove_with_logs (where a log
// is there, it goes first, and a file beside an array file is cut to
// nothing before that, so no log is ever left without its file, nor a file
// that reads as neither), the temporaries last, so that an interrupted
// deletion, or a power cut during it, leaves leftovers
// killed_create_leftovers still recognises. A save's or a compaction's
// temporaries stay: they are only ever deleted by a save or compaction of a
// store there. Io naming the first that cannot be cut or deleted. Called
// only once killed_create_leftovers proved them leftovers, or by a create
// the caller asked to replace the store.
Status remove_store_files(const std::filesystem::path& path);

// Deletes the catalog of the store at `path` with its logs and rollback
// journal, as remove_store_files does (refused in the same way while
// another process holds the array file); Io naming the first that cannot be
// cut or deleted.
Status remove_catalog_files(const std::filesystem::path& path);

// Clears the way for a new store at `path` (a create's or a copy's), as
// killed_create_leftovers found it: its leftovers (`leftovers`), or where
// none are, what a copy killed before it put anything in place left beside
// it (its ".copy-" temporaries and private names, stale_temporaries).
// StoreExists naming `path` where the leftovers turn out to be held by
// another process: a store another create or copy is making there
// (store_of_another_process). Io as remove_store_files
// gives it otherwise.
Status clear_for_new_store(const std::filesystem::path& path, bool leftovers);

// What the two files of a new store at a path are made with (FileAccess).
struct StoreAccess {
  FileAccess array_file;
  FileAccess catalog;

  // For a store that takes the place of the one whose files are at `path`
  // now (a create over it): each file takes the access of the file it
  // replaces, a half without a file there that of the other half, and
  // where neither is there, FileAccess::fresh().
  static StoreAccess replacing(const std::filesystem::path& path);
  // For a new store made from the store whose array file is at `source` (a
  // copy, a save to a new place): FileAccess::from_source of that file for
  // both; fresh() where it cannot be read.
  static StoreAccess made_from(const std::filesystem::path& source);
  // What a catalog made beside the array file at `path` takes: that file's
  // access (FileAccess::like), or fresh() where it cannot be read.
  static FileAccess beside(const std::filesystem::path& path);
};

// The files a call made at a store's path, held by this process from their
// first moment (make_held_file): the array file (made by the create of its
// array file, journal_driver::CreateWith, which hands its hold over) and
// its journal (known by identity), and the catalog file (make_empty_file).
// A call that fails calls remove_new() once every handle it opened is
// closed: the files it made go, each only while its name leads to it, the
// catalog's logs with the catalog while it is still the one the call made;
// a file another process made or put at one of the names stays, with or
// without the path lock, and so does everything while another process
// holds the array file. A call that returns lets go of its holds with this
// object: by then the store's own open holds its array file.
class NewStoreFiles {
 public:
  explicit NewStoreFiles(const std::filesystem::path& path);
  NewStoreFiles(const NewStoreFiles&) = delete;
  NewStoreFiles& operator=(const NewStoreFiles&) = delete;

  // Takes over the hold of the array file the create made (CreateWith's
  // take_file; an empty one where it made none) and notes its journal.
  void note_array_file(HeldFile file, const std::optional<FileId>& journal);
  // Makes the store's catalog file, empty, held, with `access`
  // (make_empty_file: Io with EEXIST where a file is there already), and
  // keeps it.
  Status make_catalog(const FileAccess& access);
  // Lets go of the catalog's hold, its identity kept for remove_new, before
  // SQLite opens it as the store's: closing the hold's descriptor later
  // would let go of every lock SQLite then holds on it in this process. The
  // array file's hold keeps the store's files from here on.
  void let_go_of_catalog();

  // Deletes what was made, in remove_store_files' order: the catalog's
  // logs and the catalog, then the array file's journal and the array file,
  // each only while its name leads to the file made, and lets go. Best
  // effort: the failure being reported matters more.
  void remove_new();

 private:
  std::array<std::filesystem::path, 6> paths_;
  HeldFile array_file_, catalog_;
  // The catalog this call made, held or let go of.
  std::optional<FileId> catalog_id_;
  // The journal the create made, and a descriptor kept open meanwhile so
  // that no other file can take its identity (a freed inode is reused).
  std::optional<FileId> journal_;
  hdf5::journal::Fd journal_pin_;
};

}  // namespace kestrava::store
