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
  for (const char* bad : {"2xq", "", "x", "2x", "x2", "-1", "2x-3", "++2", "+", "2X3", " 2", "S",
                          "18446744073709551616", "2x3 "}) {
    auto got = decode_shape(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind(), TimeSeriesError::Kind::IntegrityError);
    EXPECT_EQ(got.error().text(), fmt::format("bad element shape '{}'", bad));
  }
}

TEST(EncodeShape, RoundTripsThroughDecode) {
  const std::vector<size_t> shapes[] = {{}, {3}, {2, 3}, {0}, {8760, 1, 24}};
  for (const auto& shape : shapes) {
    auto text = encode_shape(shape);
    EXPECT_EQ(decode_shape(text).value(), shape) << text;
  }
  EXPECT_EQ(encode_shape(std::vector<size_t>{}), "s");
  EXPECT_EQ(encode_shape(std::vector<size_t>{2, 3}), "2x3");
}

TEST(ParseUnsigned, TakesOnePlusAndLeadingZerosOnly) {
  EXPECT_EQ(text::parse_unsigned<uint8_t>("255"), 255);
  EXPECT_EQ(text::parse_unsigned<uint8_t>("+0009"), 9);
  EXPECT_EQ(text::parse_unsigned<uint8_t>("256"), std::nullopt);
  EXPECT_EQ(text::parse_unsigned<uint64_t>("-0"), std::nullopt);
  EXPECT_EQ(text::parse_unsigned<uint64_t>("+"), std::nullopt);
  EXPECT_EQ(text::parse_unsigned<uint64_t>("1_0"), std::nullopt);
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
  EXPECT_EQ(parse_hex_hash(hex).value(), h);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_hex_hash(upper).value(), h);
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
    auto got = parse_hex_hash(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().kind(), TimeSeriesError::Kind::IntegrityError);
    EXPECT_EQ(got.error().text(), "expected 64 hex chars, got " + c.shown);
  }
}

}  // namespace
}  // namespace kestrava::common
