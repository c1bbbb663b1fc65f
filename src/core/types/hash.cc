#include "types/hash.h"

#include <bit>
#include <cstring>
#include <vector>

#include <openssl/evp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text.h"

namespace kestrava::hash {

static_assert(std::endian::native == std::endian::little,
              "array bytes and time axes are hashed as the host holds them");

namespace {

// Fetched once: an implicit fetch on every init costs more than hashing a
// feature map.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!m) fatal("OpenSSL has no SHA256 implementation");
    return m;
  }();
  return md;
}

constexpr uint64_t kCanonicalNan64 = 0x7ff8000000000000ULL;
constexpr uint32_t kCanonicalNan32 = 0x7fc00000U;

// Whether any of the `count` elements of a float type F at `data` is NaN.
template <class F>
bool any_nan(const uint8_t* data, size_t count) {
  size_t i = 0;
#if defined(__SSE2__)
  if constexpr (sizeof(F) == 8 || sizeof(F) == 4) {
    // All ones in the lanes of the 16 bytes at p that hold NaN.
    const auto unordered = [](const uint8_t* p) -> __m128i {
      if constexpr (sizeof(F) == 8) {
        const __m128d v = _mm_loadu_pd(reinterpret_cast<const double*>(p));
        return _mm_castpd_si128(_mm_cmpunord_pd(v, v));
      } else {
        const __m128 v = _mm_loadu_ps(reinterpret_cast<const float*>(p));
        return _mm_castps_si128(_mm_cmpunord_ps(v, v));
      }
    };
    constexpr size_t kStep = 64 / sizeof(F);  // four vectors a step
    __m128i seen = _mm_setzero_si128();
    for (; i + kStep <= count; i += kStep) {
      const uint8_t* p = data + i * sizeof(F);
      seen = _mm_or_si128(seen, _mm_or_si128(_mm_or_si128(unordered(p), unordered(p + 16)),
                                             _mm_or_si128(unordered(p + 32), unordered(p + 48))));
    }
    if (_mm_movemask_epi8(seen) != 0) return true;
  }
#endif
  bool found = false;
  for (; i < count; ++i) {
    F v;
    std::memcpy(&v, data + i * sizeof(F), sizeof(F));
    found |= (v != v);
  }
  return found;
}

// Feeds `count` elements of a float type F, each NaN as `canonical`, in
// chunks that fit the core's cache. Each chunk goes to the digest first, as
// it stands, and is scanned for NaN afterwards, while it is still cached: the
// digest's own sequential read hides the fetch from memory. A chunk that does
// hold NaN (the rare case) is fed again, from the state saved before it, run
// by run with the canonical NaN in place of each.
template <class F, class Bits>
void update_floats(Sha256& sha, const uint8_t* data, size_t count, Bits canonical) {
  constexpr size_t kChunk = 8192;  // elements; 64 KiB of f64
  Sha256 before;
  for (size_t base = 0; base < count; base += kChunk) {
    const size_t n = std::min(kChunk, count - base);
    const uint8_t* chunk = data + base * sizeof(F);
    before.assign(sha);
    sha.update(chunk, n * sizeof(F));
    if (!any_nan<F>(chunk, n)) continue;
    sha.assign(before);
    size_t run = 0;  // first element of the current NaN-free run
    for (size_t i = 0; i < n; ++i) {
      F v;
      std::memcpy(&v, chunk + i * sizeof(F), sizeof(F));
      if (v == v) continue;
      sha.update(chunk + run * sizeof(F), (i - run) * sizeof(F));
      sha.update(&canonical, sizeof canonical);
      run = i + 1;
    }
    sha.update(chunk + run * sizeof(F), (n - run) * sizeof(F));
  }
}

void update_header(Sha256& sha, std::string_view tag, uint64_t count) {
  sha.update(tag.data(), tag.size());
  const uint8_t zero = 0;
  sha.update(&zero, 1);
  sha.update_u64(count);
}


int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1)
    fatal("OpenSSL could not start a SHA-256 digest");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, size_t n) {
  if (n == 0) return;
  if (EVP_DigestUpdate(ctx_, data, n) != 1) fatal("OpenSSL failed to update a SHA-256 digest");
}

void Sha256::update_u64(uint64_t v) {
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(v >> (8 * i));
  update(le, sizeof le);
}

void Sha256::assign(const Sha256& other) {
  if (EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) fatal("OpenSSL failed to copy a SHA-256 digest");
}

ContentHash Sha256::finish() {
  ContentHash out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.bytes.data(), &len) != 1 || len != out.bytes.size())
    fatal("OpenSSL failed to finish a SHA-256 digest");
  return out;
}

