// The writer of a file and its journal: what the library writes below the
// size at the last flush is held back, its old bytes saved as it comes; at
// the flush the journal reaches the disk, then the held writes reach the
// file, then the file reaches the disk, then a new header commits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "storage/hdf5/journal.h"
#include "storage/hdf5/journal_format.h"
#include "types/hash.h"

namespace kestrava::hdf5::journal {

namespace {

// A changed span ends after this many unchanged bytes in a row.
constexpr size_t kSpanGap = 64;
// Metadata writes at least this large are kept (up to kShadowCap bytes in
// all) to compare the next write at the same place with: the library
// rewrites a group's local heap whole at every flush, and reading it back
// each time would cost as much again as the write.
constexpr size_t kShadowMin = size_t{8} << 10;
constexpr size_t kShadowCap = size_t{16} << 20;
// Writes held back past this many bytes go to the file before the flush
// (array data written into space an earlier removal freed, say).
constexpr size_t kHeldCap = size_t{32} << 20;

uint64_t sector_floor(uint64_t x) { return x / kSector * kSector; }
uint64_t sector_ceil(uint64_t x) { return (x + kSector - 1) / kSector * kSector; }

// The index of the first byte from `i` on where `a` and `b` differ, or n:
// equal stretches are passed over a page, then a cache line, at a time.
size_t first_difference(const uint8_t* a, const uint8_t* b, size_t i, size_t n) {
  for (const size_t block : {size_t{4096}, size_t{64}})
    while (i + block <= n && std::memcmp(a + i, b + i, block) == 0) i += block;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Calls `span(i, end)` for each span of the n bytes where `a` and `b` differ,
// in order; a span runs on until kSpanGap equal bytes in a row, since
// shorter records would cost more in their heads than the bytes they
// leave out.
template <class F>
void each_changed_span(const uint8_t* a, const uint8_t* b, size_t n, F span) {
  for (size_t i = first_difference(a, b, 0, n); i < n; i = first_difference(a, b, i, n)) {
    size_t end = i + 1;
    for (size_t j = end; j < n && j - end < kSpanGap; ++j)
      if (a[j] != b[j]) end = j + 1;
    span(i, end);
    i = end;
  }
}

// A salt no earlier epoch of any journal at this path is likely to share.
uint64_t fresh_salt(uint64_t previous) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto wall = std::chrono::system_clock::now().time_since_epoch().count();
  hash::Sha256 sha;
  sha.update_u64(previous);
  sha.update_u64(static_cast<uint64_t>(now));
  sha.update_u64(static_cast<uint64_t>(wall));
  sha.update_u64(static_cast<uint64_t>(::getpid()));
  static std::atomic<uint64_t> counter{0};
  sha.update_u64(counter.fetch_add(1));
  return first_u64(sha.finish());
}

const std::vector<uint8_t>& zeros() {
  static const std::vector<uint8_t> z(kPiece, 0);
  return z;
}

}  // namespace

Result<std::unique_ptr<Writer>> Writer::open(Place place, Fd file) {
  KESTRAVA_TRY(Locked journal, open_locked(place, true, false));
  auto undo = [&] {
    if (journal.made) (void)unlink_journal(place, journal.fd.get());
  };
  if (auto rolled = roll_back_locked(place, file.get(), journal.fd.get()); !rolled)
    return undo(), fail(std::move(rolled).error());
  // Kept to delete a journal this call made, should the start fail.
  Fd made = journal.made ? journal.fd.dup() : Fd();
  auto writer = start(place.clone(), std::move(journal.fd), std::move(file), journal.made);
  if (!writer && made.valid()) (void)unlink_journal(place, made.get());
  return writer;
}

Result<std::unique_ptr<Writer>> Writer::open(const std::string& path) {
  KESTRAVA_TRY(Place place, locate(path, true));
  KESTRAVA_TRY(Fd file, open_at(place, O_RDWR));
  return open(std::move(place), std::move(file));
}

Writer::Writer(Place place, Fd journal, Fd file)
    : place_(std::move(place)), journal_(std::move(journal)), file_(std::move(file)) {}

Result<std::unique_ptr<Writer>> Writer::start(Place place, Fd journal, Fd file, bool made) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail(file_failure("read", place.path, errno));
  std::unique_ptr<Writer> w(new Writer(std::move(place), std::move(journal), std::move(file)));
  // A journal is only as good as its name in the folder: that reaches the
  // disk before the journal protects anything.
  if (made) KESTRAVA_TRY_VOID(w->place_.sync_folder());
  w->salt_ = fresh_salt(static_cast<uint64_t>(st.st_mtim.tv_nsec));
  // Whatever the journal held was applied or found to hold nothing.
  if (disk_truncate(IoOp::JournalHeader, w->journal_.get(), w->place_.journal_path(), 0) != 0)
    return fail(os_failure("empty", w->place_.journal_path(), errno));
  w->disk_size_ = w->eof_ = static_cast<uint64_t>(st.st_size);
  KESTRAVA_TRY_VOID(w->start_epoch(w->eof_));
  // The header reaches the disk before any record is written after it: a
  // journal whose header was lost while its records were not would be
  // taken for a damaged one.
  KESTRAVA_TRY_VOID(w->sync_journal());
  return w;
}

