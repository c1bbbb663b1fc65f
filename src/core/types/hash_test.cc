#include "types/hash.h"

#include <bit>
#include <cctype>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "testing/arrays.h"

namespace kestrava {
namespace {

using testing::array_of;
using testing::f64_array;
using Bytes = std::vector<uint8_t>;

// The expected preimages are spelled out here byte by byte and digested in
// one shot, apart from the streaming code under test.
ContentHash sha256_of(const Bytes& preimage) {
  ContentHash out;
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(preimage.data(), preimage.size(), out.bytes.data(), &len, EVP_sha256(),
                       nullptr),
            1);
  EXPECT_EQ(len, 32u);
  return out;
}

void put(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void put_u64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_f64(Bytes& b, double v) { put_u64(b, std::bit_cast<uint64_t>(v)); }

Bytes header(std::string_view tag, uint64_t count) {
  Bytes b;
  put(b, tag);
  b.push_back(0);
  put_u64(b, count);
  return b;
}

constexpr uint64_t kCanonicalNan = 0x7ff8000000000000ULL;

TEST(ArrayHash, PreimageByteForByte) {
  const double negative_nan = std::bit_cast<double>(0xfff8000000000001ULL);
  const double signalling_nan = std::bit_cast<double>(0x7ff0000000000001ULL);
  const double payload_nan = std::bit_cast<double>(0x7ffdeadbeef00000ULL);

  Bytes one_nan = header("f64", 1);
  put_u64(one_nan, 2);
  put_f64(one_nan, 1.0);
  put_u64(one_nan, kCanonicalNan);
  for (double nan : {std::numeric_limits<double>::quiet_NaN(), negative_nan, signalling_nan,
                     payload_nan})
    EXPECT_EQ(hash::array_hash(f64_array({2}, {1.0, nan})), sha256_of(one_nan));

  // Zero-dimensional: rank 0, no dims, the one element.
  Bytes scalar = header("f64", 0);
  put_f64(scalar, 2.5);
  EXPECT_EQ(hash::array_hash(f64_array({}, {2.5})), sha256_of(scalar));

  // -0.0 is its own value.
  Bytes zeros = header("f64", 1);
  put_u64(zeros, 2);
  put_f64(zeros, -0.0);
  put_f64(zeros, 0.0);
  EXPECT_EQ(hash::array_hash(f64_array({2}, {-0.0, 0.0})), sha256_of(zeros));
  EXPECT_NE(hash::array_hash(f64_array({2}, {-0.0, 0.0})),
            hash::array_hash(f64_array({2}, {0.0, 0.0})));

  // f32 NaNs become 0x7fc00000, every other f32 is raw.
  Bytes f32 = header("f32", 2);
  put_u64(f32, 1);
  put_u64(f32, 3);
  put_u32(f32, 0x7fc00000U);
  put_u32(f32, std::bit_cast<uint32_t>(-0.0f));
  put_u32(f32, 0x7fc00000U);
  const float f32_nans[] = {std::bit_cast<float>(0xffc00001U), -0.0f,
                            std::bit_cast<float>(0x7f800001U)};
  EXPECT_EQ(hash::array_hash(
                array_of<float>({1, 3}, std::vector<float>(std::begin(f32_nans), std::end(f32_nans)),
                                Dtype::F32)),
            sha256_of(f32));

  // Integer bytes are never touched, even where they spell a NaN.
  Bytes u64 = header("u64", 1);
  put_u64(u64, 1);
  put_u64(u64, 0xfff8000000000001ULL);
  EXPECT_EQ(hash::array_hash(array_of<uint64_t>({1}, {0xfff8000000000001ULL}, Dtype::U64)),
            sha256_of(u64));

  Bytes bools = header("bool", 1);
  put_u64(bools, 0);
  EXPECT_EQ(hash::array_hash(array_of<uint8_t>({0}, {}, Dtype::Bool)), sha256_of(bools));
}

// Long arrays cross the hashing code's internal chunks; NaNs at chunk edges,
// in runs and at both ends must still be fed as the canonical NaN.
TEST(ArrayHash, NanRunsAcrossChunks) {
  const size_t n = 20000;
  std::vector<double> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = static_cast<double>(i) * 0.5 - 17;
  const double weird_nan = std::bit_cast<double>(0xfff0000000000abcULL);
  for (size_t i : {size_t{0}, size_t{8191}, size_t{8192}, size_t{8193}, size_t{12000},
                   size_t{12001}, size_t{12002}, n - 1})
    values[i] = weird_nan;
  Bytes expected = header("f64", 2);
  put_u64(expected, 100);
  put_u64(expected, 200);
  for (double v : values) put_u64(expected, v != v ? kCanonicalNan : std::bit_cast<uint64_t>(v));
  EXPECT_EQ(hash::array_hash(f64_array({100, 200}, values)), sha256_of(expected));
}

// One NaN at a time, at each place the scan for it treats apart: the first
// and last element of a chunk, the vector loop's last block and the elements
// after it. A NaN the scan misses is fed raw and the digest differs.
TEST(ArrayHash, EveryLoneNanIsFound) {
  const size_t n = 8192 + 13;  // a whole chunk, then 13: one 8-lane block and a tail
  for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{8183}, size_t{8191}, size_t{8192},
                    size_t{8199}, size_t{8200}, n - 1}) {
    SCOPED_TRACE(at);
    std::vector<double> d(n, 1.25);
    d[at] = std::bit_cast<double>(0x7ff0000000000001ULL);
    Bytes expected = header("f64", 1);
    put_u64(expected, n);
    for (double v : d) put_u64(expected, v != v ? kCanonicalNan : std::bit_cast<uint64_t>(v));
    EXPECT_EQ(hash::array_hash(f64_array({n}, d)), sha256_of(expected));

    std::vector<float> f(n, 1.25f);
    f[at] = std::bit_cast<float>(0xff800001U);
    Bytes expected32 = header("f32", 1);
    put_u64(expected32, n);
    for (float v : f) put_u32(expected32, v != v ? 0x7fc00000U : std::bit_cast<uint32_t>(v));
    EXPECT_EQ(hash::array_hash(array_of<float>({n}, f, Dtype::F32)), sha256_of(expected32));
  }
}

