// The array file's rollback journal, "<array file>-journal": before a write
// changes a byte the file held at its last completed flush, the old bytes are
// saved here, so a process killed, or a machine losing power, at any moment
// leaves a file that can be put back exactly as that flush left it. This file
// holds the journal's on-disk form, everything done to it with plain POSIX
// calls, and the writer that keeps a file and its journal in step; the HDF5
// file driver that calls it is journal_driver.*.
//
// On disk, all integers little-endian:
// - Two copies of a 48-byte header {magic "KVJRNL03", salt, base size,
//   fingerprint, 0, checksum}, written together in one sector: the first
//   copy that verifies holds.
// - Records from byte 96, each a 48-byte head {magic "KVRC" u32, kind u32,
//   offset, length, synced, payload checksum, head checksum} and a payload:
//   a Save record carries the `length` old bytes at `offset`; a Wrote record
//   one hash per piece of [offset, offset + length) (see below) of the bytes
//   a write put there; a Cut record none (the file was cut to `offset`); a
//   Synced record none (written after each sync of the journal: every record
//   before it is on the disk).
//   `synced` is how much of the journal was on the disk when the record was
//   written: a record before that point that does not verify was damaged,
//   while one after it may simply not have reached the disk before a power
//   cut.
// Checksums and hashes are the first 8 bytes of SHA-256: the header's over
// its first 40 bytes; a record head's over the salt and its first 40 bytes;
// a payload's over the salt and the payload. The fingerprint hashes sampled
// blocks of the file at its last flush. A completed flush rewrites the header
// with a new salt and the file's new size and fingerprint; that one write is
// the commit point, since every older record stops verifying.
//
// Order on the disk, so that a power cut is a fault like a kill: a write
// below the base size is held back until the flush (or a settle, when too
// much is held); there, what an earlier settle of the epoch wrote is synced
// first, then the journal's records are written and synced, then the held
// writes go to the file; at the flush the file is then synced, and only
// then is the new header written and synced. A journal made by an open has
// its folder synced before it protects anything.
//
// Pieces: the bytes below the base size are cut into pieces at every
// multiple of kSector and at every Cut offset; a disk writes a piece whole or
// not at all. After a power cut each piece that holds saved bytes holds its
// old bytes or the bytes one of the epoch's flushes put there (each piece is
// written at most once between syncs of the file), or, past a Cut, nothing
// or zeros. A Wrote record hashes each piece of its range; none spans a
// cut. A cut inside a sector an earlier settle wrote splits a piece that
// settle hashed whole, so the flush that cuts records both parts of that
// sector again as the disk holds them (synced already), and only then the
// Cut: a journal that holds a Cut holds a hash, on the pieces the Cut makes,
// of everything the disk can hold there. A journal applies to the file whose
// pieces all agree with it and whose rollback has the header's fingerprint;
// a file that holds anything else at a saved piece is another file's, and
// the journal is never applied to it. A piece that agrees with nothing where
// a record hashed it whole across a cut cannot be compared, and is never
// taken as proof that the journal is another file's.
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
#include "file_access.h"
#include "held_file.h"

