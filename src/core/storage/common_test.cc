/*
 * Pins the spellings that names may take and the exact text of each refusal. Shapes, hashes and
 * dataset names are written and read back, then malformed input is tried and both error kind and
 * message are compared. sample_hash and axis_hash give fixed byte patterns, so the expected
 * strings can be derived in the tests.
 */
#include "storage/common.h"
#include "text.h"

#include <gtest/gtest.h>

namespace kestrava::common {
namespace {

TEST(DecodeShape, ReadsWhatNamesSpell) {
  struct Case {
    const char* text;
    std::vector<size_t> shape;
  };
  // A leading plus and leading zeros are read but not kept: "007x0" gives {7, 0}. The last row is
  // the largest 64-bit size_t.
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
  // "x", "2x" and "x2" each leave an empty piece. "2X3" has no lower-case separator, so it is
  // parsed as one number and fails. The 20-digit row is one past the largest 64-bit value.
  for (const char* bad : {"2xq", "", "x", "2x", "x2", "-1", "2x-3", "++2", "+", "2X3", " 2", "S",
                          "18446744073709551616", "2x3 "}) {
    auto got = decode_shape(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind(), TimeSeriesError::Kind::IntegrityError);
    EXPECT_EQ(got.error().text(), fmt::format("bad element shape '{}'", bad));
  }
}

TEST(EncodeShape, RoundTripsThroughDecode) {
  // {} and {0} must stay apart: the first is spelled "s", the second "0".
  const std::vector<size_t> shapes[] = {{}, {3}, {2, 3}, {0}, {8760, 1, 24}};
  for (const auto& shape : shapes) {
    auto text = encode_shape(shape);
    EXPECT_EQ(decode_shape(text).value(), shape) << text;
  }
  EXPECT_EQ(encode_shape(std::vector<size_t>{}), "s");
  EXPECT_EQ(encode_shape(std::vector<size_t>{2, 3}), "2x3");
}

TEST(ParseUnsigned, TakesOnePlusAndLeadingZerosOnly) {
  // A narrow type brings the overflow edge within reach: 255 fits and 256 is refused rather than
  // wrapped.
  EXPECT_EQ(text::parse_unsigned<uint8_t>("255"), 255);
  EXPECT_EQ(text::parse_unsigned<uint8_t>("+0009"), 9);
  EXPECT_EQ(text::parse_unsigned<uint8_t>("256"), std::nullopt);
  EXPECT_EQ(text::parse_unsigned<uint64_t>("-0"), std::nullopt);
  EXPECT_EQ(text::parse_unsigned<uint64_t>("+"), std::nullopt);
  EXPECT_EQ(text::parse_unsigned<uint64_t>("1_0"), std::nullopt);
}

ContentHash sample_hash() {
  ContentHash h{};
  // The cast keeps the low eight bits: i = 1 gives 37 + 171 = 208, or 0xd0, while i = 3 gives 282,
  // which wraps to 26.
  for (size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<uint8_t>(i * 37 + 0xab);
  // A zero first byte shows that leading zeros are written, hence the "00d0" expected below.
  h.bytes[0] = 0x00;
  return h;
}

TEST(HexHash, WritesLowercaseAndReadsEitherCase) {
  ContentHash h = sample_hash();
  std::string hex = hash::hash_hex(h);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 4), "00d0");
  EXPECT_EQ(hex.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(parse_hex_hash(hex).value(), h);
  std::string upper = hex;
  // toupper needs a value in unsigned char range; a negative char would be undefined behaviour.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_hex_hash(upper).value(), h);
}

TEST(HexHash, RefusesAnythingButSixtyFourHexCharacters) {
  std::string good = hash::hash_hex(sample_hash());
  struct Case {
    std::string text;
    // The text as the error prints it, with quotes around it and with quotes, backslashes and
    // control characters escaped.
    std::string shown;
  };
  // The rows of 63, 65 and 0 characters fail on length. The others have exactly 64, so they reach
  // the digit test and fail there.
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
    auto got = parse_hex_hash(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().kind(), TimeSeriesError::Kind::IntegrityError);
    EXPECT_EQ(got.error().text(), "expected 64 hex chars, got " + c.shown);
  }
}

ContentHash axis_hash() {
  ContentHash h;
  // Fills all 32 bytes, 0xa0 up to 0xbf, so the hex text has letters and changing its case
  // matters.
  for (size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return h;
}

TEST(DatasetNames, BaseNamesRoundTripThroughTheParser) {
  // 3,600,000 milliseconds are one hour, which the name spells PT1H.
  const PackGroup hourly = PackGroup::regular(Period::fixed_millis(3'600'000));
  const PackGroup monthly = PackGroup::regular(Period::months(1));
  const PackGroup axis = PackGroup::irregular(axis_hash());
  const std::string hex = hash::hash_hex(axis_hash());
  struct Case {
    PackKey key;
    std::string name;
  };
  // Zero is a valid length, both for the whole array and inside the element shape.
  const Case cases[] = {
      {{Dtype::F64, {}, 8760, hourly}, "sts_f64_s_8760_PT1H"},
      {{Dtype::F32, {2, 3}, 100, axis}, "nsts_f32_2x3_100_" + hex},
      {{Dtype::Bool, {4}, 0, monthly}, "sts_bool_4_0_P1M"},
      {{Dtype::U8, {1, 0}, 7, hourly}, "sts_u8_1x0_7_PT1H"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dataset_base_name(c.key.dtype, c.key.element_shape, c.key.n, c.key.group), c.name);
    // The suffixed names must give the same key. In "__10_whatever" the later underscore would end
    // up in the group piece if the suffix were not cut first.
    for (const std::string& name : {c.name, c.name + "__1", c.name + "__10_whatever"}) {
      auto parsed = parse_dataset_name(name);
      ASSERT_TRUE(parsed) << name << ": " << parsed.error().to_string();
      EXPECT_EQ(*parsed, c.key) << name;
    }
  }
}

TEST(DatasetNames, ReaderAcceptsWhatWritersNeverWrite) {
  std::string upper = hash::hash_hex(axis_hash());
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Written back, this key would be spelled with "2x3", "5" and lower-case hex, so reading is not
  // the exact inverse of writing.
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
  // The rows follow the parser's order: prefix, number of pieces, dtype, shape, length, then
  // group. "sts_f64_s_8760" has only two underscores after its prefix, so the third cut fails.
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
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace kestrava::common
