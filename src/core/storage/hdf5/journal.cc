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

constexpr char kHeaderMagic[8] = {'K', 'V', 'J', 'R', 'N', 'L', '0', '2'};
constexpr char kOldHeaderMagic[8] = {'K', 'V', 'J', 'R', 'N', 'L', '0', '1'};
constexpr uint32_t kRecordMagic = 0x4352564bu;  // "KVRC"
constexpr size_t kHeaderSize = 48;
constexpr size_t kHeaderArea = 2 * kHeaderSize;
constexpr size_t kRecordHeaderSize = 32;
// Old bytes are moved between the files in pieces of this size.
constexpr size_t kPiece = size_t{1} << 20;
// A changed span ends after this many unchanged bytes in a row.
constexpr size_t kSpanGap = 64;
// Metadata writes at least this large are kept (up to kShadowCap bytes in
// all) to compare the next write at the same place with: the library
// rewrites a group's local heap whole at every flush, and reading it back
// each time would cost as much again as the write.
constexpr size_t kShadowMin = size_t{8} << 10;
constexpr size_t kShadowCap = size_t{16} << 20;
// The fingerprint hashes the file's first and last blocks of this size (the
// superblock and the root group, which name the file's size and its
// generation stamp) and a smaller one at each eighth of it.
constexpr uint64_t kFingerprintBlock = 4096;
constexpr uint64_t kFingerprintSample = 512;
constexpr uint64_t kFingerprintSpread = 8;

IoHook* g_hook = nullptr;

std::mutex& stats_mutex() {
  static std::mutex m;
  return m;
}
Stats g_stats;

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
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
      fmt::format("the array file's journal {}: cannot {} it: {}", path, what, std::strerror(err)),
      err);
}

TimeSeriesError file_failure(std::string_view what, const std::string& path, int err) {
  return TimeSeriesError::io(
      fmt::format("cannot {} the array file {}: {}", what, path, std::strerror(err)), err);
}

// The hook's say before an operation of `len` bytes: the bytes to do.
size_t hook_before(IoOp op, size_t len) { return g_hook ? std::min(g_hook->before(op, len), len) : len; }
void hook_after(IoOp op, std::string_view file) {
  if (g_hook) g_hook->after(op, file);
}
int hook_fail(IoOp op) { return g_hook ? g_hook->fail(op) : 0; }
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

// Calls `span(i, end)` for each span of the n bytes where `a` and `b` differ,
// in order; a span runs on until kSpanGap equal bytes in a row, since
// shorter records would cost more in their headers than the bytes they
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

// Reads n bytes at `off`, zeros past the file's end (as the library reads
// them); -1 on an error.
int pread_zero_filled(int fd, uint8_t* p, size_t n, uint64_t off) {
  const ssize_t got = pread_full(fd, p, n, off);
  if (got < 0) return -1;
  std::memset(p + got, 0, n - static_cast<size_t>(got));
  return 0;
}

// A write that the hook may cut short: `op` of n bytes at `off`.
// `ask` false: the hook was asked before() already.
int hooked_write(IoOp op, int fd, const uint8_t* p, size_t n, uint64_t off, bool ask = true) {
  const size_t allowed = ask ? hook_before(op, n) : n;
  if (allowed < n) {
    (void)pwrite_all(fd, p, allowed, off);
    hook_stop();
  }
  if (const int err = hook_fail(op)) return errno = err, -1;
  return pwrite_all(fd, p, n, off);
}

// ftruncate(2) and fsync(2), either of which the hook may make fail as `op`.
int hooked_truncate(IoOp op, int fd, uint64_t size) {
  if (const int err = hook_fail(op)) return errno = err, -1;
  return ::ftruncate(fd, static_cast<off_t>(size));
}
int hooked_sync(int fd) {
  if (const int err = hook_fail(IoOp::Sync)) return errno = err, -1;
  return ::fsync(fd);
}

struct Header {
  uint64_t salt = 0;
  uint64_t base_size = 0;
  uint64_t fingerprint = 0;
};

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

std::optional<Header> parse_header(const uint8_t* h) {
  if (std::memcmp(h, kHeaderMagic, 8) != 0) return std::nullopt;
  hash::Sha256 sha;
  sha.update(h, 40);
  if (first_u64(sha.finish()) != get64(h + 40)) return std::nullopt;
  return Header{get64(h + 8), get64(h + 16), get64(h + 24)};
}

// Starts a record's checksum over what it says; its payload follows.
void start_record_sha(hash::Sha256& sha, uint64_t salt, uint32_t kind, uint64_t offset,
                      uint64_t length) {
  sha.update_u64(salt);
  sha.update_u64(kind);
  sha.update_u64(offset);
  sha.update_u64(length);
}

