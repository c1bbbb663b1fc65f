/*
 * Checks how a requested slice of a stored time series becomes something a reader can use, and
 * which error text comes back when it cannot. A `ReadWindow` (start, `len`, `count`) is resolved
 * against a metadata row into a half-open `TimeRange`, while `resolve_windows` goes from such a
 * range to half-open window indices on a forecast grid. Slices of calendar grids must also
 * regenerate the stored instants when stepped from their own first instant, which
 * `require_anchorable_slice` decides. The helpers at the top build small rows around 1 January
 * 2024, and the table-driven tests compare results or complete messages, so a reworded message in
 * the library fails here.
 */
#include "store/read_window.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/time_printers.h"

namespace kestrava {
namespace {

using K = TimeSeriesError::Kind;

// Covers January 2024 only, with minute precision. Instants in other months or years, or with a
// sub-second part such as the one-millisecond ends below, are spelled out with `Instant::at`.
Instant at(uint32_t day, uint32_t hour = 0, uint32_t minute = 0) {
  return Instant::at(2024, 1, day, hour, minute);
}

// Ten hourly steps from 1 January 2024.
TimeSeriesMetadata single_row() {
  // Steps 0 to 9 fall at 00:00 to 09:00, so 09:00 is the last valid start and 10:00 is the
  // exclusive end of the whole series.
  TimeSeriesMetadata row;
  row.name = "load";
  row.time_series_type = TimeSeriesType::SingleTimeSeries;
  row.initial_timestamp = at(1);
  row.resolution = Period::fixed_millis(3'600'000);
  row.length = 10;
  return row;
}

// Four windows issued every six hours from 1 January 2024.
TimeSeriesMetadata forecast_row(TimeSeriesType type = TimeSeriesType::Deterministic) {
  // Windows 0 to 3 are issued at 00:00, 06:00, 12:00 and 18:00, and index 4 would be 2 January
  // 00:00. The type is a parameter because the same grid serves other forecast types, whose names
  // appear in the expected messages. `length` is not set here: forecasts are sized by `count`.
  TimeSeriesMetadata row;
  row.name = "fc";
  row.time_series_type = type;
  row.initial_timestamp = at(1);
  row.resolution = Period::fixed_millis(3'600'000);
  row.horizon = Period::fixed_millis(6 * 3'600'000);
  row.interval = Period::fixed_millis(6 * 3'600'000);
  row.count = 4;
  return row;
}

// One window with a zero interval.
TimeSeriesMetadata single_window_row() {
  // The interval and the count change together, because a zero interval is accepted only when
  // there is a single window.
  TimeSeriesMetadata row = forecast_row();
  row.interval = Period::fixed_millis(0);
  row.count = 1;
  return row;
}

// Instants at 00:00, 01:00 and 03:00 on 1 January 2024.
TimeSeriesMetadata explicit_row(TimeSeriesType type) {
  // Neither a start nor a resolution is set, since the instants themselves are the axis. The gap
  // between 01:00 and 03:00 is deliberate: 02:00 lies inside the series without being stored.
  // `length` has to be kept equal to the number of timestamps by hand.
  TimeSeriesMetadata row;
  row.name = "axis";
  row.time_series_type = type;
  row.timestamps = std::vector<Instant>{at(1, 0), at(1, 1), at(1, 3)};
  row.length = 3;
  return row;
}

// The table fills this struct by position, so the field order matters: a refused case must write
// `{}, {}, false` and a kind before it can give its error text. `row` is a factory, which gives
// each case a fresh row.
struct Case {
  std::string label;
  std::function<TimeSeriesMetadata()> row;
  ReadWindow window;
  // Expected range when `error` is empty.
  Instant start{};
  // Exclusive: three hourly steps from 02:00 end at 05:00.
  Instant end{};
  bool zoneless = false;
  K kind = K::InvalidParameter;
  // Doubles as the switch between the two outcomes. A refused case left without a text would be
  // checked as a success.
  std::string error{};
};

// Takes the row by value, so `f` edits a private copy that is then returned. It serves to break
// one column of an otherwise valid row.
TimeSeriesMetadata without(TimeSeriesMetadata row, std::function<void(TimeSeriesMetadata&)> f) {
  f(row);
  return row;
}

TEST(ReadWindowResolve, ResolvesOrRefusesWithExactTexts) {
  // Wrapped in lambdas because a default argument is not part of a function's type: `forecast_row`
  // itself could not be stored as a function taking no arguments.
  const auto single = [] { return single_row(); };
  const auto det = [] { return forecast_row(); };
  const auto nonseq = [] { return explicit_row(TimeSeriesType::NonSequentialTimeSeries); };
  const auto persistent = [] { return explicit_row(TimeSeriesType::PersistentTimeSeries); };
  // On a regular grid the end is the instant of the first step or window not selected: two
  // six-hour windows from 06:00 end at 18:00. An explicit axis has no step to add, so the end is
  // the next stored instant, and after the last one it is that instant plus one millisecond:
  // 03:00:00.001. The same millisecond closes the single window with a zero interval. Starts that
  // miss the grid or axis are refused, not rounded.
  const std::vector<Case> cases = {
      // SingleTimeSeries
      {"len alone selects from the first step", single, {.len = 10}, at(1, 0), at(1, 10)},
      {"len past the end", single, {.len = 11}, {}, {}, false, K::InvalidParameter,
       "requested 11 timesteps from index 0, past the end of the 10 stored"},
      {"start on the last step", single, {.start = at(1, 9)}, at(1, 9), at(1, 10)},
      {"start one step past the last", single, {.start = at(1, 10)}, {}, {}, false,
       K::InvalidParameter,
       "start_time is past the last timestep (resolves to index 10, but only 10 step(s) are "
       "stored)"},
      {"start between grid points", single, {.start = at(1, 2, 30)}, {}, {}, false,
       K::InvalidParameter,
       "timestamp 2024-01-01 02:30:00 UTC is not aligned to the PT1H grid starting at "
       "2024-01-01 00:00:00 UTC"},
      {"start before the grid", single, {.start = Instant::at(2023, 12, 31, 23)}, {}, {}, false,
       K::InvalidParameter,
       "timestamp 2023-12-31 23:00:00 UTC is before the PT1H grid starting at 2024-01-01 "
       "00:00:00 UTC"},
      {"zero len", single, {.start = at(1, 2), .len = 0}, {}, {}, false, K::InvalidParameter,
       "requested 0 timesteps; a read selects at least one"},
      {"count on a static series", single, {.count = 1}, {}, {}, false, K::InvalidParameter,
       "count selects forecast windows and does not apply to a SingleTimeSeries; use len"},
      {"zoneless start keeps its flag", single, {.start = at(1, 2), .zoneless = true, .len = 3},
       at(1, 2), at(1, 5), true},
      {"row without resolution",
       [] { return without(single_row(), [](auto& r) { r.resolution.reset(); }); },
       {.len = 1}, {}, {}, false, K::IntegrityError, "SingleTimeSeries missing resolution"},
      {"non-positive resolution",
       [] {
         // A zero resolution is present but unusable, which gives a different error kind from the
         // absent one in the case above.
         return without(single_row(), [](auto& r) { r.resolution = Period::fixed_millis(0); });
       },
       {.len = 1}, {}, {}, false, K::InvalidParameter, "period must be strictly positive"},
      // Forecasts
      {"count from a window start", det, {.start = at(1, 6), .count = 2}, at(1, 6), at(1, 18)},
      {"count past the end", det, {.start = at(1, 6), .count = 4}, {}, {}, false,
       K::InvalidParameter, "requested 4 windows from index 1, past the end of the 4 stored"},
      {"zero count", det, {.count = 0}, {}, {}, false, K::InvalidParameter,
       "requested 0 windows; a read selects at least one"},
      {"start past the last window", det, {.start = at(2, 0)}, {}, {}, false,
       K::InvalidParameter,
       "start_time is past the last window (resolves to window index 4, but only 4 window(s) "
       "are stored)"},
      {"start off the window grid", det, {.start = at(1, 7)}, {}, {}, false, K::InvalidParameter,
       "timestamp 2024-01-01 07:00:00 UTC is not aligned to the PT6H grid starting at "
       "2024-01-01 00:00:00 UTC"},
      {"len on a forecast", [] { return forecast_row(TimeSeriesType::Scenarios); }, {.len = 1},
       {}, {}, false, K::InvalidParameter,
       "len selects timesteps and does not apply to a Scenarios, whose windows are selected by "
       "count"},
      {"forecast row without interval names the article label",
       [] {
         // The window asks for `count = 1` because an entirely empty window would return before
         // the missing interval was noticed.
         return without(forecast_row(TimeSeriesType::DeterministicSingleTimeSeries),
                        [](auto& r) { r.interval.reset(); });
       },
       {.count = 1}, {}, {}, false, K::IntegrityError,
       "a DeterministicSingleTimeSeries missing interval"},
      {"zero interval: the one window is one millisecond long", [] { return single_window_row(); },
       {.count = 1}, at(1), Instant::at(2024, 1, 1, 0, 0, 0, 1'000'000)},
      {"zero interval: a later start", [] { return single_window_row(); }, {.start = at(1, 6)},
       {}, {}, false, K::InvalidParameter,
       "forecast start_time must align to a window boundary (initial_timestamp + k·interval)"},
      {"zero interval: two windows", [] { return single_window_row(); }, {.count = 2}, {}, {},
       false, K::InvalidParameter,
       "requested 2 windows from index 0, past the end of the 1 stored"},
      // Explicit time axes
      {"window ending at the last timestamp", nonseq, {.start = at(1, 1)}, at(1, 1),
       Instant::at(2024, 1, 1, 3, 0, 0, 1'000'000)},
      {"len ends at the next stored instant", nonseq, {.len = 2}, at(1, 0), at(1, 3)},
      {"start not on the axis", nonseq, {.start = at(1, 2)}, {}, {}, false, K::InvalidParameter,
       "start_time 2024-01-01 02:00:00 UTC is not one of this NonSequentialTimeSeries' "
       "timestamps"},
      {"persistent start between breakpoints points to the range read", persistent,
       {.start = at(1, 2)}, {}, {}, false, K::InvalidParameter,
       "start_time 2024-01-01 02:00:00 UTC is not one of this PersistentTimeSeries' breakpoints. "
       "Read it by time range to begin at the breakpoint in force at an arbitrary instant"},
      {"persistent len past the end", persistent, {.start = at(1, 1), .len = 3}, {}, {}, false,
       K::InvalidParameter, "requested 3 breakpoints from index 1, past the end of the 3 stored"},
      {"count on an explicit axis", persistent, {.count = 1}, {}, {}, false, K::InvalidParameter,
       "count selects forecast windows and does not apply to a PersistentTimeSeries; use len"},
      {"axis not loaded",
       [] {
         // Resetting the optional means the axis was never supplied, reported as an integrity
         // error. The next case keeps the optional but empties the vector, which is a valid row
         // with nothing to select and so an invalid parameter. `length` stays 3 in both.
         return without(explicit_row(TimeSeriesType::PersistentTimeSeries),
                        [](auto& r) { r.timestamps.reset(); });
       },
       {.len = 1}, {}, {}, false, K::IntegrityError, "PersistentTimeSeries missing breakpoints"},
      {"empty axis",
       [] {
         return without(explicit_row(TimeSeriesType::NonSequentialTimeSeries),
                        [](auto& r) { r.timestamps->clear(); });
       },
       {.len = 1}, {}, {}, false, K::InvalidParameter,
       "cannot select a window of an empty NonSequentialTimeSeries"},
  };
  for (const Case& c : cases) {
    // Names the case in failure output. The `ASSERT_` macros below leave the whole test function,
    // so the first one to fail also skips the remaining cases.
    SCOPED_TRACE(c.label);
    // The row is a temporary that ends with this statement, so the result must own whatever it
    // reports.
    auto r = c.window.resolve(c.row());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      // The result has two layers: success or error outside, and inside an optional range whose
      // absence means no restriction. Both are checked before the double dereference.
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(**r, (TimeRange{c.start, c.end, c.zoneless}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(ReadWindowResolve, EmptyWindowSelectsEverythingWithoutLookingAtTheRow) {
  // A row lacking every column would be refused if it were examined.
  TimeSeriesMetadata broken;
  // The zoneless flag alone selects nothing, so a window carrying only that flag still counts as
  // empty.
  for (const ReadWindow w : {ReadWindow{}, ReadWindow{.zoneless = true}}) {
    auto r = w.resolve(broken);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
}

// With no start in the window, the flag has to come from the row's `time_reference`. Both
// references are tried on the same row so that a constant answer cannot pass.
TEST(ReadWindowResolve, WithoutStartTheRangeTakesTheRowsZonelessness) {
  TimeSeriesMetadata row = single_row();
  row.time_reference = TimeReference(TimeReference::Zoneless{});
  auto r = ReadWindow{.len = 1}.resolve(row);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->zoneless);
  row.time_reference = TimeReference(TimeReference::Utc{});
  r = ReadWindow{.len = 1}.resolve(row);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->zoneless);
}

TEST(ReadWindowDebug, NamesEveryField) {
  // The inner parentheses are required: the preprocessor would otherwise split the macro arguments
  // at the commas inside the braces.
  EXPECT_EQ((ReadWindow{.start = at(1, 6), .count = 2}).debug(),
            "ReadWindow { start: Some(2024-01-01T06:00:00Z), zoneless: false, len: None, count: "
            "Some(2) }");
}

// resolve_windows over the six-hourly forecast of four windows.
struct WindowsCase {
  std::string label;
  std::optional<TimeRange> range;
  // Holds the first index, the index after the last, and the instant at which the selection
  // starts. `{1, 3, at(1, 6)}` therefore means windows 1 and 2.
  WindowSelection expected{};
  std::string error{};
};

// A window belongs to the range when its issue instant does; its horizon plays no part. A range
// from 31 December to 07:00 takes the windows at 00:00 and 06:00, giving `{0, 2}`. A start before
// the grid need not align with it, while a start inside the grid must. An empty range gives `{0,
// 0}` but keeps its own start instant.
TEST(ResolveWindows, SelectsTheWindowsIssuedInTheRange) {
  const Period six_hours = Period::fixed_millis(6 * 3'600'000);
  const std::vector<WindowsCase> cases = {
      {"no range: every window", std::nullopt, {0, 4, at(1)}},
      {"range wholly before the first window", TimeRange{Instant::at(2023, 12, 30), Instant::at(2023, 12, 31)},
       {0, 0, at(1)}},
      {"range from before the grid into it", TimeRange{Instant::at(2023, 12, 31), at(1, 7)},
       {0, 2, at(1)}},
      {"range from a window issue instant", TimeRange{at(1, 6), at(1, 18)}, {1, 3, at(1, 6)}},
      {"end on an issue instant excludes that window", TimeRange{at(1, 6), at(1, 12)},
       {1, 2, at(1, 6)}},
      {"range past the last window's issue", TimeRange{at(1, 18), at(5)}, {3, 4, at(1, 18)}},
      {"empty range on an issue instant", TimeRange{at(1, 6), at(1, 6)}, {0, 0, at(1, 6)}},
      {"start off the window grid", TimeRange{at(1, 7), at(2)}, {},
       "forecast start_time must align to a window boundary (initial_timestamp + k·interval)"},
      {"start on the grid after the last window", TimeRange{at(2), at(3)}, {},
       "forecast start_time is past the last window (resolves to window index 4, but only 4 "
       "window(s) are stored)"},
      {"end before start", TimeRange{at(1, 6), at(1, 0)}, {}, "end < start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = resolve_windows(at(1), six_hours, 4, c.range, "fc");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), K::InvalidParameter);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(ResolveWindows, IntervalRules) {
  // Six hours after the only issue instant. A zero interval cannot step there, so this start fails
  // alignment even with one window.
  const TimeRange later{at(1, 6), at(2)};
  const TimeRange from_start{at(1), at(2)};
  // Ends exactly at the issue instant, and since the end is exclusive the result is `{0, 0}`.
  const TimeRange before{Instant::at(2023, 12, 31), at(1)};
  const std::string positive = "forecast interval must be positive";
  const std::string align =
      "forecast start_time must align to a window boundary (initial_timestamp + k·interval)";
  struct IntervalCase {
    std::string label;
    Period interval;
    uint64_t count;
    TimeRange range;
    // Here the presence of a value marks success, not an empty error text. In the table the outer
    // braces build the optional and the inner ones the selection.
    std::optional<WindowSelection> expected;
    std::string error;
  };
  const std::vector<IntervalCase> cases = {
      {"zero span, one window", Period::fixed_millis(0), 1, from_start, {{0, 1, at(1)}}, ""},
      {"zero months, one window", Period::months(0), 1, from_start, {{0, 1, at(1)}}, ""},
      {"zero interval, range ending at the issue", Period::fixed_millis(0), 1, before,
       {{0, 0, at(1)}}, ""},
      {"zero interval, later start", Period::fixed_millis(0), 1, later, {}, align},
      {"zero interval, two windows", Period::fixed_millis(0), 2, from_start, {}, positive},
      {"negative interval", Period::fixed_millis(-1000), 2, from_start, {}, positive},
      {"sub-millisecond interval",
       Period::fixed(*Duration::from_parts(0, 500)), 2, from_start, {}, positive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = resolve_windows(at(1), c.interval, c.count, c.range, "fc");
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// A monthly grid from 31 January 2024 steps to 29 February, 31 March,
// 30 April, 31 May: a grid re-anchored at a clamped day does not come back.
TEST(ResolveWindows, MonthlyWindowsFromTheThirtyFirstRefuseAClampedStart) {
  // With a count of 4 the stored windows are 31 January, 29 February, 31 March and 30 April.
  const Instant jan31 = Instant::at(2024, 1, 31);
  const Period month = Period::months(1);
  // Takes windows 1 and 2. Stepping a month from 29 February gives 29 March, but the series stores
  // 31 March, so the slice cannot be described by a start and a period.
  auto two = resolve_windows(jan31, month, 4,
                             TimeRange{Instant::at(2024, 2, 29), Instant::at(2024, 4, 1)}, "fc");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(),
            "series \"fc\": a P1M slice starting at window 1 cannot be expressed as a grid of its "
            "own. The stored grid steps from 2024-01-31 00:00:00 UTC, whose day of month is "
            "clamped by shorter months, so the slice does not begin on a day that regenerates "
            "it. Re-anchored at 2024-02-29 00:00:00 UTC it would report 2024-03-29 00:00:00 UTC "
            "where the series stores 2024-03-31 00:00:00 UTC. Read the series whole and slice "
            "the materialized timestamps, or store an explicit instant per value with "
            "NonSequentialTimeSeries.");
  // Ending on 1 March leaves only window 1. A lone window has no following step to get wrong, so
  // the clamped start is accepted.
  auto one = resolve_windows(jan31, month, 4,
                             TimeRange{Instant::at(2024, 2, 29), Instant::at(2024, 3, 1)}, "fc");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (WindowSelection{1, 2, Instant::at(2024, 2, 29)}));
  // Issued on the 1st, every slice re-anchors.
  auto first_of_month = resolve_windows(
      Instant::at(2024, 1, 1), month, 4,
      TimeRange{Instant::at(2024, 2, 1), Instant::at(2024, 5, 1)}, "fc");
  ASSERT_TRUE(first_of_month);
  // Windows 1 to 3 are issued on 1 February, 1 March and 1 April. The first day exists in each
  // month, so no clamping occurs.
  EXPECT_EQ(*first_of_month, (WindowSelection{1, 4, Instant::at(2024, 2, 1)}));
}

TEST(RequireAnchorableSlice, AcceptsWhatRegeneratesAndExplainsWhatDoesNot) {
  const Instant jan31 = Instant::at(2024, 1, 31);
  const Period month = Period::months(1);
  // From step 0, a single step, the same day of month, and fixed spans pass.
  EXPECT_TRUE(require_anchorable_slice(month, jan31, 0, 5, "s", "timestep"));
  // Step 3 is 30 April, a clamped day, but a slice of one step never advances from it.
  EXPECT_TRUE(require_anchorable_slice(month, jan31, 3, 1, "s", "timestep"));
  // Step 2 is 31 March. Stepping from there gives 30 April and 31 May, the same instants the
  // original grid produces.
  EXPECT_TRUE(require_anchorable_slice(month, jan31, 2, 3, "s", "timestep"));
  // A fixed span adds the same duration at each step, so any starting step regenerates the rest.
  EXPECT_TRUE(require_anchorable_slice(Period::fixed_millis(1000), jan31, 7, 9, "s", "timestep"));
  // The same clamped start with two steps is refused: 30 April leads to 30 May where 31 May is
  // stored. The quotes in the name check that it is escaped in the message, and the last argument
  // supplies the word used for a step.
  auto r = require_anchorable_slice(month, jan31, 3, 2, "a \"b\"", "timestep");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::InvalidParameter);
  EXPECT_EQ(r.error().text(),
            "series \"a \\\"b\\\"\": a P1M slice starting at timestep 3 cannot be expressed as a "
            "grid of its own. The stored grid steps from 2024-01-31 00:00:00 UTC, whose day of "
            "month is clamped by shorter months, so the slice does not begin on a day that "
            "regenerates it. Re-anchored at 2024-04-30 00:00:00 UTC it would report 2024-05-30 "
            "00:00:00 UTC where the series stores 2024-05-31 00:00:00 UTC. Read the series whole "
            "and slice the materialized timestamps, or store an explicit instant per value with "
            "NonSequentialTimeSeries.");
}

}  // namespace
}  // namespace kestrava
