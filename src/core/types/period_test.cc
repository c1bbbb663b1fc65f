/*
 * Checks periods from text to grid: ISO 8601 durations are parsed and written back, periods are
 * compared, hashed and ordered, and then steps are added, counted, divided and inferred on
 * timelines. Two short helpers build fixed and month periods and a third builds instants, so the
 * case tables read as data. Loops print the input or canonical text on a failure, which identifies
 * the row. Failures are mostly pinned by their full message, so rewording an error means changing
 * the expected strings here too. The hard cases are month-end clamping, sub-millisecond spans and
 * the limits of 32-bit and 64-bit counts.
 */
#include "types/period.h"

#include <limits>
#include <map>
#include <unordered_map>

#include <gtest/gtest.h>

#include "testing/time_printers.h"

namespace kestrava {
namespace {

using ::testing::TestWithParam;

Period ms(int64_t v) { return Period::fixed_millis(v); }
Period mo(int32_t v) { return Period::months(v); }
// The last argument is nanoseconds, not milliseconds: at(2024, 1, 1, 0, 0, 0, 7) is 7 ns past
// midnight, and a half second is 500'000'000.
Instant at(int32_t y, uint32_t mon, uint32_t d, uint32_t h = 0, uint32_t mi = 0,
           uint32_t s = 0, uint32_t ns = 0) {
  return Instant::at(y, mon, d, h, mi, s, ns);
}

// A successful result becomes "<ok P1M>" or the like, so a case that unexpectedly parses fails the
// comparison and shows what it gave, without reading an error that is not there.
std::string error_text(const Result<Period>& r) {
  return r ? std::string("<ok ") + r->to_iso8601() + ">" : r.error().text();
}

TEST(PeriodParse, AcceptsTheGrammar) {
  struct Case {
    const char* text;
    Period expected;
  };
  // Components of one kind add up in whatever order and number they come: P1DT12H is 86'400'000 +
  // 43'200'000 ms, P1M1Y is 1 + 12 months, and PT1H1H is two hours. An empty time part is accepted
  // after a date part, as in P1DT. The 32-bit month range applies to the signed count, so
  // -2147483648 fits although +2147483648 does not.
  const Case cases[] = {
      {"PT1H", ms(3'600'000)},
      {"P1D", ms(86'400'000)},
      {"P1W", ms(604'800'000)},
      {"P1DT12H", ms(129'600'000)},
      {"PT0.5S", ms(500)},
      {"PT1.25S", ms(1'250)},
      {"PT0.05S", ms(50)},
      {"PT1.123S", ms(1'123)},
      {"P1M", mo(1)},
      {"P1Y", mo(12)},
      {"P12M", mo(12)},
      {"P1Y2M", mo(14)},
      {"P1M1Y", mo(13)},
      {"PT1H1H", ms(7'200'000)},
      {"-PT1H", ms(-3'600'000)},
      {"-P1M", mo(-1)},
      {"P1DT", ms(86'400'000)},
      {" PT1H ", ms(3'600'000)},
      {"\t\nPT1H\r", ms(3'600'000)},
      // U+00A0 and U+3000 are white space in the Unicode sense.
      {"\xC2\xA0PT1H\xE3\x80\x80", ms(3'600'000)},
      {"P1d", ms(86'400'000)},
      {"PT1h30m", ms(5'400'000)},
      {"P0D", ms(0)},
      {"PT0S", ms(0)},
      {"P0M", mo(0)},
      {"-P2147483648M", mo(std::numeric_limits<int32_t>::min())},
      {"P2147483647M", mo(std::numeric_limits<int32_t>::max())},
  };
  for (const auto& c : cases) {
    auto p = Period::from_iso8601(c.text);
    // Stops the test before the result is dereferenced below; the error in the message is only
    // read when the parse has failed.
    ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error().text();
    EXPECT_EQ(*p, c.expected) << c.text << " gave " << p->debug();
  }
  // The largest millisecond total there is, reached through seconds.
  auto big = Period::from_iso8601("PT9223372036854775.807S");
  ASSERT_TRUE(big.has_value());
  // 9223372036854775.807 s is exactly 2^63 - 1 ms, so the fraction must be added to the scaled
  // seconds without overflowing.
  EXPECT_EQ(big->span().whole_millis(), std::numeric_limits<int64_t>::max());
}

TEST(PeriodParse, RefusesMalformedTextWithItsTrimmedSpelling) {
  // Unit letters may be lower case, but P and T may not. Only seconds take a fraction, with one to
  // three digits after the point and at least one before it. For the overflow rows,
  // 768614336404564651 years times 12 is 9223372036854775812 months, 5 above the 64-bit maximum,
  // while the two month counts of 2^62 each fit and only their sum, 2^63, does not.
  const char* invalid_texts[] = {
      "", "P", "PT", "-P", "+PT1H", "pt1h", "p1D", "P1.5D", "PT1.5H", "PT1.2345S", "PT1.S",
      "PT.5S", "P1H", "PT1D", "PT1W", "PT1Y", "PT1HT1M", "P1", "P 1D", "P2147483648M",
      "-P2147483649M", "P1X", "PD", "PT1.2.3S", "P-1D", "P1tT1H", "PZürich",
      // Every product and sum is overflow-checked.
      "P9223372036854775808D", "P106751991167301D", "P768614336404564651Y",
      "PT9223372036854775807S", "PT9223372036854775807H1H", "P4611686018427387904M4611686018427387904M",
  };
  for (const char* text : invalid_texts) {
    const auto r = Period::from_iso8601(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), TimeSeriesError::Kind::InvalidParameter);
    // The message quotes the text after trimming; no text in the table has outer white space, so
    // it can be compared with the input unchanged.
    EXPECT_EQ(r.error().text(), fmt::format("invalid ISO-8601 period '{}'", text)) << text;
  }
  EXPECT_EQ(error_text(Period::from_iso8601("  P1X  ")), "invalid ISO-8601 period 'P1X'");
}

TEST(PeriodParse, MixingIsReportedOnlyAfterEveryComponentReads) {
  EXPECT_EQ(error_text(Period::from_iso8601("P1Y1D")),
            "ISO-8601 period 'P1Y1D' mixes calendar (Y/M) and fixed (D/H/M/S) units");
  EXPECT_EQ(error_text(Period::from_iso8601(" P1MT1H")),
            "ISO-8601 period 'P1MT1H' mixes calendar (Y/M) and fixed (D/H/M/S) units");
  // Weeks belong to the fixed kind although the message lists only D/H/M/S. The kind of an M
  // depends on its side of the T: months before it, minutes after it.
  EXPECT_EQ(error_text(Period::from_iso8601("P1W1M")),
            "ISO-8601 period 'P1W1M' mixes calendar (Y/M) and fixed (D/H/M/S) units");
  // A component error wins over mixing, wherever it sits.
  EXPECT_EQ(error_text(Period::from_iso8601("P1YT1X")), "invalid ISO-8601 period 'P1YT1X'");
  EXPECT_EQ(error_text(Period::from_iso8601("P1Y1DT1.S")),
            "invalid ISO-8601 period 'P1Y1DT1.S'");
  // Mixing is judged before the month count's 32-bit range.
  EXPECT_EQ(error_text(Period::from_iso8601("P9999999999M1D")),
            "ISO-8601 period 'P9999999999M1D' mixes calendar (Y/M) and fixed (D/H/M/S) units");
}

TEST(PeriodWrite, CanonicalTexts) {
  struct Case {
    Period p;
    const char* text;
  };
  // Months become years only when 12 divides the count, so 18 is P18M and not P1Y6M. Weeks are
  // read but not written: 7 days stay P7D. Zero parts are left out and trailing zeros of the
  // fraction are cut, so 86'400'250 ms is P1DT0.25S. The lowest span has a magnitude of 2^63 ms,
  // which does not fit a signed 64-bit integer: 106751991167 days leave 25'975'808 ms, or 7 h 12
  // min 55.808 s.
  const Case cases[] = {
      {mo(12), "P1Y"},         {mo(24), "P2Y"},
      {mo(18), "P18M"},        {mo(0), "P0M"},
      {mo(-12), "-P1Y"},       {mo(-13), "-P13M"},
      {mo(1), "P1M"},          {ms(0), "PT0S"},
      {ms(7 * 86'400'000), "P7D"},
      {ms(5'400'000), "PT1H30M"},
      {ms(25 * 3'600'000), "P1DT1H"},
      {ms(86'400'250), "P1DT0.25S"},
      {ms(1), "PT0.001S"},     {ms(500), "PT0.5S"},
      {ms(10), "PT0.01S"},     {ms(-900'000), "-PT15M"},
      {ms(3'661'001), "PT1H1M1.001S"},
      {ms(86'400'000 + 60'000), "P1DT1M"},
      {mo(std::numeric_limits<int32_t>::min()), "-P2147483648M"},
      {ms(std::numeric_limits<int64_t>::min()), "-P106751991167DT7H12M55.808S"},
      {ms(std::numeric_limits<int64_t>::max()), "P106751991167DT7H12M55.807S"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.to_iso8601(), c.text) << c.p.debug();
}

TEST(PeriodWrite, SubMillisecondPartsAreDroppedTowardZero) {
  // 1 s and 500'000 ns is 1000.5 ms, of which 1000 ms are written.
  EXPECT_EQ(Period::fixed(*Duration::from_parts(1, 500'000)).to_iso8601(), "PT1S");
  // -1.5 ms is -2 s + 0.9985 s; its whole milliseconds are -1.
  const auto neg = Period::fixed(*Duration::from_nanos(-1'500'000));
  // Seconds round down and nanos add back up: -1 s + 998'500'000 ns is -1'500'000 ns. Code that
  // reads only the seconds of a negative span would therefore be off by up to a second.
  EXPECT_EQ(neg.span().seconds(), -1);
  EXPECT_EQ(neg.span().nanos(), 998'500'000u);
  // Dropping the half millisecond moves toward zero, from -1.5 to -1; rounding down would have
  // given -PT0.002S.
  EXPECT_EQ(neg.to_iso8601(), "-PT0.001S");
}

// The one span whose text does not read back: its millisecond total is summed
// before the sign applies, and 2^63 ms overflows there.
TEST(PeriodWrite, TheMostNegativeSpanIsWrittenButNotRead) {
  const std::string text = ms(std::numeric_limits<int64_t>::min()).to_iso8601();
  EXPECT_EQ(Period::from_iso8601(text).error().text(),
            fmt::format("invalid ISO-8601 period '{}'", text));
}

TEST(PeriodWrite, WriteThenParseGivesAnEqualPeriod) {
  std::vector<Period> periods;
  // Several values sit one millisecond before or after a carry into the next unit, such as 59'999
  // and 86'400'001. The negative end is -max and not min, because the text of min does not read
  // back.
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{999}, int64_t{1'000},
                    int64_t{59'999}, int64_t{3'599'999}, int64_t{86'399'999},
                    int64_t{86'400'001}, int64_t{-604'800'000}, int64_t{123'456'789'012},
                    std::numeric_limits<int64_t>::max(), -std::numeric_limits<int64_t>::max()})
    periods.push_back(ms(v));
  // Runs 1, 10, 73, 514 and so on, which mixes units and fractions at growing sizes. The bound
  // keeps the last product far below the 64-bit limit.
  for (int64_t v = 1; v < 4'000'000'000'000; v = v * 7 + 3) {
    periods.push_back(ms(v));
    periods.push_back(ms(-v));
  }
  // Unlike the lowest millisecond span, the lowest month count does read back, since 2^31 is well
  // within the 64-bit range before the sign and the 32-bit check apply.
  for (int32_t m : {0, 1, -1, 11, 12, 13, -24, 1'000'000, std::numeric_limits<int32_t>::max(),
                    std::numeric_limits<int32_t>::min()})
    periods.push_back(mo(m));
  for (const auto& p : periods) {
    auto back = Period::from_iso8601(p.to_iso8601());
    ASSERT_TRUE(back.has_value()) << p.to_iso8601() << ": " << back.error().text();
    EXPECT_EQ(*back, p) << p.to_iso8601();
  }
}

TEST(PeriodValue, EqualityHashAndDebug) {
  EXPECT_NE(ms(0), mo(0));
  // 2'592'000'000 ms is 30 days, which stays a fixed span and is not taken for a month.
  EXPECT_NE(ms(2'592'000'000), mo(1));
  EXPECT_EQ(*Period::from_iso8601("P1Y"), *Period::from_iso8601("P12M"));
  // Both have one whole millisecond and the same canonical text, yet they differ by 1 ns. Equality
  // looks at the full span, so equal texts do not prove equal periods.
  EXPECT_NE(ms(1), Period::fixed(*Duration::from_parts(0, 1'000'001)));
  // The hash is even for fixed spans and odd for month counts, which keeps the two zero periods
  // apart. PT60M and 3'600'000 ms are the same value, so the += below finds the existing entry and
  // gives 3 + 10 = 13 with the size still 3.
  std::unordered_map<Period, int> by_period;
  by_period[ms(0)] = 1;
  by_period[mo(0)] = 2;
  by_period[ms(3'600'000)] = 3;
  by_period[*Period::from_iso8601("PT60M")] += 10;
  EXPECT_EQ(by_period.size(), 3u);
  EXPECT_EQ(by_period.at(ms(3'600'000)), 13);
  EXPECT_EQ(by_period.at(mo(0)), 2);
  // The variant compares the kind before the value, so Fixed must stay its first alternative for
  // spans to sort ahead of months. The order is by kind, not by length: P0M follows PT0.005S.
  const std::map<Period, int> ordered = {{mo(1), 1}, {ms(5), 2}, {ms(-5), 3}, {mo(0), 4}};
  std::vector<std::string> keys;
  for (const auto& [p, _] : ordered) keys.push_back(p.to_iso8601());
  EXPECT_EQ(keys, (std::vector<std::string>{"-PT0.005S", "PT0.005S", "P0M", "P1M"}));
  EXPECT_EQ(ms(3'600'000).debug(), "Fixed { seconds: 3600, nanos: 0 }");
  // -1 ms is held as -1 s plus 999'000'000 ns; debug prints these raw parts and does not turn them
  // into a signed decimal.
  EXPECT_EQ(ms(-1).debug(), "Fixed { seconds: -1, nanos: 999000000 }");
  EXPECT_EQ(mo(-3).debug(), "Months(-3)");
  EXPECT_EQ(fmt::format("{}", mo(24)), "P2Y");
}

TEST(PeriodValue, IsPositive) {
  EXPECT_TRUE(mo(1).is_positive());
  EXPECT_FALSE(mo(0).is_positive());
  EXPECT_FALSE(mo(-1).is_positive());
  EXPECT_TRUE(ms(1).is_positive());
  EXPECT_FALSE(ms(0).is_positive());
  EXPECT_FALSE(ms(-1).is_positive());
  // 999'999 ns has no whole millisecond, so as a step it would not move at all. The 1.5 ms span
  // below has one, but its remainder of 500'000 ns also rules it out.
  EXPECT_FALSE(Period::fixed(*Duration::from_parts(0, 999'999)).is_positive());
  EXPECT_FALSE(Period::fixed(*Duration::from_parts(0, 1'500'000)).is_positive());
}

TEST(PeriodAddTo, MonthsClampTheDayOnceFromStart) {
  const Instant jan31 = at(2024, 1, 31);
  struct Case {
    Instant start;
    int64_t k;
    Instant expected;
  };
  // All months are added to the start at once: two months from 31 January give 31 March, whereas
  // going through 29 February would give 29 March. The day follows the target month's length, so
  // 13 months on is 28 February 2025, and the time of day down to the nanosecond is kept.
  const Case cases[] = {
      {jan31, 1, at(2024, 2, 29)},
      {jan31, 2, at(2024, 3, 31)},
      {jan31, -1, at(2023, 12, 31)},
      {jan31, 13, at(2025, 2, 28)},
      {at(2023, 1, 31), 1, at(2023, 2, 28)},
      {at(2024, 3, 31, 17, 45, 3, 250'000'000), 1, at(2024, 4, 30, 17, 45, 3, 250'000'000)},
      {at(2024, 5, 15), -17, at(2022, 12, 15)},
      {jan31, 0, jan31},
  };
  for (const auto& c : cases) EXPECT_EQ(mo(1).add_to(c.start, c.k), c.expected) << c.k;
  EXPECT_EQ(mo(3).add_to(jan31, 1), at(2024, 4, 30));
  // The period's sign multiplies into the count: -1 month times 2 steps is 2 months back, to
  // November, where day 31 clamps to 30.
  EXPECT_EQ(mo(-1).add_to(jan31, 2), at(2023, 11, 30));
}

TEST(PeriodAddTo, FixedUsesWholeMilliseconds) {
  const Instant t0 = at(2024, 1, 1);
  EXPECT_EQ(ms(3'600'000).add_to(t0, 3), at(2024, 1, 1, 3));
  EXPECT_EQ(ms(3'600'000).add_to(t0, -1), at(2023, 12, 31, 23));
  // One millisecond before midnight borrows through seconds, minutes, hours, day, month and year.
  EXPECT_EQ(ms(1).add_to(t0, -1), at(2023, 12, 31, 23, 59, 59, 999'000'000));
  // 1.7 ms steps as 1 ms; the sub-millisecond part never enters the grid.
  EXPECT_EQ(Period::fixed(*Duration::from_parts(0, 1'700'000)).add_to(t0, 10),
            at(2024, 1, 1, 0, 0, 0, 10'000'000));
  // A start with its own sub-millisecond part keeps it.
  EXPECT_EQ(ms(1'000).add_to(at(2024, 1, 1, 0, 0, 0, 7), 2), at(2024, 1, 1, 0, 0, 2, 7));
}

TEST(PeriodAddTo, UnrepresentableGivesNoInstant) {
  const Instant t0 = at(2024, 1, 1);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(mo(2).add_to(t0, kMax), std::nullopt);              // product overflows
  EXPECT_EQ(mo(1).add_to(t0, 2'147'483'648), std::nullopt);     // beyond 32-bit months
  EXPECT_EQ(mo(-1).add_to(t0, 2'147'483'648), std::nullopt);    // -2^31 is refused too
  EXPECT_EQ(mo(1).add_to(t0, 2'147'483'647), std::nullopt);     // past the covered years
  // The last covered year can still be reached; one more step of 12 months, on the next line,
  // leaves the covered range and gives no instant.
  EXPECT_EQ(mo(12).add_to(t0, Instant::kMaxYear - 2024), at(Instant::kMaxYear, 1, 1));
  EXPECT_EQ(mo(12).add_to(t0, Instant::kMaxYear - 2024 + 1), std::nullopt);
  EXPECT_EQ(ms(2).add_to(t0, kMax), std::nullopt);               // product overflows
  EXPECT_EQ(ms(1).add_to(t0, kMin), std::nullopt);               // the most negative product
  EXPECT_EQ(ms(-1).add_to(t0, kMin), std::nullopt);              // overflows
  EXPECT_EQ(ms(1).add_to(t0, kMax), std::nullopt);               // past the covered years
  EXPECT_EQ(ms(86'400'000).add_to(at(Instant::kMinYear, 1, 1), -1), std::nullopt);
  // A zero period multiplies to zero for the most extreme counts, so neither the overflow check
  // nor the range check fires and the start comes back.
  EXPECT_EQ(mo(0).add_to(t0, kMax), t0);
  EXPECT_EQ(ms(0).add_to(t0, kMin), t0);
}

TEST(PeriodSteps, FloorAndCeil) {
  const Instant t0 = at(2024, 1, 1);
  struct Case {
    Period p;
    Instant t;
    int64_t floor, ceil;
  };
  // ceil equals floor when t lies exactly on a step and is otherwise one more, even if t is only 1
  // ns past the start. A t before the start counts as 0 for both. A zero or negative period gives
  // floor 0 and, for a later t, ceil 1; that 1 does not mean a step reaches t, so positivity has
  // to be checked separately.
  const Case cases[] = {
      {ms(3'600'000), at(2024, 1, 1, 2, 30), 2, 3},
      {ms(3'600'000), at(2024, 1, 1, 3), 3, 3},
      {ms(3'600'000), t0, 0, 0},
      {ms(3'600'000), at(2023, 12, 31), 0, 0},
      {ms(3'600'000), at(2024, 1, 1, 0, 0, 0, 1), 0, 1},
      {ms(0), at(2024, 1, 2), 0, 1},
      {ms(-3'600'000), at(2024, 1, 2), 0, 1},
      {mo(1), at(2024, 3, 1), 2, 2},
      {mo(1), at(2024, 3, 1, 0, 0, 1), 2, 3},
      {mo(1), at(2024, 2, 29, 23), 1, 2},
      {mo(3), at(2025, 1, 1), 4, 4},
      {mo(0), at(2025, 1, 1), 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.floor_steps(t0, c.t), c.floor) << c.p.to_iso8601() << " " << c.t.to_string();
    EXPECT_EQ(c.p.ceil_steps(t0, c.t), c.ceil) << c.p.to_iso8601() << " " << c.t.to_string();
  }
  // From a clamping start the month estimate overshoots and must step back:
  // 31 Jan + 1 month is 29 Feb, so 28 Feb still counts 0 whole steps.
  const Instant jan31 = at(2024, 1, 31);
  EXPECT_EQ(mo(1).floor_steps(jan31, at(2024, 2, 28)), 0);
  EXPECT_EQ(mo(1).ceil_steps(jan31, at(2024, 2, 28)), 1);
  // The calendar months from January to March suggest 2 steps, but the second step is 31 March,
  // past t, so only the step to 29 February counts.
  EXPECT_EQ(mo(1).floor_steps(jan31, at(2024, 3, 30)), 1);
  EXPECT_EQ(mo(1).floor_steps(jan31, at(2024, 3, 31)), 2);
  EXPECT_EQ(mo(1).ceil_steps(jan31, at(2024, 3, 31)), 2);
  // Near the end of the covered years there is no next step to reach.
  const Instant last = at(Instant::kMaxYear, 12, 31);
  // 30 November plus one month is 30 December, which fits; the step after it would fall in a year
  // that is not covered, and the count must end there without failing.
  EXPECT_EQ(mo(1).floor_steps(at(Instant::kMaxYear, 11, 30), last), 1);
  EXPECT_EQ(ms(86'400'000).floor_steps(at(Instant::kMaxYear, 12, 30), last), 1);
}

TEST(PeriodSteps, StepsBetween) {
  const Instant t0 = at(2024, 1, 1);
  EXPECT_EQ(ms(3'600'000).steps_between(t0, at(2024, 1, 1, 3)), 3);
  EXPECT_EQ(ms(3'600'000).steps_between(t0, t0), 0);
  EXPECT_EQ(mo(1).steps_between(at(2024, 1, 31), at(2024, 3, 31)), 2);
  // The clamped 29 February is a real point of this grid, so it has index 1, while 28 February is
  // refused further down.
  EXPECT_EQ(mo(1).steps_between(at(2024, 1, 31), at(2024, 2, 29)), 1);
  EXPECT_EQ(mo(3).steps_between(t0, at(2025, 4, 1)), 5);

  struct Bad {
    Period p;
    Instant start;
    Instant t;
    const char* text;
  };
  // The order of the checks decides the message: t before the start comes first, then the period's
  // positivity, then alignment. A period of -1 month is refused even when t equals the start. For
  // 2 months from 1 January, 1 February is one calendar month away, which is not a whole step.
  const Bad bad[] = {
      {ms(3'600'000), t0, at(2024, 1, 1, 3, 30),
       "timestamp 2024-01-01 03:30:00 UTC is not aligned to the PT1H grid starting at "
       "2024-01-01 00:00:00 UTC"},
      {ms(3'600'000), t0, at(2023, 12, 31, 23),
       "timestamp 2023-12-31 23:00:00 UTC is before the PT1H grid starting at 2024-01-01 "
       "00:00:00 UTC"},
      // "before" comes ahead of the positivity check.
      {ms(0), t0, at(2023, 12, 31, 23),
       "timestamp 2023-12-31 23:00:00 UTC is before the PT0S grid starting at 2024-01-01 "
       "00:00:00 UTC"},
      {ms(0), t0, at(2024, 1, 2), "period must be strictly positive"},
      {mo(0), t0, at(2024, 1, 2), "period must be strictly positive"},
      {mo(-1), t0, t0, "period must be strictly positive"},
      {Period::fixed(*Duration::from_parts(0, 999'999)), t0, at(2024, 1, 2),
       "period must be strictly positive"},
      // Off by less than a millisecond: the millisecond count divides, the instant does not.
      {ms(3'600'000), t0, at(2024, 1, 1, 3, 0, 0, 500),
       "timestamp 2024-01-01 03:00:00.000000500 UTC is not aligned to the PT1H grid starting "
       "at 2024-01-01 00:00:00 UTC"},
      {mo(1), t0, at(2024, 2, 2),
       "timestamp 2024-02-02 00:00:00 UTC is not aligned to the P1M grid starting at "
       "2024-01-01 00:00:00 UTC"},
      {mo(2), t0, at(2024, 2, 1),
       "timestamp 2024-02-01 00:00:00 UTC is not aligned to the P2M grid starting at "
       "2024-01-01 00:00:00 UTC"},
      {mo(1), at(2024, 1, 31), at(2024, 2, 28),
       "timestamp 2024-02-28 00:00:00 UTC is not aligned to the P1M grid starting at "
       "2024-01-31 00:00:00 UTC"},
  };
  for (const auto& c : bad) {
    auto r = c.p.steps_between(c.start, c.t);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Compares the whole error, so a change of kind fails as well as a change of wording.
    EXPECT_EQ(r.error(), TimeSeriesError::invalid_parameter(c.text));
  }
}

TEST(PeriodSteps, DivideInto) {
  // The receiver is the unit and the argument is what gets measured: 86'400'000 / 3'600'000 = 24.
  // Swapping the two is refused, as one day does not fit into one hour.
  EXPECT_EQ(ms(3'600'000).divide_into(ms(86'400'000)), 24u);
  EXPECT_EQ(mo(1).divide_into(mo(12)), 12u);
  EXPECT_EQ(ms(3'600'000).divide_into(ms(3'600'000)), 1u);
  struct Bad {
    Period unit, measured;
    const char* text;
  };
  // The quotient must be whole and at least 1: 5'400'000 / 3'600'000 is 1.5, and a zero or
  // negative argument gives 0 or -1. -2 months over -1 month would be 2, but a unit that is not
  // positive is refused regardless. The messages use canonical texts, so 12 months appear as P1Y.
  const Bad bad[] = {
      {ms(3'600'000), ms(5'400'000), "PT1H30M is not a positive integer multiple of PT1H"},
      {ms(3'600'000), mo(1), "cannot combine periods of different kinds: PT1H and P1M"},
      {mo(1), ms(0), "cannot combine periods of different kinds: P1M and PT0S"},
      {ms(3'600'000), ms(0), "PT0S is not a positive integer multiple of PT1H"},
      {ms(3'600'000), ms(-3'600'000), "-PT1H is not a positive integer multiple of PT1H"},
      {ms(0), ms(3'600'000), "period must be strictly positive"},
      {mo(-1), mo(-2), "period must be strictly positive"},
      {mo(5), mo(12), "P1Y is not a positive integer multiple of P5M"},
  };
  for (const auto& c : bad) {
    auto r = c.unit.divide_into(c.measured);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), TimeSeriesError::invalid_parameter(c.text));
  }
}

TEST(PeriodInfer, FindsTheGrid) {
  std::vector<Instant> hourly;
  for (uint32_t h = 0; h < 5; ++h) hourly.push_back(at(2024, 1, 1, h));
  EXPECT_EQ(Period::infer(hourly), ms(3'600'000));

  // The fixed attempt fails at index 2; the months reproduce the clamped grid.
  const std::vector<Instant> month_ends = {at(2024, 1, 31), at(2024, 2, 29), at(2024, 3, 31)};
  // The fixed candidate is 29 days, which puts index 2 on 29 March. One month at a time counted
  // from 31 January gives 29 February and then 31 March, as listed.
  EXPECT_EQ(Period::infer(month_ends), mo(1));

  // Two instants a calendar month apart are a fixed span: fixed comes first.
  const std::vector<Instant> two = {at(2024, 1, 1), at(2024, 2, 1)};
  // Monthly data with only two points therefore gets a step of 31 days. A third point on 1 March
  // would rule that out, being 29 days after the second.
  EXPECT_EQ(Period::infer(two), ms(31 * 86'400'000LL));

  const std::vector<Instant> quarters = {at(2023, 1, 1), at(2023, 4, 1), at(2023, 7, 1),
                                         at(2023, 10, 1), at(2024, 1, 1)};
  // The first gap is 90 days and the second is 91, so no fixed span fits; the first pair is 3
  // calendar months apart, and that count reproduces the rest.
  EXPECT_EQ(Period::infer(quarters), mo(3));

  // 60 days apart fails at index 2; two months from 31 Dec clamp once to
  // 29 Feb and still reach 30 Apr.
  const std::vector<Instant> end_of_feb = {at(2023, 12, 31), at(2024, 2, 29), at(2024, 4, 30)};
  EXPECT_EQ(Period::infer(end_of_feb), mo(2));
}

TEST(PeriodInfer, ExplainsWhyThereIsNoGrid) {
  EXPECT_EQ(Period::infer({}).error().text(),
            "cannot infer a resolution from 0 timestamp(s): a grid needs at least two to have "
            "a step. Construct with an explicit resolution instead.");
  const std::vector<Instant> one = {at(2024, 1, 1)};
  EXPECT_EQ(Period::infer(one).error().text(),
            "cannot infer a resolution from 1 timestamp(s): a grid needs at least two to have "
            "a step. Construct with an explicit resolution instead.");
  const std::vector<Instant> same = {at(2024, 1, 1), at(2024, 1, 1), at(2024, 1, 2)};
  // The first pair supplies the step, so it must increase before any grid is tried. Equal instants
  // count as not increasing.
  EXPECT_EQ(Period::infer(same).error().text(),
            "timestamps must be strictly increasing, but index 1 (2024-01-01 00:00:00 UTC) is "
            "not after index 0 (2024-01-01 00:00:00 UTC)");

  const std::vector<Instant> gap = {at(2024, 1, 1, 0), at(2024, 1, 1, 1), at(2024, 1, 1, 2),
                                    at(2024, 1, 1, 4)};
  // The step is shown in plain seconds, PT3600S, and not in the canonical form PT1H. Index 3 is
  // expected 3 hours after index 0, because landings are counted from the first instant and not
  // from the previous one.
  EXPECT_EQ(Period::infer(gap).error().text(),
            "timestamps are not on a regular grid: index 3 is 2024-01-01 04:00:00 UTC, but a "
            "grid stepping from index 0 (2024-01-01 00:00:00 UTC) by PT3600S lands on "
            "2024-01-01 03:00:00 UTC. These instants need an explicit timeline -- store them as "
            "a NonSequentialTimeSeries (or, if each value holds until the next, a "
            "PersistentTimeSeries).");

  // A later instant out of order only fails the grid check.
  const std::vector<Instant> backwards = {at(2024, 1, 1, 0), at(2024, 1, 1, 1),
                                          at(2024, 1, 1, 0)};
  EXPECT_NE(Period::infer(backwards).error().text().find("index 2 is 2024-01-01 00:00:00 UTC"),
            std::string::npos);

  // The month attempt goes further than the fixed one; the later index is named,
  // still with the fixed span.
  const std::vector<Instant> months_then_off = {at(2024, 1, 31), at(2024, 2, 29),
                                                at(2024, 3, 31), at(2024, 4, 29)};
  // The fixed step of 29 days, 2'505'600 s, already fails at index 2, while one month only fails
  // at index 3, where it expects 30 April. The message names index 3 but computes the landing from
  // the fixed step: 31 January plus 87 days is 27 April.
  EXPECT_EQ(Period::infer(months_then_off).error().text(),
            "timestamps are not on a regular grid: index 3 is 2024-04-29 00:00:00 UTC, but a "
            "grid stepping from index 0 (2024-01-31 00:00:00 UTC) by PT2505600S lands on "
            "2024-04-27 00:00:00 UTC. These instants need an explicit timeline -- store them as "
            "a NonSequentialTimeSeries (or, if each value holds until the next, a "
            "PersistentTimeSeries).");

  // Within one calendar month there is no month candidate.
  const std::vector<Instant> half_seconds = {at(2024, 1, 1, 0, 0, 0, 0),
                                             at(2024, 1, 1, 0, 0, 0, 500'000'000),
                                             at(2024, 1, 1, 0, 0, 2)};
  EXPECT_EQ(Period::infer(half_seconds).error().text(),
            "timestamps are not on a regular grid: index 2 is 2024-01-01 00:00:02 UTC, but a "
            "grid stepping from index 0 (2024-01-01 00:00:00 UTC) by PT0.5S lands on 2024-01-01 "
            "00:00:01 UTC. These instants need an explicit timeline -- store them as a "
            "NonSequentialTimeSeries (or, if each value holds until the next, a "
            "PersistentTimeSeries).");

  // A step finer than a millisecond never reproduces itself on the grid.
  const std::vector<Instant> micro = {at(2024, 1, 1, 0, 0, 0, 0),
                                      at(2024, 1, 1, 0, 0, 0, 1'500'000)};
  EXPECT_EQ(Period::infer(micro).error().text(),
            "timestamps are not on a regular grid: index 1 is 2024-01-01 00:00:00.001500 UTC, "
            "but a grid stepping from index 0 (2024-01-01 00:00:00 UTC) by PT0.0015S lands on "
            "2024-01-01 00:00:00.001 UTC. These instants need an explicit timeline -- store "
            "them as a NonSequentialTimeSeries (or, if each value holds until the next, a "
            "PersistentTimeSeries).");
}

TEST(PeriodInfer, DivergenceNamesAnUnrepresentableLanding) {
  const std::vector<Instant> near_end = {at(Instant::kMaxYear, 1, 1),
                                         at(Instant::kMaxYear, 12, 1),
                                         at(Instant::kMaxYear, 12, 2)};
  // Called directly with k = 2, the landing is twice the 11-month gap after 1 January, beyond the
  // last covered year. The message then needs a wording without a date.
  const std::string text = period::divergence_message(near_end, 2, near_end[1].since(near_end[0]));
  EXPECT_NE(text.find("lands on an unrepresentable date."), std::string::npos) << text;
}

TEST(PeriodGrid, SubGridIsAnchorable) {
  const Instant jan31 = at(2024, 1, 31);
  // Step 1 is 29 February; going on from there gives 29 March, while the grid from 31 January has
  // 31 March.
  EXPECT_FALSE(mo(1).sub_grid_is_anchorable(jan31, 1, 3));
  EXPECT_TRUE(mo(1).sub_grid_is_anchorable(jan31, 2, 3));  // 31 March keeps the day
  // With a count of 1 or 0 there is no step after the anchor to compare, so even a clamped anchor
  // passes.
  EXPECT_TRUE(mo(1).sub_grid_is_anchorable(jan31, 1, 1));
  EXPECT_TRUE(mo(1).sub_grid_is_anchorable(jan31, 1, 0));
  // Step 0 is the start itself, so re-anchoring there changes nothing, however many days clamp
  // later.
  EXPECT_TRUE(mo(1).sub_grid_is_anchorable(jan31, 0, 12));
  EXPECT_TRUE(mo(1).sub_grid_is_anchorable(at(2024, 1, 15), 1, 24));
  EXPECT_TRUE(ms(86'400'000).sub_grid_is_anchorable(jan31, 1, 3));
  // From 30 Jan, 29 Feb + 1 month is 29 Mar, not 30 Mar.
  EXPECT_FALSE(mo(1).sub_grid_is_anchorable(at(2024, 1, 30), 1, 2));
  // From 29 Feb 2024 every later year clamps to the 28th until the next leap year.
  EXPECT_TRUE(mo(12).sub_grid_is_anchorable(at(2024, 2, 29), 1, 3));
  // The anchor is 28 February 2025. A count of 3 compares 2026 and 2027, both on the 28th; a count
  // of 4 also reaches 2028, where the original grid returns to the 29th.
  EXPECT_FALSE(mo(12).sub_grid_is_anchorable(at(2024, 2, 29), 1, 4));
  // No anchor instant at all: nothing to disagree with.
  EXPECT_TRUE(mo(1).sub_grid_is_anchorable(jan31, std::numeric_limits<int64_t>::max(), 3));
}

TEST(PeriodGrid, MonthsBetween) {
  EXPECT_EQ(period::months_between(at(2024, 1, 31), at(2024, 2, 1)), 1);
  // The result is signed, and one second across a month boundary is enough for -1.
  EXPECT_EQ(period::months_between(at(2024, 2, 1), at(2024, 1, 31, 23, 59, 59)), -1);
  // 4 years are 48 months, less 5 for June back to January.
  EXPECT_EQ(period::months_between(at(2020, 6, 15), at(2024, 1, 1)), 43);
  EXPECT_EQ(period::months_between(at(2024, 6, 15), at(2024, 6, 1)), 0);
  // Year 0 counts like any other year: 2 years are 24 months, less 11 for December back to
  // January.
  EXPECT_EQ(period::months_between(at(-1, 12, 1), at(1, 1, 1)), 13);
}

TEST(PeriodGrid, ParseComponents) {
  // Only the pattern is judged here, so 2.5m passes although a fraction of a month is refused
  // later by the full parser. The components hold views and not copies, so the text must outlive
  // them; a literal does.
  auto parts = period::parse_components("1y2.5m30D");
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].number, "1");
  EXPECT_EQ((*parts)[0].unit, 'Y');
  EXPECT_EQ((*parts)[1].number, "2.5");
  EXPECT_EQ((*parts)[1].unit, 'M');
  EXPECT_EQ((*parts)[2].unit, 'D');
  // Empty text is an empty list and not a failure, which leaves the caller to tell P1DT, which is
  // valid, from PT, which is not.
  EXPECT_EQ(period::parse_components("")->size(), 0u);
  // Covers a number without a unit, a unit without a number, and characters outside the pattern: a
  // space, a sign, an underscore and a non-ASCII letter.
  for (const char* bad : {"1", "D", "1D2", "1 D", "-1D", "1\xC3\xA9", "1_D"})
    EXPECT_EQ(period::parse_components(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace kestrava