// The checksum of a record whose payload is read from `fd` at `at`: nothing
// when the journal ends before it does.
Result<std::optional<uint64_t>> record_checksum(uint64_t salt, uint32_t kind, uint64_t offset,
                                                uint64_t length, uint64_t payload_size, int fd,
                                                uint64_t at, const std::string& path) {
  hash::Sha256 sha;
  start_record_sha(sha, salt, kind, offset, length);
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(payload_size, kPiece)));
  for (uint64_t done = 0; done < payload_size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(payload_size - done, kPiece));
    const ssize_t got = pread_full(fd, piece.data(), n, at + done);
    if (got < 0) return fail(os_failure("read", path, errno));
    if (static_cast<size_t>(got) < n) return std::optional<uint64_t>();
    sha.update(piece.data(), n);
    done += n;
  }
  return std::optional<uint64_t>(first_u64(sha.finish()));
}

// The checksum of a record whose payload is `payload`.
uint64_t bytes_checksum(uint64_t salt, uint32_t kind, uint64_t offset, uint64_t length,
                        std::span<const uint8_t> payload) {
  hash::Sha256 sha;
  start_record_sha(sha, salt, kind, offset, length);
  sha.update(payload.data(), payload.size());
  return first_u64(sha.finish());
}

uint64_t bytes_hash(std::span<const uint8_t> bytes) {
  hash::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return first_u64(sha.finish());
}

uint64_t payload_size(Record::Kind kind, uint64_t length) {
  switch (kind) {
    case Record::Kind::Save:
      return length;
    case Record::Kind::Wrote:
      return 16;
    case Record::Kind::Cut:
    case Record::Kind::Applying:
      return 0;
  }
  return 0;
}

bool known_kind(uint32_t kind) { return kind >= 1 && kind <= 4; }

// The fingerprint of a file of `size` bytes whose bytes `read(offset, out)`
// gives: its size and its sampled blocks.
template <class Read>
Result<uint64_t> fingerprint_of(uint64_t size, Read read) {
  hash::Sha256 sha;
  sha.update_u64(size);
  std::vector<uint64_t> starts = {0};
  for (uint64_t i = 1; i < kFingerprintSpread; ++i)
    starts.push_back(static_cast<uint64_t>((static_cast<unsigned __int128>(size) * i) /
                                           kFingerprintSpread) &
                     ~(kFingerprintBlock - 1));
  starts.push_back(size > kFingerprintBlock ? size - kFingerprintBlock : 0);
  uint8_t block[kFingerprintBlock];
  for (size_t k = 0; k < starts.size(); ++k) {
    const uint64_t start = starts[k];
    if (start >= size) continue;
    const uint64_t want = k == 0 || k + 1 == starts.size() ? kFingerprintBlock : kFingerprintSample;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(want, size - start));
    KESTRAVA_TRY_VOID(read(start, std::span<uint8_t>(block, n)));
    sha.update_u64(start);
    sha.update(block, n);
  }
  return first_u64(sha.finish());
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

// Disjoint ranges, merged as they are added.
class RangeSet {
 public:
  void add(uint64_t lo, uint64_t hi) {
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
  bool overlaps(uint64_t lo, uint64_t hi) const {
    if (lo >= hi) return false;
    auto it = ranges_.upper_bound(lo);
    if (it != ranges_.begin() && std::prev(it)->second > lo) return true;
    return it != ranges_.end() && it->first < hi;
  }
  bool covers(uint64_t lo, uint64_t hi) const {
    if (lo >= hi) return true;
    auto it = ranges_.upper_bound(lo);
    if (it == ranges_.begin()) return false;
    --it;
    return it->first <= lo && it->second >= hi;
  }

 private:
  std::map<uint64_t, uint64_t> ranges_;
};

// The file's bytes at [offset, offset + out.size()) with the Save records of
// `c` laid over them (newest first, so that where records overlap the
// oldest wins, as in a rollback) and zeros past the base size.
Status overlay_records(const Contents& c, int journal, const std::string& journal_path,
                       uint64_t offset, std::span<uint8_t> out) {
  const uint64_t lo = offset, hi = offset + out.size();
  if (hi > c.base_size) {
    const uint64_t from = std::max(lo, c.base_size);
    std::fill(out.begin() + static_cast<ptrdiff_t>(from - lo), out.end(), uint8_t{0});
  }
  for (auto rec = c.records.rbegin(); rec != c.records.rend(); ++rec) {
    if (rec->kind != Record::Kind::Save) continue;
    const uint64_t a = std::max(rec->offset, lo);
    const uint64_t e = std::min(rec->end(), hi);
    if (a >= e) continue;
    const size_t n = static_cast<size_t>(e - a);
    const ssize_t got = pread_full(journal, out.data() + (a - lo), n, rec->at + (a - rec->offset));
    if (got < 0 || static_cast<size_t>(got) < n)
      return fail(os_failure("read", journal_path, got < 0 ? errno : EIO));
  }
  return {};
}

// Whether a record that verifies with `salt` starts anywhere in the journal
// from `from` on: after a record that does not verify, one that does means
// the journal was damaged in between, not cut short by a kill.
Result<std::optional<uint64_t>> later_record(int fd, const std::string& path, uint64_t from,
                                             uint64_t size, const Header& header) {
  std::vector<uint8_t> buf;
  for (uint64_t pos = from; pos + kRecordHeaderSize <= size;) {
    // Holes hold no records.
    const off_t data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0) break;
    if (static_cast<uint64_t>(data) > pos) pos = static_cast<uint64_t>(data);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - pos, kPiece));
    buf.resize(n);
    const ssize_t got = pread_full(fd, buf.data(), n, pos);
    if (got < 0) return fail(os_failure("read", path, errno));
    buf.resize(static_cast<size_t>(got));
    if (buf.size() < 4) break;
    for (size_t i = 0; i + 4 <= buf.size(); ++i) {
      if (get32(buf.data() + i) != kRecordMagic) continue;
      const uint64_t at = pos + i;
      if (size - at < kRecordHeaderSize) continue;
      uint8_t r[kRecordHeaderSize];
      if (pread_full(fd, r, kRecordHeaderSize, at) != static_cast<ssize_t>(kRecordHeaderSize))
        continue;
      const uint32_t kind = get32(r + 4);
      const uint64_t offset = get64(r + 8), length = get64(r + 16);
      if (!known_kind(kind) || length > header.base_size || offset > header.base_size) continue;
      const uint64_t payload = payload_size(static_cast<Record::Kind>(kind), length);
      if (payload > size - at - kRecordHeaderSize) continue;
      KESTRAVA_TRY(const std::optional<uint64_t> sum,
                   record_checksum(header.salt, kind, offset, length, payload, fd,
                                   at + kRecordHeaderSize, path));
      if (sum && *sum == get64(r + 24)) return std::optional<uint64_t>(at);
    }
    // Overlap the pieces by a record header's length so no magic is split.
    pos += buf.size() > kRecordHeaderSize ? buf.size() - kRecordHeaderSize + 1 : buf.size();
  }
  return std::optional<uint64_t>();
}

