// The array file's rollback journal, "<array file>-journal": before a write
// changes a byte the file held at its last completed flush, the old bytes are
// appended here, so a process killed at any moment leaves a file that can be
// put back exactly as that flush left it. This file holds the journal's
// on-disk form and everything done to it with plain POSIX calls; the HDF5
// file driver that calls it is journal_driver.*.
//
// On disk: a 48-byte header {magic "KVJRNL01", salt, base size, file inode,
// file birth time, checksum} and then records {magic "KVRC", 0, offset, length,
// checksum, old bytes}, all integers little-endian u64 (the record magic u32).
// Checksums are the first 8 bytes of SHA-256: the header's over its first 40
// bytes, a record's over the salt, its offset, its length and its bytes. A
// completed flush rewrites the header with a new salt and the file's new size;
// that one write is the commit point, since every older record stops
// verifying. Records of one epoch cover disjoint ranges below the base size.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace kestrava::hdf5::journal {

inline constexpr std::string_view kSuffix = "-journal";

// The journal's path: the array file's path with "-journal" appended.
std::string journal_path(std::string_view file);

// What each counter of a process's journals has seen since it started; the
// benchmarks print it.
struct Stats {
  uint64_t commits = 0;       // completed flushes that started a new epoch
  uint64_t records = 0;       // records written
  uint64_t bytes = 0;         // old bytes saved in them
  uint64_t max_epoch_bytes = 0;
  uint64_t rollbacks = 0;     // journals applied (at an open or a close)
};
Stats stats();

// ---------------------------------------------------------------------------
// The rig of the crash tests. Every write, truncation and removal the journal
// layer makes (to the array file or to its journal) goes past the installed
// hook, which may stop the process there; nothing is installed outside tests.

enum class IoOp : uint8_t {
  FileWrite,         // a write of the array file's bytes
  FileTruncate,      // the array file cut or extended by the library
  JournalRecord,     // a record appended
  JournalHeader,     // a header written (a new epoch: the commit point)
  JournalRemove,     // the journal emptied and deleted at a clean close
  RollbackRecord,    // one record's old bytes put back
  RollbackTruncate,  // the array file cut to its size at the last flush
  RollbackReset,     // the applied journal emptied
  Committed,         // after a completed flush became the rollback target
};

class IoHook {
 public:
  virtual ~IoHook() = default;
  // Before `op` of `len` bytes (0 for ops that write no bytes): answers how
  // many of them to write; fewer than `len` and the layer writes only those,
  // then calls stop(). May itself stop the process.
  virtual size_t before(IoOp op, size_t len) = 0;
  // After `op` completed; `file` is the array file it concerns. May stop
  // the process.
  virtual void after(IoOp op, std::string_view file) = 0;
  [[noreturn]] virtual void stop() = 0;
};

// Installs `hook` (nullptr removes it) for the whole process.
void set_io_hook(IoHook* hook);
IoHook* io_hook();

// ---------------------------------------------------------------------------

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// One valid record of a journal: where its old bytes go and where they are
// in the journal.
struct Record {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t at = 0;  // position of the old bytes in the journal
};

// What tells one array file from another that later took its path: its
// inode and, where the file system records it, its birth time (an inode
// number can be reused by a file made after the first was deleted).
struct Identity {
  uint64_t inode = 0;
  uint64_t birth_ns = 0;  // 0: not recorded
  bool matches(const Identity& other) const {
    return inode == other.inode &&
           (birth_ns == 0 || other.birth_ns == 0 || birth_ns == other.birth_ns);
  }
};
// The identity of the file open at `fd`, or at `path`; nothing when it
// cannot be read.
std::optional<Identity> identity_of(int fd);
std::optional<Identity> identity_of(const std::string& path);

// What a journal holds, read and checked.
struct Contents {
  bool hot = false;     // a valid header: its records (possibly none) apply
  uint64_t salt = 0;
  uint64_t base_size = 0;
  Identity file;        // the file it was written for
  std::vector<Record> records;  // in the order written
};

// Reads and checks the journal open at `fd`. A missing, short or torn header
// is not hot; records are taken in order up to the first one that does not
// verify (a torn tail or one of an earlier epoch). IntegrityError naming
// `path` when a record verifies but does not fit the header (its range past
// the base size): such a journal was not written by this layer.
Result<Contents> read_contents(int fd, const std::string& path);

// Puts the old bytes of `contents` back into the array file `file` (newest
// first), cuts it to the base size and empties the journal at `journal_fd`.
// Running it again after it was interrupted gives the same file. Answers the
// records applied.
Result<size_t> apply(const std::string& file, int journal_fd, const Contents& contents);

// Opens (creating it when `create`) and locks the journal of `file`, shared
// or exclusive, without waiting; IoError naming the journal when it cannot,
// "in use" when another open file description holds a conflicting lock. An
// absent journal with `create` false answers an invalid Fd.
Result<Fd> open_locked(const std::string& file, bool create, bool shared);

// Rolls `file` back with its journal when that holds records written for
// it (a journal of another file, since replaced at that path, is emptied
// unapplied). Takes the journal's lock itself. Answers the records applied.
Result<size_t> roll_back(const std::string& file);
// The same with the journal already open and locked exclusively.
Result<size_t> roll_back_locked(const std::string& file, int journal_fd);