namespace kestrava::hdf5::journal {

inline constexpr std::string_view kSuffix = "-journal";

// The unit a disk writes whole, at the least.
inline constexpr uint64_t kSector = 512;

// The journal's path: the array file's path with "-journal" appended.
std::string journal_path(std::string_view file);

// What each counter of a process's journals has seen since it started; the
// benchmarks print it.
struct Stats {
  uint64_t commits = 0;       // completed flushes that started a new epoch
  uint64_t records = 0;       // Save records written
  uint64_t bytes = 0;         // old bytes saved in them
  uint64_t writes = 0;        // Wrote records written
  uint64_t max_epoch_bytes = 0;
  uint64_t rollbacks = 0;     // journals applied (at an open or a close)
  uint64_t syncs = 0;         // files and folders synced to the disk
};
Stats stats();

// ---------------------------------------------------------------------------
// The rig of the crash tests. Every write, truncation, sync and removal the
// journal layer makes (to the array file, its journal or their folder) goes
// past the installed hook, which may stop the process there, fail it, or
// keep an account of it; nothing is installed outside tests.

enum class IoOp : uint8_t {
  FileWrite,         // a write of the array file's bytes
  FileTruncate,      // the array file cut or extended
  JournalRecord,     // records appended to the journal
  JournalHeader,     // a header written (a new epoch: the commit point)
  JournalRemove,     // the journal emptied and deleted at a clean close
  RollbackRecord,    // old bytes put back by a rollback
  RollbackTruncate,  // the array file cut to its size at the last flush
  RollbackReset,     // the applied journal emptied
  Committed,         // after a completed flush became the rollback target
  Sync,              // a file or folder synced to the disk
};

// What reached the operating system, for a rig that keeps its own account of
// what a disk would hold.
struct DiskEvent {
  enum class Kind : uint8_t {
    Write,       // `bytes` at `offset`
    Truncate,    // the file's size set to `offset`
    Sync,        // the file's data synced
    Create,      // the file made, empty
    Remove,      // the file's name deleted
    FolderSync,  // the folder `path` synced: its names are on the disk
    Rename,      // the file at `path` renamed to `to`, replacing what was there
    Link,        // the file at `path` given the second name `to`
  };
  Kind kind = Kind::Write;
  std::string_view path;
  uint64_t offset = 0;
  std::span<const uint8_t> bytes;
  std::string_view to;  // Rename and Link: the new name
};

class IoHook {
 public:
  virtual ~IoHook() = default;
  // Before `op` of `len` bytes (0 for ops that write no bytes): answers how
  // many of them to write; fewer than `len` and the layer writes only the
  // whole sectors of those (as a disk would leave a write cut short), then
  // calls stop(). May itself stop the process.
  virtual size_t before(IoOp op, size_t len) = 0;
  // After `op` completed; `file` is the array file it concerns. May stop
  // the process.
  virtual void after(IoOp op, std::string_view file) = 0;
  [[noreturn]] virtual void stop() = 0;
  // Before `op`, after before(): an errno value makes the operation fail
  // with it, as a failing disk would, without touching the file; 0 lets it
  // go ahead.
  virtual int fail(IoOp /*op*/) { return 0; }
  // After an operation reached the operating system.
  virtual void record(const DiskEvent& /*event*/) {}
};

// Installs `hook` (nullptr removes it) for the whole process.
void set_io_hook(IoHook* hook);
IoHook* io_hook();
// The errno the installed hook makes `op` fail with, or 0.
int injected_failure(IoOp op);
// Tells the installed hook of an operation made outside the journal (a
// folder synced after a rename, say).
void record_disk_event(const DiskEvent& event);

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
  // A descriptor of its own for the same open file (invalid when this one is).
  Fd dup() const;

 private:
  int fd_ = -1;
};

// Where an array file lies, pinned when it was found: its folder, held open,
// and its name there. Every later step on the file and its journal goes
// through the folder's descriptor, so a change of the working directory or
// a rename of the folder changes nothing, and a file reached through a
// symbolic link has its journal beside the file itself.
struct Place {
  Fd dir;            // the folder (O_PATH)
  std::string name;  // the file's name in it
  std::string path;  // the folder's absolute path and the name, for messages and the library
  std::string journal_name() const;
  std::string journal_path() const;
  // The same place with a descriptor of its own.
  Place clone() const;
  // Syncs the folder, so that the names made in it (or deleted) are on the
  // disk; Io naming the folder when it cannot.
  Status sync_folder() const;
};

// Deletes `name` in `place`'s folder when it still names the file open at
// `fd` (one made at that name since is someone else's); 0, or -1 with errno.
int unlink_if_same(const Place& place, const std::string& name, int fd);

// Resolves `path` (relative to the working directory; symbolic links
// followed): an existing file's own folder and name, or, for a file to be
// made (`existing` false), the resolved folder and the last component as
// given. Io naming `path` when the folder cannot be found.
Result<Place> locate(const std::string& path, bool existing);

// Opens the file named in `place` with `flags` (O_NOFOLLOW, O_NONBLOCK and
// O_CLOEXEC added), only as a regular file: Io naming the file otherwise. A
// file it makes (O_CREAT) takes the bits of `access`; a file of its own is
// made held instead (make_held_file).
Result<Fd> open_at(const Place& place, int flags, const FileAccess& access = {});

// A journal opened by open_locked.
struct Locked {
  Fd fd;
  bool made = false;  // this call created it
};

