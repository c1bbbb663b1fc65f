/*
 * Checks the static series types against literal instants and exact error texts, so rewording a
 * message in the library breaks a case here. Grids are first inferred from instants, then read
 * back by index and as a whole; after that come the checks shared by the two types on explicit
 * instants, and last the step function's lookup. The arrays hold nothing but 1.0, because the
 * cases turn on counts and instants and not on the stored numbers. Refusals pin the order of the
 * checks as well as their wording, by giving input that breaks two rules at once.
 */
#include "types/static_series.h"

#include <limits>

#include <gtest/gtest.h>

#include "testing/arrays.h"
#include "testing/time_printers.h"

namespace kestrava {
namespace {

using testing::f64_array;

// Cases spell out only the leading fields; whatever is left off falls to midnight exactly, down to
// the nanosecond.
Instant at(int32_t y, uint32_t mon, uint32_t d, uint32_t h = 0, uint32_t mi = 0,
           uint32_t s = 0, uint32_t ns = 0) {
  return Instant::at(y, mon, d, h, mi, s, ns);
}

// With n = 0 this is still a one-dimensional array, of no steps, which is a different shape from
// zero_dim().
TypedArray values(size_t n) { return f64_array({n}, std::vector<double>(n, 1.0)); }
// One element but no first dimension to count steps by, so the count messages below report 0 for
// it and not 1.
TypedArray zero_dim() { return f64_array({}, {1.0}); }

TEST(SingleTimeSeriesFromTimestamps, InfersTheGrid) {
  struct Case {
    std::vector<Instant> timestamps;
    Period resolution;
  };
  // In the second row 29 February fits a monthly step only by clamping the 31st to the month's
  // end. In the third the steps are 365 and 366 days, so no fixed period fits and the year comes
  // out as 12 months.
  const Case cases[] = {
      {{at(2024, 1, 1), at(2024, 1, 1, 1), at(2024, 1, 1, 2)}, Period::fixed_millis(3'600'000)},
      {{at(2024, 1, 31), at(2024, 2, 29), at(2024, 3, 31)}, Period::months(1)},
      {{at(2023, 1, 1), at(2024, 1, 1), at(2025, 1, 1)}, Period::months(12)},
  };
  for (const auto& c : cases) {
    const auto s = SingleTimeSeries::from_timestamps(c.timestamps, values(c.timestamps.size()),
                                                     "load");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->resolution, c.resolution);
    EXPECT_EQ(s->initial_timestamp, c.timestamps.front());
    EXPECT_EQ(s->length, c.timestamps.size());
    EXPECT_EQ(s->name, "load");
    EXPECT_EQ(s->descriptors(), Descriptors::for_dtype(Dtype::F64));
    // Regenerating every input instant catches a period that fits the first step but not the later
    // ones.
    EXPECT_EQ(s->timestamps(), c.timestamps);
  }
}

TEST(SingleTimeSeriesFromTimestamps, Refusals) {
  struct Case {
    std::vector<Instant> timestamps;
    TypedArray data;
    std::string error;
  };
  // A zero-dimensional array counts as 0 steps: with one instant it fails the count, while with
  // none it passes the count and is refused by the inference, which needs two instants.
  const Case cases[] = {
      {{at(2024, 1, 1), at(2024, 1, 2), at(2024, 1, 3)}, values(4),
       "SingleTimeSeries::from_timestamps: 3 timestamps for 4 value(s); the vector must have one "
       "entry per time step"},
      {{at(2024, 1, 1)}, zero_dim(),
       "SingleTimeSeries::from_timestamps: 1 timestamps for 0 value(s); the vector must have one "
       "entry per time step"},
      // The count is checked before the grid is inferred.
      {{at(2024, 1, 2), at(2024, 1, 1)}, values(3),
       "SingleTimeSeries::from_timestamps: 2 timestamps for 3 value(s); the vector must have one "
       "entry per time step"},
      {{at(2024, 1, 1)}, values(1),
       "cannot infer a resolution from 1 timestamp(s): a grid needs at least two to have a step. "
       "Construct with an explicit resolution instead."},
      {{}, zero_dim(),
       "cannot infer a resolution from 0 timestamp(s): a grid needs at least two to have a step. "
       "Construct with an explicit resolution instead."},
      {{at(2024, 1, 2), at(2024, 1, 1)}, values(2),
       "timestamps must be strictly increasing, but index 1 (2024-01-01 00:00:00 UTC) is not "
       "after index 0 (2024-01-02 00:00:00 UTC)"},
  };
  for (const auto& c : cases) {
    const auto s = SingleTimeSeries::from_timestamps(c.timestamps, c.data, "load");
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error(), TimeSeriesError::invalid_parameter(c.error));
  }
}

