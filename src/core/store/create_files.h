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
#include "store/found_file.h"

namespace kestrava::store {

// The files of the store at `path`: the array file, its journal, the
// catalog file, the catalog's "-wal" and "-shm", and the rollback journal
// SQLite keeps while it makes the catalog ("-journal"), in that order.
std::array<std::filesystem::path, 6> store_files(const std::filesystem::path& path);

// What a call puts at a store's array file name while no whole store is
// there: a copy, from before it puts its catalog in place until its array
// file takes that name; an overwrite, in place of the array file it is
// deleting, before it deletes anything. A small regular file of a fixed
// text (no array file, and no other program's file) that names its call's
// tag and the catalog that goes with it by the SHA-256 of its bytes (the
// copy's finished catalog, or the catalog being overwritten), or none. It
// proves what lies at the store's names to be that call's leftovers, which
// the next Store.create, or copy, there replaces (killed_create_leftovers):
// a catalog beside it only where it holds nothing or is, byte for byte, the
// one it names, which no process has written since (the catalog is never
// opened while a placeholder is the array file), wherever the folder was
// copied to. No store ever wears it, and it takes the array file's name
// only by a rename that replaces one file with another in one step, so no
// moment leaves the store's names without either.
struct Placeholder {
  std::string tag;
  // hash_hex of the catalog's bytes.
  std::optional<std::string> catalog;
};

// hash_hex of the SHA-256 of the bytes of the file open at `fd`, read from
// its start; nothing where it cannot be read.
std::optional<std::string> digest_of(int fd);
// digest_of the file at `path` (links followed), opened to read it without
// waiting on a FIFO; nothing where it cannot be opened or read.
std::optional<std::string> digest_of_file(const std::filesystem::path& path);

// The placeholder at `path`: a regular file (links not followed) that holds
// exactly a placeholder's text; nothing for any other file, or none.
std::optional<Placeholder> placeholder_at(const std::filesystem::path& path);

// Makes the placeholder `mark` at `path` with `access` (make_empty_file: it
// appears at its name empty and held, never over another file), writes its
// text and puts it on the disk with its name (the folder synced). Held
// until the caller lets go. Io as make_empty_file gives it, or naming the
// placeholder where it cannot be written or synced (it is deleted again
// then).
Result<HeldFile> make_placeholder(const std::filesystem::path& path, const FileAccess& access,
                                  const Placeholder& mark);

// Puts the placeholder `mark` in the place of the file `file` at the store
// path `path` (the name, a link itself where it is one, replaced in one
// step: rename_over), made first at the temporary `temp` (make_placeholder
// with `access`), and puts that on the disk: from then on, what is at the
// store's names is leftovers the next create replaces. Where it stops
// before the rename, the store at `path` is as it was, beside a temporary.
// The placeholder, held, at `path`; Io where it cannot be made, or where
// another file is at `path` (nothing replaced, the temporary deleted).
Result<TakenFile> put_placeholder_in_place(const std::filesystem::path& path, const FileId& file,
                                           bool follow_links, const std::filesystem::path& temp,
                                           const FileAccess& access, const Placeholder& mark);

// What a create, or a copy, finds at `path`. False when neither the array
// file nor the catalog file is there. True when what is there is the
// leftover of a create, copy, overwrite or rebuild that was cut short and
// holds no store of its own, all of it regular files:
// - an array file that holds nothing (hdf5::holds_nothing: empty once its
//   journal is rolled back, or a store file with empty groups) and beside it
//   no catalog, or one that holds nothing (catalog_holds_nothing);
// - a placeholder (placeholder_at) and beside it no catalog, one that holds
//   nothing, or the very catalog the placeholder names (by its bytes): a
//   copy stopped before its array file took its name (its source still
//   holds everything), or an overwrite stopped once it had begun to delete
//   the store it was asked to replace;
// - a catalog beside no array file that is the first half a copy made by an
//   earlier build put in place before it was stopped
//   (copy_stopped_between_its_files). An array file at `path` that holds
//   anything is never leftovers.
// Otherwise StoreExists naming the array file, or the catalog file when that
// is there alone; where the array file is there without a catalog file,
// the refusal of `call` that says what it is (found_without_catalog); first
// of all, StoreExists naming a log that lies without its file
// (refuse_logs_without_files). Changes nothing it finds.
Result<bool> killed_create_leftovers(const std::filesystem::path& path,
                                     MakingCall call = MakingCall::Create);

// StoreExists naming the first log of the store at `path` that lies without
// its file and holds what may be someone's last commits: the array file's
// journal holding records (hdf5::journal::holds_records) where no array file
// is, or, where no catalog file is, the catalog's "-wal" holding frames or a
// hot rollback journal ("-journal"). A store's files moved away by hand
// leave such logs; moved back beside them, they give every commit. A new
// file at `path` would delete them, or take them over.
Status refuse_logs_without_files(const std::filesystem::path& path);

// Whether the catalog of the store at `path`, its array file absent, is the
// first half a copy made by an earlier build put in place before it was
// stopped: the catalog file and, as its only other name, the copy's
// temporary catalog "<catalog>.copy-{tag}" (such a copy linked its catalog
// into place and dropped the temporary name only once its array file was in
// place), beside the copy's finished temporary array file "<path>.copy-{tag}"
// holding the catalog's stamp and named by nothing else: an array file that
// took the store's name (where the file system renames by a link and an
// unlink) has a second name, or had one until it was deleted by hand, which
// a store that was opened for writing since never has (its writer takes
// those names away). All regular files. No other copy, no hand copy and no
// store moved there leaves the catalog file and that name on one file.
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
// ".copy-" and ".overwrite-" temporary beside them. With `overwrite` (a
// create the caller asked to replace the store), a placeholder naming the
// catalog first takes the array file's place (put_placeholder_in_place,
// made with that access), so that a stop anywhere after leaves leftovers
// the next create replaces, never an array file the catalog was taken from. Each is taken first (take_file), all of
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
Status remove_store_files(const std::filesystem::path& path,
                          const std::optional<FileAccess>& overwrite = std::nullopt);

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
  // copy, a save to a new place): FileAccess::from_source of each half of
  // the source for the same half (of the array file where the source has no
  // catalog file); fresh() where the array file cannot be read.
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
