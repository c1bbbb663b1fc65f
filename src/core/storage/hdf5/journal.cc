/*
 * Makes an array file recoverable from a journal beside it, which holds the bytes the file had at
 * its last flush. locate and open_locked find the file and lock its journal, read_contents
 * verifies the header and records, and inspect weighs them against the file before apply writes
 * anything. A View takes the same checks but lays the old bytes over what is read, leaving the
 * file as it is. apply syncs the file before it empties the journal, so a stop between the two
 * only means that the rollback runs again. The disk helpers share one process-wide hook and set of
 * counters.
 */
#include "storage/hdf5/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "file_locks.h"
#include "held_file.h"
#include "log/log.h"
#include "storage/hdf5/journal_format.h"
#include "types/hash.h"

namespace kestrava::hdf5::journal {

namespace {

// While this is null the hook functions below do nothing: writes go through whole, no failure is
// injected and no event is recorded.
IoHook* g_hook = nullptr;

std::mutex& stats_mutex() {
  static std::mutex m;
  return m;
}
Stats g_stats;

// Works on the text alone: "a.h5" gives ".", "/a.h5" gives "/" and "/d/a.h5" gives "/d". The root
// case is separate because cutting at slash 0 would leave an empty string.
std::string dirname_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string basename_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// realpath allocates the result itself when given a null buffer, hence the free. On failure errno
// is left for the caller to report.
std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

// A result of 0 means that the name no longer leads to the open journal, which includes the case
// where it was already gone or replaced; see unlink_if_same.
int unlink_journal(const Place& place, int journal) {
  const int rc = unlink_if_same(place, place.journal_name(), journal);
  if (rc == 0) record_event(DiskEvent::Kind::Remove, place.journal_path());
  return rc;
}

// --- the rig's hooks and the disk operations ----------------------------------------

size_t hook_before(IoOp op, size_t len) {
  return g_hook ? std::min(g_hook->before(op, len), len) : len;
}
void hook_after(IoOp op, std::string_view file) {
  if (g_hook) g_hook->after(op, file);
}
int hook_fail(IoOp op) { return g_hook ? g_hook->fail(op) : 0; }
// Reached only after hook_before allowed less than was asked, which takes an installed hook, so
// g_hook needs no null check here.
[[noreturn]] void hook_stop() {
  g_hook->stop();
  std::abort();  // a hook's stop() never returns
}
void record_event(DiskEvent::Kind kind, std::string_view path, uint64_t offset,
                  std::span<const uint8_t> bytes) {
  if (g_hook) g_hook->record(DiskEvent{kind, path, offset, bytes, {}});
}

void count_syncs() {
  std::lock_guard lock(stats_mutex());
  ++g_stats.syncs;
}

void count_records(uint64_t saves, uint64_t bytes, uint64_t writes) {
  std::lock_guard lock(stats_mutex());
  g_stats.records += saves;
  g_stats.bytes += bytes;
  g_stats.writes += writes;
}

void count_commit(uint64_t epoch_bytes) {
  std::lock_guard lock(stats_mutex());
  ++g_stats.commits;
  g_stats.max_epoch_bytes = std::max(g_stats.max_epoch_bytes, epoch_bytes);
}

void count_rollback() {
  std::lock_guard lock(stats_mutex());
  ++g_stats.rollbacks;
}

// Returns 0 only once all `n` bytes are written. A short write moves the pointer, the count and
// the offset on together and goes round again; an interrupted call is repeated as it was. After -1
// some leading bytes may already be in the file.
int pwrite_all(int fd, const uint8_t* p, size_t n, uint64_t off) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= static_cast<size_t>(w);
    off += static_cast<uint64_t>(w);
  }
  return 0;
}