TimeSeriesError damaged(const std::string& path, std::string_view what) {
  return TimeSeriesError::integrity(fmt::format(
      "the array file's journal {} is damaged ({}), so the file cannot be rolled back with it; "
      "the journal and the array file are left as they are. If no process was killed while "
      "writing the store, move the journal away to open the file as it stands; otherwise "
      "restore the store from a copy",
      path, what));
}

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

std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Opens the file of `place` for reading, not following a link.
Result<Fd> open_file_at(const Place& place, int flags) {
  Fd fd(::openat(place.dir.get(), place.name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd.valid()) return fail(file_failure("open", place.path, errno));
  return fd;
}

// Deletes the journal named in `place` when it is still the file open at
// `journal` (a new one made at that name since is someone else's).
int unlink_journal(const Place& place, int journal) {
  return unlink_if_same(place, place.journal_name(), journal);
}

}  // namespace

std::string journal_path(std::string_view file) {
  return fmt::format("{}{}", file, kSuffix);
}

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
  copy.dir = Fd(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  copy.name = name;
  copy.path = path;
  return copy;
}

Stats stats() {
  std::lock_guard lock(stats_mutex());
  return g_stats;
}

void set_io_hook(IoHook* hook) { g_hook = hook; }
IoHook* io_hook() { return g_hook; }
int injected_failure(IoOp op) { return g_hook ? g_hook->fail(op) : 0; }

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
  if (place.name.empty() || place.name == "." || place.name == "..")
    return fail(TimeSeriesError::io(fmt::format("{} does not name a file", path), EISDIR));
  place.dir = Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!place.dir.valid()) {
    const int err = errno;
    return fail(TimeSeriesError::io(
        fmt::format("cannot open the folder {} of the array file {}: {}", dir, path,
                    std::strerror(err)),
        err));
  }
  place.path = dir == "/" ? "/" + place.name : dir + "/" + place.name;
  return place;
}