TEST(SingleTimeSeriesGrid, FixedGrid) {
  // Steps of 15 minutes put index 3 at 45 minutes and index 9, the last of ten, at 135 minutes,
  // which is 02:15.
  const SingleTimeSeries s(at(2024, 1, 1), Period::fixed_millis(15 * 60'000), 10, values(10),
                           "load");
  EXPECT_EQ(s.timestamp_at(0), at(2024, 1, 1));
  EXPECT_EQ(s.timestamp_at(3), at(2024, 1, 1, 0, 45));
  EXPECT_EQ(s.timestamp_at(9), at(2024, 1, 1, 2, 15));
  const auto all = s.timestamps();
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->size(), 10u);
  EXPECT_EQ(all->back(), at(2024, 1, 1, 2, 15));
}

TEST(SingleTimeSeriesGrid, MonthlyGridCountsEveryStepFromTheStart) {
  // Each instant is the start plus i months, clamped once: 31 March follows
  // 29 February, not 29 March.
  const SingleTimeSeries s(at(2024, 1, 31), Period::months(1), 4, values(4), "load");
  EXPECT_EQ(s.timestamp_at(1), at(2024, 2, 29));
  EXPECT_EQ(s.timestamp_at(2), at(2024, 3, 31));
  // The last step clamps again, to 30 April, although the step before it was on the 31st.
  EXPECT_EQ(s.timestamps(), (std::vector<Instant>{at(2024, 1, 31), at(2024, 2, 29),
                                                  at(2024, 3, 31), at(2024, 4, 30)}));
}

TEST(SingleTimeSeriesGrid, IndexPastTheExtentIsRefused) {
  const SingleTimeSeries s(at(2024, 1, 1), Period::fixed_millis(1000), 10, values(10), "load");
  // Index 10 is the first one past a length of 10. The largest uint64_t shows that the comparison
  // is unsigned: read as signed it would be -1 and pass as below 10.
  for (uint64_t i : {uint64_t{10}, uint64_t{11}, std::numeric_limits<uint64_t>::max()}) {
    const auto t = s.timestamp_at(i);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is(TimeSeriesError::Kind::InvalidParameter));
    EXPECT_EQ(t.error().text(), fmt::format("index {} is past the grid extent (10)", i));
  }
  // With no steps even index 0 is refused, yet asking for the whole grid succeeds with an empty
  // vector.
  const SingleTimeSeries empty(at(2024, 1, 1), Period::fixed_millis(1000), 0, values(0), "e");
  EXPECT_EQ(empty.timestamp_at(0).error().text(), "index 0 is past the grid extent (0)");
  EXPECT_EQ(empty.timestamps(), std::vector<Instant>{});
}

TEST(SingleTimeSeriesGrid, UnrepresentableInstantStopsTheWholeGrid) {
  // Six months after June is December of the last year an instant can hold, so index 7 is the
  // first to fail although the length allows indices up to 11.
  const SingleTimeSeries s(at(Instant::kMaxYear, 6, 1), Period::months(1), 12, values(12), "x");
  EXPECT_EQ(s.timestamp_at(6), at(Instant::kMaxYear, 12, 1));
  const std::string out = "timestamp at index 7 on the grid grid is out of range";
  EXPECT_EQ(s.timestamp_at(7).error().text(), out);
  // One bad step fails the whole call: the seven good instants before it are not returned, and the
  // error is the one timestamp_at gives for index 7.
  const auto all = s.timestamps();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), out);

  // An index beyond the signed step count is out of range, not wrapped.
  const auto huge = std::numeric_limits<uint64_t>::max();
  // The constructor checks nothing, so a huge length over a single value is accepted and the index
  // gets past the extent check to the arithmetic. Cast to signed, huge - 1 would be -2 and give a
  // plausible instant 2 ms before the start.
  const SingleTimeSeries long_grid(at(2024, 1, 1), Period::fixed_millis(1), huge, values(1), "x");
  EXPECT_EQ(long_grid.timestamp_at(huge - 1).error().text(),
            fmt::format("timestamp at index {} on the grid grid is out of range", huge - 1));
}