// Opens (creating it when `create`) and locks the journal of the file at
// `place`, shared or exclusive; a journal it makes takes the file's access
// (FileAccess::like: its bits whatever the umask, its group and owner where
// this process may), as the file's bytes it holds are the file's, without waiting and without following a
// symbolic link or blocking on a special file: anything but a regular file
// there is refused. Io naming the journal when it cannot, a lock that
// answers anything but success, EWOULDBLOCK or a file system that keeps no
// such locks (locks::keeps_no_locks, where the journal goes on unlocked)
// included; "in use" when another open file description holds a conflicting
// lock. An absent journal with `create` false answers an invalid Fd.
Result<Locked> open_locked(const Place& place, bool create, bool shared);

// One valid record of a journal.
struct Record {
  // Synced marks that the journal was on the disk up to its own place; it
  // is written after each sync, before the bytes the synced records protect
  // are overwritten, and carries nothing.
  enum class Kind : uint32_t { Save = 1, Wrote = 2, Cut = 3, Synced = 4 };
  Kind kind = Kind::Save;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t at = 0;  // where its payload is in the journal
  uint64_t end() const { return offset + length; }
};

// What a journal holds, read and checked.
struct Contents {
  bool hot = false;  // a valid header: its records (possibly none) apply
  uint64_t salt = 0;
  uint64_t base_size = 0;
  uint64_t fingerprint = 0;
  std::vector<Record> records;  // in the order written; Synced marks left out
  uint64_t end = 0;             // where the last valid record ends
  // What a rollback puts back, by where it goes, the oldest save of each
  // byte winning: start -> {end, where the bytes are in the journal}.
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> restore;
};

// Reads and checks the journal open at `fd`, in time linear in its size. A
// missing or empty journal, or one whose first header was cut short, is not
// hot; records are taken in order up to the first one that does not verify
// (the tail a kill or a power cut left unwritten, or one of an earlier
// epoch). IntegrityError naming `path` first when the journal is damaged (no
// header copy verifies, a record that does not verify lies where a later
// record says the journal was already on the disk) or holds a verified
// record that does not fit its header: such a journal cannot be applied.
Result<Contents> read_contents(int fd, const std::string& path);

// What a journal is to the file beside it.
enum class Verdict : uint8_t {
  Nothing,  // no records and no header: nothing to apply
  Apply,    // written for this file: its rollback gives the file of the last flush
  Stale,    // the file holds what this journal says it cannot: another file's
};
struct Inspection {
  Verdict verdict = Verdict::Nothing;
  Contents contents;
  std::string why;  // Stale: what gave it away
};

// Reads the journal open at `journal` and checks it against the file open
// at `file` (see the top of this file). IntegrityError for a damaged
// journal; Io when the evidence disagrees and it cannot be told whether the
// journal is this file's; both name the journal first and leave everything
// as it is.
Result<Inspection> inspect(int file, int journal, const std::string& file_path,
                           const std::string& journal_path);

// Puts the old bytes of `contents` back into the file open at `file`, a
// piece at a time, cuts it to the base size, syncs it and empties the
// journal open at `journal`. Running it again after it was interrupted gives
// the same file. Answers the records applied.
Result<size_t> apply(int file, int journal, const Contents& contents, const std::string& file_path,
                     const std::string& journal_path);

// What a read-write open does with the journal of the file at `path`: applies
// it when it was written for the file, and empties it when it holds nothing.
// A stale journal is left as it is: Io naming it (code ESTALE). Takes the
// journal's lock itself. Answers the records applied.
Result<size_t> roll_back(const std::string& path);

// Deletes the journal at `path` (its folder resolved, its name as given),
// where a new file is about to be renamed into place: no record written for
// the file it replaces may ever be laid over the new one. Locked first, so
// that a journal another process is writing with is not pulled from under
// it: Io "in use" then.
Status discard(const std::string& path);

// Whether the journal at `journal_path` holds records a rollback would lay
// over a file: false when nothing is there, or anything but a regular file
// (refused where a journal is opened), or a journal with no record; true
// when it holds records, or cannot be read or checked: what it holds could
// be all that is left of a file's last flush. Reads without locking or
// writing anything.
bool holds_records(const std::string& journal_path);

// Deletes the journal of the file at `path` when it is still stale for that
// file (see inspect); a journal that is not is left alone.
Status discard_stale(const std::string& path);

// The size the file at `path` has as a rollback would leave it, read
// without writing: its size at its last completed flush when a journal
// written for it says so, else its own. Io "in use" while another process
// writes it; the journal's refusals as inspect gives them.
Result<uint64_t> rolled_back_size(const std::string& path);