Result<Locked> open_locked(const Place& place, bool create, bool shared) {
  const std::string jpath = place.journal_path();
  const std::string jname = place.journal_name();
  for (;;) {
    mode_t mode = 0644;
    if (struct stat fst; ::fstatat(place.dir.get(), place.name.c_str(), &fst, 0) == 0)
      mode = fst.st_mode & 0666;
    // Not made yet: made exclusively, so that a journal that appears at the
    // same moment is found, not taken for this call's own.
    bool made = false;
    Fd fd(::openat(place.dir.get(), jname.c_str(),
                   (shared ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid() && errno == ENOENT && create) {
      fd = Fd(::openat(place.dir.get(), jname.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                       mode));
      if (!fd.valid() && errno == EEXIST) continue;
      made = fd.valid();
    }
    if (!fd.valid()) {
      const int err = errno;
      if (err == ENOENT && !create) return Locked{};
      if (err == ELOOP)
        return fail(TimeSeriesError::io(
            fmt::format("the array file's journal {} is a symbolic link; a journal is only ever "
                        "a file of its own: move it away to open the store",
                        jpath),
            err));
      if (err == ENXIO || err == EISDIR)
        return fail(TimeSeriesError::io(
            fmt::format("the array file's journal {} is not a regular file; move it away to "
                        "open the store",
                        jpath),
            err));
      return fail(os_failure(create ? "create" : "open", jpath, err));
    }
    struct stat a;
    if (::fstat(fd.get(), &a) != 0) return fail(os_failure("read", jpath, errno));
    if (!S_ISREG(a.st_mode))
      return fail(TimeSeriesError::io(
          fmt::format("the array file's journal {} is not a regular file; move it away to open "
                      "the store",
                      jpath),
          EINVAL));
    // Reads and writes of a regular file never wait; the flag only kept the
    // open from waiting on a FIFO.
    (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    if (::flock(fd.get(), (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
      const int err = errno;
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
    if (::fstatat(place.dir.get(), jname.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
        a.st_ino == b.st_ino && a.st_dev == b.st_dev)
      return Locked{std::move(fd), made};
  }
}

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
  if (!header && static_cast<size_t>(got) == kHeaderArea) header = parse_header(h + kHeaderSize);
  if (!header) {
    // The first header is written whole before anything else is written
    // under it: a shorter journal is one whose first write a kill cut.
    if (size < kHeaderArea) return c;
    if (std::memcmp(h, kOldHeaderMagic, 8) == 0)
      return fail(damaged(path, "it was written by an earlier version of this program; open the "
                                "store once with that version to roll the file back"));
    return fail(damaged(path, "neither copy of its header verifies"));
  }
  c.hot = true;
  c.salt = header->salt;
  c.base_size = header->base_size;
  c.fingerprint = header->fingerprint;
  uint64_t pos = kHeaderArea;
  while (pos <= size && size - pos >= kRecordHeaderSize) {
    uint8_t r[kRecordHeaderSize];
    const ssize_t n = pread_full(fd, r, kRecordHeaderSize, pos);
    if (n < 0) return fail(os_failure("read", path, errno));
    if (static_cast<size_t>(n) < kRecordHeaderSize) break;
    const uint32_t kind = get32(r + 4);
    const uint64_t offset = get64(r + 8);
    const uint64_t length = get64(r + 16);
    if (get32(r) != kRecordMagic || !known_kind(kind)) break;
    const Record::Kind k = static_cast<Record::Kind>(kind);
    if ((length == 0) != (k == Record::Kind::Applying)) break;
    const uint64_t payload = payload_size(k, length);
    if (payload > size - pos - kRecordHeaderSize) break;
    KESTRAVA_TRY(const std::optional<uint64_t> sum,
                 record_checksum(c.salt, kind, offset, length, payload, fd,
                                 pos + kRecordHeaderSize, path));
    if (!sum || *sum != get64(r + 24)) break;
    if (offset > c.base_size || length > c.base_size - offset ||
        (k == Record::Kind::Cut && offset + length != c.base_size) ||
        (k == Record::Kind::Applying && offset != 0))
      return fail(damaged(path, fmt::format("a record for bytes {}..{} does not fit the file's "
                                            "size {} at its last flush; it was not written by "
                                            "this program",
                                            offset, offset + length, c.base_size)));
    Record rec{k, offset, length, pos + kRecordHeaderSize, 0};
    if (k == Record::Kind::Wrote) {
      uint8_t wrote[16];
      if (pread_full(fd, wrote, 16, rec.at) != 16) return fail(os_failure("read", path, EIO));
      rec.hash = get64(wrote);
      rec.serial = get64(wrote + 8);
    }
    if (k == Record::Kind::Applying) {
      c.applying = true;
    } else {
      c.records.push_back(rec);
    }
    pos += kRecordHeaderSize + payload;
  }
  c.end = pos;
  // What follows the last record that verifies is the tail a kill cut short
  // or records of earlier epochs, none of which verify with this salt.
  KESTRAVA_TRY(const std::optional<uint64_t> later, later_record(fd, path, pos + 1, size, *header));
  if (later)
    return fail(damaged(path, fmt::format("the record at byte {} does not verify but the one at "
                                          "byte {} does",
                                          pos, *later)));
  return c;
}

Result<Inspection> inspect(int file, int journal, const std::string& file_path,
                           const std::string& journal_path) {
  Inspection out;
  KESTRAVA_TRY(out.contents, read_contents(journal, journal_path));
  const Contents& c = out.contents;
  if (!c.hot) return out;
  struct stat st;
  if (::fstat(file, &st) != 0) return fail(file_failure("read", file_path, errno));
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);

  // What the file itself says against the journal.
  std::vector<std::string> against;
  // A rollback can only make the file as long as it is and the old bytes
  // the journal holds: a base beyond that is another file's.
  RangeSet saved;
  for (const Record& r : c.records)
    if (r.kind == Record::Kind::Save) saved.add(r.offset, r.end());
  if (file_size < c.base_size && !saved.covers(file_size, c.base_size))
    against.push_back(fmt::format("the file has {} bytes and the journal saved none of the rest "
                                  "of the {} it had at its last flush",
                                  file_size, c.base_size));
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

  // Every write that no later write or cut overlaps left its bytes; the
  // last one may have been cut short by a kill, and is not asked.
  std::optional<uint64_t> last_write;
  for (const Record& r : c.records)
    if (r.kind == Record::Kind::Wrote) last_write = r.serial;
  RangeSet later;
  size_t writes_held = 0, writes_missing = 0;
  std::vector<uint8_t> piece;
  for (size_t i = c.records.size(); i-- > 0;) {
    const Record& r = c.records[i];
    if (r.kind == Record::Kind::Save) continue;
    // A rollback begun has put old bytes back where writes were.
    if (r.kind == Record::Kind::Wrote && !c.applying && r.serial != last_write &&
        !later.overlaps(r.offset, r.end())) {
      hash::Sha256 sha;
      for (uint64_t done = 0; done < r.length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(r.length - done, kPiece));
        piece.resize(n);
        if (pread_zero_filled(file, piece.data(), n, r.offset + done) != 0)
          return fail(file_failure("read", file_path, errno));
        sha.update(piece.data(), n);
        done += n;
      }
      if (first_u64(sha.finish()) == r.hash) {
        ++writes_held;
      } else {
        ++writes_missing;
      }
    }
    later.add(r.offset, r.end());
  }
  if (writes_missing > 0)
    against.push_back(fmt::format("{} of the {} writes it saved bytes for are not in the file",
                                  writes_missing, writes_missing + writes_held));

  if (against.empty()) {
    out.verdict = Verdict::Apply;
    return out;
  }
  if (writes_held == 0) {
    out.verdict = Verdict::Stale;
    out.why = against.front();
    return out;
  }
  std::string why;
  for (const std::string& a : against) why += (why.empty() ? "" : "; ") + a;
  return fail(TimeSeriesError::io(
      fmt::format("the array file's journal {} may not belong to the array file {}: {}, but {} "
                  "of its writes are there. Nothing was changed. If the file is a copy or a "
                  "restored backup of a store whose writer was killed, put that store's own "
                  "journal beside it; otherwise move this journal away to open the file as it "
                  "stands",
                  journal_path, file_path, why, writes_held),
      EIO));
}

Result<size_t> apply(int file, int journal, const Contents& contents, const std::string& file_path,
                     const std::string& journal_path) {
  if (contents.hot && !contents.applying && !contents.records.empty()) {
    uint8_t r[kRecordHeaderSize] = {};
    put32(r, kRecordMagic);
    put32(r + 4, static_cast<uint32_t>(Record::Kind::Applying));
    put64(r + 24, bytes_checksum(contents.salt, static_cast<uint32_t>(Record::Kind::Applying), 0, 0,
                                 {}));
    if (hooked_write(IoOp::RollbackMark, journal, r, kRecordHeaderSize, contents.end) != 0)
      return fail(os_failure("write", journal_path, errno));
    hook_after(IoOp::RollbackMark, file_path);
  }
  if (contents.hot) {
    std::vector<uint8_t> piece;
    for (auto rec = contents.records.rbegin(); rec != contents.records.rend(); ++rec) {
      if (rec->kind != Record::Kind::Save) continue;
      const size_t allowed = hook_before(IoOp::RollbackRecord, rec->length);
      for (uint64_t done = 0; done < rec->length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(rec->length - done, kPiece));
        piece.resize(n);
        const ssize_t got = pread_full(journal, piece.data(), n, rec->at + done);
        if (got < 0 || static_cast<size_t>(got) < n)
          return fail(os_failure("read", journal_path, got < 0 ? errno : EIO));
        if (done + n > allowed) {
          (void)pwrite_all(file, piece.data(), allowed > done ? allowed - done : 0,
                           rec->offset + done);
          hook_stop();
        }
        if (hooked_write(IoOp::RollbackRecord, file, piece.data(), n, rec->offset + done,
                         false) != 0)
          return fail(file_failure("roll back", file_path, errno));
        done += n;
      }
      hook_after(IoOp::RollbackRecord, file_path);
    }
    hook_before(IoOp::RollbackTruncate, 0);
    // The restored bytes reach the disk before the journal that holds them
    // goes.
    if (hooked_truncate(IoOp::RollbackTruncate, file, contents.base_size) != 0 ||
        hooked_sync(file) != 0)
      return fail(file_failure("roll back", file_path, errno));
    hook_after(IoOp::RollbackTruncate, file_path);
  }
  hook_before(IoOp::RollbackReset, 0);
  if (hooked_truncate(IoOp::RollbackReset, journal, 0) != 0)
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

// What an open for writing does with the journal it holds locked.
Result<size_t> roll_back_locked(const Place& place, int file, int journal) {
  KESTRAVA_TRY(Inspection seen, inspect(file, journal, place.path, place.journal_path()));
  if (seen.verdict == Verdict::Stale)
    return fail(stale_refusal(place.journal_path(), place.path, seen.why));
  struct stat st;
  if (seen.verdict == Verdict::Nothing && ::fstat(journal, &st) == 0 && st.st_size == 0)
    return size_t{0};
  return apply(file, journal, seen.contents, place.path, place.journal_path());
}

}  // namespace

Result<size_t> roll_back(const std::string& path) {
  KESTRAVA_TRY(Place place, locate(path, true));
  KESTRAVA_TRY(Locked journal, open_locked(place, false, false));
  if (!journal.fd.valid()) return size_t{0};
  KESTRAVA_TRY(Fd file, open_file_at(place, O_RDWR));
  return roll_back_locked(place, file.get(), journal.fd.get());
}

Status discard(const std::string& path) {
  // The journal at the name the new file will have: a symbolic link there
  // is what the rename replaces, not the file it points to.
  KESTRAVA_TRY(Place place, locate(path, false));
  KESTRAVA_TRY(Locked journal, open_locked(place, false, false));
  if (!journal.fd.valid()) return {};
  if (unlink_journal(place, journal.fd.get()) != 0)
    return fail(os_failure("delete", place.journal_path(), errno));
  return {};
}

Status discard_stale(const std::string& path) {
  KESTRAVA_TRY(Place place, locate(path, true));
  KESTRAVA_TRY(Locked journal, open_locked(place, false, false));
  if (!journal.fd.valid()) return {};
  KESTRAVA_TRY(Fd file, open_file_at(place, O_RDONLY));
  KESTRAVA_TRY(Inspection seen,
               inspect(file.get(), journal.fd.get(), place.path, place.journal_path()));
  if (seen.verdict != Verdict::Stale) return {};
  KESTRAVA_WARN(log::target::kHdf5, "deleting a journal written for another file",
                {"journal", place.journal_path()}, {"why", seen.why});
  if (unlink_journal(place, journal.fd.get()) != 0)
    return fail(os_failure("delete", place.journal_path(), errno));
  return {};
}

Result<uint64_t> rolled_back_size(const std::string& path) {
  KESTRAVA_TRY(Place place, locate(path, true));
  KESTRAVA_TRY(Fd file, open_file_at(place, O_RDONLY | O_NONBLOCK));
  KESTRAVA_TRY(Locked journal, open_locked(place, false, true));
  if (journal.fd.valid()) {
    KESTRAVA_TRY(std::unique_ptr<View> view,
                 View::read(file.get(), place.path, journal.fd, place.journal_path()));
    if (view) return view->size();
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail(file_failure("read", place.path, errno));
  return static_cast<uint64_t>(st.st_size);
}

Status copy_rolled_back(const std::string& file, const std::string& dest, bool own_writer) {
  KESTRAVA_TRY(Place place, locate(file, true));
  KESTRAVA_TRY(Fd in, open_file_at(place, O_RDONLY));
  Fd journal;
  if (own_writer) {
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
    const int err = errno;
    return fail(TimeSeriesError::io(
        fmt::format("cannot {} {}: {}", what, path, std::strerror(err)), err));
  };
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return io("read", file);
  Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0666));
  if (!out.valid()) return io("create", dest);
  const uint64_t size = view ? view->size() : static_cast<uint64_t>(st.st_size);
  std::vector<uint8_t> piece(kPiece);
  for (uint64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - at, kPiece));
    if (pread_zero_filled(in.get(), piece.data(), n, at) != 0) return io("read", file);
    if (view) KESTRAVA_TRY_VOID(view->overlay(at, std::span(piece.data(), n)));
    if (pwrite_all(out.get(), piece.data(), n, at) != 0) return io("write", dest);
    at += n;
  }
  return {};
}