ContentHash array_hash(const TypedArray& array) {
  Sha256 sha;
  update_header(sha, dtype::name(array.dtype()), array.shape().size());
  for (size_t d : array.shape()) sha.update_u64(d);
  const uint8_t* data = array.bytes().data();
  switch (array.dtype()) {
    case Dtype::F64:
      update_floats<double>(sha, data, array.size(), kCanonicalNan64);
      break;
    case Dtype::F32:
      update_floats<float>(sha, data, array.size(), kCanonicalNan32);
      break;
    default:
      sha.update(array.bytes());
  }
  return sha.finish();
}

namespace {

// The lines sampled for a CallArrayHashes key: the first, the middle and the
// last 64 bytes (all of a shorter array).
uint64_t sample_key(const TypedArray& array) {
  const std::vector<uint8_t>& bytes = array.bytes();
  uint64_t key = 0xcbf29ce484222325ULL;
  const auto mix_word = [&key](uint64_t word) {
    key = (key ^ word) * 0x9e3779b97f4a7c15ULL;
    key ^= key >> 29;
  };
  const auto mix = [&mix_word](const uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      mix_word(word);
    }
    if (i < n) {
      uint64_t word = 0;
      std::memcpy(&word, p + i, n - i);
      mix_word(word ^ (uint64_t{n - i} << 56));
    }
  };
  const uint64_t head[2] = {static_cast<uint64_t>(array.dtype()), bytes.size()};
  mix(reinterpret_cast<const uint8_t*>(head), sizeof head);
  for (size_t d : array.shape()) mix(reinterpret_cast<const uint8_t*>(&d), sizeof d);
  constexpr size_t kLine = 64;
  if (bytes.size() <= 3 * kLine) {
    mix(bytes.data(), bytes.size());
    return key;
  }
  mix(bytes.data(), kLine);
  mix(bytes.data() + (bytes.size() / 2) / kLine * kLine, kLine);
  mix(bytes.data() + bytes.size() - kLine, kLine);
  return key;
}

}  // namespace

ContentHash CallArrayHashes::of(const TypedArray& array) {
  Candidates& same_key = seen_[sample_key(array)];
  for (size_t i = 0; i < same_key.count; ++i) {
    const Seen& s = same_key.seen[i];
    const TypedArray& other = *s.array;
    if (&other == &array ||
        (other.dtype() == array.dtype() && other.shape() == array.shape() &&
         other.bytes() == array.bytes()))
      return s.hash;
  }
  const ContentHash hash = array_hash(array);
  if (same_key.count < kCandidates) same_key.seen[same_key.count++] = {&array, hash};
  return hash;
}

ContentHash features_hash(const Features& features) {
  // A feature map is small: the preimage is gathered and fed in one piece.
  std::vector<uint8_t> buf;
  const auto put = [&](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    buf.insert(buf.end(), b, b + n);
  };
  const auto put_u64 = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i) buf.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (const auto& [name, value] : features) {
    put_u64(name.size());
    put(name.data(), name.size());
    switch (value.kind()) {
      case FeatureValue::Kind::Int:
        buf.push_back('i');
        put_u64(static_cast<uint64_t>(value.as_int()));
        break;
      case FeatureValue::Kind::Float: {
        const double v = value.as_float();
        buf.push_back('f');
        put_u64(v != v ? kCanonicalNan64 : std::bit_cast<uint64_t>(v));
        break;
      }
      case FeatureValue::Kind::Bool:
        buf.push_back('b');
        buf.push_back(value.as_bool() ? 1 : 0);
        break;
      case FeatureValue::Kind::Str:
        buf.push_back('s');
        put_u64(value.as_str().size());
        put(value.as_str().data(), value.as_str().size());
        break;
    }
  }
  Sha256 sha;
  update_header(sha, "features", features.size());
  sha.update(buf);
  return sha.finish();
}

ContentHash timestamps_hash(std::span<const int64_t> millis) {
  Sha256 sha;
  update_header(sha, "timestamps", millis.size());
  sha.update(millis.data(), millis.size_bytes());
  return sha.finish();
}

ContentHash timestamps_hash(std::span<const Instant> instants) {
  std::vector<int64_t> millis;
  millis.reserve(instants.size());
  for (const Instant& t : instants) millis.push_back(t.unix_millis());
  return timestamps_hash(millis);
}

std::string hash_hex(const ContentHash& hash) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : hash.bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

Result<ContentHash> parse_hex_hash(std::string_view text) {
  ContentHash out{};
  if (text.size() != 64) return integrity("expected 64 hex chars, got {}", text::quoted(text));
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return integrity("expected 64 hex chars, got {}", text::quoted(text));
    out.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<ContentHash> from_bytes(std::span<const uint8_t> bytes) {
  ContentHash out;
  if (bytes.size() != out.bytes.size()) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  return out;
}

}  // namespace kestrava::hash
