/*
 * Pins the exact output and the accepted range of the text helpers, mostly at their edges: the
 * largest value that fits a type, empty input, embedded nulls and malformed byte sequences.
 */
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
  // One more than uint8_t holds: the result is nothing, not a wrapped 0.
  EXPECT_EQ(text::parse_unsigned<uint8_t>("256"), std::nullopt);
  EXPECT_EQ(text::parse_unsigned<uint64_t>("-0"), std::nullopt);
  EXPECT_EQ(text::parse_unsigned<uint64_t>("+"), std::nullopt);
  EXPECT_EQ(text::parse_unsigned<uint64_t>("1_0"), std::nullopt);
}

TEST(Text, QuotedEscapesQuotesAndBackslashes) {
  EXPECT_EQ(text::quoted("Europe/Berlin"), "\"Europe/Berlin\"");
  EXPECT_EQ(text::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(text::quoted(""), "\"\"");
  // The explicit length of 6 carries the view past the embedded null, where a plain literal would
  // end.
  EXPECT_EQ(text::quoted(std::string_view("a\nb\0\x01\x7f", 6)), "\"a\\nb\\0\\u{1}\\u{7f}\"");
}

TEST(Text, ListIsBracketed) {
  EXPECT_EQ(text::list(std::vector<size_t>{24, 3}), "[24, 3]");
  EXPECT_EQ(text::list(std::vector<size_t>{}), "[]");
  EXPECT_EQ(text::list(std::vector<int64_t>{-1}), "[-1]");
}

TEST(Text, IsUtf8AcceptsWellFormedTextOnly) {
  EXPECT_TRUE(text::is_utf8(""));
  EXPECT_TRUE(text::is_utf8(std::string_view("a\0b", 3)));
  EXPECT_TRUE(text::is_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));  // é € 😀
  EXPECT_TRUE(text::is_utf8("\xf4\x8f\xbf\xbf"));                       // U+10FFFF
  // In order: an impossible first byte, a cut sequence, overlong forms of two and three bytes, the
  // surrogate U+D800, U+110000, a lone continuation byte, and a sequence cut after valid text.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                          "\xf4\x90\x80\x80", "\x80", "a\xe2\x82"})
    EXPECT_FALSE(text::is_utf8(bad)) << text::quoted(bad);
}

}  // namespace
}  // namespace kestrava
