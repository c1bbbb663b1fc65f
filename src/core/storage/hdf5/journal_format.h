// What the journal's reader (journal.cc) and its writer (journal_writer.cc)
// share: the on-disk constants and byte layout, the fingerprint, and the
// disk operations every write, cut and sync goes through (past the crash
// tests' hook). Internal to the journal.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "storage/hdf5/journal.h"
#include "types/hash.h"

namespace kestrava::hdf5::journal {

inline constexpr char kHeaderMagic[8] = {'K', 'V', 'J', 'R', 'N', 'L', '0', '3'};
inline constexpr const char* kOldHeaderMagics[] = {"KVJRNL01", "KVJRNL02"};
inline constexpr uint32_t kRecordMagic = 0x4352564bu;  // "KVRC"
inline constexpr size_t kHeaderSize = 48;
inline constexpr size_t kHeaderArea = 2 * kHeaderSize;
inline constexpr size_t kRecordHeadSize = 48;
// Bytes are moved between the files in pieces of this size at the most.
inline constexpr size_t kPiece = size_t{1} << 20;
// The fingerprint hashes the file's first and last blocks of this size (the
// superblock and the root group, which name the file's size and its
// generation stamp) and a smaller one at each eighth of it.
inline constexpr uint64_t kFingerprintBlock = 4096;
inline constexpr uint64_t kFingerprintSample = 512;
inline constexpr uint64_t kFingerprintSpread = 8;

inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t first_u64(const ContentHash& h);
// The first 8 bytes of the SHA-256 of `bytes`.
uint64_t bytes_hash(std::span<const uint8_t> bytes);

struct Header {
  uint64_t salt = 0;
  uint64_t base_size = 0;
  uint64_t fingerprint = 0;
};
void header_bytes(uint8_t* h, const Header& header);
std::optional<Header> parse_header(const uint8_t* h);

// A record's head at `r` (kRecordHeadSize bytes), its checksum computed.
void record_head(uint8_t* r, uint64_t salt, Record::Kind kind, uint64_t offset, uint64_t length,
                 uint64_t synced, uint64_t payload_sum);
uint64_t payload_checksum(uint64_t salt, std::span<const uint8_t> payload);
// The sectors [offset, offset + length) touches.
uint64_t piece_count(uint64_t offset, uint64_t length);

// Calls `piece(p, q)` for the pieces of [lo, hi), split at every sector and
// at every point in `cuts`, in order.
template <class F>
void each_piece(uint64_t lo, uint64_t hi, const std::set<uint64_t>& cuts, F piece) {
  for (uint64_t p = lo; p < hi;) {
    uint64_t q = std::min(hi, (p / kSector + 1) * kSector);
    if (auto cut = cuts.upper_bound(p); cut != cuts.end() && *cut < q) q = *cut;
    piece(p, q);
    p = q;
  }
}

// Calls `chunk(p, q)` for [lo, hi) cut at every multiple of kPiece, in
// order, up to the first that fails. Cut there, and not kPiece bytes from
// `lo`, a stretch never splits a sector that [lo, hi) holds whole, so a
// record of each stretch hashes the pieces the check compares.
template <class F>
Status each_chunk(uint64_t lo, uint64_t hi, F chunk) {
  static_assert(kPiece % kSector == 0);
  for (uint64_t p = lo; p < hi;) {
    const uint64_t q = std::min<uint64_t>(hi, (p / kPiece + 1) * kPiece);
    KESTRAVA_TRY_VOID(chunk(p, q));
    p = q;
  }
  return {};
}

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

// The hook's say before an operation of `len` bytes: the bytes to do.
size_t hook_before(IoOp op, size_t len);
void hook_after(IoOp op, std::string_view file);
int hook_fail(IoOp op);
[[noreturn]] void hook_stop();
void record_event(DiskEvent::Kind kind, std::string_view path, uint64_t offset = 0,
                  std::span<const uint8_t> bytes = {});

void count_syncs();
void count_records(uint64_t saves, uint64_t bytes, uint64_t writes);
void count_commit(uint64_t epoch_bytes);
void count_rollback();

// pwrite(2) of all n bytes; -1 with errno on an error.
int pwrite_all(int fd, const uint8_t* p, size_t n, uint64_t off);
// Reads exactly n bytes or fewer at the end of the file; -1 on an error.
ssize_t pread_full(int fd, uint8_t* p, size_t n, uint64_t off);
// Reads n bytes at `off`, zeros past the file's end (as the library reads
// them); -1 on an error.
int pread_zero_filled(int fd, uint8_t* p, size_t n, uint64_t off);

// `op`: `bytes` written at `off` of the file `path` open at `fd`, which the
// hook may cut short or fail. `ask` false: the hook was asked before()
// already. 0, or -1 with errno.
int disk_write(IoOp op, int fd, std::string_view path, std::span<const uint8_t> bytes,
               uint64_t off, bool ask = true);
// `op`: the file cut or extended to `size`.
int disk_truncate(IoOp op, int fd, std::string_view path, uint64_t size);
// The file's data synced to the disk (a Sync op).
int disk_sync(int fd, std::string_view path);

// Deletes the journal named in `place` when it is still the file open at
// `journal` (a new one made at that name since is someone else's); 0, or -1
// with errno.
int unlink_journal(const Place& place, int journal);

TimeSeriesError os_failure(std::string_view what, const std::string& path, int err);
TimeSeriesError file_failure(std::string_view what, const std::string& path, int err);

// What an open for writing does with the journal it holds locked: applies
// it when it was written for the file, empties it when it holds nothing; a
// stale one is refused (Io, ESTALE).
Result<size_t> roll_back_locked(const Place& place, int file, int journal);

}  // namespace kestrava::hdf5::journal
