/*
 * Checks the period rules, the three forecast types built on them and the instants of
 * Deterministic windows. The validation tests run tables through make or the time_series functions
 * and compare the full error text, with an empty text for success. Rows that break several rules
 * at once fix which failure is reported first. The window tests call the constructors directly,
 * which lets them use arrays that make would refuse. The helpers at the top parse periods, build
 * zero-filled arrays and reduce a status to its text.
 */
#include "types/forecast_series.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "testing/arrays.h"
#include "testing/time_printers.h"
#include "text.h"
#include "types/time_series.h"

namespace kestrava {
namespace {

using testing::array_of;

// A text that does not parse is recorded as a failure, but the test goes on with a zero period
// because this function has to return a value.
Period iso(const char* text) {
  auto p = Period::from_iso8601(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : Period::fixed_millis(0);
}

const Instant kT0 = Instant::at(2024, 1, 1);

// A zero-filled f64 array of any shape (a zero-dimensional shape holds one).
TypedArray zeros(std::vector<size_t> shape) {
  // Starting at 1 makes the empty product give one element for shape [], while any dim of 0, as in
  // [24, 0], gives an array with no elements.
  size_t n = 1;
  for (size_t d : shape) n *= d;
  return testing::f64_array(std::move(shape), std::vector<double>(n, 0.0));
}

std::string outcome(const Status& r) { return r ? "" : r.error().text(); }

// The rule for the interval depends on the count: zero is accepted for 0 or 1 windows, where no
// step between windows is ever taken, and refused from 2 on. A negative interval is refused
// whatever the count.
TEST(ForecastPeriods, ValidateInOrder) {
  struct Case {
    Period resolution, horizon, interval;
    uint64_t count;
    std::string error;
  };
  const std::string kInterval =
      "interval must be strictly positive (zero is allowed only for a forecast with at most one "
      "window)";
  // 1,500,000 nanoseconds is positive but not a whole number of milliseconds. The rows below
  // expect it to be refused in each of the three positions, with the same message as zero.
  const Period sub_ms = Period::fixed(*Duration::from_parts(0, 1'500'000));  // 1.5 ms
  const Case cases[] = {
      {iso("PT1H"), iso("PT24H"), iso("PT24H"), 3, ""},
      {iso("P1M"), iso("P3M"), iso("P1M"), 5, ""},
      // A zero interval serves a forecast of at most one window.
      {iso("PT1H"), iso("PT24H"), iso("PT0S"), 0, ""},
      {iso("PT1H"), iso("PT24H"), iso("PT0S"), 1, ""},
      {iso("P1M"), iso("P1M"), iso("P0M"), 1, ""},
      {iso("PT1H"), iso("PT24H"), iso("PT0S"), 2, kInterval},
      {iso("P1M"), iso("P1M"), iso("P0M"), 2, kInterval},
      {iso("PT1H"), iso("PT24H"), iso("-PT1H"), 1, kInterval},
      {iso("PT1H"), iso("PT24H"), iso("-P1M"), 0, kInterval},
      {iso("PT1H"), iso("PT24H"), sub_ms, 3, kInterval},
      {iso("P0M"), iso("P1M"), iso("P1M"), 1, "resolution must be strictly positive"},
      {iso("PT0S"), iso("PT1H"), iso("PT1H"), 1, "resolution must be strictly positive"},
      {iso("-PT1H"), iso("PT1H"), iso("PT1H"), 1, "resolution must be strictly positive"},
      {sub_ms, iso("PT3S"), iso("PT3S"), 1, "resolution must be strictly positive"},
      {iso("PT1H"), iso("PT0S"), iso("PT1H"), 1, "horizon must be strictly positive"},
      {iso("PT1H"), sub_ms, iso("PT1H"), 1, "horizon must be strictly positive"},
      // The first failure wins: resolution, then horizon, then interval.
      {iso("PT0S"), iso("PT0S"), iso("-PT1H"), 5, "resolution must be strictly positive"},
      {iso("PT1H"), iso("PT0S"), iso("-PT1H"), 5, "horizon must be strictly positive"},
  };
  // The periods and the count are printed on failure because many rows share one expected error.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(time_series::validate_forecast_periods(c.resolution, c.horizon, c.interval,
                                                             c.count)),
              c.error)
        << c.resolution.debug() << " " << c.horizon.debug() << " " << c.interval.debug() << " "
        << c.count;
  }
}