TEST(ExplicitTimestamps, MakeChecksInOrder) {
  const Instant t0 = at(2024, 1, 1);
  struct Case {
    std::vector<Instant> timestamps;
    TypedArray data;
    std::string error;
  };
  // An empty error marks a row that must succeed. The {1, 2} array is one step of two elements, so
  // it takes one timestamp, and an empty list matches both a zero-length and a zero-dimensional
  // array. A repeated instant is refused just like a step backwards.
  const Case cases[] = {
      {{t0, at(2024, 1, 2), at(2024, 3, 1)}, values(3), ""},
      {{t0, at(2024, 1, 1, 0, 0, 0, 1)}, values(2), ""},  // a nanosecond apart
      {{t0}, f64_array({1, 2}, {1, 2}), ""},
      {{}, values(0), ""},
      {{}, zero_dim(), ""},
      {{t0, t0}, values(2), "timestamps must be strictly increasing"},
      {{t0, at(2024, 1, 3), at(2024, 1, 2)}, values(3), "timestamps must be strictly increasing"},
      {{t0, at(2024, 1, 2)}, values(3), "timestamp count 2 does not match data length 3"},
      {{t0}, zero_dim(), "timestamp count 1 does not match data length 0"},
      // The count is checked before the order.
      {{t0, t0}, values(3), "timestamp count 2 does not match data length 3"},
  };
  for (const auto& c : cases) {
    // Both types get the same input and must answer with the same text, since breakpoints follow
    // the same rules as timestamps.
    const auto n = NonSequentialTimeSeries::make(c.timestamps, c.data, "load");
    const auto p = PersistentTimeSeries::make(c.timestamps, c.data, "load");
    EXPECT_EQ(n ? "" : n.error().text(), c.error);
    EXPECT_EQ(p ? "" : p.error().text(), c.error);
    if (n) {
      EXPECT_EQ(n->length, c.timestamps.size());
      EXPECT_EQ(n->descriptors(), Descriptors::for_dtype(Dtype::F64));
      // Reading a checked series as breakpoints must equal building the step function from the
      // same parts.
      EXPECT_EQ(PersistentTimeSeries(*n), *p);
    }
  }
}

// Breakpoints at hours 0, 6 and 24 give two steps of different lengths and an open-ended last one.
class PersistentIndexAt : public ::testing::Test {
 protected:
  const Instant t0 = at(2024, 1, 1);
  const Instant t1 = at(2024, 1, 1, 6);
  const Instant t2 = at(2024, 1, 2);
  // Members are initialized in declaration order, so this one has to stay below the three instants
  // it is built from.
  PersistentTimeSeries steps{{t0, t1, t2}, values(3), "price"};
};

TEST_F(PersistentIndexAt, TheBreakpointInForce) {
  struct Case {
    Instant t;
    size_t index;
  };
  // A breakpoint belongs to the step it starts: exactly at t1 the index is 1, one nanosecond
  // earlier it is still 0. The 2030 row shows that the last step has no end.
  const Case cases[] = {
      {t0, 0},
      {at(2024, 1, 1, 3), 0},
      {at(2024, 1, 1, 5, 59, 59, 999'999'999), 0},  // just before the second breakpoint
      {t1, 1},
      {t2, 2},
      {at(2030, 1, 1), 2},
  };
  for (const auto& c : cases) {
    const auto i = steps.index_at(c.t);
    ASSERT_TRUE(i) << c.t.to_string() << ": " << i.error().text();
    EXPECT_EQ(*i, c.index) << c.t.to_string();
  }
}

TEST_F(PersistentIndexAt, NoValueBeforeTheFirstBreakpoint) {
  // One nanosecond before the first breakpoint is the closest instant that must be refused, and it
  // makes the message print all nine fractional digits.
  const auto i = steps.index_at(at(2023, 12, 31, 23, 59, 59, 999'999'999));
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().text(),
            "PersistentTimeSeries 'price' has no value at 2023-12-31 23:59:59.999999999 UTC: it is "
            "before the first breakpoint 2024-01-01 00:00:00 UTC, where a step function is "
            "undefined");
}

TEST(PersistentIndexAtEmpty, NoBreakpointsNoValue) {
  const PersistentTimeSeries empty({}, values(0), "price");
  // An empty series has no first breakpoint to name, so it has a message of its own. The quarter
  // second is printed with three digits, .250, and not padded to nine.
  const auto i = empty.index_at(at(2024, 1, 1, 0, 0, 0, 250'000'000));
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().text(),
            "PersistentTimeSeries 'price' has no breakpoints, so it has no value at 2024-01-01 "
            "00:00:00.250 UTC");
}

}  // namespace
}  // namespace kestrava