// --- Writer ------------------------------------------------------------------

Result<std::unique_ptr<Writer>> Writer::open(Place place, Fd file) {
  KESTRAVA_TRY(Locked journal, open_locked(place, true, false));
  auto undo = [&] {
    if (journal.made) (void)unlink_journal(place, journal.fd.get());
  };
  if (auto rolled = roll_back_locked(place, file.get(), journal.fd.get()); !rolled)
    return undo(), fail(std::move(rolled).error());
  // Kept to delete a journal this call made, should the start fail.
  Fd made = journal.made ? Fd(::fcntl(journal.fd.get(), F_DUPFD_CLOEXEC, 0)) : Fd();
  auto writer = start(place.clone(), std::move(journal.fd), std::move(file));
  if (!writer && made.valid()) (void)unlink_journal(place, made.get());
  return writer;
}

Result<std::unique_ptr<Writer>> Writer::open(const std::string& path) {
  KESTRAVA_TRY(Place place, locate(path, true));
  KESTRAVA_TRY(Fd file, open_file_at(place, O_RDWR));
  return open(std::move(place), std::move(file));
}

Writer::Writer(Place place, Fd journal, Fd file)
    : place_(std::move(place)), journal_(std::move(journal)), file_(std::move(file)) {}

Result<std::unique_ptr<Writer>> Writer::start(Place place, Fd journal, Fd file) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail(file_failure("read", place.path, errno));
  std::unique_ptr<Writer> w(new Writer(std::move(place), std::move(journal), std::move(file)));
  w->salt_ = fresh_salt(static_cast<uint64_t>(st.st_mtim.tv_nsec));
  // Whatever the journal held was applied or found to hold nothing.
  if (hooked_truncate(IoOp::JournalHeader, w->journal_.get(), 0) != 0)
    return fail(os_failure("empty", w->place_.journal_path(), errno));
  KESTRAVA_TRY_VOID(w->start_epoch(static_cast<uint64_t>(st.st_size)));
  return w;
}

