// The file-system operations the create, open, save and compaction paths of a
// store share: path comparison by component, canonical resolution, full
// flushes of a file and of its directory, and deletion of a file that may be
// absent.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "file_access.h"
#include "held_file.h"

namespace kestrava::store {

// A path as a list of components, compared the way stores are told apart:
// repeated and trailing separators and interior "." components do not count;
// a leading "." of a relative path and every ".." do.
struct PathComponents {
  bool absolute = false;
  std::vector<std::string> parts;

  static PathComponents of(const std::filesystem::path& path);
  friend bool operator==(const PathComponents&, const PathComponents&) = default;
};

// Whether two paths are equal component by component (PathComponents).
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// The operating system's canonical form of an existing path (absolute,
// symbolic links resolved); nothing when it cannot be resolved.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& path);

// The path without its last component when that is a plain name, "." or
// ".."; nothing for a root or an empty path. "x" gives the empty path.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);

// The form under which an open store is registered: the canonical path when
// it exists; else the canonical parent directory (the working directory for a
// bare name) joined with the final plain name; else the path unchanged.
std::filesystem::path canonical_store_path(const std::filesystem::path& path);

// Whether the file's metadata can be read (following symbolic links); any
// failure to read it counts as absent.
bool file_exists(const std::filesystem::path& path);

using kestrava::FileId;

// The identity of the file at `path`, symbolic links followed; nothing when
// its metadata cannot be read (counted as absent, as file_exists does).
std::optional<FileId> file_id(const std::filesystem::path& path);

// What a store's path led to when the store was opened, or last saved or
// compacted: the folder that holds it, its array file and its catalog file
// (catalog_file), by identity; nothing where there was none.
struct StorePlace {
  std::optional<FileId> folder;
  std::optional<FileId> array_file;
  std::optional<FileId> catalog;

