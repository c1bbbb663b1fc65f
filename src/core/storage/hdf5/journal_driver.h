// The HDF5 file driver every array file is opened through. It does its own
// file I/O (pread, pwrite, ftruncate, flock on descriptors opened through the
// folder pinned at the open) and keeps the rollback journal (journal.h) in
// front of every write.
//
// - Read-write: the open first rolls back a journal that holds records; the
//   writer then holds back every write below the file's size at its last
//   completed flush, its old bytes saved in the journal. commit_flushed(),
//   called once H5Fflush has returned success, puts the journal, the held
//   writes and the file on the disk in that order and then a new header,
//   making the file as it stands the rollback target. A close keeps the
//   file when it was created by this open or a flush was committed since the
//   open, puts it on the disk and deletes the journal; otherwise (a failed
//   open, an open that only read) it rolls the file back to its bytes at the
//   open, so a failed open leaves the file exactly as it found it.
// - Read-only: nothing is written; with a hot journal the file is served as a
//   rollback would leave it.
// - Every open locks the file itself (flock), shared to read and exclusive
//   to write, before it reads or writes anything, and keeps the lock until
//   the file is closed, whatever HDF5_USE_FILE_LOCKING says: that lock is
//   what tells other processes the store is open. A file this process holds
//   already (held_files: one a call made, or renamed into place) is kept
//   locked through that hold instead, so it passes from the call to the
//   open without a moment unlocked; a new file is made held. Another process's lock
//   refuses the open, "in use" (Io EWOULDBLOCK); a file system that keeps
//   no such locks (locks::keeps_no_locks: ENOSYS, EOPNOTSUPP) lets it go
//   on; any other answer (ENOLCK, EIO, ...) refuses it, Io naming the file.
// - A forked child inherits the open files but holds none of them: its
//   descriptors are pointed at new opens of the same files (or at nothing),
//   so the parent's locks go with the parent, and it writes nothing.
// The file keeps the plain HDF5 format: the driver writes no block of its own
// into it, and any HDF5 program opens it once no journal holds records.
#pragma once

#include <hdf5.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "error.h"
#include "file_access.h"
#include "held_file.h"
#include "storage/hdf5/journal.h"

namespace kestrava::hdf5::journal_driver {

// Makes `fapl` open files through the driver. Call with a Guard held.
Status select(hid_t fapl);

// After H5Fflush(`file`) returned success: the file as it now stands becomes
// what a rollback gives. A file opened read-only or through another driver
// passes. Io when the journal cannot be written or an earlier write to the
// file or its journal failed: then nothing since the last commit counts.
// Call with a Guard held.
Status commit_flushed(hid_t file);

// A counter of the failures the driver met (a write, truncation, sync or
// close of a file or its journal that the system refused): it moves at
// each. Cheap to read after every write, to find out whether to ask
// failure().
uint64_t failures_seen();

// The failure of the file `file` opened for writing: the first operation on
// it or its journal that the system refused, as Io naming the file and the
// system's error, with its errno. From then on the driver writes the file
// no more (the library is told every write went through), and its journal
// stays for the next open to roll the file back to its last commit.
std::optional<TimeSeriesError> failure(hid_t file);

// The absolute path, symbolic links resolved, of the file `file` this
// process has open for writing.
std::optional<std::string> resolved_path(hid_t file);

// Where the file `file` this process has open for writing lies, pinned at
// its open.
std::optional<journal::Place> place_of(hid_t file);

// While one lives, opens on this thread reach the file at `place` through
// its pinned folder, whatever name they are given: a file reopened after a
// failure is the very file it was, even if its folder was renamed since.
class PinnedOpen {
 public:
  explicit PinnedOpen(const journal::Place& place);
  ~PinnedOpen();
  PinnedOpen(const PinnedOpen&) = delete;
  PinnedOpen& operator=(const PinnedOpen&) = delete;

 private:
  const journal::Place* previous_;
};

// While one lives, a file the driver creates on this thread is made with
// `access`, held from its first moment (make_held_file: it appears at its
// name already locked), and the files that create made are noted by
// identity: the file and its journal, each only where this very create made
// it, never a file that was there or that another process put at the name.
// A create that found a file at the name is noted too. The scope keeps the
// hold of the file it made until the caller takes it over (take_file), to
// keep the file locked until it is renamed into place, reopened (the
// driver's open then keeps that hold as its lock) or deleted; the driver
// keeps it as its lock for as long as it has the file open.
class CreateWith {
 public:
  explicit CreateWith(const FileAccess& access);
  ~CreateWith();
  CreateWith(const CreateWith&) = delete;
  CreateWith& operator=(const CreateWith&) = delete;

  const FileAccess& access() const { return access_; }
  // The file and the journal this scope's create made, by identity.
  const std::optional<FileId>& file() const { return file_; }
  const std::optional<FileId>& journal() const { return journal_; }
  // Whether a create found a file at its name, made by someone else (before
  // it, or at the same moment).
  bool found_one() const { return found_one_; }
  // The hold of the file this scope's create made (empty where it made
  // none), for the caller to keep.
  HeldFile take_file() { return std::move(held_); }

  // For the driver: what its create made, or found.
  static void note_file(HeldFile file);
  static void note_journal(const FileId& id);
  static void note_found_one();
  // The access of the scope living on this thread, or FileAccess::fresh().
  static FileAccess current();

 private:
  FileAccess access_;
  std::optional<FileId> file_, journal_;
  HeldFile held_;
  bool found_one_ = false;
  CreateWith* previous_;
};

// Why the last close of a file opened for writing on this thread failed:
// its journal could not be emptied or deleted, or the file had failed
// before. The library is always told the close went through. Cleared when
// taken and at the start of every close.
std::optional<TimeSeriesError> take_close_error();

// This process's id, kept up to date across fork(2).
pid_t current_pid();

// Whether this process has the file at `path` open for writing.
bool writes(const std::string& path);

// Why the driver refused the last open on this thread, when it was its own
// refusal (the journal locked by another process, not creatable, damaged),
// or, for a read-only open that went on, the stale journal beside the file
// (code ESTALE), which matters when the library then fails to open it;
// cleared when taken and at the start of every open.
std::optional<TimeSeriesError> take_open_error();

}  // namespace kestrava::hdf5::journal_driver