Status Writer::start_epoch(uint64_t size) {
  KESTRAVA_TRY(const uint64_t fingerprint,
               fingerprint_of(size, [&](uint64_t at, std::span<uint8_t> out) -> Status {
                 if (pread_zero_filled(file_.get(), out.data(), out.size(), at) != 0) {
                   failed_ = true;
                   return fail(file_failure("read", place_.path, errno));
                 }
                 return {};
               }));
  uint8_t h[kHeaderArea];
  header_bytes(h, Header{salt_, size, fingerprint});
  std::memcpy(h + kHeaderSize, h, kHeaderSize);
  if (hooked_write(IoOp::JournalHeader, journal_.get(), h, kHeaderArea, 0) != 0) {
    failed_ = true;
    return fail(os_failure("write", place_.journal_path(), errno));
  }
  hook_after(IoOp::JournalHeader, place_.path);
  base_size_ = size;
  end_ = kHeaderArea;
  saved_.clear();
  epoch_bytes_ = 0;
  epoch_records_ = 0;
  return {};
}

Status Writer::read_old(uint64_t offset, std::span<uint8_t> out) const {
  // Bytes past the file's end (cut off earlier in this epoch, and saved
  // then) read as zeros, as the library reads them.
  if (pread_zero_filled(file_.get(), out.data(), out.size(), offset) != 0)
    return fail(file_failure("read", place_.path, errno));
  return {};
}