  // What `path` leads to now.
  static StorePlace at(const std::filesystem::path& path);
};

// Io when `path` no longer leads where `seen` says the store's files are:
// its folder, or its array file, is another or gone; or a catalog file is
// there other than the one seen (a catalog gone since is no one else's).
// The message says "cannot {action}", names the path that changed and says
// that nothing was changed; ENOENT where it leads nowhere, ESTALE where it
// leads to another file. A save or compaction onto a store's own path calls
// it before it changes anything, so that it never acts on another store's
// files that a renamed folder or a moved file put under those names.
Status check_same_place(const std::filesystem::path& path, const StorePlace& seen,
                        std::string_view action);

// Whether another process holds the regular file at `path` locked, as the
// array file's driver locks an array file it has open (shared to read,
// exclusive to write), the journal its file, and every call a temporary it
// makes (make_held_file): tested by taking the lock exclusively for a
// moment (take_file). False where no regular file is there (links
// followed, unless `follow_links` is false), where the file system keeps no
// such locks (locks::keeps_no_locks), and for a file this process holds
// itself (held_files::holds: a call of its own made or took it). Io as
// take_file gives it where the lock cannot be tested: then nothing proves
// the file free.
Result<bool> held_by_another_process(const std::filesystem::path& path, bool follow_links);

// A file this process took (take_file): held locked exclusively through a
// descriptor of its own from the moment it was found free until it is
// deleted or let go, so that no process opens or locks it meanwhile, nor
// makes another file at its name; `path` is the name it was found at,
// `followed` whether that name was followed to the file.
struct TakenFile {
  std::filesystem::path path;
  HeldFile file;
  bool followed = false;
  // Where `file` holds nothing: the identity of a file this process may not
  // open, whose freedom another test showed (a catalog's log that no
  // connection to the catalog has); it goes by that identity.
  FileId unheld;
  const FileId& id() const { return file.held() ? file.id() : unheld; }
};

// What take_file found at a path: another process's hold, the file taken,
// or neither (no regular file there).
struct Take {
  bool held_elsewhere = false;
  std::optional<TakenFile> taken;
};

// Takes the regular file at `path` (links followed, unless `follow_links`
// is false) where no other process holds it: its lock taken exclusively
// without waiting, through a descriptor open for writing where this process
// may write the file (over NFS only such a descriptor takes an exclusive
// lock), else through a read-only one (where it may not write the file, and
// where a lease keeps writers off: a file server's read lease for its
// clients' caches answers the open for writing EWOULDBLOCK), and kept. A
// file this process holds through another descriptor (a live call of its
// own) is held elsewhere too. A file system that keeps no such locks
// (locks::keeps_no_locks) gives the file taken without a lock. Io "cannot
// open {path} to test its lock: ..." or "cannot test the lock of {path}:
// ..." with the operating system's errno where the file cannot be opened or
// the lock call answers anything else (ENOLCK, EBADF, EINVAL, EIO, ...).
// EINTR is asked again.
Result<Take> take_file(const std::filesystem::path& path, bool follow_links);

// Deletes the name `taken.path` while it leads to the file taken; a name
// that leads elsewhere now, or nowhere, stays. Io as remove_if_exists
// gives it.
Status remove_taken(const TakenFile& taken);

// Whether two paths name the same file: their canonical forms compared when
// both exist, the paths as given otherwise, component by component. Never
// fails.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Forces the file's data and metadata to stable storage. Io naming the
// file, with the operating system's error, when it cannot be opened or
// flushed.
Status sync_file(const std::filesystem::path& path);

// The directory that holds `path`: its parent, or "." for a bare name.
std::filesystem::path containing_dir(const std::filesystem::path& path);

// Flushes the directory that holds `path` (containing_dir) as sync_file does.
Status sync_parent_dir(const std::filesystem::path& path);

// Io "cannot create store {path}: directory {dir}: {cause}", carrying the
// errno, when the directory that is to hold a new store at `path` is missing,
// is not a directory, or cannot be written and searched by this process.
// SQLite and HDF5 refuse such a directory without naming a path or a cause.
Status check_store_directory(const std::filesystem::path& path);

// Deletes the file at `path`; a file that is not there is a success. Any
// other failure (a directory, no permission) is Io "cannot delete {path}:
// ...", nothing changed.
Status remove_if_exists(const std::filesystem::path& path);

// Makes an empty regular file at `path` with `access`, held from its first
// moment (make_held_file): the file a store's catalog is made from where
// SQLite would make it, since an empty file is an empty database to SQLite,
// and VACUUM INTO and a backup accept one as their target. Io with EEXIST
// where a file is there already, Io "cannot create {path}: ..." otherwise.
Result<HeldFile> make_empty_file(const std::filesystem::path& path, const FileAccess& access);

// Deletes `file` and `logs` (the logs of it that are there), each taken,
// so that a stop anywhere leaves no log without its file: where a log is
// there, the logs go first and their removal is put on the disk, then
// `file`; with `cut_first`, `file` is cut to nothing and put on the disk
// before that (a file that holds nothing, as leftovers are made of, rather
// than one that without its log might read as neither). Without a log,
// `file` simply goes. Each only while its name leads to the file taken.
// Io naming the first that cannot be cut or deleted. Only for files proved
// to hold nothing of the user's, or that the caller asked to replace.
Status remove_with_logs(const TakenFile& file, std::span<const TakenFile* const> logs,
                        bool cut_first);

// Io as remove_with_logs would give it, of `file` and `logs`, where this
// process may not cut or delete them (a file it may not write that is to
// be cut, a folder it may not write, or one with the sticky bit and a file
// it neither owns nor owns the folder of), found without changing
// anything: a call that is to delete them after a step it cannot take back
// asks first.
Status check_removable(const TakenFile& file, std::span<const TakenFile* const> logs,
                       bool cut_first);

// Deletes the file at `path` (links not followed, unless `follow_links`)
// only while it is the file `id` names (one made at that name since is
// someone else's and stays); a file that is not there is a success. Io as
// remove_if_exists gives it.
Status remove_if_same(const std::filesystem::path& path, const FileId& id,
                      bool follow_links = false);

// What `put` (a rename_over of a call's finished temporary `temp` to
// `target`) came to, in words that name the file it was about: StoreExists
// naming `target` where another file is there (a store another process
// made there meanwhile: store_of_another_process); Io (ENOENT) "cannot put
// {temp} in place at {target}: the temporary is gone: another process or
// user deleted it" where the temporary was taken away; Io "cannot put
// {temp} in place at {target}: ..." with the errno otherwise.
Status put_in_place(Status put, const std::filesystem::path& temp,
                    const std::filesystem::path& target);

// Renames `from` over `to` in one step where `to` leads (links followed
// with `follow_links`) to the file `expected`, one the caller holds (take_file,
// make_held_file): the one rename that replaces a file the caller has not
// proved its own by a name of its call, for a placeholder that takes the
// place of a store's array file (create_files.h). The name `to` is replaced,
// a link itself where it is one. Io (ESTALE) where another file, or none,
// is there; Io as rename_file gives it otherwise.
Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to,
                   const FileId& expected, bool follow_links);