// Returns fewer than `n` bytes only when the file ends first. An error gives -1 even if earlier
// rounds had read something, so callers can take a short count as the end of the file.
ssize_t pread_full(int fd, uint8_t* p, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Lets callers treat a file as if it went on with zeros past its end. With 100 bytes left in the
// file and n = 300, the last 200 bytes of `p` are set to 0.
int pread_zero_filled(int fd, uint8_t* p, size_t n, uint64_t off) {
  const ssize_t got = pread_full(fd, p, n, off);
  if (got < 0) return -1;
  std::memset(p + got, 0, n - static_cast<size_t>(got));
  return 0;
}

// With `ask` false the hook is not asked for a length, for a caller such as apply that has already
// asked for a whole range; an injected failure can still occur. Failures come back as -1 with
// errno set, and the event is recorded only after the whole write succeeded.
int disk_write(IoOp op, int fd, std::string_view path, std::span<const uint8_t> bytes,
               uint64_t off, bool ask) {
  const size_t n = bytes.size();
  const size_t allowed = ask ? hook_before(op, n) : n;
  if (allowed < n) {
    // A write cut short leaves whole sectors: a disk never writes part of one.
    const uint64_t end = (off + allowed) / kSector * kSector;
    // Only the whole sectors below the stopping point are written. If kSector were 512, a write at
    // 1024 allowed 700 bytes would end at 1724 / 512 * 512 = 1536, so 512 bytes go out; allowed
    // 300, it would end at 1024 and write nothing.
    if (end > off) (void)pwrite_all(fd, bytes.data(), static_cast<size_t>(end - off), off);
    hook_stop();
  }
  if (const int err = hook_fail(op)) return errno = err, -1;
  if (pwrite_all(fd, bytes.data(), n, off) != 0) return -1;
  record_event(DiskEvent::Kind::Write, path, off, bytes);
  return 0;
}

int disk_truncate(IoOp op, int fd, std::string_view path, uint64_t size) {
  if (const int err = hook_fail(op)) return errno = err, -1;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
  record_event(DiskEvent::Kind::Truncate, path, size);
  return 0;
}

// The sync is counted and recorded only after fdatasync succeeded, so a failed one never appears
// as a point up to which the data is on the disk. The length the hook answers has no meaning here
// and is ignored.
int disk_sync(int fd, std::string_view path) {
  hook_before(IoOp::Sync, 0);
  if (const int err = hook_fail(IoOp::Sync)) return errno = err, -1;
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return -1;
  count_syncs();
  record_event(DiskEvent::Kind::Sync, path);
  hook_after(IoOp::Sync, path);
  return 0;
}

TimeSeriesError os_failure(std::string_view what, const std::string& path, int err) {
  return TimeSeriesError::io(
      fmt::format("the array file's journal {}: cannot {} it: {}", path, what, std::strerror(err)),
      err);
}

TimeSeriesError file_failure(std::string_view what, const std::string& path, int err) {
  return TimeSeriesError::io(
      fmt::format("cannot {} the array file {}: {}", what, path, std::strerror(err)), err);
}

// --- the on-disk form -------------------------------------------------------------------

uint64_t first_u64(const ContentHash& h) { return get64(h.bytes.data()); }

uint64_t bytes_hash(std::span<const uint8_t> bytes) {
  hash::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return first_u64(sha.finish());
}

// Layout: magic at 0, salt at 8, base size at 16, fingerprint at 24, and at 40 a checksum of the
// first 40 bytes. Bytes 32 to 39 carry no field but are hashed too, so the memset is needed to
// give them a fixed value.
void header_bytes(uint8_t* h, const Header& header) {
  std::memset(h, 0, kHeaderSize);
  std::memcpy(h, kHeaderMagic, 8);
  put64(h + 8, header.salt);
  put64(h + 16, header.base_size);
  put64(h + 24, header.fingerprint);
  hash::Sha256 sha;
  sha.update(h, 40);
  put64(h + 40, first_u64(sha.finish()));
}

// Nothing is read out of the header until both the magic and the checksum agree, so a half-written
// header yields nullopt and never a wrong base size.
std::optional<Header> parse_header(const uint8_t* h) {
  if (std::memcmp(h, kHeaderMagic, 8) != 0) return std::nullopt;
  hash::Sha256 sha;
  sha.update(h, 40);
  if (first_u64(sha.finish()) != get64(h + 40)) return std::nullopt;
  return Header{get64(h + 8), get64(h + 16), get64(h + 24)};
}

// The salt is hashed ahead of the payload, which ties a record to its header: the same bytes left
// over from an epoch with another salt do not verify. Reader::checksum must feed the hash in the
// same order.
uint64_t payload_checksum(uint64_t salt, std::span<const uint8_t> payload) {
  hash::Sha256 sha;
  sha.update_u64(salt);
  sha.update(payload.data(), payload.size());
  return first_u64(sha.finish());
}

// Layout: magic at 0, kind at 4, offset at 8, length at 16, synced at 24, payload checksum at 32,
// and at 40 the head's own checksum over the salt and the first 40 bytes. Since the payload's
// checksum lies inside that range, a verified head also vouches for the sum its payload must have.
void record_head(uint8_t* r, uint64_t salt, Record::Kind kind, uint64_t offset, uint64_t length,
                 uint64_t synced, uint64_t payload_sum) {
  put32(r, kRecordMagic);
  put32(r + 4, static_cast<uint32_t>(kind));
  put64(r + 8, offset);
  put64(r + 16, length);
  put64(r + 24, synced);
  put64(r + 32, payload_sum);
  hash::Sha256 sha;
  sha.update_u64(salt);
  sha.update(r, 40);
  put64(r + 40, first_u64(sha.finish()));
}

bool head_verifies(const uint8_t* r, uint64_t salt) {
  hash::Sha256 sha;
  sha.update_u64(salt);
  sha.update(r, 40);
  return first_u64(sha.finish()) == get64(r + 40);
}

// Counts the sectors that the range touches, partly covered ones included. If kSector were 512,
// offset 500 and length 20 would reach byte 519, giving 519 / 512 - 500 / 512 + 1 = 2. Length 0 is
// handled first because offset + length - 1 would otherwise name a byte before the range.
uint64_t piece_count(uint64_t offset, uint64_t length) {
  if (length == 0) return 0;
  return (offset + length - 1) / kSector - offset / kSector + 1;
}

// A Save carries the old bytes themselves, a Wrote one 8-byte hash for each piece it touches, and
// the other two kinds nothing but their head. read_contents steps to the next record by this size,
// so it must match what the writer appended.
uint64_t payload_size(Record::Kind kind, uint64_t offset, uint64_t length) {
  switch (kind) {
    case Record::Kind::Save:
      return length;
    case Record::Kind::Wrote:
      return 8 * piece_count(offset, length);
    case Record::Kind::Cut:
    case Record::Kind::Synced:
      return 0;
  }
  return 0;
}

bool known_kind(uint32_t kind) { return kind >= 1 && kind <= 4; }

// --- places and locks --------------------------------------------------------------------

std::string journal_path(std::string_view file) {
  return fmt::format("{}{}", file, kSuffix);
}

// Compares device and inode of the open file with what the name leads to now, and deletes only on
// a match, so a file that someone else has since put at the name survives. A missing or different
// file counts as success; -1 is kept for calls that really failed.
int unlink_if_same(const Place& place, const std::string& name, int fd) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0) return -1;
  if (::fstatat(place.dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? 0 : -1;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return 0;
  return ::unlinkat(place.dir.get(), name.c_str(), 0);
}

std::string Place::journal_name() const { return name + std::string(kSuffix); }
std::string Place::journal_path() const { return journal::journal_path(path); }

Place Place::clone() const {
  Place copy;
  copy.dir = dir.dup();
  copy.name = name;
  copy.path = path;
  return copy;
}

// Makes names created, renamed or deleted in the folder durable, which syncing a file's own data
// does not promise.
Status Place::sync_folder() const {
  const std::string folder = dirname_of(path);
  auto refused = [&](int err) {
    return fail(TimeSeriesError::io(
        fmt::format("cannot sync the folder {} of the array file {}: {}", folder, path,
                    std::strerror(err)),
        err));
  };
  hook_before(IoOp::Sync, 0);
  if (const int err = hook_fail(IoOp::Sync)) return refused(err);
  // The folder is opened again for reading because `dir` was opened with O_PATH, and fsync does
  // not accept such a descriptor.
  Fd fd(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return refused(errno);
  int rc;
  do {
    rc = ::fsync(fd.get());
  } while (rc != 0 && errno == EINTR);
  // A file system that cannot sync a folder keeps its names some other way.
  if (rc != 0 && errno != EINVAL && errno != ENOTSUP) return refused(errno);
  count_syncs();
  record_event(DiskEvent::Kind::FolderSync, folder);
  hook_after(IoOp::Sync, path);
  return {};
}

Stats stats() {
  std::lock_guard lock(stats_mutex());
  return g_stats;
}

void set_io_hook(IoHook* hook) { g_hook = hook; }
IoHook* io_hook() { return g_hook; }
int injected_failure(IoOp op) { return g_hook ? g_hook->fail(op) : 0; }
void record_disk_event(const DiskEvent& event) {
  if (g_hook) g_hook->record(event);
}

// The old descriptor is closed before the new one is taken over. Without the self-check, a move
// onto itself would close the descriptor and then keep its number.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() { return std::exchange(fd_, -1); }

// The duplicate shares the open file description, and with it any flock, but is closed on its own.
// An empty Fd gives an empty one.
Fd Fd::dup() const { return Fd(fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0)); }

// With `existing` the whole path is resolved, so the journal is looked for beside the real file;
// otherwise only the folder is, and the last name is kept as given. If /data/link.h5 points to
// /store/a.h5, the first form gives folder /store and name a.h5, the second folder /data and name
// link.h5.
Result<Place> locate(const std::string& path, bool existing) {
  Place place;
  std::string dir;
  if (existing) {
    const std::optional<std::string> real = real_path(path);
    if (!real) return fail(file_failure("find", path, errno));
    dir = dirname_of(*real);
    place.name = basename_of(*real);
  } else {
    const std::string given_dir = dirname_of(path);
    const std::optional<std::string> real = real_path(given_dir);
    if (!real) {
      const int err = errno;
      return fail(TimeSeriesError::io(
          fmt::format("cannot find the folder {} of the array file {}: {}", given_dir, path,
                      std::strerror(err)),
          err));
    }
    dir = *real;
    place.name = basename_of(path);
  }
  // A path that ends in a slash, or the root itself, leaves an empty name here. Refusing it now
  // keeps the later calls relative to the folder from being given the folder itself.
  if (place.name.empty() || place.name == "." || place.name == "..")
    return fail(TimeSeriesError::io(fmt::format("{} does not name a file", path), EISDIR));
  // Later opens, stats and deletes of the file and its journal go through this descriptor, so they
  // stay in the same folder even if its path is renamed meanwhile. O_PATH asks for no read
  // permission on the folder.
  place.dir = Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!place.dir.valid()) {
    const int err = errno;
    return fail(TimeSeriesError::io(
        fmt::format("cannot open the folder {} of the array file {}: {}", dir, path,
                    std::strerror(err)),
        err));
  }
  // The root is joined without a second slash, giving "/a.h5" and not "//a.h5".
  place.path = dir == "/" ? "/" + place.name : dir + "/" + place.name;
  return place;
}

