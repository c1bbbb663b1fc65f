#include "storage/hdf5/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "log/log.h"
#include "types/hash.h"

namespace kestrava::hdf5::journal {

namespace {

constexpr char kHeaderMagic[8] = {'K', 'V', 'J', 'R', 'N', 'L', '0', '1'};
constexpr uint32_t kRecordMagic = 0x4352564bu;  // "KVRC"
constexpr size_t kHeaderSize = 48;
constexpr size_t kRecordHeaderSize = 32;
// Old bytes are moved between the files in pieces of this size.
constexpr size_t kPiece = size_t{1} << 20;
// A changed span ends after this many unchanged bytes in a row: shorter
// records would cost more in their headers than the bytes they leave out.
constexpr size_t kSpanGap = 64;
// Metadata writes at least this large are kept (up to kShadowCap bytes in
// all) to compare the next write at the same place with: the library
// rewrites a group's local heap whole at every flush, and reading it back
// each time would cost as much again as the write.
constexpr size_t kShadowMin = size_t{8} << 10;
constexpr size_t kShadowCap = size_t{16} << 20;

IoHook* g_hook = nullptr;

std::mutex& stats_mutex() {
  static std::mutex m;
  return m;
}
Stats g_stats;

void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t first_u64(const ContentHash& h) { return get64(h.bytes.data()); }

TimeSeriesError os_failure(std::string_view what, const std::string& path, int err) {
  return TimeSeriesError::io(
      fmt::format("cannot {} the array file's journal {}: {}", what, path, std::strerror(err)),
      err);
}

// The hook's say before an operation of `len` bytes: the bytes to do.
size_t hook_before(IoOp op, size_t len) { return g_hook ? std::min(g_hook->before(op, len), len) : len; }
void hook_after(IoOp op, std::string_view file) {
  if (g_hook) g_hook->after(op, file);
}
[[noreturn]] void hook_stop() {
  g_hook->stop();
  std::abort();  // a hook's stop() never returns
}

// The index of the first byte from `i` on where `a` and `b` differ, or n:
// equal stretches are passed over a page, then a cache line, at a time.
size_t first_difference(const uint8_t* a, const uint8_t* b, size_t i, size_t n) {
  for (const size_t block : {size_t{4096}, size_t{64}})
    while (i + block <= n && std::memcmp(a + i, b + i, block) == 0) i += block;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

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

// Reads exactly n bytes or fewer at the end of the file; -1 on an error.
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

// A write that the hook may cut short: `op` of n bytes at `off`.
int hooked_write(IoOp op, int fd, const uint8_t* p, size_t n, uint64_t off) {
  const size_t allowed = hook_before(op, n);
  if (allowed < n) {
    (void)pwrite_all(fd, p, allowed, off);
    hook_stop();
  }
  return pwrite_all(fd, p, n, off);
}

void header_bytes(uint8_t* h, uint64_t salt, uint64_t base_size, const Identity& file) {
  std::memset(h, 0, kHeaderSize);
  std::memcpy(h, kHeaderMagic, 8);
  put64(h + 8, salt);
  put64(h + 16, base_size);
  put64(h + 24, file.inode);
  put64(h + 32, file.birth_ns);
  hash::Sha256 sha;
  sha.update(h, 40);
  put64(h + 40, first_u64(sha.finish()));
}

// The record checksum over what it says and the old bytes, read from `fd`
// at `at` (or taken from `bytes` when given).
Result<uint64_t> record_checksum(uint64_t salt, uint64_t offset, uint64_t length, int fd,
                                 uint64_t at, const std::string& path) {
  hash::Sha256 sha;
  sha.update_u64(salt);
  sha.update_u64(offset);
  sha.update_u64(length);
  std::vector<uint8_t> piece(std::min<uint64_t>(length, kPiece));
  for (uint64_t done = 0; done < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, kPiece));
    const ssize_t got = pread_full(fd, piece.data(), n, at + done);
    if (got < 0) return fail(os_failure("read", path, errno));
    if (static_cast<size_t>(got) < n) return uint64_t{~first_u64(sha.finish())};
    sha.update(piece.data(), n);
    done += n;
  }
  return first_u64(sha.finish());
}

uint64_t bytes_checksum(uint64_t salt, uint64_t offset, std::span<const uint8_t> bytes) {
  hash::Sha256 sha;
  sha.update_u64(salt);
  sha.update_u64(offset);
  sha.update_u64(bytes.size());
  sha.update(bytes.data(), bytes.size());
  return first_u64(sha.finish());
}

std::optional<Identity> identity_at(int dirfd, const char* path, int flags) {
  struct statx sx;
  if (::statx(dirfd, path, flags, STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
  Identity id;
  id.inode = sx.stx_ino;
  if (sx.stx_mask & STATX_BTIME)
    id.birth_ns = static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1'000'000'000u + sx.stx_btime.tv_nsec;
  return id;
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

void count_record(uint64_t bytes) {
  std::lock_guard lock(stats_mutex());
  ++g_stats.records;
  g_stats.bytes += bytes;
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

}  // namespace

std::optional<Identity> identity_of(int fd) { return identity_at(fd, "", AT_EMPTY_PATH); }

std::optional<Identity> identity_of(const std::string& path) {
  return identity_at(AT_FDCWD, path.c_str(), 0);
}

std::string journal_path(std::string_view file) {
  return fmt::format("{}{}", file, kSuffix);
}

Stats stats() {
  std::lock_guard lock(stats_mutex());
  return g_stats;
}

void set_io_hook(IoHook* hook) { g_hook = hook; }
IoHook* io_hook() { return g_hook; }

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

Result<Contents> read_contents(int fd, const std::string& path) {
  Contents c;
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(os_failure("read", path, errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint8_t h[kHeaderSize];
  if (size < kHeaderSize) return c;
  const ssize_t got = pread_full(fd, h, kHeaderSize, 0);
  if (got < 0) return fail(os_failure("read", path, errno));
  if (static_cast<size_t>(got) < kHeaderSize || std::memcmp(h, kHeaderMagic, 8) != 0) return c;
  {
    hash::Sha256 sha;
    sha.update(h, 40);
    if (first_u64(sha.finish()) != get64(h + 40)) return c;
  }
  c.hot = true;
  c.salt = get64(h + 8);
  c.base_size = get64(h + 16);
  c.file.inode = get64(h + 24);
  c.file.birth_ns = get64(h + 32);
  uint64_t pos = kHeaderSize;
  while (size - pos >= kRecordHeaderSize) {
    uint8_t r[kRecordHeaderSize];
    const ssize_t n = pread_full(fd, r, kRecordHeaderSize, pos);
    if (n < 0) return fail(os_failure("read", path, errno));
    if (static_cast<size_t>(n) < kRecordHeaderSize) break;
    uint32_t magic;
    std::memcpy(&magic, r, 4);
    const uint64_t offset = get64(r + 8);
    const uint64_t length = get64(r + 16);
    if (magic != kRecordMagic || length == 0 || length > size - pos - kRecordHeaderSize) break;
    KESTRAVA_TRY(const uint64_t sum,
                 record_checksum(c.salt, offset, length, fd, pos + kRecordHeaderSize, path));
    if (sum != get64(r + 24)) break;
    if (offset > c.base_size || length > c.base_size - offset)
      return fail(TimeSeriesError::integrity(fmt::format(
          "the array file's journal {} holds a record for bytes {}..{} past the file's size {} "
          "at its last flush; it was not written by this program",
          path, offset, offset + length, c.base_size)));
    c.records.push_back(Record{offset, length, pos + kRecordHeaderSize});
    pos += kRecordHeaderSize + length;
  }
  return c;
}

Result<size_t> apply(const std::string& file, int journal_fd, const Contents& contents) {
  const std::string jpath = journal_path(file);
  if (contents.hot) {
    Fd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    const int open_err = errno;
    if (!fd.valid() && open_err != ENOENT)
      return fail(TimeSeriesError::io(
          fmt::format("cannot roll the array file {} back with its journal: {}", file,
                      std::strerror(open_err)),
          open_err));
    if (fd.valid()) {
      std::vector<uint8_t> piece;
      for (auto rec = contents.records.rbegin(); rec != contents.records.rend(); ++rec) {
        const size_t allowed = hook_before(IoOp::RollbackRecord, rec->length);
        for (uint64_t done = 0; done < rec->length;) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(rec->length - done, kPiece));
          piece.resize(n);
          const ssize_t got = pread_full(journal_fd, piece.data(), n, rec->at + done);
          if (got < 0 || static_cast<size_t>(got) < n)
            return fail(os_failure("read", jpath, got < 0 ? errno : EIO));
          if (done + n > allowed) {
            (void)pwrite_all(fd.get(), piece.data(), allowed > done ? allowed - done : 0,
                             rec->offset + done);
            hook_stop();
          }
          if (pwrite_all(fd.get(), piece.data(), n, rec->offset + done) != 0)
            return fail(TimeSeriesError::io(
                fmt::format("cannot roll the array file {} back: {}", file, std::strerror(errno)),
                errno));
          done += n;
        }
        hook_after(IoOp::RollbackRecord, file);
      }
      hook_before(IoOp::RollbackTruncate, 0);
      // The restored bytes reach the disk before the journal that holds
      // them goes.
      if (::ftruncate(fd.get(), static_cast<off_t>(contents.base_size)) != 0 ||
          ::fsync(fd.get()) != 0)
        return fail(TimeSeriesError::io(
            fmt::format("cannot roll the array file {} back: {}", file, std::strerror(errno)),
            errno));
      hook_after(IoOp::RollbackTruncate, file);
    }
  }
  hook_before(IoOp::RollbackReset, 0);
  if (::ftruncate(journal_fd, 0) != 0) return fail(os_failure("empty", jpath, errno));
  hook_after(IoOp::RollbackReset, file);
  if (contents.hot) count_rollback();
  return contents.records.size();
}

Result<Fd> open_locked(const std::string& file, bool create, bool shared) {
  const std::string jpath = journal_path(file);
  for (;;) {
    mode_t mode = 0644;
    if (struct stat fst; ::stat(file.c_str(), &fst) == 0) mode = fst.st_mode & 0666;
    Fd fd(::open(jpath.c_str(),
                 (shared ? O_RDONLY : O_RDWR | (create ? O_CREAT : 0)) | O_CLOEXEC | O_NOFOLLOW,
                 mode));
    if (!fd.valid()) {
      if (errno == ENOENT && !create) return Fd();
      return fail(os_failure(create ? "create" : "open", jpath, errno));
    }
    struct stat a;
    if (::fstat(fd.get(), &a) != 0) return fail(os_failure("read", jpath, errno));
    if (!S_ISREG(a.st_mode))
      return fail(TimeSeriesError::io(
          fmt::format("the array file's journal {} is not a regular file", jpath), EINVAL));
    if (::flock(fd.get(), (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK)
        return fail(TimeSeriesError::io(
            fmt::format("the array file {} is in use by another process, which holds its "
                        "journal {} locked; close the store there first",
                        file, jpath),
            EWOULDBLOCK));
      return fail(os_failure("lock", jpath, err));
    }
    // A journal deleted (by a closing writer) between the open and the lock
    // is no longer the one at the path: start again.
    struct stat b;
    if (::stat(jpath.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev) return fd;
  }
}

Result<size_t> roll_back_locked(const std::string& file, int journal) {
  const std::string jpath = journal_path(file);
  KESTRAVA_TRY(Contents contents, read_contents(journal, jpath));
  if (contents.hot) {
    const std::optional<Identity> present = identity_of(file);
    if (present && !present->matches(contents.file)) {
      KESTRAVA_WARN(log::target::kHdf5, "dropping a journal written for another file",
                    {"journal", jpath});
      contents.hot = false;
      contents.records.clear();
    }
  }
  if (!contents.hot) {
    struct stat st;
    if (::fstat(journal, &st) == 0 && st.st_size == 0) return size_t{0};
  }
  return apply(file, journal, contents);
}

Result<size_t> roll_back(const std::string& file) {
  KESTRAVA_TRY(Fd journal, open_locked(file, false, false));
  if (!journal.valid()) return size_t{0};
  return roll_back_locked(file, journal.get());
}

Status discard(const std::string& file) {
  KESTRAVA_TRY(Fd journal, open_locked(file, false, false));
  if (!journal.valid()) return {};
  const std::string jpath = journal_path(file);
  if (::unlink(jpath.c_str()) != 0 && errno != ENOENT) return fail(os_failure("delete", jpath, errno));
  return {};
}

Status copy_rolled_back(const std::string& file, const std::string& dest, bool own_writer) {
  Fd journal;
  if (own_writer) {
    journal = Fd(::open(journal_path(file).c_str(), O_RDONLY | O_CLOEXEC));
  } else {
    KESTRAVA_TRY(journal, open_locked(file, false, true));
  }
  std::unique_ptr<View> view;
  if (journal.valid()) {
    KESTRAVA_TRY(view, View::read(file, journal));
  }
  auto io = [](std::string_view what, const std::string& path) {
    const int err = errno;
    return fail(TimeSeriesError::io(
        fmt::format("cannot {} {}: {}", what, path, std::strerror(err)), err));
  };
  Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return io("read", file);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return io("read", file);
  Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0666));
  if (!out.valid()) return io("create", dest);
  const uint64_t size = view ? view->size() : static_cast<uint64_t>(st.st_size);
  std::vector<uint8_t> piece(kPiece);
  for (uint64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - at, kPiece));
    const ssize_t got = pread_full(in.get(), piece.data(), n, at);
    if (got < 0) return io("read", file);
    std::fill(piece.begin() + got, piece.begin() + static_cast<ptrdiff_t>(n), uint8_t{0});
    if (view) KESTRAVA_TRY_VOID(view->overlay(at, std::span(piece.data(), n)));
    if (pwrite_all(out.get(), piece.data(), n, at) != 0) return io("write", dest);
    at += n;
  }
  return {};
}

Writer::Writer(std::string file, Fd journal, int file_fd)
    : file_(std::move(file)), journal_(std::move(journal)), file_fd_(file_fd) {}

Result<std::unique_ptr<Writer>> Writer::start(std::string file, Fd journal, int file_fd) {
  struct stat st;
  const std::optional<Identity> identity = identity_of(file_fd);
  if (::fstat(file_fd, &st) != 0 || !identity) return fail(os_failure("read", file, errno));
  std::unique_ptr<Writer> w(new Writer(std::move(file), std::move(journal), file_fd));
  w->identity_ = *identity;
  w->salt_ = fresh_salt(static_cast<uint64_t>(st.st_mtim.tv_nsec));
  KESTRAVA_TRY_VOID(w->start_epoch(static_cast<uint64_t>(st.st_size)));
  return w;
}

Status Writer::start_epoch(uint64_t size) {
  uint8_t h[kHeaderSize];
  header_bytes(h, salt_, size, identity_);
  if (hooked_write(IoOp::JournalHeader, journal_.get(), h, kHeaderSize, 0) != 0) {
    failed_ = true;
    return fail(os_failure("write", journal_path(file_), errno));
  }
  hook_after(IoOp::JournalHeader, file_);
  base_size_ = size;
  end_ = kHeaderSize;
  saved_.clear();
  epoch_bytes_ = 0;
  epoch_records_ = 0;
  return {};
}

Status Writer::read_old(uint64_t offset, std::span<uint8_t> out) const {
  const ssize_t got = pread_full(file_fd_, out.data(), out.size(), offset);
  if (got < 0)
    return fail(TimeSeriesError::io(
        fmt::format("cannot read the array file {}: {}", file_, std::strerror(errno)), errno));
  // Bytes past the file's end (cut off earlier in this epoch, and saved
  // then) read as zeros, as the library reads them.
  std::fill(out.begin() + got, out.end(), uint8_t{0});
  return {};
}

Status Writer::append(uint64_t offset, std::span<const uint8_t> old_bytes) {
  uint8_t r[kRecordHeaderSize] = {};
  std::memcpy(r, &kRecordMagic, 4);
  put64(r + 8, offset);
  put64(r + 16, old_bytes.size());
  put64(r + 24, bytes_checksum(salt_, offset, old_bytes));
  std::vector<uint8_t> rec(r, r + kRecordHeaderSize);
  rec.insert(rec.end(), old_bytes.begin(), old_bytes.end());
  if (hooked_write(IoOp::JournalRecord, journal_.get(), rec.data(), rec.size(), end_) != 0) {
    failed_ = true;
    return fail(os_failure("write", journal_path(file_), errno));
  }
  hook_after(IoOp::JournalRecord, file_);
  end_ += rec.size();
  epoch_bytes_ += old_bytes.size();
  ++epoch_records_;
  count_record(old_bytes.size());
  // Merge with a neighbour saved earlier, so the map stays small.
  uint64_t lo = offset, hi = offset + old_bytes.size();
  auto next = saved_.lower_bound(lo);
  if (next != saved_.begin()) {
    auto prev = std::prev(next);
    if (prev->second == lo) {
      lo = prev->first;
      saved_.erase(prev);
    }
  }
  next = saved_.find(hi);
  if (next != saved_.end()) {
    hi = next->second;
    saved_.erase(next);
  }
  saved_.emplace(lo, hi);
  return {};
}

std::vector<std::pair<uint64_t, uint64_t>> Writer::unsaved(uint64_t lo, uint64_t hi) const {
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  uint64_t cur = lo;
  auto it = saved_.upper_bound(lo);
  if (it != saved_.begin()) --it;  // the range that may hold lo
  for (; it != saved_.end() && it->first < hi; ++it) {
    if (it->second <= cur) continue;
    if (it->first > cur) gaps.emplace_back(cur, it->first);
    cur = it->second;
  }
  if (cur < hi) gaps.emplace_back(cur, hi);
  return gaps;
}

// Saves the spans of the old bytes at `offset` that `new_bytes` changes (all
// of them when it is empty): a span runs on until kSpanGap unchanged bytes in
// a row. Unchanged bytes keep their old value in the file, so saving them
// later, when a write does change them, is still right.
Status Writer::save_changed(uint64_t offset, std::span<const uint8_t> old_bytes,
                            std::span<const uint8_t> new_bytes) {
  const size_t n = old_bytes.size();
  if (new_bytes.empty()) return n == 0 ? Status{} : append(offset, old_bytes);
  const uint8_t* a = old_bytes.data();
  const uint8_t* b = new_bytes.data();
  for (size_t i = first_difference(a, b, 0, n); i < n; i = first_difference(a, b, i, n)) {
    size_t end = i + 1;
    for (size_t j = end; j < n && j - end < kSpanGap; ++j)
      if (a[j] != b[j]) end = j + 1;
    KESTRAVA_TRY_VOID(append(offset + i, old_bytes.subspan(i, end - i)));
    i = end;
  }
  return {};
}

Status Writer::save_span(uint64_t offset, uint64_t end, std::span<const uint8_t> new_bytes) {
  const size_t n = static_cast<size_t>(end - offset);
  if (scratch_.size() < n) scratch_.resize(n);
  const std::span<uint8_t> old(scratch_.data(), n);
  KESTRAVA_TRY_VOID(read_old(offset, old));
  return save_changed(offset, old, new_bytes);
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

Status Writer::before_write(uint64_t offset, std::span<const uint8_t> bytes, bool repeated) {
  if (failed_)
    return fail(TimeSeriesError::io(
        fmt::format("the array file {} had an earlier write failure", file_)));
  auto kept = shadows_.find(offset);
  if (kept != shadows_.end() && kept->second.size() == bytes.size()) {
    if (Status saved = save_over_shadow(offset, kept->second, bytes); !saved) {
      failed_ = true;
      return saved;
    }
    return {};
  }
  if (offset < base_size_) {
    const uint64_t end = std::min<uint64_t>(offset + bytes.size(), base_size_);
    for (const auto& [lo, hi] : unsaved(offset, end)) {
      if (Status saved = save_span(lo, hi, bytes.subspan(lo - offset, hi - lo)); !saved) {
        failed_ = true;
        return saved;
      }
    }
  }
  remember(offset, bytes, repeated);
  return {};
}

// One pass over a write whose place holds the bytes this writer kept: each
// changed span (running on until kSpanGap unchanged bytes in a row) has its
// old bytes saved where this epoch has not saved them and the file held them
// at the last flush, and is then copied into the kept bytes.
Status Writer::save_over_shadow(uint64_t offset, std::vector<uint8_t>& kept,
                                std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  uint8_t* a = kept.data();
  const uint8_t* b = bytes.data();
  for (size_t i = first_difference(a, b, 0, n); i < n; i = first_difference(a, b, i, n)) {
    size_t end = i + 1;
    for (size_t j = end; j < n && j - end < kSpanGap; ++j)
      if (a[j] != b[j]) end = j + 1;
    const uint64_t lo = offset + i;
    const uint64_t hi = std::min<uint64_t>(offset + end, base_size_);
    if (lo < hi)
      for (const auto& [glo, ghi] : unsaved(lo, hi))
        KESTRAVA_TRY_VOID(append(glo, std::span<const uint8_t>(a + (glo - offset), ghi - glo)));
    std::memcpy(a + i, b + i, end - i);
    i = end;
  }
  return {};
}

Status Writer::before_truncate(uint64_t size) {
  if (failed_)
    return fail(TimeSeriesError::io(
        fmt::format("the array file {} had an earlier write failure", file_)));
  drop_shadows(size, UINT64_MAX);
  if (size >= base_size_) return {};
  // A cut takes the bytes away, changed or not: all of them are saved.
  for (const auto& [lo, hi] : unsaved(size, base_size_)) {
    for (uint64_t p = lo; p < hi;) {
      const uint64_t q = std::min<uint64_t>(hi, p + kPiece);
      if (Status saved = save_span(p, q, {}); !saved) {
        failed_ = true;
        return saved;
      }
      p = q;
    }
  }
  return {};
}

Status Writer::commit(uint64_t size) {
  if (failed_)
    return fail(TimeSeriesError::io(fmt::format(
        "the array file {} had a write failure since its last flush; close the store and open "
        "it again to roll the file back",
        file_)));
  const uint64_t bytes = epoch_bytes_;
  if (epoch_records_ > 0 || size != base_size_) {
    salt_ = fresh_salt(salt_);
    if (Status started = start_epoch(size); !started) return started;
  }
  count_commit(bytes);
  hook_after(IoOp::Committed, file_);
  return {};
}

Status Writer::finish(bool keep) {
  if (failed_) return fail(TimeSeriesError::io(
      fmt::format("the array file {} was closed after a write failure; its journal stays for "
                  "the next open to roll it back",
                  file_)));
  const std::string jpath = journal_path(file_);
  if (!keep) {
    KESTRAVA_TRY(Contents contents, read_contents(journal_.get(), jpath));
    KESTRAVA_TRY(const size_t applied, apply(file_, journal_.get(), contents));
    (void)applied;
  }
  hook_before(IoOp::JournalRemove, 0);
  // Emptying the journal is what keeps the file as it stands; should the
  // deletion then fail, an empty journal is harmless.
  if (::ftruncate(journal_.get(), 0) != 0) return fail(os_failure("empty", jpath, errno));
  if (keep) {
    count_commit(epoch_bytes_);
    hook_after(IoOp::Committed, file_);
  }
  // A directory the journal cannot be deleted from (one made read-only
  // while the store was open, or a journal made beforehand so that the store
  // opens for writing there) keeps the empty journal, which holds nothing.
  if (::unlink(jpath.c_str()) != 0 && errno != ENOENT && errno != EACCES && errno != EPERM &&
      errno != EROFS)
    return fail(os_failure("delete", jpath, errno));
  hook_after(IoOp::JournalRemove, file_);
  return {};
}

Result<std::unique_ptr<View>> View::read(const std::string& file, Fd& journal) {
  std::string jpath = journal_path(file);
  KESTRAVA_TRY(Contents contents, read_contents(journal.get(), jpath));
  // A header without records still fixes the size the file had then.
  if (!contents.hot) return std::unique_ptr<View>();
  const std::optional<Identity> present = identity_of(file);
  if (!present || !present->matches(contents.file)) return std::unique_ptr<View>();
  return std::unique_ptr<View>(new View(std::move(jpath), std::move(journal), std::move(contents)));
}

Status View::overlay(uint64_t offset, std::span<uint8_t> out) const {
  const uint64_t lo = offset, hi = offset + out.size();
  if (hi > contents_.base_size) {
    const uint64_t from = std::max(lo, contents_.base_size);
    std::fill(out.begin() + static_cast<ptrdiff_t>(from - lo), out.end(), uint8_t{0});
  }
  // Newest first, so that where records overlap the oldest wins, as in a
  // rollback.
  for (auto rec = contents_.records.rbegin(); rec != contents_.records.rend(); ++rec) {
    const uint64_t a = std::max(rec->offset, lo);
    const uint64_t e = std::min(rec->offset + rec->length, hi);
    if (a >= e) continue;
    const size_t n = static_cast<size_t>(e - a);
    const ssize_t got = pread_full(journal_.get(), out.data() + (a - lo), n, rec->at + (a - rec->offset));
    if (got < 0 || static_cast<size_t>(got) < n)
      return fail(os_failure("read", path_, got < 0 ? errno : EIO));
  }
  return {};
}

}  // namespace kestrava::hdf5::journal