TEST(ForecastPeriods, ComputeHKeepsTheWholeErrorText) {
  struct Case {
    const char* resolution;
    const char* horizon;
    uint64_t h;
    std::string error;
  };
  // H is the horizon divided by the resolution: a day of 15-minute steps gives 96 and a year of
  // months gives 12. A remainder (90 minutes over 1 hour) or a quotient below one (30 minutes over
  // 1 hour) is an error. Messages print periods in normalized form, so PT90M appears as PT1H30M
  // and PT24H as P1D.
  const Case cases[] = {
      {"PT1H", "PT24H", 24, ""},
      {"PT15M", "P1D", 96, ""},
      {"P1M", "P1Y", 12, ""},
      {"PT1H", "PT1H", 1, ""},
      {"PT1H", "PT90M", 0, "invalid parameter: PT1H30M is not a positive integer multiple of PT1H"},
      {"PT1H", "PT30M", 0, "invalid parameter: PT30M is not a positive integer multiple of PT1H"},
      {"P1M", "PT24H", 0, "invalid parameter: cannot combine periods of different kinds: P1M and P1D"},
      {"PT0S", "PT1H", 0, "invalid parameter: period must be strictly positive"},
  };
  for (const auto& c : cases) {
    // Called without validate_forecast_periods before it, so a zero resolution reaches the check
    // inside compute_h, whose wording differs from the one the forecasts report.
    const auto h = time_series::compute_h(iso(c.resolution), iso(c.horizon));
    if (c.error.empty()) {
      ASSERT_TRUE(h) << c.resolution << " " << h.error().text();
      EXPECT_EQ(*h, c.h) << c.resolution;
    } else {
      ASSERT_FALSE(h) << c.resolution;
      // The whole error is compared, kind and text, and the text itself includes the "invalid
      // parameter: " prefix.
      EXPECT_EQ(h.error(), TimeSeriesError::invalid_parameter(c.error));
    }
  }
}

TEST(Deterministic, ValidateInOrder) {
  struct Case {
    const char* resolution;
    const char* horizon;
    const char* interval;
    uint64_t count;
    std::vector<size_t> shape;
    std::string error;
  };
  // With H = 24 and count 3 the array must begin [24, 3], and further dims are free. Swapped axes
  // are refused even though the number of elements is the same. A count of 0 is valid with an
  // empty window axis.
  const Case cases[] = {
      {"PT1H", "PT24H", "PT24H", 3, {24, 3}, ""},
      {"PT1H", "PT24H", "PT24H", 3, {24, 3, 2}, ""},
      {"PT1H", "PT24H", "PT24H", 3, {24, 3, 2, 4}, ""},
      {"PT1H", "PT24H", "PT0S", 1, {24, 1}, ""},
      {"PT1H", "PT24H", "PT24H", 0, {24, 0}, ""},
      {"PT1H", "PT24H", "PT24H", 3, {3, 24}, "Deterministic: expected shape [24, 3], got [3, 24]"},
      {"PT1H", "PT24H", "PT24H", 3, {24, 4, 2},
       "Deterministic: expected shape [24, 3, 2], got [24, 4, 2]"},
      {"PT1H", "PT24H", "PT24H", 3, {24}, "Deterministic: shape [24] must have at least 2 dims [H, count]"},
      {"PT1H", "PT24H", "PT24H", 3, {}, "Deterministic: shape [] must have at least 2 dims [H, count]"},
      {"PT1H", "PT90M", "PT24H", 3, {24, 3},
       "invalid parameter: PT1H30M is not a positive integer multiple of PT1H"},
      {"P1M", "PT24H", "PT24H", 3, {24, 3},
       "invalid parameter: cannot combine periods of different kinds: P1M and P1D"},
      {"P0M", "P1M", "P1M", 3, {1, 3}, "resolution must be strictly positive"},
      {"PT1H", "PT24H", "PT0S", 2, {24, 2},
       "interval must be strictly positive (zero is allowed only for a forecast with at most one "
       "window)"},
      // Earlier checks win over later ones.
      {"PT1H", "PT90M", "PT0S", 2, {1},
       "interval must be strictly positive (zero is allowed only for a forecast with at most one "
       "window)"},
      {"PT1H", "PT90M", "PT24H", 3, {1},
       "invalid parameter: PT1H30M is not a positive integer multiple of PT1H"},
  };
  for (const auto& c : cases) {
    // Everything goes through make, so a row passes only if validate accepts the whole forecast.
    const auto d = Deterministic::make(kT0, iso(c.resolution), iso(c.horizon), iso(c.interval),
                                       c.count, zeros(c.shape), "load");
    EXPECT_EQ(d ? "" : d.error().text(), c.error) << c.horizon << " " << text::list(c.shape);
  }
}

