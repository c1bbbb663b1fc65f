// Window plans of forecast derivation: counts per grid and the exact texts of
// every refusal.
#include "store/transform_plan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrava {
namespace {

constexpr int64_t kHourMs = 3'600'000;
const Instant kJan1 = Instant::at(2024, 1, 1);

// Periods from here are of the fixed kind and compare by length, so h(24) equals the period parsed
// from P1D and is printed that way in the messages.
Period h(int64_t n) { return Period::fixed_millis(n * kHourMs); }
// Calendar months are a separate kind from the fixed periods of h, which the row with a month
// interval over hourly data depends on.
Period m(int32_t n) { return Period::months(n); }

// An empty refusal marks a row as accepted, and only then is count compared. Refused rows carry a
// count of 0 that is not checked.
struct Case {
  std::string label;
  StaticGrid grid;
  Period horizon;
  Period interval;
  uint64_t count = 0;       // when accepted
  std::string refusal{};    // when refused: the exact message
};

TEST(TransformPlan, CountsWindowsOrRefusesWithExactTexts) {
  // 2024 is a leap year, so the step after January 31 is clamped to February 29.
  const Instant jan31 = Instant::at(2024, 1, 31);
  // The counts follow (length - horizon steps) / interval steps + 1. A year of 8760 hours with a
  // 24-hour horizon leaves 8736 hours: 8736 / 24 + 1 = 365 daily windows, or 8736 + 1 = 8737
  // hourly ones. The 31st appears twice on purpose: a one-step horizon is accepted, while three
  // steps are refused at window 1.
  const std::vector<Case> cases = {
      {"a year hourly, daily issue", {h(1), kJan1, 8760}, h(24), h(24), 365},
      {"a year hourly, hourly issue", {h(1), kJan1, 8760}, h(24), h(1), 8737},
      {"48 steps every hour", {h(1), kJan1, 48}, h(24), h(1), 25},
      {"48 steps every 12 h", {h(1), kJan1, 48}, h(24), h(12), 3},
      {"47 steps leave no second window", {h(1), kJan1, 47}, h(24), h(24), 1},
      {"horizon in days over hours", {h(1), kJan1, 48}, *Period::from_iso8601("P1D"), h(24), 2},
      {"zero interval over the whole series", {h(1), kJan1, 48}, h(48), h(0), 1},
      {"horizon equal to the series", {h(1), kJan1, 48}, h(48), h(48), 1},
      {"monthly from the 1st", {m(1), kJan1, 12}, m(3), m(1), 10},
      {"monthly from the 31st, one-step horizon", {m(1), jan31, 12}, m(1), m(1), 12},
      {"horizon not a multiple", {h(1), kJan1, 48}, Period::fixed_millis(90 * 60'000), h(1), 0,
       "horizon PT1H30M is not evenly divisible by resolution PT1H"},
      {"horizon past the series", {h(1), kJan1, 48}, h(72), h(24), 0,
       "horizon P3D (72 steps) exceeds the SingleTimeSeries length (48) at resolution PT1H"},
      {"gaps", {h(1), kJan1, 48}, h(24), h(48), 0,
       "interval P2D is longer than the horizon P1D, which would leave gaps between windows"},
      {"interval not a multiple", {h(1), kJan1, 48}, h(24), Period::fixed_millis(90 * 60'000), 0,
       "interval PT1H30M must be zero or a positive integer multiple of resolution PT1H"},
      {"month interval over hours", {h(1), kJan1, 48}, h(24), m(1), 0,
       "interval P1M must be zero or a positive integer multiple of resolution PT1H"},
      {"zero interval, partial horizon", {h(1), kJan1, 48}, h(24), h(0), 0,
       "a zero interval derives a single window covering the whole series, but horizon P1D (24 "
       "steps) does not span the SingleTimeSeries length (48) at resolution PT1H"},
      {"monthly from the 31st", {m(1), jan31, 12}, m(3), m(1), 0,
       "cannot derive DeterministicSingleTimeSeries at resolution P1M: the source grid steps from "
       "2024-01-31 00:00:00 UTC, whose day of month is clamped by shorter months, so window 1 "
       "could not describe the source's own timestamps -- it would carry their values under "
       "different dates. Anchor the series on a day every month has, or store its instants "
       "explicitly with NonSequentialTimeSeries."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case is planned as the only grid, so the first refusal in derive belongs to that case.
    const StaticGrid grids[] = {c.grid};
    auto plan = TransformPlan::derive(grids, c.horizon, c.interval);
    if (c.refusal.empty()) {
      // The fatal assertion keeps the lines below from dereferencing a failed result.
      ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
      auto grid = plan->for_resolution(c.grid.resolution);
      ASSERT_TRUE(grid.has_value());
      EXPECT_EQ(grid->count, c.count);
      // The plan keeps the interval as requested, zero included, and not its number of steps.
      EXPECT_EQ(grid->interval, c.interval);
    } else {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().kind(), TimeSeriesError::Kind::InvalidParameter);
      // The full text is compared, so rewording a message in plan_grid, or changing how a Period
      // is printed, needs the same edit in this table.
      EXPECT_EQ(plan.error().text(), c.refusal);
    }
  }
}

TEST(TransformPlan, PlansEachResolutionOnItsOwnAndKnowsNoOther) {
  // One horizon means different step counts per grid. P1D is 24 steps of the hourly series, giving
  // (48 - 24) / 24 + 1 = 2, but one step of the daily series, giving (10 - 1) / 1 + 1 = 10.
  const StaticGrid grids[] = {{h(1), kJan1, 48}, {h(24), Instant::at(2024, 3, 1), 10}};
  auto plan = TransformPlan::derive(grids, h(24), h(24));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  EXPECT_EQ(plan->for_resolution(h(1))->count, 2u);
  EXPECT_EQ(plan->for_resolution(h(24))->count, 10u);
  // Two hours is a multiple of the planned hourly resolution, yet the lookup is by equal
  // resolution and does not fall back to a finer grid.
  auto missing = plan->for_resolution(h(2));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TimeSeriesError::Kind::IntegrityError);
  EXPECT_EQ(missing.error().text(), "no static grid was derived for resolution PT2H");

  // An empty span is not an error; Store relies on this to return 0 when no source matches.
  EXPECT_TRUE(TransformPlan::derive({}, h(24), h(24))->empty());
}

}  // namespace
}  // namespace kestrava
