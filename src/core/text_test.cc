#include "text.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kestrava {
namespace {

TEST(ParseUnsigned, TakesOnePlusAndLeadingZerosOnly) {
  EXPECT_EQ(text::parse_unsigned<uint8_t>("255"), 255);
  EXPECT_EQ(text::parse_unsigned<uint8_t>("+0009"), 9);
  EXPECT_EQ(text::parse_unsigned<uint8_t>("256"), std::nullopt);
  EXPECT_EQ(text::parse_unsigned<uint64_t>("-0"), std::nullopt);
  EXPECT_EQ(text::parse_unsigned<uint64_t>("+"), std::nullopt);
  EXPECT_EQ(text::parse_unsigned<uint64_t>("1_0"), std::nullopt);
}

TEST(Text, QuotedEscapesQuotesAndBackslashes) {
  EXPECT_EQ(text::quoted("Europe/Berlin"), "\"Europe/Berlin\"");
  EXPECT_EQ(text::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(text::quoted(""), "\"\"");
  EXPECT_EQ(text::quoted(std::string_view("a\nb\0\x01\x7f", 6)), "\"a\\nb\\0\\u{1}\\u{7f}\"");
}

TEST(Text, ListIsBracketed) {
  EXPECT_EQ(text::list(std::vector<size_t>{24, 3}), "[24, 3]");
  EXPECT_EQ(text::list(std::vector<size_t>{}), "[]");
  EXPECT_EQ(text::list(std::vector<int64_t>{-1}), "[-1]");
}

}  // namespace
}  // namespace kestrava