TEST(Deterministic, MakeHoldsTheFieldsWithScalarDescriptors) {
  // Two hourly steps and one window give the shape [2, 1], and a zero interval is allowed because
  // there is just one window. The i32 dtype shows that the descriptors follow the array and are
  // not fixed to f64.
  const auto a = array_of<int32_t>({2, 1}, {7, 8}, Dtype::I32);
  // The array is passed as an lvalue, so make receives a copy and the original can still be
  // compared below.
  const auto d = Deterministic::make(kT0, iso("PT1H"), iso("PT2H"), iso("PT0S"), 1, a, "load");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->name, "load");
  EXPECT_EQ(d->initial_timestamp, kT0);
  EXPECT_EQ(d->count, 1u);
  EXPECT_EQ(d->data, a);
  EXPECT_EQ(d->descriptors(), Descriptors::for_dtype(Dtype::I32));
}

TEST(Probabilistic, ValidateInOrder) {
  struct Case {
    const char* resolution;
    std::vector<double> percentiles;
    std::vector<size_t> shape;
    std::string error;
  };
  // Negative infinity stands first in its row, where the order is still increasing, so only the
  // finiteness check can refuse it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // P is the number of percentiles: two of them with 24 steps and 3 windows require [2, 24, 3].
  // Equal neighbours are refused, since each slice must have its own percentile. An empty list is
  // refused even when the array has a matching first dim of 0.
  const Case cases[] = {
      {"PT1H", {0.1, 0.5, 0.9}, {3, 24, 3}, ""},
      {"PT1H", {0.5}, {1, 24, 3, 2}, ""},
      // Any finite increasing values; the range is not limited.
      {"PT1H", {-5.0, 250.0}, {2, 24, 3}, ""},
      {"PT1H", {}, {0, 24, 3}, "Probabilistic: percentiles must be non-empty"},
      {"PT1H", {0.1, nan}, {2, 24, 3}, "Probabilistic: percentiles must be finite"},
      {"PT1H", {-inf, 0.1}, {2, 24, 3}, "Probabilistic: percentiles must be finite"},
      // Every value is checked for finiteness before any order is.
      {"PT1H", {0.9, 0.1, inf}, {3, 24, 3}, "Probabilistic: percentiles must be finite"},
      {"PT1H", {0.5, 0.5}, {2, 24, 3}, "Probabilistic: percentiles must be strictly increasing"},
      {"PT1H", {0.9, 0.1}, {2, 24, 3}, "Probabilistic: percentiles must be strictly increasing"},
      {"PT1H", {0.1, 0.9}, {24, 3},
       "Probabilistic: shape [24, 3] must have at least 3 dims [P, H, count]"},
      {"PT1H", {0.1, 0.9}, {3, 24, 3},
       "Probabilistic: expected shape [2, 24, 3] (percentiles=2, H=24, count=3), got [3, 24, 3]"},
      {"PT1H", {0.1, 0.9}, {2, 24, 4, 5},
       "Probabilistic: expected shape [2, 24, 3, 5] (percentiles=2, H=24, count=3), got [2, 24, "
       "4, 5]"},
      // Periods first, then percentiles, then H, then the shape.
      {"P0M", {}, {}, "resolution must be strictly positive"},
      {"PT7H", {}, {}, "Probabilistic: percentiles must be non-empty"},
      {"PT7H", {0.5}, {}, "invalid parameter: P1D is not a positive integer multiple of PT7H"},
  };
  for (const auto& c : cases) {
    // The horizon, interval and count are the same for all rows, so H is 24 for PT1H, and PT7H
    // fails because 24 is not a multiple of 7.
    const auto p = Probabilistic::make(kT0, iso(c.resolution), iso("PT24H"), iso("PT24H"), 3,
                                       c.percentiles, zeros(c.shape), "load");
    EXPECT_EQ(p ? "" : p.error().text(), c.error) << text::list(c.percentiles) << " "
                                           << text::list(c.shape);
  }
}

TEST(Scenarios, ValidateInOrder) {
  struct Case {
    const char* resolution;
    uint64_t scenario_count;
    std::vector<size_t> shape;
    std::string error;
  };
  // A scenario_count of 0 is accepted with a first dim of 0, unlike an empty percentile list. The
  // [3, 24, 3, 4] row shows that the expected shape in the message keeps the array's trailing 4
  // and corrects only the prefix.
  const Case cases[] = {
      {"PT1H", 2, {2, 24, 3}, ""},
      {"PT1H", 2, {2, 24, 3, 4}, ""},
      {"PT1H", 0, {0, 24, 3}, ""},
      // Fewer than three dims is no separate failure: it just does not match.
      {"PT1H", 2, {24, 3},
       "Scenarios: expected shape [2, 24, 3] (scenario_count=2, H=24, count=3), got [24, 3]"},
      {"PT1H", 2, {},
       "Scenarios: expected shape [2, 24, 3] (scenario_count=2, H=24, count=3), got []"},
      {"PT1H", 2, {3, 24, 3, 4},
       "Scenarios: expected shape [2, 24, 3, 4] (scenario_count=2, H=24, count=3), got [3, 24, "
       "3, 4]"},
      {"PT0S", 2, {}, "resolution must be strictly positive"},
      {"PT7H", 2, {}, "invalid parameter: P1D is not a positive integer multiple of PT7H"},
  };
  for (const auto& c : cases) {
    const auto s = Scenarios::make(kT0, iso(c.resolution), iso("PT24H"), iso("PT24H"), 3,
                                   c.scenario_count, zeros(c.shape), "load");
    EXPECT_EQ(s ? "" : s.error().text(), c.error) << text::list(c.shape);
  }
}

