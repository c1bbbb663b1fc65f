/*
 * Pins the stored names and codes against a literal table, so renumbering or renaming a kind fails
 * here, and checks that unknown input gives nothing.
 */
#include "types/time_series.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kestrava {
namespace {

TEST(Codes, TimeSeriesTypeNamesAndCodes) {
  const std::vector<std::pair<std::string, int64_t>> table = {
      {"SingleTimeSeries", 0}, {"NonSequentialTimeSeries", 1},
      {"Deterministic", 2},    {"DeterministicSingleTimeSeries", 3},
      {"Probabilistic", 4},    {"Scenarios", 5},
      {"PersistentTimeSeries", 6}};
  for (const auto& [name, code] : table) {
    auto t = time_series_type::parse(name);
    ASSERT_TRUE(t) << name;
    EXPECT_EQ(time_series_type::code(*t), code);
    EXPECT_EQ(time_series_type::name(*t), name);
    EXPECT_EQ(time_series_type::from_code(code), t);
  }
  // Matching is exact: case, surrounding blanks and the empty string all count. The codes below
  // sit just outside both ends of the range.
  for (const char* bad : {"singletimeseries", " SingleTimeSeries", "SingleTimeSeries ", ""})
    EXPECT_EQ(time_series_type::parse(bad), std::nullopt) << bad;
  EXPECT_EQ(time_series_type::from_code(7), std::nullopt);
  EXPECT_EQ(time_series_type::from_code(-1), std::nullopt);
}

}  // namespace
}  // namespace kestrava