void Writer::add_record(Record::Kind kind, uint64_t offset, uint64_t length,
                        std::span<const uint8_t> payload) {
  uint8_t r[kRecordHeaderSize] = {};
  put32(r, kRecordMagic);
  put32(r + 4, static_cast<uint32_t>(kind));
  put64(r + 8, offset);
  put64(r + 16, length);
  put64(r + 24, bytes_checksum(salt_, static_cast<uint32_t>(kind), offset, length, payload));
  batch_.insert(batch_.end(), r, r + kRecordHeaderSize);
  batch_.insert(batch_.end(), payload.begin(), payload.end());
}

void Writer::add_save(uint64_t offset, std::span<const uint8_t> old_bytes) {
  add_record(Record::Kind::Save, offset, old_bytes.size(), old_bytes);
  ++batch_saves_;
  batch_save_bytes_ += old_bytes.size();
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
}

Status Writer::write_batch() {
  if (batch_.empty()) return {};
  const int rc =
      hooked_write(IoOp::JournalRecord, journal_.get(), batch_.data(), batch_.size(), end_);
  if (rc != 0) {
    failed_ = true;
    batch_.clear();
    batch_saves_ = batch_save_bytes_ = batch_writes_ = 0;
    return fail(os_failure("write", place_.journal_path(), errno));
  }
  hook_after(IoOp::JournalRecord, place_.path);
  end_ += batch_.size();
  epoch_bytes_ += batch_save_bytes_;
  ++epoch_records_;
  count_records(batch_saves_, batch_save_bytes_, batch_writes_);
  batch_.clear();
  batch_saves_ = 0;
  batch_save_bytes_ = 0;
  batch_writes_ = 0;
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

// Adds the spans of the old bytes at `offset` that `new_bytes` changes (all
// of them when it is empty). Unchanged bytes keep their old value in the
// file, so saving them later, when a write does change them, is still
// right.
void Writer::add_changed(uint64_t offset, std::span<const uint8_t> old_bytes,
                         std::span<const uint8_t> new_bytes) {
  const size_t n = old_bytes.size();
  if (new_bytes.empty()) {
    if (n > 0) add_save(offset, old_bytes);
    return;
  }
  each_changed_span(old_bytes.data(), new_bytes.data(), n, [&](size_t i, size_t end) {
    add_save(offset + i, old_bytes.subspan(i, end - i));
    add_wrote(offset + i, new_bytes.subspan(i, end - i));
  });
}

Status Writer::add_span(uint64_t offset, uint64_t end, std::span<const uint8_t> new_bytes) {
  const size_t n = static_cast<size_t>(end - offset);
  if (scratch_.size() < n) scratch_.resize(n);
  const std::span<uint8_t> old(scratch_.data(), n);
  if (Status read = read_old(offset, old); !read) {
    failed_ = true;
    return read;
  }
  add_changed(offset, old, new_bytes);
  return {};
}

void Writer::add_wrote(uint64_t offset, std::span<const uint8_t> bytes) {
  if (offset >= base_size_) return;
  const uint64_t end = std::min<uint64_t>(offset + bytes.size(), base_size_);
  uint8_t wrote[16];
  put64(wrote, bytes_hash(bytes.subspan(0, static_cast<size_t>(end - offset))));
  put64(wrote + 8, write_serial_);
  add_record(Record::Kind::Wrote, offset, end - offset, wrote);
  ++batch_writes_;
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

Status Writer::refuse_after_failure() const {
  return fail(TimeSeriesError::io(
      fmt::format("the array file {} had an earlier write failure", place_.path), EIO));
}

Status Writer::before_write(uint64_t offset, std::span<const uint8_t> bytes, bool repeated) {
  if (failed_) return refuse_after_failure();
  ++write_serial_;
  auto kept = shadows_.find(offset);
  if (kept != shadows_.end() && kept->second.size() == bytes.size()) {
    add_over_shadow(offset, kept->second, bytes);
  } else {
    if (offset < base_size_) {
      const uint64_t end = std::min<uint64_t>(offset + bytes.size(), base_size_);
      uint64_t covered = offset;
      // Bytes saved earlier this epoch may have been changed since: what
      // the write puts there is recorded whole.
      for (const auto& [lo, hi] : unsaved(offset, end)) {
        if (lo > covered) add_wrote(covered, bytes.subspan(covered - offset, lo - covered));
        KESTRAVA_TRY_VOID(add_span(lo, hi, bytes.subspan(lo - offset, hi - lo)));
        covered = hi;
      }
      if (covered < end) add_wrote(covered, bytes.subspan(covered - offset, end - covered));
    }
    remember(offset, bytes, repeated);
  }
  return write_batch();
}

// One pass over a write whose place holds the bytes this writer kept: each
// changed span has its old bytes saved where this epoch has not saved them and the file held them
// at the last flush, and its new bytes recorded; it is then copied into the
// kept bytes.
void Writer::add_over_shadow(uint64_t offset, std::vector<uint8_t>& kept,
                             std::span<const uint8_t> bytes) {
  uint8_t* a = kept.data();
  each_changed_span(a, bytes.data(), bytes.size(), [&](size_t i, size_t end) {
    const uint64_t lo = offset + i;
    const uint64_t hi = std::min<uint64_t>(offset + end, base_size_);
    if (lo < hi)
      for (const auto& [glo, ghi] : unsaved(lo, hi))
        add_save(glo, std::span<const uint8_t>(a + (glo - offset), ghi - glo));
    add_wrote(lo, bytes.subspan(i, end - i));
    std::memcpy(a + i, bytes.data() + i, end - i);
  });
}

Status Writer::before_truncate(uint64_t size) {
  if (failed_) return refuse_after_failure();
  drop_shadows(size, UINT64_MAX);
  if (size >= base_size_) return {};
  // A cut takes the bytes away, changed or not: all of them are saved, a
  // piece at a time, each piece in a write of its own.
  for (const auto& [lo, hi] : unsaved(size, base_size_)) {
    for (uint64_t p = lo; p < hi;) {
      const uint64_t q = std::min<uint64_t>(hi, p + kPiece);
      KESTRAVA_TRY_VOID(add_span(p, q, {}));
      KESTRAVA_TRY_VOID(write_batch());
      p = q;
    }
  }
  add_record(Record::Kind::Cut, size, base_size_ - size, {});
  return write_batch();
}

Status Writer::commit(uint64_t size) {
  if (failed_)
    return fail(TimeSeriesError::io(
        fmt::format("the array file {} had a write failure since its last flush; close the "
                    "store and open it again to roll the file back",
                    place_.path),
        EIO));
  const uint64_t bytes = epoch_bytes_;
  if (epoch_records_ > 0 || size != base_size_) {
    salt_ = fresh_salt(salt_);
    KESTRAVA_TRY_VOID(start_epoch(size));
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
  if (!keep) {
    KESTRAVA_TRY(Contents contents, read_contents(journal_.get(), jpath));
    KESTRAVA_TRY(const size_t applied,
                 apply(file_.get(), journal_.get(), contents, place_.path, jpath));
    (void)applied;
  }
  hook_before(IoOp::JournalRemove, 0);
  // Emptying the journal is what keeps the file as it stands; should the
  // deletion then fail, an empty journal is harmless.
  if (hooked_truncate(IoOp::JournalRemove, journal_.get(), 0) != 0) {
    failed_ = true;
    return fail(os_failure("empty", jpath, errno));
  }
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

Status View::overlay(uint64_t offset, std::span<uint8_t> out) const {
  return overlay_records(contents_, journal_.get(), path_, offset, out);
}

}  // namespace kestrava::hdf5::journal
