/*
 * Pins down the stored texts and the size rules, mostly through tables of inputs with expected
 * results. The text tests run writer and reader against each other and also compare with literal
 * spellings, since a change made to both sides alike would still round-trip but no longer read
 * existing files. The size tests sit on either side of each limit. The refusal tests check the
 * message as well as the error kind, so rewording an error means changing them too.
 */
#include "storage/hdf5/format.h"

#include <cctype>

#include <gtest/gtest.h>

#include "types/period.h"

namespace kestrava::hdf5::format {
namespace {

TEST(CompressionText, EveryPolicyRoundTrips) {
  std::vector<CompressionPolicy> policies = {CompressionPolicy::none()};
  // Ten levels with and without shuffle, plus none, make 21 policies.
  for (unsigned level = 0; level <= 9; ++level)
    for (bool shuffle : {false, true}) policies.push_back(CompressionPolicy::deflate(level, shuffle));
  for (const auto& p : policies) {
    std::string text = compression_text(p);
    EXPECT_EQ(parse_compression(text), p) << text;
  }
  EXPECT_EQ(compression_text(CompressionPolicy::none()), "none");
  EXPECT_EQ(compression_text(CompressionPolicy::deflate(4, false)), "deflate:4:noshuffle");
  EXPECT_EQ(compression_text(CompressionPolicy::deflate(3, true)), "deflate:3:shuffle");
}

TEST(CompressionText, ReadsStoredTextsLeniently) {
  const auto fallback = CompressionPolicy::deflate(3, true);
  struct Case {
    std::optional<std::string_view> text;
    CompressionPolicy policy;
  };
  // The accepted texts show how lenient the number parser is: one leading '+' and leading zeros
  // pass, so "+7" is 7 and "0009" is 9. An empty third piece is still a third piece, so
  // "deflate:5:" keeps its level, while "deflate:5" has only two pieces and loses it. Shuffle goes
  // off only for the exact lower-case word.
  const Case cases[] = {
      {std::nullopt, fallback},
      {"none", CompressionPolicy::none()},
      {"deflate:7:noshuffle", CompressionPolicy::deflate(7, false)},
      {"deflate:+7:shuffle", CompressionPolicy::deflate(7, true)},
      {"deflate:5:", CompressionPolicy::deflate(5, true)},
      {"deflate:0009:noshuffle", CompressionPolicy::deflate(9, false)},
      {"deflate:2:noshuffle:extra", CompressionPolicy::deflate(2, false)},
      {"deflate:2:noshuffle:", CompressionPolicy::deflate(2, false)},
      {"deflate:2:NOSHUFFLE", CompressionPolicy::deflate(2, true)},
      {"deflate:2:anything", CompressionPolicy::deflate(2, true)},
      // Refused texts fall back to deflate 3 with shuffle.
      {"deflate:5", fallback},
      {"deflate:10:shuffle", fallback},
      {"deflate:256:noshuffle", fallback},
      {"deflate::noshuffle", fallback},
      {"deflate:-1:noshuffle", fallback},
      {"deflate:++1:noshuffle", fallback},
      {"gzip:5:shuffle", fallback},
      {"Deflate:5:noshuffle", fallback},
      {"None", fallback},
      {"none ", fallback},
      {"", fallback},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_compression(c.text), c.policy) << (c.text ? *c.text : "<absent>");
}

TEST(Names, FollowTheFileLayout) {
  ContentHash h{};
  h.bytes[0] = 0xab;
  // One byte spells two hex digits, so 0xab and 31 zero bytes give "ab" and 62 zeros.
  std::string hex = "ab" + std::string(62, '0');
  EXPECT_EQ(standalone_name(h), "arr_" + hex);
  EXPECT_EQ(time_axis_name(h), "tsv_" + hex);
  EXPECT_EQ(numbered_name("sts_f64_s_8760_PT1H", 0), "sts_f64_s_8760_PT1H");
  EXPECT_EQ(numbered_name("sts_f64_s_8760_PT1H", 1), "sts_f64_s_8760_PT1H__1");
  // The suffix follows the number, so each numbered dataset has a hash-row companion of its own.
  EXPECT_EQ(hash_row_name(numbered_name("sts_f64_s_8760_PT1H", 1)), "sts_f64_s_8760_PT1H__1_h");
  EXPECT_EQ(single_path("arr_x"), "/time_series/single/arr_x");
  EXPECT_EQ(inner_group_path(kTimestampsGroup), "time_series/timestamps");
}

TEST(ElementBytes, ItemSizeTimesTheElementShapeOrNothingPast64Bits) {
  // The last length list overflows in two ways: 2^62 * 4 with one-byte items, and its first length
  // alone with four-byte items. Both reach 2^64, one past the largest uint64_t.
  const size_t pair_of_three[] = {2, 3}, none[] = {0}, huge[] = {size_t{1} << 62, 4};
  EXPECT_EQ(element_bytes(Dtype::F64, {}), 8u);
  EXPECT_EQ(element_bytes(Dtype::I16, pair_of_three), 12u);
  EXPECT_EQ(element_bytes(Dtype::Bool, none), 0u);
  EXPECT_EQ(element_bytes(Dtype::U8, huge), std::nullopt);
  EXPECT_EQ(element_bytes(Dtype::F32, std::span(huge, 1)), std::nullopt);
}

TEST(PackedColumns, DefaultCapAndMinimum) {
  EXPECT_EQ(packed_columns(std::nullopt, 8), 1000u);
  EXPECT_EQ(packed_columns(std::nullopt, 1), 1000u);
  EXPECT_EQ(packed_columns(0, 8), 1u);
  EXPECT_EQ(packed_columns(7, 8), 7u);
  // An explicit request may exceed the default: 8-byte elements allow 1,048,576 / 8 = 131,072
  // columns.
  EXPECT_EQ(packed_columns(5000, 8), 5000u);
  EXPECT_EQ(packed_columns(std::nullopt, 2048), 512u);  // 1 MiB / 2 KiB
  EXPECT_EQ(packed_columns(std::nullopt, 1'600'000), 1u);
  EXPECT_EQ(packed_columns(std::nullopt, 0), 1000u);
  // The largest size doubles as a check that the division leaves 0 and the minimum of one column
  // takes over.
  EXPECT_EQ(packed_columns(std::nullopt, UINT64_MAX), 1u);
}

TEST(PackedChunkRows, AimAtThirtyTwoKiBOfRows) {
  struct Case {
    uint64_t columns, element_bytes, n, rows;
  };
  // Rows of 32,768 bytes or more return 1 at once; at 32,760 bytes the rounded-up division (32,768
  // + 32,759) / 32,760 gives 2. For the zero-byte element the division gives 32,768 rows, which
  // the series length cuts to 100.
  const Case cases[] = {
      {1000, 8, 8760, 5},        // row 8,000 bytes: ceil(32768/8000)
      {1000, 8, 3, 3},           // never more rows than the series has
      {1000, 8, 0, 1},           // nor fewer than one
      {1000, 1, 8760, 33},       // u8: ceil(32768/1000)
      {1000, 64, 8760, 1},       // row 64,000 bytes
      {4096, 8, 100, 1},         // row exactly 32,768 bytes
      {4095, 8, 100, 2},         // one column less: 32,760 bytes
      {1, 0, 100, 100},          // zero-byte element counts as one byte
      {UINT64_MAX, 2, 100, 1},   // overflowing row size
  };
  for (const auto& c : cases)
    EXPECT_EQ(packed_chunk_rows(c.columns, c.element_bytes, c.n), c.rows)
        << c.columns << " x " << c.element_bytes << " n=" << c.n;
}

TEST(StandaloneChunk, CompactBoundaryAndWindows) {
  using Shape = std::vector<size_t>;
  using Chunk = std::optional<std::vector<uint64_t>>;
  struct Case {
    Shape shape;
    size_t item;
    std::optional<size_t> axis;
    Chunk chunk;
  };
  // The {24, 5000, 365} window takes 960,000 bytes, so only one fits in 1 MiB. For {48, 365} on
  // axis 1 a window is 384 bytes and 2,730 would fit, but the axis has just 365. The last case
  // shows that the compact limit is tested before the count axis is looked at.
  const Case cases[] = {
      {{7168}, 8, std::nullopt, std::nullopt},                   // 57,344 bytes: compact
      {{57345}, 1, std::nullopt, std::vector<uint64_t>{57345}},  // one byte more: one chunk
      {{0, 100000}, 8, std::nullopt, std::nullopt},              // empty axis
      {{}, 8, std::nullopt, std::nullopt},                       // scalar
      {{24, 50, 365}, 8, 2, std::vector<uint64_t>{24, 50, 109}},
      {{24, 5000, 365}, 8, 2, std::vector<uint64_t>{24, 5000, 1}},
      {{48, 365}, 8, 1, std::vector<uint64_t>{48, 365}},
      {{48, 365}, 8, 2, std::vector<uint64_t>{48, 365}},  // not an axis: whole array
      {{100000}, 8, 0, std::vector<uint64_t>{100000}},    // 1-D: window of one item
      {{7168}, 8, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(standalone_chunk(c.shape, c.item, c.axis), c.chunk);
}

TEST(TimeAxisChunk, Boundaries) {
  EXPECT_EQ(time_axis_chunk(0), std::nullopt);
  // 7,168 entries of 8 bytes are exactly the compact limit of 57,344 bytes; one more entry makes
  // the axis chunked, as a single chunk until 131,072 entries.
  EXPECT_EQ(time_axis_chunk(7168), std::nullopt);
  EXPECT_EQ(time_axis_chunk(7169), 7169u);
  EXPECT_EQ(time_axis_chunk(131072), 131072u);
  EXPECT_EQ(time_axis_chunk(200000), 131072u);
}

TEST(DecodeShape, ReadsWhatNamesSpell) {
  struct Case {
    const char* text;
    std::vector<size_t> shape;
  };
  // Lengths may be zero, carry a '+' or have leading zeros, so several texts can decode to one
  // shape. The last entry is 2^64 - 1, the largest length a 64-bit size_t holds.
  const Case cases[] = {{"s", {}},          {"3", {3}},           {"2x3", {2, 3}},
                        {"+2x+3", {2, 3}},  {"007x0", {7, 0}},    {"1x2x3x4", {1, 2, 3, 4}},
                        {"18446744073709551615", {SIZE_MAX}}};
  for (const auto& c : cases) {
    auto got = decode_shape(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.shape) << c.text;
  }
}

TEST(DecodeShape, RefusesMalformedPiecesNamingTheWholeText) {
  // "x", "2x" and "x2" each contain an empty piece, and the long number is 2^64, one too many. The
  // separator and the "s" are case-sensitive, and blanks are not trimmed.
  for (const char* bad : {"2xq", "", "x", "2x", "x2", "-1", "2x-3", "++2", "+", "2X3", " 2", "S",
                          "18446744073709551616", "2x3 "}) {
    auto got = decode_shape(bad);
    // ASSERT rather than EXPECT, because the lines below read the error, which a successful result
    // does not have.
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind(), TimeSeriesError::Kind::IntegrityError);
    EXPECT_EQ(got.error().text(), fmt::format("bad element shape '{}'", bad));
  }
}

TEST(EncodeShape, RoundTripsThroughDecode) {
  // Covers the empty shape next to {0}: the first is spelled "s" and the second "0", and they must
  // not be confused.
  const std::vector<size_t> shapes[] = {{}, {3}, {2, 3}, {0}, {8760, 1, 24}};
  for (const auto& shape : shapes) {
    auto text = encode_shape(shape);
    EXPECT_EQ(decode_shape(text).value(), shape) << text;
  }
  EXPECT_EQ(encode_shape(std::vector<size_t>{}), "s");
  EXPECT_EQ(encode_shape(std::vector<size_t>{2, 3}), "2x3");
}

ContentHash axis_hash() {
  ContentHash h;
  // Gives the 32 bytes distinct values from 0xA0 to 0xBF, so swapped or dropped bytes would show,
  // and the hex text has letters for the upper-case test to change.
  for (size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return h;
}

TEST(DatasetNames, BaseNamesRoundTripThroughTheParser) {
  // 3,600,000 ms is one hour and must be spelled "PT1H"; one calendar month must be "P1M".
  const PackGroup hourly = PackGroup::regular(Period::fixed_millis(3'600'000));
  const PackGroup monthly = PackGroup::regular(Period::months(1));
  const PackGroup axis = PackGroup::irregular(axis_hash());
  const std::string hex = hash::hash_hex(axis_hash());
  struct Case {
    PackKey key;
    std::string name;
  };
  const Case cases[] = {
      {{Dtype::F64, {}, 8760, hourly}, "sts_f64_s_8760_PT1H"},
      {{Dtype::F32, {2, 3}, 100, axis}, "nsts_f32_2x3_100_" + hex},
      {{Dtype::Bool, {4}, 0, monthly}, "sts_bool_4_0_P1M"},
      {{Dtype::U8, {1, 0}, 7, hourly}, "sts_u8_1x0_7_PT1H"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dataset_base_name(c.key.dtype, c.key.element_shape, c.key.n, c.key.group), c.name);
    // Everything from "__" on is ignored, even when it is not a number, so all three names must
    // give the same key.
    for (const std::string& name : {c.name, c.name + "__1", c.name + "__10_whatever"}) {
      auto parsed = parse_dataset_name(name);
      ASSERT_TRUE(parsed) << name << ": " << parsed.error().to_string();
      EXPECT_EQ(*parsed, c.key) << name;
    }
  }
}

TEST(DatasetNames, ReaderAcceptsWhatWritersNeverWrite) {
  std::string upper = hash::hash_hex(axis_hash());
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Reads to the same key as the plain lower-case spelling, so different names can stand for one
  // key and a name should not be rebuilt from its key to find a dataset.
  auto irregular = parse_dataset_name("nsts_i32_+2x+3_+05_" + upper);
  ASSERT_TRUE(irregular) << irregular.error().to_string();
  EXPECT_EQ(*irregular, (PackKey{Dtype::I32, {2, 3}, 5, PackGroup::irregular(axis_hash())}));
}

TEST(DatasetNames, MalformedNamesAreRefusedWithTheirMessage) {
  const std::string hex = hash::hash_hex(axis_hash());
  struct Case {
    std::string name;
    std::string error;
  };
  // Each name fails at a different step, and the first failing step decides the message.
  // "sts_f64_s_8760" has two separators after its prefix where three are needed. Cutting
  // "sts_f64_s__8760_PT1H" at "__" leaves "f64_s", with only one. The last name holds 63 hex
  // digits instead of 64.
  const Case cases[] = {
      {"foo", "dataset foo has neither a 'sts_' nor an 'nsts_' prefix"},
      {"st", "dataset st has neither a 'sts_' nor an 'nsts_' prefix"},
      {"sts_f64_s_8760", "bad dataset name sts_f64_s_8760"},
      // The cut at "__" comes before the split, so a suffix cannot supply pieces.
      {"sts_f64_s__8760_PT1H", "bad dataset name sts_f64_s__8760_PT1H"},
      {"sts_f16_s_8760_PT1H", "bad dtype in sts_f16_s_8760_PT1H"},
      {"sts_f64_2xq_8760_PT1H", "bad element shape '2xq'"},
      {"sts_f64_s_-1_PT1H", "bad length in sts_f64_s_-1_PT1H"},
      {"sts_f64_s_99999999999999999999_PT1H", "bad length in sts_f64_s_99999999999999999999_PT1H"},
      {"sts_f64_s_8760_1H", "bad resolution in sts_f64_s_8760_1H"},
      // The fourth piece takes the whole remainder.
      {"sts_f64_s_8760_PT1H_x", "bad resolution in sts_f64_s_8760_PT1H_x"},
      {"nsts_f64_s_4_PT1H", "bad timestamps hash in nsts_f64_s_4_PT1H"},
      {"nsts_f64_s_4_" + hex.substr(1), "bad timestamps hash in nsts_f64_s_4_" + hex.substr(1)},
  };
  for (const auto& c : cases) {
    auto got = parse_dataset_name(c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), TimeSeriesError::Kind::IntegrityError);
    // A bad shape is the exception to naming the dataset: decode_shape's own error comes through
    // unchanged and quotes only the shape text.
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace kestrava::hdf5::format