// Copies `file` to a new file `dest` (never over an existing one: Io with
// EEXIST) as a rollback would leave it, without writing to `file`: its
// journal is laid over the copy, so the copy is the file of its last
// completed flush. The copy's bytes are synced before it returns; its name
// reaches the disk with its folder's next sync; the copy is made with
// `access`, held from its first moment (make_held_file) through `made`,
// which keeps it once made, also when what follows fails. `own_writer` says
// this process has `file` open for writing (and holds its journal's lock);
// otherwise Io "in use" while another process writes it.
Status copy_rolled_back(const std::string& file, const std::string& dest, bool own_writer,
                        const FileAccess& access, HeldFile& made);

// Disjoint ranges, merged as they are added.
class RangeSet {
 public:
  void add(uint64_t lo, uint64_t hi);
  // Takes [lo, hi) out.
  void remove(uint64_t lo, uint64_t hi);
  bool overlaps(uint64_t lo, uint64_t hi) const;
  bool covers(uint64_t lo, uint64_t hi) const;
  // The parts of [lo, hi) in the set, in order.
  std::vector<std::pair<uint64_t, uint64_t>> within(uint64_t lo, uint64_t hi) const;
  // The parts of [lo, hi) not in the set, in order.
  std::vector<std::pair<uint64_t, uint64_t>> gaps(uint64_t lo, uint64_t hi) const;
  bool empty() const { return ranges_.empty(); }
  void clear() { ranges_.clear(); }
  const std::map<uint64_t, uint64_t>& ranges() const { return ranges_; }

 private:
  std::map<uint64_t, uint64_t> ranges_;  // start -> end
};

// A file open for writing through its journal: the library's view of the
// file (its writes, reads, size and cuts) kept in step with what the disk
// holds. Writes below the size at the last flush are held in memory until
// the flush, their old bytes saved in the journal as they come; a cut below
// that size is only remembered until then. Only this writer writes the file.
class Writer {
 public:
  // Takes the file open read-write at `file` and its locked journal, rolled
  // back already, and starts an epoch at the file's current size. A journal
  // the caller just made (`made`) has its folder synced first.
  static Result<std::unique_ptr<Writer>> start(Place place, Fd journal, Fd file, bool made);
  // Opens the journal of the file at `place`, open read-write at `file`, as
  // an open for writing does: locked (made when missing), applied when it
  // was written for the file, and a writer started on it. A stale journal
  // is left as it is: Io naming it (code ESTALE); a damaged one is refused
  // (see inspect). A journal this call made goes again when it fails.
  static Result<std::unique_ptr<Writer>> open(Place place, Fd file);
  // The same for the file at `path`.
  static Result<std::unique_ptr<Writer>> open(const std::string& path);

  // Writes `bytes` at `offset`: the part below the size at the last flush
  // is held back and the old bytes of every span it changes that this epoch
  // has not saved are saved; the rest goes to the file at once. `repeated`
  // marks a write the library is likely to make again at the same place (its
  // metadata, as opposed to array data written once): a large one is kept
  // to compare the next one with.
  Status write(uint64_t offset, std::span<const uint8_t> bytes, bool repeated = false);
  // Reads the file as the library wrote it, zeros past its size.
  Status read(uint64_t offset, std::span<uint8_t> out) const;
  // Cuts or extends the file to `size`.
  Status truncate(uint64_t size);
  // The file's size as the library wrote it.
  uint64_t size() const { return eof_; }
  // Writes the held writes to the file in whole pieces, the journal synced
  // first; `final` (at a flush or a close, and only then: commit() or
  // finish() follows) with the zero fills and the cut the library asked
  // for. Not final, when the held writes grew too large, or to put a file
  // in the state a flush leaves before it commits.
  Status settle(bool final);
  // After a completed flush: everything held back reaches the file, the file
  // reaches the disk, and then a new header makes the file as it stands the
  // rollback target.
  Status commit();
  // The file is closed; `keep` puts it on the disk as it stands and deletes
  // the journal, otherwise the epoch is rolled back first. A writer that
  // failed leaves its journal for the next open.
  Status finish(bool keep);

  // After an I/O error nothing commits any more: the journal stays as it is
  // for the next open to roll back.
  void mark_failed() { failed_ = true; }
  bool failed() const { return failed_; }
  const Place& place() const { return place_; }
  const std::string& file() const { return place_.path; }
  int file_fd() const { return file_.get(); }
  int journal_fd() const { return journal_.get(); }