// Deletes the journal of `file`, which is about to be replaced by a new file
// renamed into its place: no record written for the old file may ever be
// applied to the new one. Locked first, so that a journal another process is
// writing with is not pulled from under it: Io "in use" then.
Status discard(const std::string& file);

// Copies `file` to a new file `dest` (never over an existing one: Io with
// EEXIST) as a rollback would leave it, without writing to `file`: its
// journal is laid over the copy, so the copy is the file of its last
// completed flush. `own_writer` says this process has `file` open for
// writing (and holds its journal's lock); otherwise Io "in use" while
// another process writes it.
Status copy_rolled_back(const std::string& file, const std::string& dest, bool own_writer);

// The journal of a file open for writing. The epoch's saved ranges are kept
// so that no byte is saved twice.
class Writer {
 public:
  // Takes the locked journal of `file`, rolled back already, and starts an
  // epoch at the file's current size; `file_fd` reads the old bytes.
  static Result<std::unique_ptr<Writer>> start(std::string file, Fd journal, int file_fd);

  // Before `bytes` are written at `offset`: saves the old bytes of every span
  // below the base size that the write changes and that this epoch has not
  // saved yet. `repeated` marks a write the library is likely to make again
  // at the same place (its metadata, as opposed to array data written once):
  // a large one is kept to compare the next one with.
  Status before_write(uint64_t offset, std::span<const uint8_t> bytes, bool repeated = false);
  // Before the file is cut to `size`: saves what lies between it and the
  // base size.
  Status before_truncate(uint64_t size);
  // After a completed flush: the file as it now stands (`size` bytes) becomes
  // what a rollback gives.
  Status commit(uint64_t size);
  // The file is closed; `keep` leaves it as it stands and deletes the
  // journal, otherwise the epoch is rolled back first. A writer that failed
  // leaves its journal for the next open.
  Status finish(bool keep);

  // After an I/O error nothing commits any more: the journal stays as it is
  // for the next open to roll back.
  void mark_failed() { failed_ = true; }
  bool failed() const { return failed_; }
  const std::string& file() const { return file_; }

 private:
  Writer(std::string file, Fd journal, int file_fd);
  Status start_epoch(uint64_t size);
  // The parts of [lo, hi) this epoch has not saved, in order.
  std::vector<std::pair<uint64_t, uint64_t>> unsaved(uint64_t lo, uint64_t hi) const;
  Status save_changed(uint64_t offset, std::span<const uint8_t> old_bytes,
                      std::span<const uint8_t> new_bytes);
  Status save_span(uint64_t offset, uint64_t end, std::span<const uint8_t> new_bytes);
  Status append(uint64_t offset, std::span<const uint8_t> old_bytes);
  Status read_old(uint64_t offset, std::span<uint8_t> out) const;
  // Before `bytes` are written where `kept` holds what this writer last
  // wrote there: saves the changed spans and brings `kept` up to date.
  Status save_over_shadow(uint64_t offset, std::vector<uint8_t>& kept,
                          std::span<const uint8_t> bytes);
  // Forgets the kept copies `bytes`, now written at `offset`, overlaps, and
  // keeps `bytes` when `repeated` and large.
  void remember(uint64_t offset, std::span<const uint8_t> bytes, bool repeated);
  void drop_shadows(uint64_t lo, uint64_t hi);

  std::string file_;
  Fd journal_;
  int file_fd_ = -1;
  Identity identity_;
  uint64_t salt_ = 0;
  uint64_t base_size_ = 0;
  uint64_t end_ = 0;  // the journal's size
  uint64_t epoch_bytes_ = 0;
  uint64_t epoch_records_ = 0;
  // start -> end of the ranges saved this epoch: disjoint, not adjacent.
  std::map<uint64_t, uint64_t> saved_;
  // offset -> the bytes this writer last wrote there, for large writes: only
  // this writer writes the file, so a copy stays what the file holds until
  // a write over it or a cut below its end drops it.
  std::map<uint64_t, std::vector<uint8_t>> shadows_;
  size_t shadow_bytes_ = 0;
  // Where old bytes are read to, reused.
  std::vector<uint8_t> scratch_;
  bool failed_ = false;
};

// A read-only look at a file whose journal is hot: the file as a rollback
// would leave it, without writing anything.
class View {
 public:
  // Null when the locked journal `journal` is not hot, or was written for
  // another file: nothing to overlay. A view takes the descriptor over.
  static Result<std::unique_ptr<View>> read(const std::string& file, Fd& journal);

  uint64_t size() const { return contents_.base_size; }
  // Puts the saved bytes over `out`, which holds the file's bytes from
  // `offset`, and zeros past the size.
  Status overlay(uint64_t offset, std::span<uint8_t> out) const;

 private:
  View(std::string path, Fd journal, Contents contents)
      : path_(std::move(path)), journal_(std::move(journal)), contents_(std::move(contents)) {}
  std::string path_;
  Fd journal_;
  Contents contents_;
};

}  // namespace kestrava::hdf5::journal