// Windows issued every 2 hours, each 3 hourly steps long.
class DeterministicGrid : public ::testing::Test {
 protected:
  // The interval is shorter than the horizon, so the windows overlap: window 0 covers hours 0, 1
  // and 2, and window 1 covers hours 2, 3 and 4. A mix-up of interval and resolution would
  // therefore change the results.
  Deterministic forecast{kT0, iso("PT1H"), iso("PT3H"), iso("PT2H"), 2, zeros({3, 2}), "load"};
};

TEST_F(DeterministicGrid, WindowStartsStepByInterval) {
  EXPECT_EQ(forecast.window_start(0), kT0);
  EXPECT_EQ(forecast.window_start(1), Instant::at(2024, 1, 1, 2));
  // Index 2 equals the count and is the first one refused; the instant itself would be
  // representable, so the extent check alone causes the error.
  const auto past = forecast.window_start(2);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(),
            "invalid parameter: index 2 is past the forecast window extent (2)");
}

TEST_F(DeterministicGrid, WindowTimestampsStepByResolutionFromTheWindowStart) {
  const auto w = forecast.window_timestamps(1);
  ASSERT_TRUE(w) << w.error().to_string();
  EXPECT_EQ(*w, (std::vector<Instant>{Instant::at(2024, 1, 1, 2), Instant::at(2024, 1, 1, 3),
                                      Instant::at(2024, 1, 1, 4)}));
  // The bad index is caught by window_start, and its error passes through window_timestamps with
  // the text unchanged.
  const auto past = forecast.window_timestamps(2);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "index 2 is past the forecast window extent (2)");
}

TEST(DeterministicWindows, MonthlyWindowsCountFromTheirOwnStart) {
  // Window 1 is issued on 29 February (31 January plus one month, clamped);
  // its steps count months from there, so its second step is 29 March.
  const Deterministic f(Instant::at(2024, 1, 31), iso("P1M"), iso("P2M"), iso("P1M"), 3,
                        zeros({2, 3}), "monthly");
  // Two months are added to 31 January in one go, which gives 31 March; stepping on from the
  // clamped 29 February would give 29 March.
  EXPECT_EQ(f.window_start(2), Instant::at(2024, 3, 31));
  const auto w = f.window_timestamps(1);
  ASSERT_TRUE(w) << w.error().to_string();
  EXPECT_EQ(*w, (std::vector<Instant>{Instant::at(2024, 2, 29), Instant::at(2024, 3, 29)}));
}

TEST(DeterministicWindows, UnrepresentableInstantsNameTheirAxis) {
  // Starting in November of the last year leaves room for one more month: steps 0 and 1 fall in
  // November and December, and step 2 would need a later year.
  const Instant late = Instant::at(Instant::kMaxYear, 11, 1);
  const Deterministic horizon(late, iso("P1M"), iso("P3M"), iso("P1M"), 1, zeros({3, 1}), "x");
  const auto w = horizon.window_timestamps(0);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(TimeSeriesError::Kind::InvalidParameter));
  EXPECT_EQ(w.error().text(), "timestamp at index 2 on the forecast horizon grid is out of range");

  // Here the two-month interval pushes the start of window 1 out of range, so the error names the
  // window grid and no horizon step is computed.
  const Deterministic windows(late, iso("P1M"), iso("P1M"), iso("P2M"), 2, zeros({1, 2}), "x");
  const auto s = windows.window_timestamps(1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "timestamp at index 1 on the forecast window grid is out of range");
}

TEST(DeterministicWindows, ZeroDimensionalArrayHasNoSteps) {
  // make would refuse this shape for having fewer than two dims, so the value is built directly to
  // reach the case where the array has no leading axis to count.
  const Deterministic f(kT0, iso("PT1H"), iso("PT1H"), iso("PT0S"), 1, zeros({}), "x");
  const auto w = f.window_timestamps(0);
  ASSERT_TRUE(w) << w.error().to_string();
  EXPECT_TRUE(w->empty());
}

}  // namespace
}  // namespace kestrava