// The type is checked on the open descriptor and not on the name, so what was checked is what will
// be read and written. O_NOFOLLOW refuses a symbolic link put at the name after locate resolved
// it.
Result<Fd> open_at(const Place& place, int flags, const FileAccess& access) {
  const int kept = flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  Fd fd(::openat(place.dir.get(), place.name.c_str(), kept, access.final_bits()));
  if (!fd.valid()) return fail(file_failure("open", place.path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(file_failure("open", place.path, errno));
  if (!S_ISREG(st.st_mode))
    return fail(TimeSeriesError::io(
        fmt::format("cannot open the array file {}: it is not a regular file", place.path),
        EINVAL));
  // Reads and writes of a regular file never wait; the flag only kept the
  // open from waiting on a FIFO.
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  if (flags & O_CREAT) record_event(DiskEvent::Kind::Create, place.path);
  return fd;
}

// Answers an open journal locked with flock, shared for readers and exclusive otherwise, or an
// empty Locked when there is none and `create` is false. The lock attempt does not wait: a
// conflicting holder gives EWOULDBLOCK at once. Each round starts afresh, and a descriptor it
// gives up on is closed, with its lock, at the end of the round.
Result<Locked> open_locked(const Place& place, bool create, bool shared) {
  const std::string jpath = place.journal_path();
  const std::string jname = place.journal_name();
  for (;;) {
    struct stat fst;
    // Follows a symbolic link at the file's name, unlike the stat of the journal's name below. The
    // result only decides whose access a new journal copies.
    const bool file_there = ::fstatat(place.dir.get(), place.name.c_str(), &fst, 0) == 0;
    // Not made yet: made exclusively, so that a journal that appears at the
    // same moment is found, not taken for this call's own.
    bool made = false;
    bool making = false;
    Fd fd(::openat(place.dir.get(), jname.c_str(),
                   (shared ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid() && errno == ENOENT && create) {
      making = true;
      // Held from its first moment, as the file it protects, with its access.
      const FileAccess access =
          file_there ? FileAccess::like(fst, access_acl_at(place.dir.get(), place.name.c_str()))
                     : FileAccess::fresh();
      Result<HeldFile> held = make_held_file(place.dir.get(), jname, access, jpath);
      // Someone else made the journal between the open and this attempt, so the next round opens
      // theirs.
      if (!held && held.error().code() == EEXIST) continue;
      if (held) {
        fd = Fd(held->into_descriptor());
      } else {
        // Puts the failure where a failed openat leaves its own, so that the checks below serve
        // both ways of getting a descriptor.
        errno = held.error().code();
      }
      made = fd.valid();
    }
    if (!fd.valid()) {
      const int err = errno;
      if (err == ENOENT && !create) return Locked{};
      // O_NOFOLLOW turns a symbolic link at the journal's name into ELOOP. Following it would
      // lock, and later empty or delete, a file elsewhere.
      if (err == ELOOP)
        return fail(TimeSeriesError::io(
            fmt::format("the array file's journal {} is a symbolic link; a journal is only ever "
                        "a file of its own: move it away to open the store",
                        jpath),
            err));
      // Some things that are not regular files already fail to open, such as a directory opened
      // for writing. Others do open, for instance a directory opened read-only, and are caught by
      // the S_ISREG check below.
      if (err == ENXIO || err == EISDIR)
        return fail(TimeSeriesError::io(
            fmt::format("the array file's journal {} is not a regular file; move it away to "
                        "open the store",
                        jpath),
            err));
      // A journal that is there but may not be opened is named as such.
      return fail(os_failure(making ? "create" : "open", jpath, err));
    }
    if (made) record_event(DiskEvent::Kind::Create, jpath);
    struct stat a;
    if (::fstat(fd.get(), &a) != 0) return fail(os_failure("read", jpath, errno));
    if (!S_ISREG(a.st_mode))
      return fail(TimeSeriesError::io(
          fmt::format("the array file's journal {} is not a regular file; move it away to open "
                      "the store",
                      jpath),
          EINVAL));
    (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    const int err = locks::lock_call(locks::LockStep::Journal, [&] {
      return ::flock(fd.get(), (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0 ? 0 : errno;
    });
    // A file system that keeps no such locks: the journal is used unlocked,
    // as the array file's driver opens the array file there.
    if (err != 0 && !locks::keeps_no_locks(err)) {
      // A journal made by this very call is removed again, so that a failed open leaves no empty
      // journal behind. One that was found there is left alone.
      if (made) (void)unlink_journal(place, fd.get());
      if (err == EWOULDBLOCK)
        return fail(TimeSeriesError::io(
            fmt::format("the array file's journal {} is locked by another process, which has "
                        "the array file {} open for writing: it is in use by another process; "
                        "close the store there first",
                        jpath, place.path),
            EWOULDBLOCK));
      return fail(os_failure("lock", jpath, err));
    }
    // A journal deleted (by a closing writer) between the open and the lock
    // is no longer the one at the name: start again.
    struct stat b;
    // The identity is compared only once the lock is held, because a closing writer may delete the
    // journal up to that moment. A lock on a deleted file would guard nothing: the next process
    // would create and lock a new one at the same name.
    if (::fstatat(place.dir.get(), jname.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
        a.st_ino == b.st_ino && a.st_dev == b.st_dev)
      return Locked{std::move(fd), made};
  }
}

// --- ranges --------------------------------------------------------------------------------

void RangeSet::add(uint64_t lo, uint64_t hi) {
  if (lo >= hi) return;
  auto it = ranges_.upper_bound(lo);
  if (it != ranges_.begin() && std::prev(it)->second >= lo) --it;
  while (it != ranges_.end() && it->first <= hi) {
    lo = std::min(lo, it->first);
    hi = std::max(hi, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(lo, hi);
}

// A range that sticks out on either side is cut, not dropped: removing 10..20 from 0..30 leaves
// 0..10 and 20..30.
void RangeSet::remove(uint64_t lo, uint64_t hi) {
  if (lo >= hi) return;
  auto it = ranges_.upper_bound(lo);
  if (it != ranges_.begin() && std::prev(it)->second > lo) --it;
  std::vector<std::pair<uint64_t, uint64_t>> keep;
  while (it != ranges_.end() && it->first < hi) {
    if (it->first < lo) keep.emplace_back(it->first, lo);
    if (it->second > hi) keep.emplace_back(hi, it->second);
    it = ranges_.erase(it);
  }
  // Put back only after the erasing is done: the left remainder has the same key as the range it
  // came from, so inserting it earlier would have no effect.
  for (const auto& [a, b] : keep) ranges_.emplace(a, b);
}

// Touching is not overlapping: 0..10 does not overlap 10..20. Only the last range that starts at
// or before `lo` can reach in from the left, so one step back is enough.
bool RangeSet::overlaps(uint64_t lo, uint64_t hi) const {
  if (lo >= hi) return false;
  auto it = ranges_.upper_bound(lo);
  if (it != ranges_.begin() && std::prev(it)->second > lo) return true;
  return it != ranges_.end() && it->first < hi;
}

// Looking at one range suffices because add merges neighbours: if 0..30 is covered, it is held as
// one range. An empty query counts as covered.
bool RangeSet::covers(uint64_t lo, uint64_t hi) const {
  if (lo >= hi) return true;
  auto it = ranges_.upper_bound(lo);
  if (it == ranges_.begin()) return false;
  --it;
  return it->first <= lo && it->second >= hi;
}

// Ranges are clipped to the query: with 0..10 and 20..30 held, within(5, 25) answers 5..10 and
// 20..25.
std::vector<std::pair<uint64_t, uint64_t>> RangeSet::within(uint64_t lo, uint64_t hi) const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  if (lo >= hi) return out;
  auto it = ranges_.upper_bound(lo);
  if (it != ranges_.begin() && std::prev(it)->second > lo) --it;
  for (; it != ranges_.end() && it->first < hi; ++it)
    out.emplace_back(std::max(lo, it->first), std::min(hi, it->second));
  return out;
}

// The complement of within: with 10..20 held, gaps(5, 25) answers 5..10 and 20..25. `cur` is the
// first byte not yet known to be covered, and what is left after the last range becomes the final
// gap.
std::vector<std::pair<uint64_t, uint64_t>> RangeSet::gaps(uint64_t lo, uint64_t hi) const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  uint64_t cur = lo;
  auto it = ranges_.upper_bound(lo);
  if (it != ranges_.begin() && std::prev(it)->second > lo) --it;
  for (; it != ranges_.end() && it->first < hi; ++it) {
    if (it->first > cur) out.emplace_back(cur, it->first);
    cur = std::max(cur, it->second);
  }
  if (cur < hi) out.emplace_back(cur, hi);
  return out;
}

// --- reading a journal ----------------------------------------------------------------------

namespace {

// The file's bytes at [offset, offset + out.size()) with what the rollback
// of `c` puts back laid over them, and zeros past the base size: a lookup,
// however many records the journal holds.
Status overlay_records(const Contents& c, int journal, const std::string& journal_path,
                       uint64_t offset, std::span<uint8_t> out) {
  const uint64_t lo = offset, hi = offset + out.size();
  // Nothing past the base size existed at the last flush, so whatever the file holds there is
  // wiped. If the query starts beyond the base, `from` is its own start and all of `out` becomes
  // zeros.
  if (hi > c.base_size) {
    const uint64_t from = std::max(lo, c.base_size);
    std::fill(out.begin() + static_cast<ptrdiff_t>(from - lo), out.end(), uint8_t{0});
  }
  // The entry that starts at or before `lo` may reach into the query, so the walk starts there. If
  // it ends before `lo`, the a >= e test below skips it.
  auto it = c.restore.upper_bound(lo);
  if (it != c.restore.begin()) --it;
  for (; it != c.restore.end() && it->first < hi; ++it) {
    const auto& [end, at] = it->second;
    const uint64_t a = std::max(it->first, lo);
    const uint64_t e = std::min(end, hi);
    if (a >= e) continue;
    const size_t n = static_cast<size_t>(e - a);
    // The entry's bytes start at `at` in the journal, so a query that begins partway into it skips
    // the same distance there. For an entry 100..200 stored at 5000, reading from 150 starts at
    // 5050. A short read is an error, since these bytes were there when the journal was verified.
    const ssize_t got = pread_full(journal, out.data() + (a - lo), n, at + (a - it->first));
    if (got < 0 || static_cast<size_t>(got) < n)
      return fail(os_failure("read", journal_path, got < 0 ? errno : EIO));
  }
  return {};
}

// Reads a journal front to back in large pieces.
class Reader {
 public:
  Reader(int fd, const std::string& path, uint64_t size) : fd_(fd), path_(path), size_(size) {}
  uint64_t size() const { return size_; }
  // The `n` bytes at `at` (n <= kPiece), or fewer at the journal's end.
  Result<std::span<const uint8_t>> at(uint64_t at, size_t n) {
    // The span points into buf_ and holds only until the next call, which may refill the buffer.
    // An empty span means that `at` is at or past the end.
    if (at >= size_) return std::span<const uint8_t>();
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - at));
    if (at < start_ || at + n > start_ + buf_.size()) {
      // The buffer has room for a piece and one record head more, which is the window
      // later_sync_point asks for.
      buf_.resize(static_cast<size_t>(std::min<uint64_t>(kPiece + kRecordHeadSize, size_ - at)));
      const ssize_t got = pread_full(fd_, buf_.data(), buf_.size(), at);
      if (got < 0) return fail(os_failure("read", path_, errno));
      buf_.resize(static_cast<size_t>(got));
      start_ = at;
      n = std::min(n, buf_.size());
    }
    return std::span<const uint8_t>(buf_.data() + (at - start_), n);
  }
  // The checksum of the payload of `len` bytes at `at` under `salt`, or
  // nothing when the journal ends first.
  Result<std::optional<uint64_t>> checksum(uint64_t salt, uint64_t at, uint64_t len) {
    // Written without at + len, which could wrap around for a length read from a damaged record.
    // `len` is tested first so that size_ - len cannot go below zero.
    if (len > size_ || at > size_ - len) return std::optional<uint64_t>();
    hash::Sha256 sha;
    sha.update_u64(salt);
    for (uint64_t done = 0; done < len;) {
      KESTRAVA_TRY(auto piece, this->at(at + done, static_cast<size_t>(std::min<uint64_t>(
                                                       len - done, kPiece))));
      // The journal gave fewer bytes than its size promised, so there is no checksum to compare. A
      // `len` of 0 never enters the loop and yields the hash of the salt alone, the sum of a
      // record without payload.
      if (piece.empty()) return std::optional<uint64_t>();
      sha.update(piece.data(), piece.size());
      done += piece.size();
    }
    return std::optional<uint64_t>(first_u64(sha.finish()));
  }

 private:
  int fd_;
  // A reference: the string passed to the constructor has to outlive the Reader.
  const std::string& path_;
  uint64_t size_;
  uint64_t start_ = 0;
  std::vector<uint8_t> buf_;
};

// Whether the head at `r` could be a record written under `header` at
// journal offset `at`, before its checksum is asked.
bool plausible_head(const uint8_t* r, uint64_t at, const Header& header) {
  if (get32(r) != kRecordMagic || !known_kind(get32(r + 4))) return false;
  const uint64_t synced = get64(r + 24);
  return synced <= at && get64(r + 8) <= header.base_size &&
         get64(r + 16) <= header.base_size;
}

// The furthest point up to which a record head that verifies, from `from`
// on, says the journal was on the disk when it was written; scanned once,
// each candidate head hashed once.
Result<std::optional<std::pair<uint64_t, uint64_t>>> later_sync_point(Reader& in, uint64_t from,
                                                                      const Header& header) {
  std::optional<std::pair<uint64_t, uint64_t>> best;  // (record's place, its synced)
  // Heads can start at any byte, since Save payloads have any length. Each window moves on by last
  // + 1, one past the last position where a whole head still fitted, so a head that straddles two
  // windows is seen whole in the second and none is tried twice.
  for (uint64_t pos = from; pos + kRecordHeadSize <= in.size();) {
    KESTRAVA_TRY(auto piece, in.at(pos, kPiece + kRecordHeadSize));
    if (piece.size() < kRecordHeadSize) break;
    const size_t last = piece.size() - kRecordHeadSize;
    for (size_t i = 0; i <= last; ++i) {
      const uint8_t* r = piece.data() + i;
      if (!plausible_head(r, pos + i, header) || !head_verifies(r, header.salt)) continue;
      // The greatest synced value is kept, not the last one found, as the furthest claim is the
      // one that can contradict the caller's stopping point.
      if (!best || get64(r + 24) > best->second) best.emplace(pos + i, get64(r + 24));
    }
    pos += last + 1;
  }
  return best;
}

TimeSeriesError damaged(const std::string& path, std::string_view what) {
  return TimeSeriesError::integrity(fmt::format(
      "the array file's journal {} is damaged ({}), so the file cannot be rolled back with it; "
      "the journal and the array file are left as they are. If no process was killed while "
      "writing the store, move the journal away to open the file as it stands; otherwise "
      "restore the store from a copy",
      path, what));
}

}  // namespace

// Returns Contents with `hot` unset when there is nothing to roll back: an empty journal, or one
// too short to have had its header completed. A tail that does not verify is cut off quietly, but
// a broken header, a verified record that makes no sense, or a gap in what was synced is an error.
// Callers must therefore tell "nothing to do" from "cannot be trusted".
Result<Contents> read_contents(int fd, const std::string& path) {
  Contents c;
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(os_failure("read", path, errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return c;
  uint8_t h[kHeaderArea] = {};
  const ssize_t got = pread_full(fd, h, std::min<uint64_t>(size, kHeaderArea), 0);
  if (got < 0) return fail(os_failure("read", path, errno));
  std::optional<Header> header = parse_header(h);
  // The header is stored twice, and one intact copy is enough. The second is tried only when the
  // whole header area was read, as otherwise it is not all there.
  if (!header && static_cast<size_t>(got) == kHeaderArea) header = parse_header(h + kHeaderSize);
  if (!header) {
    // The first header is written whole before anything else is written
    // under it: a shorter journal is one whose first write never completed.
    if (size < kHeaderArea) return c;
    for (const char* old : kOldHeaderMagics)
      if (std::memcmp(h, old, 8) == 0)
        return fail(damaged(path, "it was written by an earlier version of this program; open "
                                  "the store once with that version to roll the file back"));
    return fail(damaged(path, "neither copy of its header verifies"));
  }
  c.hot = true;
  c.salt = header->salt;
  c.base_size = header->base_size;
  c.fingerprint = header->fingerprint;
  Reader in(fd, path, size);
  uint64_t pos = kHeaderArea;
  // Records are taken in order until one fails to verify; from there on nothing is used, because
  // the length that leads to the next record cannot be relied on.
  while (pos + kRecordHeadSize <= size) {
    KESTRAVA_TRY(auto head, in.at(pos, kRecordHeadSize));
    if (head.size() < kRecordHeadSize) break;
    uint8_t r[kRecordHeadSize];
    // Copied out because the checksum call below may refill the reader's buffer, and the payload's
    // sum is still read from this head afterwards.
    std::memcpy(r, head.data(), kRecordHeadSize);
    if (get32(r) != kRecordMagic || !head_verifies(r, c.salt)) break;
    const uint32_t kind = get32(r + 4);
    const uint64_t offset = get64(r + 8);
    const uint64_t length = get64(r + 16);
    const Record::Kind k = static_cast<Record::Kind>(kind);
    // These are errors and not the end of the records, since the head's checksum has already shown
    // that it was written this way. offset <= base_size comes before the subtraction so that it
    // cannot wrap. A Cut must run to the base's end, a Synced names no bytes, and the other kinds
    // name at least one.
    const bool fits =
        known_kind(kind) && offset <= c.base_size && length <= c.base_size - offset &&
        (k == Record::Kind::Cut      ? offset + length == c.base_size
         : k == Record::Kind::Synced ? offset == 0 && length == 0
                                     : length > 0);
    if (!fits)
      return fail(damaged(path, fmt::format("a record for bytes {}..{} does not fit the file's "
                                            "size {} at its last flush; it was not written by "
                                            "this program",
                                            offset, offset + length, c.base_size)));
    const uint64_t payload = payload_size(k, offset, length);
    KESTRAVA_TRY(const std::optional<uint64_t> sum,
                 in.checksum(c.salt, pos + kRecordHeadSize, payload));
    if (!sum || *sum != get64(r + 32)) break;
    // Synced records are verified and stepped over but not kept, so the record count that apply
    // returns leaves them out.
    if (k != Record::Kind::Synced) c.records.push_back(Record{k, offset, length, pos + kRecordHeadSize});
    pos += kRecordHeadSize + payload;
  }
  c.end = pos;
  // Where the rollback's bytes come from: each byte from the oldest record
  // that saved it, as the file held it at the last flush.
  RangeSet restored;
  // Only the gaps that older Saves left are taken from a newer one, as its copy of the rest may
  // already hold bytes of this epoch. If a Save of 0..100 is followed by one of 50..150 stored at
  // 2000, the second contributes 100..150, read from 2000 + 50 = 2050.
  for (const Record& r : c.records) {
    if (r.kind != Record::Kind::Save) continue;
    for (const auto& [a, e] : restored.gaps(r.offset, r.end()))
      c.restore.emplace(a, std::pair(e, r.at + (a - r.offset)));
    restored.add(r.offset, r.end());
  }
  // What follows the last record that verifies is what never reached the
  // disk (a kill, a power cut) or records of earlier epochs, none of which
  // verify with this salt - unless a later record says that the journal was
  // on the disk past this point when it was written.
  KESTRAVA_TRY(const auto later, later_sync_point(in, pos + 1, *header));
  // Tells an unfinished tail from damage in the middle. If reading stopped at 5000 and a later
  // head says 8000 bytes were synced, the record at 5000 had been on the disk and is now broken,
  // so the rollback would be incomplete. Had it said 4000, the tail may simply never have arrived.
  if (later && later->second > pos)
    return fail(damaged(path, fmt::format("the record at byte {} does not verify but the one at "
                                          "byte {} says the journal was on the disk up to byte "
                                          "{}",
                                          pos, later->first, later->second)));
  return c;
}

// --- what a journal is to a file --------------------------------------------------------------

namespace {

// Where the piece that holds `x` starts, and where the one that holds `x`
// ends, below `base` with the file cut at `cuts`.
uint64_t piece_start(uint64_t x, const std::set<uint64_t>& cuts) {
  uint64_t p = x / kSector * kSector;
  if (auto cut = cuts.upper_bound(x); cut != cuts.begin() && *std::prev(cut) > p)
    p = *std::prev(cut);
  return p;
}
uint64_t piece_end(uint64_t x, uint64_t base, const std::set<uint64_t>& cuts) {
  uint64_t q = std::min(base, (x / kSector + 1) * kSector);
  if (auto cut = cuts.upper_bound(x); cut != cuts.end() && *cut < q) q = *cut;
  return q;
}

bool all_zero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

// Decides whether the journal belongs to this file, without changing either. Apply needs every
// check to pass, the fingerprint of the rolled-back file included. Stale means that a check failed
// and nothing ties the two together; a failed check beside signs of this journal's own writes is
// returned as an error, since either choice could lose data. Without a valid header the verdict
// stays at its default.
Result<Inspection> inspect(int file, int journal, const std::string& file_path,
                           const std::string& journal_path) {
  Inspection out;
  KESTRAVA_TRY(out.contents, read_contents(journal, journal_path));
  const Contents& c = out.contents;
  if (!c.hot) return out;
  struct stat st;
  if (::fstat(file, &st) != 0) return fail(file_failure("read", file_path, errno));
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);

  RangeSet saved, cut;
  std::set<uint64_t> cut_points;
  // Piece -> the hashes of what the epoch's flushes put there.
  std::map<std::pair<uint64_t, uint64_t>, std::vector<uint64_t>> wrote;
  // Where a record hashed a piece the check does not cut the same way (a
  // sector hashed whole before a cut split it): a piece there that matches
  // no hash may still be one the writer wrote, so it is no proof that the
  // file is another's.
  RangeSet off_grid;
  // The cuts are collected in a pass of their own because the next loop compares each hashed piece
  // with all of them, including cuts recorded after the piece was written.
  for (const Record& r : c.records) {
    if (r.kind == Record::Kind::Save) saved.add(r.offset, r.end());
    if (r.kind == Record::Kind::Cut) {
      cut.add(r.offset, r.end());
      cut_points.insert(r.offset);
    }
  }
  std::vector<uint8_t> hashes;
  for (const Record& r : c.records) {
    if (r.kind != Record::Kind::Wrote) continue;
    hashes.resize(static_cast<size_t>(8 * piece_count(r.offset, r.length)));
    const ssize_t got = pread_full(journal, hashes.data(), hashes.size(), r.at);
    if (got < 0 || static_cast<size_t>(got) < hashes.size())
      return fail(os_failure("read", journal_path, got < 0 ? errno : EIO));
    size_t k = 0;
    each_piece(r.offset, r.end(), {}, [&](uint64_t p, uint64_t q) {
      // A piece flushed several times gets several hashes, and any of them may be what the disk
      // holds now. The hashes lie in the record in piece order, 8 bytes each, so `k` counts along
      // with the pieces.
      wrote[{p, q}].push_back(get64(hashes.data() + 8 * k++));
      if (piece_start(p, cut_points) != p || piece_end(p, c.base_size, cut_points) != q)
        off_grid.add(p, q);
    });
  }

  // What the file itself says against the journal.
  std::vector<std::string> against;
  // A rollback can only make the file as long as it is and the old bytes
  // the journal holds: a base beyond that is another file's.
  if (file_size < c.base_size && !saved.covers(file_size, c.base_size))
    against.push_back(fmt::format("the file has {} bytes and the journal saved none of the rest "
                                  "of the {} it had at its last flush",
                                  file_size, c.base_size));

  // Every piece that holds saved bytes holds its old bytes, or what one of
  // the epoch's flushes put there, or, past a cut, nothing or zeros.
  size_t pieces_written = 0, pieces_foreign = 0, pieces_unmatched = 0;
  std::optional<uint64_t> first_foreign;
  std::vector<uint8_t> disk, old;
  for (const auto& [lo, hi] : saved.ranges()) {
    Status checked;
    // Whole pieces: a disk writes each whole or not at all.
    const uint64_t from = piece_start(lo, cut_points);
    const uint64_t to = piece_end(hi - 1, c.base_size, cut_points);
    each_piece(from, to, cut_points, [&](uint64_t p, uint64_t q) {
      // The callback cannot end the walk, so the first failure is kept in `checked` and the
      // remaining pieces are passed over; the failure is returned after the walk.
      if (!checked) return;
      const size_t n = static_cast<size_t>(q - p);
      disk.resize(n);
      if (pread_zero_filled(file, disk.data(), n, p) != 0) {
        checked = fail(file_failure("read", file_path, errno));
        return;
      }
      // Starting from the disk's bytes leaves those that no Save covers as they are, so the
      // comparison below depends on the saved bytes alone.
      old = disk;
      if (Status laid = overlay_records(c, journal, journal_path, p, old); !laid) {
        checked = laid;
        return;
      }
      // Past a cut, a piece the file no longer reaches reads as zeros here.
      const bool cut_away = cut.covers(p, q);
      // Matching old bytes count only if the file really reaches the end of the piece. Past its
      // end the read gave zeros, and old bytes that happen to be zero would match without the file
      // holding them; after a cut that shortness is expected.
      if (old == disk && (q <= file_size || cut_away)) return;
      if (auto it = wrote.find({p, q}); it != wrote.end()) {
        // The whole piece is hashed, as the writer did, and a match is the evidence that this
        // journal's writer wrote to this file.
        const uint64_t h = bytes_hash(disk);
        if (std::ranges::find(it->second, h) != it->second.end()) {
          ++pieces_written;
          return;
        }
      }
      if (cut_away && all_zero(disk)) return;
      // Counted as foreign as well: the piece still speaks against the journal, but its presence
      // keeps the verdict from becoming Stale.
      if (off_grid.overlaps(p, q)) ++pieces_unmatched;
      ++pieces_foreign;
      if (!first_foreign) first_foreign = p;
    });
    KESTRAVA_TRY_VOID(checked);
  }
  if (pieces_foreign > 0)
    against.push_back(fmt::format("{} of the pieces it saved bytes for hold neither those bytes "
                                  "nor what it wrote there, the first at byte {}",
                                  pieces_foreign, *first_foreign));

  // Left until nothing else speaks against the journal, because it reads through the base size.
  // The fingerprint is taken of the file as it would be after the rollback, so it also catches
  // differences in bytes that no record saved.
  if (against.empty()) {
    KESTRAVA_TRY(const uint64_t fingerprint,
                 fingerprint_of(c.base_size, [&](uint64_t at, std::span<uint8_t> out) -> Status {
                   if (pread_zero_filled(file, out.data(), out.size(), at) != 0)
                     return fail(file_failure("read", file_path, errno));
                   return overlay_records(c, journal, journal_path, at, out);
                 }));
    if (fingerprint != c.fingerprint)
      against.push_back("rolled back, the file would not be the file of the journal's last flush");
  }

  if (against.empty()) {
    out.verdict = Verdict::Apply;
    return out;
  }
  // Neither a piece with the writer's own bytes nor one that could not be compared was found, so
  // the journal is taken as another file's. With either present the function falls through to the
  // error below.
  if (pieces_written == 0 && pieces_unmatched == 0) {
    out.verdict = Verdict::Stale;
    out.why = against.front();
    return out;
  }
  std::string why;
  for (const std::string& a : against) why += (why.empty() ? "" : "; ") + a;
  std::vector<std::string> for_it;
  if (pieces_written > 0)
    for_it.push_back(fmt::format("{} of its pieces hold what it wrote there", pieces_written));
  // The pieces named in full: after the clause above, "those" would read as
  // the pieces that hold what it wrote.
  if (pieces_unmatched > 0)
    for_it.push_back(fmt::format("the pieces that hold neither include {} where it hashed whole "
                                 "sectors that its own cut splits, which cannot be compared",
                                 pieces_unmatched));
  return fail(TimeSeriesError::io(
      fmt::format("the array file's journal {} may not belong to the array file {}: {}, but {}. "
                  "Nothing was changed. If the file is a copy or a restored backup of a store "
                  "whose writer was killed, put that store's own journal beside it; otherwise "
                  "move this journal away to open the file as it stands",
                  journal_path, file_path, why, fmt::join(for_it, " and ")),
      EIO));
}

// Expects contents that inspect found fit to apply, or cold ones, for which only the journal is
// emptied. It can be run again after a stop at any point, since writing the same old bytes twice
// changes nothing. The result is the number of records the journal held.
Result<size_t> apply(int file, int journal, const Contents& contents, const std::string& file_path,
                     const std::string& journal_path) {
  if (contents.hot) {
    // Whole pieces at a time, so that a piece is only ever its old bytes or
    // what was written there, however the rollback is interrupted.
    RangeSet saved;
    for (const Record& r : contents.records)
      if (r.kind == Record::Kind::Save) saved.add(r.offset, r.end());
    std::vector<uint8_t> piece;
    for (const auto& [lo, hi] : saved.ranges()) {
      // Widened to whole sectors, with the end capped at the base. If kSector were 512, saved
      // bytes 600..700 would be written as 512..1024, the bytes around them coming from the file
      // itself.
      const uint64_t from = lo / kSector * kSector;
      const uint64_t to = std::min(contents.base_size, (hi + kSector - 1) / kSector * kSector);
      const size_t allowed = hook_before(IoOp::RollbackRecord, static_cast<size_t>(to - from));
      for (uint64_t at = from; at < to;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(to - at, kPiece));
        piece.resize(n);
        if (pread_zero_filled(file, piece.data(), n, at) != 0)
          return fail(file_failure("roll back", file_path, errno));
        KESTRAVA_TRY_VOID(overlay_records(contents, journal, journal_path, at, piece));
        // The hook was asked once for the whole range, so its allowance is counted from `from`.
        // When this piece would pass it, only the whole sectors up to that point are written, and
        // the hook then ends the run.
        if (at - from + n > allowed) {
          const uint64_t end = (from + allowed) / kSector * kSector;
          if (end > at) (void)pwrite_all(file, piece.data(), static_cast<size_t>(end - at), at);
          hook_stop();
        }
        if (disk_write(IoOp::RollbackRecord, file, file_path, piece, at, false) != 0)
          return fail(file_failure("roll back", file_path, errno));
        at += n;
      }
      hook_after(IoOp::RollbackRecord, file_path);
    }
    hook_before(IoOp::RollbackTruncate, 0);
    // The restored bytes reach the disk before the journal that holds them
    // goes.
    if (disk_truncate(IoOp::RollbackTruncate, file, file_path, contents.base_size) != 0 ||
        disk_sync(file, file_path) != 0)
      return fail(file_failure("roll back", file_path, errno));
    hook_after(IoOp::RollbackTruncate, file_path);
  }
  // Emptied last, after the file's sync succeeded. Until then the journal is the only sure copy of
  // the old bytes, so any earlier failure returns with it intact.
  hook_before(IoOp::RollbackReset, 0);
  if (disk_truncate(IoOp::RollbackReset, journal, journal_path, 0) != 0)
    return fail(os_failure("empty", journal_path, errno));
  hook_after(IoOp::RollbackReset, file_path);
  if (contents.hot) count_rollback();
  return contents.records.size();
}

namespace {

TimeSeriesError stale_refusal(const std::string& journal_path, const std::string& file_path,
                              const std::string& why) {
  return TimeSeriesError::io(
      fmt::format("the array file's journal {} was not written for the array file {} ({}); it "
                  "is never applied to it",
                  journal_path, file_path, why),
      ESTALE);
}

}  // namespace

// The caller holds the journal's lock and has both files open for writing. A stale journal is
// refused with ESTALE and left in place; discard_stale is what deletes one.
Result<size_t> roll_back_locked(const Place& place, int file, int journal) {
  KESTRAVA_TRY(Inspection seen, inspect(file, journal, place.path, place.journal_path()));
  if (seen.verdict == Verdict::Stale)
    return fail(stale_refusal(place.journal_path(), place.path, seen.why));
  struct stat st;
  // An empty journal needs no work. One with only an unfinished header goes on to apply, which
  // leaves the array file alone and empties the journal.
  if (seen.verdict == Verdict::Nothing && ::fstat(journal, &st) == 0 && st.st_size == 0)
    return size_t{0};
  return apply(file, journal, seen.contents, place.path, place.journal_path());
}

Result<size_t> roll_back(const std::string& path) {
  KESTRAVA_TRY(Place place, locate(path, true));
  // The journal is opened before the array file, so a store in use by another process is refused
  // before its file is touched. No journal means that nothing has to be rolled back.
  KESTRAVA_TRY(Locked journal, open_locked(place, false, false));
  if (!journal.fd.valid()) return size_t{0};
  KESTRAVA_TRY(Fd file, open_at(place, O_RDWR));
  return roll_back_locked(place, file.get(), journal.fd.get());
}

Status discard(const std::string& path) {
  // The journal at the name the new file will have: a symbolic link there
  // is what the rename replaces, not the file it points to.
  KESTRAVA_TRY(Place place, locate(path, false));
  // Taking the exclusive lock first means that a journal still in use gives an error and is not
  // deleted under its writer.
  KESTRAVA_TRY(Locked journal, open_locked(place, false, false));
  if (!journal.fd.valid()) return {};
  if (unlink_journal(place, journal.fd.get()) != 0)
    return fail(os_failure("delete", place.journal_path(), errno));
  return {};
}

// Takes no lock and leans towards true: a journal that cannot be opened, read or verified is taken
// to hold records. A missing journal, one that is not a regular file, and one with a header but no
// records all give false.
bool holds_records(const std::string& journal_path) {
  struct stat st;
  if (::lstat(journal_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Fd fd(::open(journal_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return true;
  if (!S_ISREG(st.st_mode)) return false;
  const Result<Contents> contents = read_contents(fd.get(), journal_path);
  return !contents || !contents->records.empty();
}

Status discard_stale(const std::string& path) {
  KESTRAVA_TRY(Place place, locate(path, true));
  KESTRAVA_TRY(Locked journal, open_locked(place, false, false));
  if (!journal.fd.valid()) return {};
  KESTRAVA_TRY(Fd file, open_at(place, O_RDONLY));
  KESTRAVA_TRY(Inspection seen,
               inspect(file.get(), journal.fd.get(), place.path, place.journal_path()));
  // Only a journal shown to belong to another file is deleted. One that would apply, or has
  // nothing in it, stays, and an undecided case has already returned as an error from inspect.
  if (seen.verdict != Verdict::Stale) return {};
  KESTRAVA_WARN(log::target::kHdf5, "deleting a journal written for another file",
                {"journal", place.journal_path()}, {"why", seen.why});
  if (unlink_journal(place, journal.fd.get()) != 0)
    return fail(os_failure("delete", place.journal_path(), errno));
  return {};
}

// Answers the size the file had at its last flush if the journal applies to it, and its present
// size otherwise. The lock is shared, so readers do not block one another.
Result<uint64_t> rolled_back_size(const std::string& path) {
  KESTRAVA_TRY(Place place, locate(path, true));
  KESTRAVA_TRY(Fd file, open_at(place, O_RDONLY));
  KESTRAVA_TRY(Locked journal, open_locked(place, false, true));
  if (journal.fd.valid()) {
    KESTRAVA_TRY(std::unique_ptr<View> view,
                 View::read(file.get(), place.path, journal.fd, place.journal_path()));
    // Without a view the journal stays in `journal`, still open and locked while the file's own
    // size is read.
    if (view) return view->size();
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail(file_failure("read", place.path, errno));
  return static_cast<uint64_t>(st.st_size);
}

// Copies the file as it stood at its last flush, leaving both file and journal unchanged. The new
// file is handed out through `made`, which keeps it even when a later step fails.
Status copy_rolled_back(const std::string& file, const std::string& dest, bool own_writer,
                        const FileAccess& access, HeldFile& made) {
  KESTRAVA_TRY(Place place, locate(file, true));
  KESTRAVA_TRY(Fd in, open_at(place, O_RDONLY));
  Fd journal;
  if (own_writer) {
    // When the writer is in this same process, flock through a second open would conflict with the
    // lock it holds, so the journal is opened without asking for one.
    journal = Fd(::openat(place.dir.get(), place.journal_name().c_str(),
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  } else {
    KESTRAVA_TRY(Locked locked, open_locked(place, false, true));
    journal = std::move(locked.fd);
  }
  std::unique_ptr<View> view;
  if (journal.valid()) {
    KESTRAVA_TRY(view, View::read(in.get(), place.path, journal, place.journal_path()));
  }
  auto io = [](std::string_view what, const std::string& path) {
    // errno is saved first, because the formatting that follows may change it.
    const int err = errno;
    return fail(TimeSeriesError::io(
        fmt::format("cannot {} {}: {}", what, path, std::strerror(err)), err));
  };
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return io("read", file);
  KESTRAVA_TRY(made, make_held_file(std::filesystem::path(dest), access));
  record_event(DiskEvent::Kind::Create, dest);
  const int out = made.fd();
  const uint64_t size = view ? view->size() : static_cast<uint64_t>(st.st_size);
  std::vector<uint8_t> piece(kPiece);
  for (uint64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - at, kPiece));
    // If the file is now shorter than at its last flush, the missing end is first filled with
    // zeros, and the overlay then puts the saved bytes over it.
    if (pread_zero_filled(in.get(), piece.data(), n, at) != 0) return io("read", file);
    if (view) KESTRAVA_TRY_VOID(view->overlay(at, std::span(piece.data(), n)));
    if (disk_write(IoOp::FileWrite, out, dest, std::span(piece.data(), n), at, true) != 0)
      return io("write", dest);
    at += n;
  }
  // On the disk before a journal's header fingerprints these bytes.
  if (disk_sync(out, dest) != 0) return io("sync", dest);
  return {};
}

// --- View ----------------------------------------------------------------------

Result<std::unique_ptr<View>> View::read(int file, const std::string& file_path, Fd& journal,
                                         const std::string& journal_path, std::string* stale) {
  KESTRAVA_TRY(Inspection seen, inspect(file, journal.get(), file_path, journal_path));
  if (seen.verdict == Verdict::Stale) {
    if (stale) *stale = seen.why;
    KESTRAVA_WARN(log::target::kHdf5, "reading a file beside a journal written for another file",
                  {"journal", journal_path}, {"why", seen.why});
    return std::unique_ptr<View>();
  }
  // A header without records still fixes the size the file had then.
  if (seen.verdict != Verdict::Apply) return std::unique_ptr<View>();
  return std::unique_ptr<View>(
      new View(journal_path, std::move(journal), std::move(seen.contents)));
}

// The caller first fills `out` with the file's bytes at `offset`; only bytes that were saved or
// lie past the base size are replaced.
Status View::overlay(uint64_t offset, std::span<uint8_t> out) const {
  return overlay_records(contents_, journal_.get(), path_, offset, out);
}

}  // namespace kestrava::hdf5::journal
