/*
 * Pins the behaviour of Instant, Duration and the timestamps helpers with fixed inputs and exact
 * expected values. Instants are mostly built from civil fields with Instant::at, which then serves
 * as the yardstick for arithmetic, millisecond conversion, axis lookup and RFC 3339 text. Many
 * cases sit on a boundary: the epoch, the leap second at the end of 2016, the first and last
 * covered year. Refusals are compared by their full message, so rewording an error in the library
 * fails here. The tests share no state and do not depend on their order.
 */
#include "timestamps.h"

#include <limits>

#include <gtest/gtest.h>

#include "testing/time_printers.h"

namespace kestrava {
namespace {

// The fraction is written in groups of three digits, using the fewest groups that lose nothing:
// none for a whole second, .250 for 250'000'000 ns, .250500 for 250'500'000 ns and nine digits for
// 1 ns. Years 0 to 9999 take four digits without a sign; outside that span a sign is added, as in
// +10000 and -0001.
TEST(Instant, MessageForm) {
  struct Case {
    Instant t;
    const char* text;
  };
  const Case cases[] = {
      {Instant::at(2024, 3, 1, 12), "2024-03-01 12:00:00 UTC"},
      {Instant::at(2024, 3, 1, 12, 0, 0, 250'000'000), "2024-03-01 12:00:00.250 UTC"},
      {Instant::at(2024, 3, 1, 12, 0, 0, 1'000'000), "2024-03-01 12:00:00.001 UTC"},
      {Instant::at(2024, 3, 1, 12, 0, 0, 250'500'000), "2024-03-01 12:00:00.250500 UTC"},
      {Instant::at(2024, 3, 1, 12, 0, 0, 1'000), "2024-03-01 12:00:00.000001 UTC"},
      {Instant::at(2024, 3, 1, 12, 0, 0, 1), "2024-03-01 12:00:00.000000001 UTC"},
      {Instant::at(1, 1, 1), "0001-01-01 00:00:00 UTC"},
      {Instant::at(0, 1, 1), "0000-01-01 00:00:00 UTC"},
      {Instant::at(9999, 12, 31, 23, 59, 59), "9999-12-31 23:59:59 UTC"},
      {Instant::at(10000, 1, 1), "+10000-01-01 00:00:00 UTC"},
      {Instant::at(-1, 12, 31), "-0001-12-31 00:00:00 UTC"},
      {Instant::at(2016, 12, 31, 23, 59, 60, 500'000'000), "2016-12-31 23:59:60.500 UTC"},
      {Instant(), "1970-01-01 00:00:00 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.to_string(), c.text);
    // The fmt formatter has to agree with to_string(), since messages may be built through either
    // one.
    EXPECT_EQ(fmt::format("{}", c.t), c.text);
  }
}

TEST(Instant, CivilFieldsAreChecked) {
  // One field is out of range in each row, so a refusal can be traced to that field. February 29
  // fails in 2023 but is accepted for 2024 below, and a nanosecond field of 1'000'000'000 is
  // refused rather than carried into the next second.
  const CivilTime bad[] = {
      {2023, 2, 29, 0, 0, 0, 0},  {2024, 2, 30, 0, 0, 0, 0},   {2024, 13, 1, 0, 0, 0, 0},
      {2024, 0, 1, 0, 0, 0, 0},   {2024, 1, 0, 0, 0, 0, 0},    {2024, 1, 1, 24, 0, 0, 0},
      {2024, 1, 1, 0, 60, 0, 0},  {2024, 1, 1, 0, 0, 61, 0},   {2024, 1, 1, 0, 0, 0, 1'000'000'000},
      {Instant::kMaxYear + 1, 1, 1, 0, 0, 0, 0}, {Instant::kMinYear - 1, 12, 31, 0, 0, 0, 0},
  };
  for (const auto& c : bad)
    EXPECT_EQ(Instant::from_civil(c), std::nullopt) << c.year << "-" << c.month << "-" << c.day;
  const CivilTime good = {2024, 2, 29, 23, 59, 59, 999'999'999};
  // civil() has to return exactly the fields that went in, down to the last nanosecond.
  EXPECT_EQ(Instant::from_civil(good)->civil(), good);
  // A negative year, far before the epoch, checks that the day arithmetic also holds for negative
  // day counts.
  const CivilTime ancient = {-4713, 11, 24, 12, 0, 0, 0};
  EXPECT_EQ(Instant::from_civil(ancient)->civil(), ancient);
  // Where from_civil returns nothing for impossible fields, at() throws, so at() suits dates known
  // to be valid when the code is written.
  EXPECT_THROW(Instant::at(2023, 2, 29), FatalError);
}

// A leap second is a distinct instant, ordered strictly between 23:59:59.999999999 and the
// following midnight. Milliseconds cannot express that difference: 2016-12-31 23:59:60 and
// 2017-01-01 00:00:00 both give 1'483'228'800'000, so a trip through unix_millis() loses the leap
// second.
TEST(Instant, LeapSecondsAndSubMillisecondPartsAreDetectable) {
  const Instant leap = Instant::at(2016, 12, 31, 23, 59, 60);
  const Instant before = Instant::at(2016, 12, 31, 23, 59, 59, 999'999'999);
  const Instant after = Instant::at(2017, 1, 1);
  EXPECT_TRUE(leap.is_leap_second());
  EXPECT_FALSE(before.is_leap_second());
  EXPECT_LT(before, leap);
  EXPECT_LT(leap, after);
  EXPECT_NE(leap, after);
  EXPECT_EQ(leap.civil().second, 60u);
  EXPECT_EQ(leap.subsec_nanos(), 0u);
  EXPECT_EQ(leap.unix_millis(), after.unix_millis());
  // A leap second exists only as the last second of a minute.
  EXPECT_EQ(Instant::from_unix(after.unix_seconds(), 1'000'000'000), std::nullopt);
  // Even on a second that can carry a leap second, the nanosecond part must stay below
  // 2'000'000'000.
  EXPECT_EQ(Instant::from_unix(leap.unix_seconds(), 2'000'000'000), std::nullopt);

  // 5'000'000 ns is exactly 5 ms; one nanosecond more is a part that milliseconds would drop.
  EXPECT_FALSE(Instant::at(2024, 1, 1, 0, 0, 0, 5'000'000).has_sub_millisecond());
  EXPECT_TRUE(Instant::at(2024, 1, 1, 0, 0, 0, 5'000'001).has_sub_millisecond());
  // Adding zero must not normalise the leap second into the next midnight.
  EXPECT_TRUE(leap.plus_millis(0) == leap);
  EXPECT_EQ(Instant::at(2024, 6, 1).year(), 2024);
}

TEST(Instant, ArithmeticAcrossTheEpochAndTheCoveredRange) {
  const Instant t = Instant::at(1970, 1, 1);
  EXPECT_EQ(t.plus_millis(-1), Instant::at(1969, 12, 31, 23, 59, 59, 999'000'000));
  EXPECT_EQ(Instant::at(1969, 12, 31, 23, 59, 59, 999'000'000).unix_millis(), -1);
  // The instant is half a millisecond before the epoch. unix_millis() floors it to -1; truncation
  // toward zero would give 0 and place it after its true position.
  EXPECT_EQ(Instant::at(1969, 12, 31, 23, 59, 59, 999'500'000).unix_millis(), -1);
  EXPECT_EQ(t.plus(*Duration::from_nanos(-1)), Instant::at(1969, 12, 31, 23, 59, 59, 999'999'999));
  const Instant last = Instant::at(Instant::kMaxYear, 12, 31, 23, 59, 59, 999'999'999);
  // Stepping one nanosecond past the last covered instant yields nothing instead of wrapping, and
  // the next check does the same with a millisecond before the first.
  EXPECT_EQ(last.plus(*Duration::from_nanos(1)), std::nullopt);
  EXPECT_EQ(Instant::at(Instant::kMinYear, 1, 1).plus_millis(-1), std::nullopt);
  // The longest span between two covered instants must fit a Duration. The trailing 999'999'999 ns
  // of the last instant do not count towards its whole seconds.
  EXPECT_EQ(last.since(Instant::at(Instant::kMinYear, 1, 1)).seconds(),
            last.unix_seconds() - Instant::at(Instant::kMinYear, 1, 1).unix_seconds());
  // Adding months keeps the day where it can and otherwise clamps to the month's end: January 31
  // plus one month is February 29 in 2024.
  EXPECT_EQ(Instant::at(2024, 1, 31).plus_months(1), Instant::at(2024, 2, 29));
  // The extreme month counts would overflow a plain addition to the current month, so they check
  // that the result is empty and not a wrapped date.
  EXPECT_EQ(Instant::at(2024, 1, 31).plus_months(std::numeric_limits<int64_t>::max()),
            std::nullopt);
  EXPECT_EQ(Instant::at(2024, 1, 31).plus_months(std::numeric_limits<int64_t>::min()),
            std::nullopt);
}

// The text counts in seconds alone, so a day is PT86400S and not P1D. Zero is the exception, P0D,
// and a minus sign goes before the P. whole_millis() truncates toward zero, so -1.5 ms gives -1,
// unlike the flooring of Instant::unix_millis().
TEST(Duration, SecondsTextAndWholeMillis) {
  struct Case {
    // 128 bits are needed because a Duration may reach the lowest int64 millisecond count, about
    // -9.2e24 ns, which int64 nanoseconds cannot hold.
    __int128 nanos;
    const char* text;
    int64_t whole_ms;
  };
  const Case cases[] = {
      {3'600'000'000'000, "PT3600S", 3'600'000},
      {86'400'000'000'000, "PT86400S", 86'400'000},
      {500'000'000, "PT0.5S", 500},
      {0, "P0D", 0},
      {-3'600'000'000'000, "-PT3600S", -3'600'000},
      {-1'500'000, "-PT0.0015S", -1},
      {1'000'000'001, "PT1.000000001S", 1'000},
  };
  for (const auto& c : cases) {
    const auto d = Duration::from_nanos(c.nanos);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(d->seconds_text(), c.text);
    EXPECT_EQ(d->whole_millis(), c.whole_ms) << c.text;
  }
  const Duration lowest = Duration::from_millis(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(lowest.whole_millis(), std::numeric_limits<int64_t>::min());
  // One millisecond below the lowest whole-millisecond duration is refused, which keeps
  // whole_millis() within int64.
  EXPECT_EQ(Duration::from_nanos(lowest.total_nanos() - 1'000'000), std::nullopt);
  // from_parts wants a nanosecond part below one second and does not carry the excess. The next
  // check gives a seconds count whose milliseconds would be 1000 times past int64.
  EXPECT_EQ(Duration::from_parts(0, 1'000'000'000), std::nullopt);
  EXPECT_EQ(Duration::from_parts(std::numeric_limits<int64_t>::max(), 0), std::nullopt);
}

// Negative input is the hard part: -1'001 ms is second -2 plus 999 ms, hence 23:59:58.999, where
// truncating division would give second -1 with a negative remainder.
TEST(Timestamps, FromMillisFloorsToWholeSeconds) {
  const std::vector<int64_t> ms = {-1, 0, 1'500, -1'001, 1'709'294'400'250};
  auto r = timestamps::from_millis(ms);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), ms.size());
  EXPECT_EQ((*r)[0].to_string(), "1969-12-31 23:59:59.999 UTC");
  EXPECT_EQ((*r)[1], Instant());
  EXPECT_EQ((*r)[2], Instant::at(1970, 1, 1, 0, 0, 1, 500'000'000));
  EXPECT_EQ((*r)[3], Instant::at(1969, 12, 31, 23, 59, 58, 999'000'000));
  EXPECT_EQ((*r)[4].to_string(), "2024-03-01 12:00:00.250 UTC");
  for (size_t i = 0; i < ms.size(); ++i) EXPECT_EQ((*r)[i].unix_millis(), ms[i]);
  // Empty input is a success with no instants, not an error.
  EXPECT_EQ(timestamps::from_millis({})->size(), 0u);
}

TEST(Timestamps, FromMillisRefusesTheFirstUncoveredValue) {
  // Midnight of the last covered day plus 86'400'000 ms is the first millisecond outside the
  // range.
  const int64_t too_late = Instant::at(Instant::kMaxYear, 12, 31).unix_millis() + 86'400'000;
  // Two values are out of range here; the error must name the one that comes first in the input,
  // not the larger or the last.
  const std::vector<int64_t> ms = {0, std::numeric_limits<int64_t>::min(), too_late};
  auto r = timestamps::from_millis(ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TimeSeriesError::integrity(
                           "stored timestamp -9223372036854775808 ms is outside the "
                           "representable range"));
  // too_late - 1 is still covered, so an error naming too_late shows that the limit is exact.
  const std::vector<int64_t> late = {too_late - 1, too_late};
  EXPECT_EQ(timestamps::from_millis(late).error().text(),
            fmt::format("stored timestamp {} ms is outside the representable range", too_late));
}

// The result is the last axis entry at or before t. Hour 3 falls in the gap between hours 2 and 5
// and so maps to index 2; a time past the end maps to the last index, and a time before the first
// entry, or an empty axis, has no index.
TEST(Timestamps, IndexAt) {
  const std::vector<Instant> axis = {Instant::at(2024, 1, 1, 0), Instant::at(2024, 1, 1, 1),
                                     Instant::at(2024, 1, 1, 2), Instant::at(2024, 1, 1, 5)};
  struct Case {
    Instant t;
    std::optional<size_t> index;
  };
  const Case cases[] = {
      {Instant::at(2024, 1, 1, 0), 0},
      {Instant::at(2024, 1, 1, 3), 2},
      {Instant::at(2024, 1, 1, 2), 2},
      {Instant::at(2024, 1, 1, 1, 59, 59, 999'999'999), 1},
      {Instant::at(2024, 1, 1, 5), 3},
      {Instant::at(2030, 1, 1), 3},
      {Instant::at(2023, 12, 31, 23, 59, 59, 999'999'999), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamps::index_at(axis, c.t), c.index) << c.t.to_string();
  EXPECT_EQ(timestamps::index_at({}, Instant::at(2024, 1, 1)), std::nullopt);
}

TEST(Rfc3339, Writing) {
  using timestamps::OffsetStyle;
  using timestamps::SecondsStyle;
  const Instant t = Instant::at(2024, 3, 1, 12, 0, 0, 250'000'000);
  EXPECT_EQ(timestamps::to_rfc3339(t), "2024-03-01T12:00:00.250+00:00");
  EXPECT_EQ(timestamps::to_rfc3339(t, OffsetStyle::Z), "2024-03-01T12:00:00.250Z");
  EXPECT_EQ(timestamps::to_rfc3339(t, OffsetStyle::None), "2024-03-01T12:00:00.250");
  // Whole seconds leave out the fraction even when it is not zero.
  EXPECT_EQ(timestamps::to_rfc3339(t, OffsetStyle::Z, SecondsStyle::Whole),
            "2024-03-01T12:00:00Z");
  EXPECT_EQ(timestamps::to_rfc3339(Instant::at(2024, 3, 1)), "2024-03-01T00:00:00+00:00");
  EXPECT_EQ(timestamps::to_rfc3339(Instant::at(2024, 3, 1, 0, 0, 0, 7'000)),
            "2024-03-01T00:00:00.000007+00:00");
  EXPECT_EQ(timestamps::to_rfc3339(Instant::at(2016, 12, 31, 23, 59, 60)),
            "2016-12-31T23:59:60+00:00");
}

// The offset is subtracted from the local time to get UTC: 05:30 at +05:30 is 00:00, with the
// offset kept as 5 * 3600 + 30 * 60 = 19'800 seconds. A lowercase t or z and a space separator are
// accepted, and of a longer fraction nine digits are kept. A leap second is judged after
// conversion, so 05:29:60+05:30 is valid as 23:59:60 UTC.
TEST(Rfc3339, ReadingConvertsAnyOffsetToUtc) {
  struct Case {
    const char* text;
    Instant utc;
    int32_t offset;
  };
  const Case cases[] = {
      {"2024-01-01T00:00:00Z", Instant::at(2024, 1, 1), 0},
      {"2024-01-01t00:00:00z", Instant::at(2024, 1, 1), 0},
      {"2024-01-01 00:00:00+00:00", Instant::at(2024, 1, 1), 0},
      {"2024-01-01T05:30:00+05:30", Instant::at(2024, 1, 1), 19'800},
      {"2023-12-31T16:00:00-08:00", Instant::at(2024, 1, 1), -28'800},
      {"2024-01-01T00:00:00-00:00", Instant::at(2024, 1, 1), 0},
      {"2024-03-01T12:00:00.25+00:00", Instant::at(2024, 3, 1, 12, 0, 0, 250'000'000), 0},
      {"2024-03-01T12:00:00.1234567891234Z", Instant::at(2024, 3, 1, 12, 0, 0, 123'456'789), 0},
      {"2016-12-31T23:59:60.5Z", Instant::at(2016, 12, 31, 23, 59, 60, 500'000'000), 0},
      {"2017-01-01T05:29:60+05:30", Instant::at(2016, 12, 31, 23, 59, 60), 19'800},
      {"0000-01-01T00:00:00Z", Instant::at(0, 1, 1), 0},
      {"0000-01-01T01:00:00+01:00", Instant::at(0, 1, 1), 3'600},
      {"9999-12-31T18:29:59.999999999-05:30", Instant::at(9999, 12, 31, 23, 59, 59, 999'999'999),
       -19'800},
  };
  for (const auto& c : cases) {
    auto r = timestamps::parse_rfc3339_with_offset(c.text);
    // The streamed text is evaluated when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->utc, c.utc) << c.text;
    EXPECT_EQ(r->offset_seconds, c.offset) << c.text;
  }
}

// The messages separate text that stops too early, a character that does not fit the grammar, text
// left over after a full timestamp, and well-formed fields with impossible values. An offset is
// required, and its colon too.
TEST(Rfc3339, ReadingRefusesMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"yesterday", "input contains invalid characters"},
      {"", "premature end of input"},
      {"2024-01-01", "premature end of input"},
      {"2024-01-01T00:00:00", "premature end of input"},
      {"2024-01-01T00:00:00.Z", "input contains invalid characters"},
      {"2024-01-01T00:00:00+0530", "input contains invalid characters"},
      {"2024-01-01T00:00:00Z ", "trailing input"},
      {"2024-02-30T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-01-01T24:00:00Z", "input is out of range"},
      {"2024-01-01T00:00:61Z", "input is out of range"},
      {"2024-01-01T00:00:00+24:00", "input is out of range"},
      {"+2024-01-01T00:00:00Z", "input contains invalid characters"},
      // Four-digit years whose offset carries the instant out of them.
      {"9999-12-31T23:59:59.123456789-05:30", "input is out of range"},
      {"0000-01-01T00:59:59+01:00", "input is out of range"},
  };
  for (const auto& c : cases) {
    auto r = timestamps::parse_rfc3339(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), TimeSeriesError::invalid_parameter(c.error)) << c.text;
  }
}

TEST(Rfc3339, WriteThenReadRoundTrips) {
  using timestamps::OffsetStyle;
  for (const Instant t :
       {Instant::at(2024, 2, 29, 23, 59, 59, 999'000'000), Instant::at(1, 1, 1),
        Instant::at(9999, 12, 31, 23, 59, 59, 1), Instant::at(1969, 12, 31, 23, 59, 59, 500),
        Instant::at(2016, 12, 31, 23, 59, 60, 1'000'000)}) {
    // OffsetStyle::None is left out because the reader refuses text without an offset.
    for (const auto style : {OffsetStyle::Z, OffsetStyle::Numeric}) {
      const std::string text = timestamps::to_rfc3339(t, style);
      EXPECT_EQ(timestamps::parse_rfc3339(text), t) << text;
    }
  }
}

}  // namespace
}  // namespace kestrava