Status Writer::failed_with(TimeSeriesError error) {
  failed_ = true;
  return fail(std::move(error));
}

Status Writer::read_disk(uint64_t offset, std::span<uint8_t> out) const {
  if (pread_zero_filled(file_.get(), out.data(), out.size(), offset) != 0)
    return fail(file_failure("read", place_.path, errno));
  return {};
}

Status Writer::start_epoch(uint64_t size) {
  KESTRAVA_TRY(const uint64_t fingerprint,
               fingerprint_of(size, [&](uint64_t at, std::span<uint8_t> out) -> Status {
                 if (Status read = read_disk(at, out); !read) return failed_with(read.error());
                 return {};
               }));
  uint8_t h[kHeaderArea];
  header_bytes(h, Header{salt_, size, fingerprint});
  std::memcpy(h + kHeaderSize, h, kHeaderSize);
  if (disk_write(IoOp::JournalHeader, journal_.get(), place_.journal_path(), h, 0) != 0)
    return failed_with(os_failure("write", place_.journal_path(), errno));
  hook_after(IoOp::JournalHeader, place_.path);
  base_size_ = size;
  end_ = kHeaderArea;
  synced_end_ = 0;
  journal_dirty_ = true;
  saved_.clear();
  written_.clear();
  zeroed_.clear();
  epoch_bytes_ = 0;
  epoch_records_ = 0;
  return {};
}

Status Writer::sync_journal() {
  if (!journal_dirty_) return {};
  if (disk_sync(journal_.get(), place_.journal_path()) != 0)
    return failed_with(os_failure("sync", place_.journal_path(), errno));
  synced_end_ = end_;
  journal_dirty_ = false;
  return {};
}

Status Writer::sync_file() {
  if (!file_dirty_) return {};
  if (disk_sync(file_.get(), place_.path) != 0)
    return failed_with(file_failure("sync", place_.path, errno));
  file_dirty_ = false;
  overwritten_unsynced_ = false;
  return {};
}

void Writer::add_record(Record::Kind kind, uint64_t offset, uint64_t length,
                        std::span<const uint8_t> payload) {
  uint8_t r[kRecordHeadSize];
  record_head(r, salt_, kind, offset, length, synced_end_, payload_checksum(salt_, payload));
  batch_.insert(batch_.end(), r, r + kRecordHeadSize);
  batch_.insert(batch_.end(), payload.begin(), payload.end());
}

void Writer::add_save(uint64_t offset, std::span<const uint8_t> old_bytes) {
  add_record(Record::Kind::Save, offset, old_bytes.size(), old_bytes);
  ++batch_saves_;
  batch_save_bytes_ += old_bytes.size();
  saved_.add(offset, offset + old_bytes.size());
}

Status Writer::write_batch() {
  if (batch_.empty()) return {};
  const int rc =
      disk_write(IoOp::JournalRecord, journal_.get(), place_.journal_path(), batch_, end_);
  if (rc != 0) {
    batch_.clear();
    batch_saves_ = batch_save_bytes_ = batch_writes_ = 0;
    return failed_with(os_failure("write", place_.journal_path(), errno));
  }
  hook_after(IoOp::JournalRecord, place_.path);
  end_ += batch_.size();
  journal_dirty_ = true;
  epoch_bytes_ += batch_save_bytes_;
  ++epoch_records_;
  count_records(batch_saves_, batch_save_bytes_, batch_writes_);
  batch_.clear();
  batch_saves_ = 0;
  batch_save_bytes_ = 0;
  batch_writes_ = 0;
  return {};
}