// Renames `from` to `to` in one step, over whatever `to` names. Io "cannot
// rename {from} to {to}: ..." with the operating system's error, nothing
// changed. The new name reaches the disk once the folder is synced
// (sync_parent_dir).
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes the temporary at `path` that this call made (`made`, its
// identity; nothing where it made none), while its name leads to it, after
// the companions of its name that only this call makes ("-journal", "-wal",
// "-shm": no log is left without its file): what a failed save, compaction
// or copy leaves of its temporary. Best effort: the failure being reported
// matters more.
void remove_temporary(const std::filesystem::path& path, const std::optional<FileId>& made);

// remove_temporary of the file `made` holds, which is let go once deleted.
void remove_temporary(const std::filesystem::path& path, HeldFile& made);

// The catalog file of the store whose array file is at `path`: the same
// name with ".sqlite" appended.
std::filesystem::path catalog_file(const std::filesystem::path& path);

// A catalog file and the two companions SQLite keeps beside it in
// write-ahead-log mode: the file itself, then its "-wal" and its "-shm".
std::array<std::filesystem::path, 3> catalog_files(const std::filesystem::path& catalog);

// Deletes the "-wal" and "-shm" beside a catalog file, where they are, so
// that no older log is ever applied to the catalog put in its place. Io as
// remove_if_exists gives it.
Status remove_catalog_logs(const std::filesystem::path& catalog);

// Io "cannot {action} {path}: it is {kind}, not a regular file" for the first
// of `paths` at which something other than a regular file (a FIFO, socket,
// device or directory, or a link to one) is found; absent paths pass. Opening
// a FIFO would block until a writer appeared, so nothing is opened here: the
// file's kind is read with stat. `action` is the caller's verb phrase, such
// as "open a store with".
Status check_regular_files(std::span<const std::filesystem::path> paths,
                           std::string_view action);

// Io "cannot {action} {log}: it is {kind}, not a regular file" for the first
// log SQLite may open beside the catalog file at `catalog` (its "-journal",
// "-wal" and "-shm", kCompanions; where the catalog's name is a symbolic
// link, beside the file it leads to as well, where SQLite keeps them) at
// which check_regular_files finds something else, or a symbolic link lies,
// whatever it leads to: SQLite opens a log without O_NONBLOCK or
// O_NOFOLLOW, so a FIFO would block the call for good, and a link would
// have it read and write another file. Absent logs pass; nothing is
// opened. Every call that has SQLite open a store's catalog runs it first.
Status check_catalog_logs(const std::filesystem::path& catalog, std::string_view action);

// Io naming the first of `paths` that is a directory (or a link to one).
// A call that is to put a file in the place of each, by a rename or a
// deletion, checks them all first: finding one out halfway would leave half
// of its work done. Absent paths pass.
Status refuse_directories(std::span<const std::filesystem::path> paths);

// The infixes of the temporaries that are renamed into a store's names, each
// followed by a temp_tag: a save's (both halves, and a catalog held in memory
// saved beside its own array file), a compaction's rewritten array file, a
// copy's, and the placeholder an overwrite puts in place of the array file
// it deletes (create_files.h).
inline constexpr std::string_view kSaveTemporary = ".persist-";
inline constexpr std::string_view kRepackTemporary = ".repack-";
inline constexpr std::string_view kCopyTemporary = ".copy-";
inline constexpr std::string_view kOverwriteTemporary = ".overwrite-";
inline constexpr std::array<std::string_view, 4> kTemporaryInfixes = {
    kSaveTemporary, kRepackTemporary, kCopyTemporary, kOverwriteTemporary};

// The logs the libraries keep beside a file under its name with these
// appended: HDF5's journal (ours) and SQLite's rollback journal, and
// SQLite's write-ahead log and its index.
inline constexpr std::array<std::string_view, 3> kCompanions = {"-journal", "-wal", "-shm"};

// The name of the temporary of kind `infix` (one of the three above) that
// is renamed over `target`: `target` + `infix` + `tag`, a temp_tag.
std::filesystem::path temporary_path(const std::filesystem::path& target, std::string_view infix,
                                     std::string_view tag);

// The tag of `name` when it is the name temporary_path gives `target_name`
// with `infix` and some temp_tag (16 lowercase hex digits), or, with
// `companions`, that name followed by "-journal", "-wal" or "-shm"; nothing
// for any other name. The one test of a temporary's name.
std::optional<std::string_view> temporary_tag(std::string_view name, std::string_view target_name,
                                              std::string_view infix, bool companions);

// What saves, compactions or copies killed halfway left beside the store at
// `path`: regular files whose names temporary_tag takes for a temporary of
// the array file or of the catalog file of one of `infixes`, companions
// included, found in one pass over the folder, and taken (take_file),
// their companions first; and what a make_held_file stopped at a private
// name (private_name_target) of such a file or of the store's own left
// there, each proved by what it is: an empty file is taken as a call of its
// own; a second name of the very file at the name it was made for (by
// identity, links not followed) is taken away at once, whoever holds that
// file, since the file stays at its own name. Any other file at a private
// name stays, however it looks (a store someone named so, a user's file
// with a second name there, a file with content); so does an empty one
// another process holds (a live make holds its file until it is named).
// A call's temporaries share its tag: where another process holds any
// file of a tag (the call that made them is still at work: every call
// holds its temporaries while they are its own, and an open copy of a
// store its files), or the lock of any cannot be tested
// (another user's temporary this process may not open, a lock test that
// cannot tell; logged), none of that tag is taken: nothing proves them
// free, and they stay for a sweep that can tell. Only the process that
// holds the store for writing saves or compacts it, so none is in use
// unless a process missed this one at the path's lock. The files taken
// stay held until they are deleted (remove_files) or let go, so that no
// file made at a name after it was tested is ever deleted. An unreadable
// folder gives none: the call itself will say why it cannot use it. A
// temporary that is a second name of the store's own array file or catalog
// goes first, while the array file is there (remove_second_names); one that
// is a second name of a file among `taken` (files the caller took already)
// is taken through that same hold; one that is a second name of the store's
// catalog otherwise (no array file at `path`) keeps its call's temporaries
// out: it is the mark of a copy stopped between its two files
// (copy_stopped_between_its_files), which goes only with that catalog.
// Never fails.
std::vector<TakenFile> stale_temporaries(const std::filesystem::path& path,
                                         std::initializer_list<std::string_view> infixes,
                                         std::span<const TakenFile* const> taken = {});

// Takes away every name of a temporary (temporary_tag, of any kind) of the
// array file or the catalog of the store at `path` that is, by identity
// (links not followed), a second name of that array file or that catalog,
// while an array file is at `path`: what a call stopped between linking its
// temporary to the store's name and taking the temporary's name away (a
// rename on a file system without one that never replaces), or a copy made
// by an earlier build, whose catalog kept its temporary name as its mark
// until its array file was in place, left. The file stays at its own name,
// so nothing is lost; and no such name is ever read as a stopped call's
// mark once the store is whole. Cheap where neither file has a second name:
// the folder is looked through only where one has. A writer's open and
// every sweep of temporaries (stale_temporaries) call it. Never fails: what
// cannot be deleted stays.
void remove_second_names(const std::filesystem::path& path);

// Takes away what a make_held_file stopped at a private name
// (private_name_target) of a log of the store at `path` (its array file's
// journal, its catalog's "-wal", "-shm" and "-journal") left there: a
// second name of the log at its name (by identity), an empty file, and,
// of the catalog's logs, a file that nothing else names (one link), that
// no other process holds and that opens with SQLite's own header for that
// log (a write-ahead log's or a rollback journal's magic number, a zeroed
// journal header, the log index's header): its log was deleted at its
// name since, by SQLite once every commit in it was in the catalog, so it
// holds nothing of the user's (the proof is set out where it is relied
// on). Any other file with content stays, whatever its links. Only for a writer
// that holds the store and the catalog alone, before SQLite opens its
// logs (CatalogLogs::ready_alone): no connection, in any process, has the
// catalog open. Each file goes only while its name leads to the file
// tested. Never fails: what cannot be tested or deleted stays.
void remove_logs_left_at_private_names(const std::filesystem::path& path);

// Takes away the catalog's rollback journal "-journal" beside the store at
// `path` where it holds no pages to put back by SQLite's own test
// (metadata::journal_holds_pages: an empty file, or one whose first byte is
// zero), as a writer stopped between making the journal and writing its
// header leaves one, or a program that zeroed it once its transaction was
// over. SQLite never plays such a journal back, nor takes it away beside a
// catalog in the write-ahead log: it would stay for good. Only for a writer
// that holds the catalog alone, before SQLite looks for a hot journal
// (CatalogLogs::ready_alone): no connection, in any process, has the
// catalog open, so none has the journal open or writes it meanwhile (SQLite
// closes a journal whenever it lets go of its last lock on the catalog). It
// goes taken (take_file, links not followed), tested through the
// descriptor that took it, by its identity; another user's journal this
// process may not open goes where it is empty. A journal that may be hot
// stays (SQLite rolls it back), and so does one that cannot be read,
// tested or deleted, or is not a regular file. Never fails.
void remove_journal_holding_nothing(const std::filesystem::path& path);

// Deletes each of `files` (stale_temporaries' answer), while its name leads
// to the file taken. Io naming the first that cannot be deleted.
Status remove_files(std::span<const TakenFile> files);

// stale_temporaries of `path` and `infixes`, every one taken before the
// first is deleted, then deleted.
Status remove_stale_temporaries(const std::filesystem::path& path,
                                std::initializer_list<std::string_view> infixes);

// remove_stale_temporaries of every kind of temporary: a save's, a
// compaction's and a copy's. Each is a copy of what a store's own files
// hold, so a save or compaction about to replace the files at `path` may
// delete them.
Status remove_killed_temporaries(const std::filesystem::path& path);

// Why a new file could not be made at `path`, when the operating system can
// say (a missing directory, no permission, a read-only file system): Io
// "cannot create {path}: {its text}" with the errno. Nothing when a file can
// be made there now, or one is there already (the failed call made it): the
// failure had another cause. The probe removes the empty file it made.
std::optional<TimeSeriesError> explain_create_failure(const std::filesystem::path& path);

// Whether `text` names the file at `path`: its path as given, not only a
// longer name that starts with it (a temporary beside it).
bool names_file(std::string_view text, const std::filesystem::path& path);

// `error`, when it is Io that names no file of the store at `path` (the
// array file, its journal, the catalog and the catalog's logs: names_file),
// as Io "{context}: {its text}" with the same errno: a call's failure says
// which of the caller's files it was about, not only the temporary or
// folder where it met it. Anything else passes as it is.
TimeSeriesError naming(TimeSeriesError error, const std::filesystem::path& path,
                       std::string_view context);

// naming() over the error of `result`, if any.
template <class T>
Result<T> naming(Result<T> result, const std::filesystem::path& path, std::string_view context) {
  if (result) return result;
  return fail(naming(std::move(result).error(), path, context));
}

using kestrava::os_error;

}  // namespace kestrava::store