 private:
  Writer(Place place, Fd journal, Fd file);
  Status start_epoch(uint64_t size);
  // Adds the Save records of the spans of [lo, hi), unsaved this epoch, that
  // `new_bytes` changes (all of them when it is empty).
  Status save_changed(uint64_t lo, uint64_t hi, std::span<const uint8_t> new_bytes);
  void add_save(uint64_t offset, std::span<const uint8_t> old_bytes);
  void add_record(Record::Kind kind, uint64_t offset, uint64_t length,
                  std::span<const uint8_t> payload);
  // Appends the pending records to the journal in one write.
  Status write_batch();
  Status sync_journal();
  Status sync_file();
  // The file's own bytes at `offset`, zeros past its end.
  Status read_disk(uint64_t offset, std::span<uint8_t> out) const;
  // The file's bytes with the held writes laid over them.
  Status staged(uint64_t offset, std::span<uint8_t> out) const;
  // Before `bytes` are written where `kept` holds what this writer last
  // wrote there: saves the changed spans and brings `kept` up to date.
  void save_over_shadow(uint64_t offset, std::vector<uint8_t>& kept,
                        std::span<const uint8_t> bytes);
  // Forgets the kept copies `bytes`, now written at `offset`, overlaps, and
  // keeps `bytes` when `repeated` and large.
  void remember(uint64_t offset, std::span<const uint8_t> bytes, bool repeated);
  void drop_shadows(uint64_t lo, uint64_t hi);
  // Holds `bytes` back to be written at `offset` at the next settle.
  void hold(uint64_t offset, std::span<const uint8_t> bytes);
  // Forgets what is held from `from` on.
  void drop_held(uint64_t from);
  Status refuse_after_failure() const;
  Status failed_with(TimeSeriesError error);

  Place place_;
  Fd journal_;
  Fd file_;
  uint64_t salt_ = 0;
  uint64_t base_size_ = 0;
  uint64_t eof_ = 0;         // the library's size of the file
  uint64_t disk_size_ = 0;   // the file's own size
  uint64_t end_ = 0;         // the journal's size
  uint64_t synced_end_ = 0;  // how much of this epoch's journal is on the disk
  bool journal_dirty_ = false;
  uint64_t epoch_bytes_ = 0;
  uint64_t epoch_records_ = 0;
  // What this epoch saved.
  RangeSet saved_;
  // Writes below the base size held back: offset -> bytes, disjoint.
  std::map<uint64_t, std::vector<uint8_t>> held_;
  size_t held_bytes_ = 0;
  // Below the base size, what the library cut away and has not written
  // again: zeros to it, the old bytes on the disk until the flush.
  RangeSet zeroed_;
  // What this epoch's settles wrote to the file below the base size.
  RangeSet written_;
  // A settle wrote below the base size since the file was last synced; and
  // anything at all was written or cut since then.
  bool overwritten_unsynced_ = false;
  bool file_dirty_ = false;
  // offset -> the bytes this writer last wrote there, for large writes: only
  // this writer writes the file, so a copy stays what the file holds until
  // a write over it or a cut below its end drops it.
  std::map<uint64_t, std::vector<uint8_t>> shadows_;
  size_t shadow_bytes_ = 0;
  // Where old bytes are read to, and where records wait, reused.
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> batch_;
  uint64_t batch_saves_ = 0;
  uint64_t batch_save_bytes_ = 0;
  uint64_t batch_writes_ = 0;
  bool failed_ = false;
};

// A read-only look at a file whose journal is hot: the file as a rollback
// would leave it, without writing anything.
class View {
 public:
  // Null when the locked journal `journal` holds nothing to lay over the
  // file open at `file`, or was written for another file (the file is then
  // read as it stands, and `stale`, when given, says why). A view takes the
  // descriptor over.
  static Result<std::unique_ptr<View>> read(int file, const std::string& file_path, Fd& journal,
                                            const std::string& journal_path,
                                            std::string* stale = nullptr);

  uint64_t size() const { return contents_.base_size; }
  // Puts the saved bytes over `out`, which holds the file's bytes from
  // `offset`, and zeros past the size.
  Status overlay(uint64_t offset, std::span<uint8_t> out) const;
  int journal_fd() const { return journal_.get(); }

 private:
  View(std::string path, Fd journal, Contents contents)
      : path_(std::move(path)), journal_(std::move(journal)), contents_(std::move(contents)) {}
  std::string path_;
  Fd journal_;
  Contents contents_;
};

}  // namespace kestrava::hdf5::journal