// Unchanged bytes keep their old value on the disk, so saving them later,
// when a write does change them, is still right.
Status Writer::save_changed(uint64_t lo, uint64_t hi, std::span<const uint8_t> new_bytes) {
  const size_t n = static_cast<size_t>(hi - lo);
  if (scratch_.size() < n) scratch_.resize(n);
  const std::span<uint8_t> old(scratch_.data(), n);
  if (Status read = read_disk(lo, old); !read) return failed_with(read.error());
  if (new_bytes.empty()) {
    add_save(lo, old);
    return {};
  }
  each_changed_span(old.data(), new_bytes.data(), n,
                    [&](size_t i, size_t end) { add_save(lo + i, old.subspan(i, end - i)); });
  return {};
}

void Writer::drop_shadows(uint64_t lo, uint64_t hi) {
  for (auto it = shadows_.begin(); it != shadows_.end();) {
    if (it->first < hi && it->first + it->second.size() > lo) {
      shadow_bytes_ -= it->second.size();
      it = shadows_.erase(it);
    } else {
      ++it;
    }
  }
}

void Writer::remember(uint64_t offset, std::span<const uint8_t> bytes, bool repeated) {
  if (!shadows_.empty()) drop_shadows(offset, offset + bytes.size());
  if (!repeated || bytes.size() < kShadowMin || shadow_bytes_ + bytes.size() > kShadowCap)
    return;
  shadows_.emplace(offset, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  shadow_bytes_ += bytes.size();
}

// One pass over a write whose place holds the bytes this writer kept: each
// changed span has its old bytes saved where this epoch has not saved them
// (unsaved, the kept bytes are what the file held at the last flush); they
// are then copied into the kept bytes.
void Writer::save_over_shadow(uint64_t offset, std::vector<uint8_t>& kept,
                              std::span<const uint8_t> bytes) {
  uint8_t* a = kept.data();
  each_changed_span(a, bytes.data(), bytes.size(), [&](size_t i, size_t end) {
    const uint64_t lo = offset + i;
    const uint64_t hi = std::min<uint64_t>(offset + end, base_size_);
    if (lo < hi)
      for (const auto& [glo, ghi] : saved_.gaps(lo, hi))
        add_save(glo, std::span<const uint8_t>(a + (glo - offset), ghi - glo));
    std::memcpy(a + i, bytes.data() + i, end - i);
  });
}

void Writer::hold(uint64_t offset, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  const uint64_t lo = offset, hi = offset + bytes.size();
  // Runs this write overlaps become one run; runs that only touch it stay
  // runs of their own, so that a run written piece by piece is never copied
  // again and again.
  auto it = held_.upper_bound(lo);
  if (it != held_.begin() && std::prev(it)->first + std::prev(it)->second.size() > lo) --it;
  uint64_t start = lo, stop = hi;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> overlapped;
  while (it != held_.end() && it->first < hi) {
    start = std::min(start, it->first);
    stop = std::max<uint64_t>(stop, it->first + it->second.size());
    held_bytes_ -= it->second.size();
    overlapped.emplace_back(it->first, std::move(it->second));
    it = held_.erase(it);
  }
  std::vector<uint8_t> run;
  if (overlapped.empty()) {
    run.assign(bytes.begin(), bytes.end());
  } else {
    run.resize(static_cast<size_t>(stop - start));
    for (const auto& [o, b] : overlapped) std::memcpy(run.data() + (o - start), b.data(), b.size());
    std::memcpy(run.data() + (lo - start), bytes.data(), bytes.size());
  }
  held_bytes_ += run.size();
  held_.emplace(start, std::move(run));
}

void Writer::drop_held(uint64_t from) {
  auto it = held_.lower_bound(from);
  if (it != held_.begin() && std::prev(it)->first + std::prev(it)->second.size() > from) {
    auto& kept = std::prev(it)->second;
    held_bytes_ -= kept.size() - static_cast<size_t>(from - std::prev(it)->first);
    kept.resize(static_cast<size_t>(from - std::prev(it)->first));
  }
  while (it != held_.end()) {
    held_bytes_ -= it->second.size();
    it = held_.erase(it);
  }
}

Status Writer::refuse_after_failure() const {
  return fail(TimeSeriesError::io(
      fmt::format("the array file {} had an earlier write failure", place_.path), EIO));
}

Status Writer::write(uint64_t offset, std::span<const uint8_t> bytes, bool repeated) {
  if (failed_) return refuse_after_failure();
  const uint64_t end = offset + bytes.size();
  auto kept = shadows_.find(offset);
  if (kept != shadows_.end() && kept->second.size() == bytes.size()) {
    save_over_shadow(offset, kept->second, bytes);
  } else {
    if (offset < base_size_)
      for (const auto& [lo, hi] : saved_.gaps(offset, std::min(end, base_size_)))
        KESTRAVA_TRY_VOID(save_changed(lo, hi, bytes.subspan(lo - offset, hi - lo)));
    remember(offset, bytes, repeated);
  }
  // The old bytes are saved before anything else happens to them.
  KESTRAVA_TRY_VOID(write_batch());
  eof_ = std::max(eof_, end);
  zeroed_.remove(offset, end);
  if (offset < base_size_) hold(offset, bytes.first(std::min(end, base_size_) - offset));
  if (end > base_size_) {
    const uint64_t from = std::max(offset, base_size_);
    const auto fresh = bytes.subspan(from - offset);
    if (disk_write(IoOp::FileWrite, file_.get(), place_.path, fresh, from) != 0)
      return failed_with(file_failure("write", place_.path, errno));
    hook_after(IoOp::FileWrite, place_.path);
    disk_size_ = std::max(disk_size_, end);
    file_dirty_ = true;
  }
  if (held_bytes_ > kHeldCap) return settle(false);
  return {};
}

Status Writer::read(uint64_t offset, std::span<uint8_t> out) const {
  KESTRAVA_TRY_VOID(staged(offset, out));
  for (const auto& [lo, hi] : zeroed_.within(offset, offset + out.size()))
    std::fill(out.begin() + static_cast<ptrdiff_t>(lo - offset),
              out.begin() + static_cast<ptrdiff_t>(hi - offset), uint8_t{0});
  return {};
}

Status Writer::staged(uint64_t offset, std::span<uint8_t> out) const {
  KESTRAVA_TRY_VOID(read_disk(offset, out));
  const uint64_t end = offset + out.size();
  auto it = held_.upper_bound(offset);
  if (it != held_.begin()) --it;
  for (; it != held_.end() && it->first < end; ++it) {
    const uint64_t lo = std::max(offset, it->first);
    const uint64_t hi = std::min<uint64_t>(end, it->first + it->second.size());
    if (lo >= hi) continue;
    std::memcpy(out.data() + (lo - offset), it->second.data() + (lo - it->first),
                static_cast<size_t>(hi - lo));
  }
  return {};
}

Status Writer::truncate(uint64_t size) {
  if (failed_) return refuse_after_failure();
  if (size == eof_) return {};
  if (size < eof_) {
    drop_shadows(size, UINT64_MAX);
    // Below the size at the last flush the cut is only remembered: the old
    // bytes stay on the disk until the flush, where the cut is made after
    // they are saved.
    if (size < base_size_) {
      zeroed_.add(size, base_size_);
      drop_held(size);
    }
  }
  eof_ = size;
  const uint64_t disk = std::max(size, base_size_);
  if (disk == disk_size_) return {};
  hook_before(IoOp::FileTruncate, 0);
  if (disk_truncate(IoOp::FileTruncate, file_.get(), place_.path, disk) != 0)
    return failed_with(file_failure("resize", place_.path, errno));
  hook_after(IoOp::FileTruncate, place_.path);
  disk_size_ = disk;
  file_dirty_ = true;
  return {};
}

Status Writer::settle(bool final) {
  std::optional<uint64_t> cut;
  if (final) {
    // What the library cut away and then reached again without writing
    // there reads as zeros: it becomes zeros on the disk too.
    for (const auto& [lo, hi] : zeroed_.within(0, std::min(eof_, base_size_)))
      KESTRAVA_TRY_VOID(each_chunk(lo, hi, [&](uint64_t p, uint64_t q) -> Status {
        const auto z = std::span<const uint8_t>(zeros()).first(static_cast<size_t>(q - p));
        for (const auto& [glo, ghi] : saved_.gaps(p, q))
          KESTRAVA_TRY_VOID(save_changed(glo, ghi, z.subspan(glo - p, ghi - glo)));
        hold(p, z);
        return write_batch();
      }));
    zeroed_.clear();
    // A cut takes the bytes away, changed or not: all of them are saved.
    if (eof_ < base_size_) {
      cut = eof_;
      drop_held(eof_);
      for (const auto& [lo, hi] : saved_.gaps(eof_, base_size_))
        KESTRAVA_TRY_VOID(each_chunk(lo, hi, [&](uint64_t p, uint64_t q) -> Status {
          KESTRAVA_TRY_VOID(save_changed(p, q, {}));
          return write_batch();
        }));
    }
  }
  if (held_.empty() && !cut) return write_batch();

  // What an earlier settle of this epoch wrote is on the disk before any
  // piece of it is written again, and before the cut is recorded (below).
  if (overwritten_unsynced_) KESTRAVA_TRY_VOID(sync_file());

  // A record never spans a cut (see the pieces, the chunks and the cut's
  // sector below), so the pieces it hashes are its sectors.
  std::vector<uint8_t> hashes;
  auto add_wrote = [&](uint64_t at, std::span<const uint8_t> bytes) {
    hashes.clear();
    each_piece(at, at + bytes.size(), {}, [&](uint64_t p, uint64_t q) {
      uint8_t h[8];
      put64(h, bytes_hash(bytes.subspan(p - at, q - p)));
      hashes.insert(hashes.end(), h, h + 8);
    });
    add_record(Record::Kind::Wrote, at, bytes.size(), hashes);
    ++batch_writes_;
  };
  if (cut) {
    // What earlier settles of this epoch wrote from the sector that holds
    // the cut on stays on the disk until the file is cut. They hashed it in
    // whole sectors, while the check, once the Cut is recorded, compares
    // pieces split at the cut: it is recorded again as it stands (synced
    // above, so the disk can hold nothing else there), split at the cut,
    // ahead of the Cut, so that no journal holds the Cut without it.
    for (const auto& [lo, hi] : written_.within(sector_floor(*cut), base_size_)) {
      const uint64_t from = sector_floor(lo), to = std::min(base_size_, sector_ceil(hi));
      for (const auto& [p0, q0] :
           {std::pair(from, std::min(to, *cut)), std::pair(std::max(from, *cut), to)})
        KESTRAVA_TRY_VOID(each_chunk(p0, q0, [&](uint64_t p, uint64_t q) -> Status {
          std::vector<uint8_t> bytes(static_cast<size_t>(q - p));
          KESTRAVA_TRY_VOID(read_disk(p, bytes));
          add_wrote(p, bytes);
          return write_batch();
        }));
    }
    add_record(Record::Kind::Cut, *cut, base_size_ - *cut, {});
  }

  // Whole pieces: each is written once, in one write, so that after a power
  // cut it holds its old bytes or what this settle put there, and the
  // journal records a hash of what that is.
  const uint64_t limit = std::min(base_size_, cut.value_or(base_size_));
  RangeSet pieces;
  for (const auto& [at, run] : held_)
    pieces.add(sector_floor(at), std::min(limit, sector_ceil(at + run.size())));
  if (cut && *cut % kSector != 0) pieces.add(sector_floor(*cut), *cut);
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes;
  for (const auto& [lo, hi] : pieces.ranges())
    KESTRAVA_TRY_VOID(each_chunk(lo, hi, [&](uint64_t p, uint64_t q) -> Status {
      std::vector<uint8_t> bytes(static_cast<size_t>(q - p));
      // The disk's bytes where nothing is held: a zeroed stretch stays as it
      // is on the disk until a final settle saves and zeroes it.
      KESTRAVA_TRY_VOID(staged(p, bytes));
      add_wrote(p, bytes);
      writes.emplace_back(p, std::move(bytes));
      return write_batch();
    }));
  KESTRAVA_TRY_VOID(write_batch());

  // The records reach the disk before the bytes they protect are touched.
  KESTRAVA_TRY_VOID(sync_journal());
  // Says so in the journal: a record before this mark that does not verify
  // was damaged, not lost to a power cut.
  add_record(Record::Kind::Synced, 0, 0, {});
  KESTRAVA_TRY_VOID(write_batch());
  for (const auto& [at, bytes] : writes) {
    if (disk_write(IoOp::FileWrite, file_.get(), place_.path, bytes, at) != 0)
      return failed_with(file_failure("write", place_.path, errno));
    hook_after(IoOp::FileWrite, place_.path);
    written_.add(at, at + bytes.size());
    disk_size_ = std::max<uint64_t>(disk_size_, at + bytes.size());
  }
  held_.clear();
  held_bytes_ = 0;
  if (cut) {
    hook_before(IoOp::FileTruncate, 0);
    if (disk_truncate(IoOp::FileTruncate, file_.get(), place_.path, *cut) != 0)
      return failed_with(file_failure("resize", place_.path, errno));
    hook_after(IoOp::FileTruncate, place_.path);
    disk_size_ = *cut;
  }
  overwritten_unsynced_ = true;
  file_dirty_ = true;
  return {};
}

Status Writer::commit() {
  if (failed_)
    return fail(TimeSeriesError::io(
        fmt::format("the array file {} had a write failure since its last flush; close the "
                    "store and open it again to roll the file back",
                    place_.path),
        EIO));
  // A final settle leaves the file the library's size: cut to it below the
  // size at the last flush, grown to it by the writes and cuts past it.
  KESTRAVA_TRY_VOID(settle(true));
  // The file's data are on the disk before the header that makes them the
  // rollback target, and the header before the caller commits anything
  // that refers to them.
  KESTRAVA_TRY_VOID(sync_file());
  const uint64_t bytes = epoch_bytes_;
  if (epoch_records_ > 0 || eof_ != base_size_) {
    salt_ = fresh_salt(salt_);
    KESTRAVA_TRY_VOID(start_epoch(eof_));
    KESTRAVA_TRY_VOID(sync_journal());
  }
  count_commit(bytes);
  hook_after(IoOp::Committed, place_.path);
  return {};
}

Status Writer::finish(bool keep) {
  const std::string jpath = place_.journal_path();
  if (failed_)
    return fail(TimeSeriesError::io(
        fmt::format("the array file {} was closed after a write failure; its journal {} stays for "
                    "the next open to roll it back",
                    place_.path, jpath),
        EIO));
  if (keep) {
    KESTRAVA_TRY_VOID(settle(true));
    KESTRAVA_TRY_VOID(sync_file());
  } else {
    held_.clear();
    held_bytes_ = 0;
    zeroed_.clear();
    // What the journal holds is on the disk already or about to be read
    // back as written; the file is put back as it stood at the open.
    KESTRAVA_TRY_VOID(write_batch());
    KESTRAVA_TRY(Contents contents, read_contents(journal_.get(), jpath));
    KESTRAVA_TRY(const size_t applied,
                 apply(file_.get(), journal_.get(), contents, place_.path, jpath));
    (void)applied;
  }
  hook_before(IoOp::JournalRemove, 0);
  // Emptying the journal is what keeps the file as it stands; should the
  // deletion then fail, an empty journal is harmless.
  if (disk_truncate(IoOp::JournalRemove, journal_.get(), jpath, 0) != 0)
    return failed_with(os_failure("empty", jpath, errno));
  if (keep) {
    count_commit(epoch_bytes_);
    hook_after(IoOp::Committed, place_.path);
  }
  // A folder the journal cannot be deleted from (one made read-only while
  // the store was open, or a journal made beforehand so that the store opens
  // for writing there) keeps the empty journal, which holds nothing.
  if (unlink_journal(place_, journal_.get()) != 0 && errno != EACCES && errno != EPERM &&
      errno != EROFS)
    return fail(os_failure("delete", jpath, errno));
  hook_after(IoOp::JournalRemove, place_.path);
  return {};
}

}  // namespace kestrava::hdf5::journal
