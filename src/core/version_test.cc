/*
 * Exercises the version parser with tables of accepted and refused texts, covering signs, leading
 * zeros, blanks and part counts.
 */
#include "version.h"

#include <gtest/gtest.h>

namespace kestrava::version {
namespace {

TEST(ParseSemver, Accepts) {
  // The last entry is the largest 64-bit value; the refused list holds the number one above it.
  const std::vector<std::pair<std::string, Semver>> ok = {
      {"1.2.3", {1, 2, 3}},
      {"+1.+2.+3", {1, 2, 3}},
      {"01.0.007", {1, 0, 7}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0}},
  };
  for (const auto& [text, want] : ok) EXPECT_EQ(parse_semver(text), want) << text;
}

TEST(ParseSemver, Refuses) {
  for (const char* text :
       {"1.2", "1.2.3.4", "1.2.3.", ".1.2", "1..2", "1.2.-3", "1.2.x", "1.2.+", "1.2.3 ", " 1.2.3",
        "", "..", "1.2.++3", "18446744073709551616.0.0", "1.2.3a"})
    EXPECT_EQ(parse_semver(text), std::nullopt) << '"' << text << '"';
}

}  // namespace
}  // namespace kestrava::version