// The hashes of one call's arrays: a repeat takes the first one's hash only
// when its bytes, dtype and shape all agree; everything else is hashed.
TEST(CallArrayHashes, AgreesWithArrayHashOnRepeatsAndNearRepeats) {
  const size_t n = 9000;
  std::vector<double> base(n, 0.0);
  base[n / 3] = 4.5;
  std::vector<double> near = base;  // same sampled lines, one element apart
  near[n / 3 + 1] = 1.0;
  std::vector<double> nan_a = base, nan_b = base;  // other bytes, one canonical NaN
  nan_a[n / 4] = std::bit_cast<double>(0x7ff8000000000001ULL);
  nan_b[n / 4] = std::bit_cast<double>(0xfff8000000000002ULL);
  std::vector<TypedArray> arrays = {
      f64_array({n}, base),
      f64_array({n}, near),
      f64_array({n}, base),  // a copy of the first
      f64_array({n / 2, 2}, base),
      f64_array({2, n / 2}, base),
      array_of<double>({n}, base, Dtype::I64),
      f64_array({n}, nan_a),
      f64_array({n}, nan_b),
      f64_array({3}, {1, 2, 3}),
      f64_array({3}, {1, 2, 3}),
      f64_array({0}, {}),
  };
  // More arrays sharing every sampled line than a key keeps to compare with.
  for (int k = 0; k < 4; ++k) {
    std::vector<double> v = base;
    v[n / 5] = k;
    arrays.push_back(f64_array({n}, v));
  }
  arrays.push_back(arrays.back());
  hash::CallArrayHashes hashes;
  for (size_t i = 0; i < arrays.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hashes.of(arrays[i]), hash::array_hash(arrays[i]));
  }
  EXPECT_EQ(hashes.of(arrays[0]), hashes.of(arrays[2]));
  EXPECT_NE(hashes.of(arrays[0]), hashes.of(arrays[1]));
  EXPECT_EQ(hashes.of(arrays[6]), hashes.of(arrays[7]));
}

TEST(ArrayHash, ShapeAndDtypeCount) {
  std::vector<int64_t> six = {1, 2, 3, 4, 5, 6};
  const auto flat = hash::array_hash(array_of<int64_t>({6}, six, Dtype::I64));
  EXPECT_NE(flat, hash::array_hash(array_of<int64_t>({2, 3}, six, Dtype::I64)));
  EXPECT_NE(flat, hash::array_hash(array_of<int64_t>({6}, six, Dtype::U64)));
  EXPECT_NE(hash::array_hash(array_of<int64_t>({3, 2}, six, Dtype::I64)),
            hash::array_hash(array_of<int64_t>({2, 3}, six, Dtype::I64)));
  EXPECT_EQ(flat, hash::array_hash(array_of<int64_t>({6}, six, Dtype::I64)));
}

TEST(FeaturesHash, PreimageByteForByte) {
  EXPECT_EQ(hash::features_hash({}), sha256_of(header("features", 0)));
  EXPECT_EQ(header("features", 0).size(), 17u);

  const Features features = {
      {"b", FeatureValue::Bool(true)},
      {"f", FeatureValue::Float(std::bit_cast<double>(0xfff0000000000001ULL))},
      {"i", FeatureValue::Int(-2)},
      {"s", FeatureValue::Str("h\xc3\xa9")},
      {"zero", FeatureValue::Float(-0.0)},
  };
  Bytes p = header("features", 5);
  put_u64(p, 1), put(p, "b"), put(p, "b"), p.push_back(1);
  put_u64(p, 1), put(p, "f"), put(p, "f"), put_u64(p, kCanonicalNan);
  put_u64(p, 1), put(p, "i"), put(p, "i"), put_u64(p, static_cast<uint64_t>(int64_t{-2}));
  put_u64(p, 1), put(p, "s"), put(p, "s"), put_u64(p, 3), put(p, "h\xc3\xa9");
  put_u64(p, 4), put(p, "zero"), put(p, "f"), put_f64(p, -0.0);
  EXPECT_EQ(hash::features_hash(features), sha256_of(p));
}

