// Content hashes: SHA-256 over fixed preimages for arrays, feature maps and
// time axes. The preimages are a stored format: arrays, feature sets and time
// axes are keyed by these digests in both files of a store.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.h"
#include "timestamps.h"
#include "types/array.h"
#include "types/metadata.h"

struct evp_md_ctx_st;

namespace kestrava {

// 32 bytes of SHA-256.
struct ContentHash {
  std::array<uint8_t, 32> bytes{};
  friend auto operator<=>(const ContentHash&, const ContentHash&) = default;
};

namespace hash {

// A streaming SHA-256 digest; update in any pieces, then finish once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t n);
  void update(std::span<const uint8_t> bytes) { update(bytes.data(), bytes.size()); }
  void update_u64(uint64_t v);  // little-endian
  // The digest of everything fed so far; the object is spent afterwards.
  ContentHash finish();
  // Takes over the state of `other`, which stays as it was.
  void assign(const Sha256& other);

 private:
  evp_md_ctx_st* ctx_;
};

// The hash of an array: dtype name, 0x00, rank and dims as u64, then the
// element bytes, every f64/f32 NaN fed as the canonical quiet NaN.
ContentHash array_hash(const TypedArray& array);

// array_hash over the arrays of one call, in which one profile often comes
// several times (one array given to several owners, each series holding its
// own copy). An array whose bytes, dtype and shape equal an earlier one's
// takes that one's hash: comparing the bytes costs a fraction of hashing them.
// Arrays are told apart first by a key made of their dtype, shape and a few
// sampled lines of their bytes; each key keeps at most kCandidates arrays to
// compare with, so an array is compared in full at most that many times. The
// arrays must outlive the object and stay unchanged while it lives.
class CallArrayHashes {
 public:
  ContentHash of(const TypedArray& array);

 private:
  static constexpr size_t kCandidates = 2;
  struct Seen {
    const TypedArray* array = nullptr;
    ContentHash hash;
  };
  struct Candidates {
    std::array<Seen, kCandidates> seen;
    size_t count = 0;
  };
  std::unordered_map<uint64_t, Candidates> seen_;
};

// The hash of a feature map: "features", 0x00, the entry count, then each
// entry's name and tagged value in name order.
ContentHash features_hash(const Features& features);

// The hash of a time axis given as milliseconds since the Unix epoch:
// "timestamps", 0x00, the count, then each value as i64.
ContentHash timestamps_hash(std::span<const int64_t> millis);
// The same over instants, each taken as its milliseconds since the epoch
// (Instant::unix_millis), as the array file stores a time axis.
ContentHash timestamps_hash(std::span<const Instant> instants);

// The one text form of a hash: 64 lowercase hex characters in byte order.
std::string hash_hex(const ContentHash& hash);

// Reads hash_hex's text back, taking either case: exactly 64 characters of
// 0-9, a-f or A-F, two per byte; otherwise IntegrityError "expected 64 hex
// chars, got {text}" with the text quoted and its control characters escaped.
Result<ContentHash> parse_hex_hash(std::string_view text);

// The hash whose bytes a catalog blob holds: exactly 32 bytes, in order;
// nothing for a blob of any other length, which each caller words as the
// damage it is.
std::optional<ContentHash> from_bytes(std::span<const uint8_t> bytes);

}  // namespace hash

}  // namespace kestrava

template <>
struct std::hash<kestrava::ContentHash> {
  size_t operator()(const kestrava::ContentHash& h) const noexcept {
    // The digest is uniformly distributed already; its first word will do.
    size_t v;
    static_assert(sizeof v <= sizeof h.bytes);
    __builtin_memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};