TEST(FeaturesHash, IdentityOfMaps) {
  Features ba;
  ba.emplace("b", FeatureValue::Int(1));
  ba.emplace("a", FeatureValue::Int(2));
  const Features ab = {{"a", FeatureValue::Int(2)}, {"b", FeatureValue::Int(1)}};
  EXPECT_EQ(hash::features_hash(ba), hash::features_hash(ab));
  EXPECT_NE(hash::features_hash({{"a", FeatureValue::Int(1)}}),
            hash::features_hash({{"a", FeatureValue::Float(1.0)}}));
  EXPECT_NE(hash::features_hash({{"a", FeatureValue::Bool(false)}}),
            hash::features_hash({{"a", FeatureValue::Bool(true)}}));
  // Length prefixes keep name and value apart.
  EXPECT_NE(hash::features_hash({{"ab", FeatureValue::Str("c")}}),
            hash::features_hash({{"a", FeatureValue::Str("bc")}}));
  EXPECT_NE(hash::features_hash({{"a", FeatureValue::Float(0.0)}}),
            hash::features_hash({{"a", FeatureValue::Float(-0.0)}}));
}

TEST(TimestampsHash, PreimageByteForByte) {
  EXPECT_EQ(hash::timestamps_hash(std::span<const int64_t>{}), sha256_of(header("timestamps", 0)));
  const std::vector<int64_t> millis = {-1, 0, 1704067200000, INT64_MIN};
  Bytes p = header("timestamps", 4);
  for (int64_t m : millis) put_u64(p, static_cast<uint64_t>(m));
  EXPECT_EQ(hash::timestamps_hash(millis), sha256_of(p));
}

// A time axis given as instants hashes as the milliseconds the array file
// stores: sub-millisecond parts are dropped, rounding toward the past.
TEST(TimestampsHash, InstantsHashAsTheirStoredMillis) {
  const std::vector<Instant> instants = {
      *Instant::from_unix(-1, 999'999'999),     // -0.000000001 s -> -1 ms
      *Instant::from_unix(0, 0),
      *Instant::from_unix(1704067200, 250'400'000)};  // .2504 s -> 250 ms
  const std::vector<int64_t> millis = {-1, 0, 1704067200250};
  EXPECT_EQ(hash::timestamps_hash(instants), hash::timestamps_hash(millis));
  EXPECT_EQ(hash::timestamps_hash(std::span<const Instant>{}),
            hash::timestamps_hash(std::span<const int64_t>{}));
}

TEST(HashHex, LowercaseHighNibbleFirst) {
  ContentHash h;
  h.bytes[0] = 0x00;
  h.bytes[1] = 0xab;
  h.bytes[2] = 0x0f;
  h.bytes[31] = 0xf0;
  const std::string hex = hash::hash_hex(h);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 6), "00ab0f");
  EXPECT_EQ(hex.substr(62), "f0");
  // The digest of nothing, a known SHA-256 value.
  EXPECT_EQ(hash::hash_hex(sha256_of({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

ContentHash sample_hash() {
  ContentHash h{};
  for (size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<uint8_t>(i * 37 + 0xab);
  h.bytes[0] = 0x00;
  return h;
}

TEST(HexHash, WritesLowercaseAndReadsEitherCase) {
  ContentHash h = sample_hash();
  std::string hex = hash::hash_hex(h);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 4), "00d0");
  EXPECT_EQ(hex.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(hash::parse_hex_hash(hex).value(), h);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(hash::parse_hex_hash(upper).value(), h);
}

TEST(HexHash, RefusesAnythingButSixtyFourHexCharacters) {
  std::string good = hash::hash_hex(sample_hash());
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {good.substr(1), "\"" + good.substr(1) + "\""},
      {good + "0", "\"" + good + "0\""},
      {"", "\"\""},
      {"g" + good.substr(1), "\"g" + good.substr(1) + "\""},
      {good.substr(0, 63) + "\n", "\"" + good.substr(0, 63) + "\\n\""},
      {std::string(62, 'a') + "\"\\", "\"" + std::string(62, 'a') + "\\\"\\\\\""},
      {std::string(63, 'a') + '\x01', "\"" + std::string(63, 'a') + "\\u{1}\""},
  };
  for (const auto& c : cases) {
    auto got = hash::parse_hex_hash(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().kind(), TimeSeriesError::Kind::IntegrityError);
    EXPECT_EQ(got.error().text(), "expected 64 hex chars, got " + c.shown);
  }
}

TEST(HashFromBytes, TakesExactlyThirtyTwoBytesInOrder) {
  const ContentHash h = sample_hash();
  const std::vector<uint8_t> bytes(h.bytes.begin(), h.bytes.end());
  EXPECT_EQ(hash::from_bytes(bytes), h);
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0);
  for (const std::vector<uint8_t>& wrong :
       {std::vector<uint8_t>{}, std::vector<uint8_t>(bytes.begin(), bytes.end() - 1), longer})
    EXPECT_EQ(hash::from_bytes(wrong), std::nullopt) << wrong.size() << " bytes";
}

}  // namespace
}  // namespace kestrava
