/*
 * Pins down how an add request is checked and split into a catalog row, a layout, a pack group and
 * a hash, down to the exact text of the refusals. Most tests are tables: a row builds a request,
 * build_request_parts runs on it, and the outcome is compared with an expected message, where an
 * empty one means acceptance. Rows that break two rules at once fix the order of the checks, so
 * moving a check changes which message comes back. Log captures cover the warning that lets a
 * request through, and the later tests compare the built parts field by field before calling two
 * of the shared checks directly.
 */
#include "store/request_parts.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/add_requests.h"
#include "testing/log_capture.h"
#include "testing/outcome.h"
#include "testing/time_printers.h"
#include "text.h"

namespace kestrava {
namespace {

using testing::expect_invalid_or_ok;

using testing::hours;
using testing::ramp;
// Rows that accept this start rely on it being a whole millisecond inside years 0000-9999.
const Instant kStart = testing::kSeriesStart;

// The array is one-dimensional with one f64 per step, so 24 steps give shape [24] and 192 bytes.
// The name "load" turns up again in the expected zone refusals. Tests overwrite `length` or `data`
// afterwards to make the two disagree.
SingleTimeSeries single(Period resolution = Period::fixed_millis(testing::kHourMs),
                        uint64_t steps = 24) {
  return testing::single_series("load", resolution, steps);
}

// The array has shape [4, count]: four steps per window, then one column per window. A test that
// passes a resolution other than an hour has to set a matching horizon itself, or the forecast's
// own shape check gets in first.
Deterministic deterministic(Period resolution, Period interval, uint64_t count = 2) {
  return testing::deterministic_series("fc", resolution, interval, count);
}

// The helper behind it fills in the owner, which RowOfASingleTimeSeries expects to be id 7 of type
// "Generator".
AddRequest request(TimeSeriesData series, Features features = {}) {
  return testing::add_request(std::move(series), std::move(features));
}

// Takes the series by value, so the caller's copy keeps its own reference. Returning the concrete
// type rather than TimeSeriesData lets a test go on to set fields such as element_type or length.
template <class S>
S with_reference(S s, TimeReference r) {
  s.time_reference = std::move(r);
  return s;
}

const TimeReference kDenver = TimeReference::Zone{"America/Denver"};
// The offset is in minutes: 5 * 60 + 30 = 330, which the warning event prints as "+05:30".
const TimeReference kPlus0530 = TimeReference::FixedOffset{330};

// The whole refusal, word for word, so a change to the wording in the check must be made here too.
// `period` is the printed form, such as "P1D" or "-P1D", and `field` is "resolution" or
// "interval".
std::string zone_refusal(std::string_view series, std::string_view period,
                         std::string_view field, std::string_view reference) {
  return fmt::format(
      "series \"{}\": a {} {} cannot be combined with the time reference {}. A period of a day "
      "or more is a span of instants, so on a zone that observes daylight saving it drifts away "
      "from the local clock it looks like -- a daily grid from local midnight lands an hour "
      "earlier after each transition, and a monthly one steps the UTC calendar. Either build it "
      "from the timeline you have (SingleTimeSeries::from_timestamps, which infers the period "
      "and proves the instants lie on it), or store an explicit instant per value with "
      "NonSequentialTimeSeries. Sub-daily periods are unaffected: an hourly grid in a DST zone "
      "is exactly the local clock.",
      series, period, field, reference);
}

// Looked up as a substring of a captured line, because the same line also carries the field and
// time_reference values.
const std::string kCalendarOnOffsetWarning =
    "a calendar period on a series spelled at a fixed offset steps on the UTC calendar, not the "
    "offset's: the reference is a spelling, not a grid. Expect up to a day of drift at a month "
    "boundary. For a local-clock grid, use NonSequentialTimeSeries with explicit timestamps.";

// `label` is the series type followed by the field, or by the position on the time axis counted
// from 0, as in "NonSequentialTimeSeries timestamp 1".
std::string leap_text(std::string_view label, std::string_view instant) {
  return fmt::format(
      "{} {} is a leap second; the store records instants as unix milliseconds, which cannot "
      "express one \u2014 it would be stored as the following second, and two series a leap "
      "second apart would share one stored timestamp. Use the second before or after it.",
      label, instant);
}

// Differs from the leap second text in its advice: truncating is possible here, while a leap
// second has to move to a neighbouring second.
std::string sub_ms_text(std::string_view label, std::string_view instant) {
  return fmt::format(
      "{} {} is finer than a millisecond; the store records instants to the millisecond, as it "
      "does periods. Truncate to a whole millisecond, or scale the unit and record it in "
      "`units`.",
      label, instant);
}

// A leap second: 23:59:60 at the end of 2016.
const Instant kLeap = *Instant::from_civil({2016, 12, 31, 23, 59, 60, 0});
// The last argument counts nanoseconds, so 1'000 is one microsecond and the instant prints as
// 00:00:00.000001.
const Instant kMicro = Instant::at(2024, 1, 1, 0, 0, 0, 1'000);

// `make` is a function so that a row can build and then alter its request in a few statements. The
// lambdas often capture locals of the test by reference, so a table must run before those locals
// go out of scope, as it does when passed straight to run_cases.
struct Case {
  std::string name;
  std::function<AddRequest()> make;
  std::string error;  // empty: accepted
};

// The parts of an accepted request are dropped here; the RowOf and RowsOf tests look at them.
// `c.name` goes along to tell which row of the table failed.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) expect_invalid_or_ok(build_request_parts(c.make()), c.error, c.name);
}

// Errors of the data model's own checks pass through unchanged; the table
// holds them as the checks themselves produce them.
std::string error_of(const Status& s) { return s ? std::string() : s.error().text(); }

// Features are checked before the element type, and the third row proves it by breaking both: the
// reserved name is what gets reported. The expected texts come from calling the data model's
// checks directly, so this table follows any rewording there.
TEST(BuildRequestParts, FeaturesAndElementTypeComeFirst) {
  Features reserved{{"resolution", FeatureValue::Int(1)}};
  Features nan{{"weight", FeatureValue::Float(std::nan(""))}};
  // A tuple of 2 needs a trailing dimension of 2, but the array has only its 24 steps, so the
  // element type check refuses it.
  auto tuple_over_vector = [] {
    auto s = single();
    s.element_type = ElementType::Tuple(2, Dtype::F64);
    return s;
  };
  run_cases({
      {"reserved feature name", [&] { return request(single(), reserved); },
       error_of(metadata::validate_features(reserved))},
      {"NaN feature", [&] { return request(single(), nan); },
       error_of(metadata::validate_features(nan))},
      // A reserved feature on a request that also breaks the element type
      // reports the feature.
      {"features before element type", [&] { return request(tuple_over_vector(), reserved); },
       error_of(metadata::validate_features(reserved))},
      {"element type against the array", [&] { return request(tuple_over_vector()); },
       error_of(ElementType::Tuple(2, Dtype::F64).validate_array(ramp({24}), 1))},
      {"forecast counts two layout axes",
       [&] {
         // The array is [4, 2], and both dimensions are layout axes (steps and windows), which
         // leaves nothing for the tuple. Counting only one layout axis would take the 2 windows
         // for the tuple's 2 members and accept the request.
         auto f = deterministic(Period::fixed_millis(3'600'000), Period::fixed_millis(3'600'000));
         f.element_type = ElementType::Tuple(2, Dtype::F64);
         return request(f);
       },
       error_of(ElementType::Tuple(2, Dtype::F64).validate_array(ramp({4, 2}), 2))},
  });
}

// On a zone the limit is exactly 86'400'000 ms: that period is refused and 86'399'999 passes. The
// same day-long and monthly periods pass on an offset, on UTC and without a zone.
TEST(BuildRequestParts, PeriodsAgainstTheTimeReference) {
  const Period hour = Period::fixed_millis(3'600'000);
  const Period day = Period::fixed_millis(86'400'000);
  const Period just_under_day = Period::fixed_millis(86'399'999);
  // A plain "at least a day" comparison would let this one through to the positivity rule, whose
  // message is different. The expected zone refusal shows that the sign does not exempt a period
  // of this size.
  const Period minus_day = Period::fixed_millis(-86'400'000);
  // A month has no fixed number of milliseconds, so it can't be measured against the one-day
  // limit; on a zone it counts as a day or more.
  const Period month = Period::months(1);
  const TimeReference bad_zone = TimeReference::Zone{"not a zone"};
  run_cases({
      {"hourly on a zone", [&] { return request(with_reference(single(hour), kDenver)); }, ""},
      {"daily on a zone", [&] { return request(with_reference(single(day), kDenver)); },
       zone_refusal("load", "P1D", "resolution", "America/Denver")},
      {"a millisecond under a day on a zone",
       [&] { return request(with_reference(single(just_under_day), kDenver)); }, ""},
      // Refused by the zone rule, before the positivity rule of the type.
      {"minus one day on a zone",
       [&] { return request(with_reference(single(minus_day), kDenver)); },
       zone_refusal("load", "-P1D", "resolution", "America/Denver")},
      {"monthly on a zone", [&] { return request(with_reference(single(month), kDenver)); },
       zone_refusal("load", "P1M", "resolution", "America/Denver")},
      {"daily on an offset", [&] { return request(with_reference(single(day), kPlus0530)); },
       ""},
      {"monthly on an offset", [&] { return request(with_reference(single(month), kPlus0530)); },
       ""},
      {"daily on utc",
       [&] { return request(with_reference(single(day), TimeReference::Utc{})); }, ""},
      {"monthly on zoneless",
       [&] { return request(with_reference(single(month), TimeReference::Zoneless{})); }, ""},
      {"a daily interval on a zone names the interval",
       [&] { return request(with_reference(deterministic(hour, day), kDenver)); },
       zone_refusal("fc", "P1D", "interval", "America/Denver")},
      {"a malformed zone name", [&] { return request(with_reference(single(), bad_zone)); },
       error_of(bad_zone.validate())},
      {"a daily grid on explicit instants is not a period",
       [&] {
         // The request carries a time axis instead of a resolution, so the zone rule has no period
         // to test and a zone is accepted.
         return request(with_reference(NonSequentialTimeSeries(hours(3), ramp({3}), "ns"),
                                       kDenver));
       },
       ""},
      // The element type is checked before the time reference.
      {"element type before the reference",
       [&] {
         // The daily period on a zone would be refused by itself, so getting the element type's
         // error shows which of the two checks runs first.
         auto s = with_reference(single(day), kDenver);
         s.element_type = ElementType::LinearFunction();
         return request(s);
       },
       error_of(ElementType::LinearFunction().validate_array(ramp({24}), 1))},
  });
}

// One event is expected for the resolution and one for the interval, in that order. The horizon is
// a calendar period too, yet it adds no third line, since it is not one of the periods checked
// against the reference.
TEST(BuildRequestParts, CalendarPeriodOnAnOffsetWarnsOncePerPeriod) {
  // The capture has to exist before the call, or the events would be emitted with nothing
  // collecting them.
  testing::LogCapture capture("warn");
  auto f = deterministic(Period::months(1), Period::months(1));
  // Four months at a monthly resolution make 4 steps, which matches the first dimension of the
  // helper's [4, 2] array.
  f.horizon = Period::months(4);
  ASSERT_TRUE(build_request_parts(request(with_reference(f, kPlus0530))));
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(kCalendarOnOffsetWarning), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("field=\"resolution\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("time_reference=\"+05:30\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("field=\"interval\""), std::string::npos) << lines[1];

  // A daily grid on the same offset is silent.
  testing::LogCapture quiet("warn");
  // A period of 86'400'000 ms is a fixed span, not a calendar period, so being a day long is not
  // enough to cause the warning.
  ASSERT_TRUE(build_request_parts(request(with_reference(single(Period::fixed_millis(86'400'000)), kPlus0530))));
  EXPECT_TRUE(quiet.lines().empty());
}

// The reference is checked before the rules of the series type, and the warning goes out at that
// point. A caller can therefore see a warning for a series that ends up not being built.
TEST(BuildRequestParts, WarningIsEmittedEvenWhenALaterRuleRefuses) {
  testing::LogCapture capture("warn");
  auto s = with_reference(single(Period::months(1)), kPlus0530);
  // The array still holds 24 steps, so the request passes the reference check and then fails on
  // its length.
  s.length = 23;
  auto r = build_request_parts(request(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "SingleTimeSeries declares length 23 but its array holds 24 time steps");
  EXPECT_EQ(capture.lines().size(), 1u);
}

// The byte count is checked against the shape first, then the dimensions after the layout axes.
// How many axes are skipped depends on the type: 1 for a single series, 3 for a probabilistic
// forecast.
TEST(BuildRequestParts, ArrayBytesAndElementDims) {
  run_cases({
      {"bytes short of the shape",
       [] {
         auto s = single();
         // 184 bytes are 23 f64 values of 8 bytes, one short of the 24 * 8 = 192 that the
         // untouched shape asks for.
         s.data.mutable_bytes().resize(184);
         return request(s);
       },
       "SingleTimeSeries: TypedArray: 184 bytes does not match shape [24] dtype f64 (192 "
       "expected)"},
      {"a zero-width element dim",
       [] { return request(SingleTimeSeries(kStart, Period::fixed_millis(1000), 3, ramp({3, 0}), "z")); },
       "SingleTimeSeries: array shape [3, 0] has a zero-width element dimension; every dimension "
       "after the 1 layout axes must be at least 1"},
      {"a zero-width dim after a forecast's layout axes",
       [] {
         // The first three dimensions are valid: 1 percentile, 2000 / 1000 = 2 steps and 1 window.
         // Only the fourth, the element dimension, is zero.
         Probabilistic p(kStart, Period::fixed_millis(1000), Period::fixed_millis(2000),
                         Period::fixed_millis(1000), 1, {0.5}, ramp({1, 2, 1, 0}), "p");
         return request(p);
       },
       "Probabilistic: array shape [1, 2, 1, 0] has a zero-width element dimension; every "
       "dimension after the 3 layout axes must be at least 1"},
      // Zero steps is a length, not an element dim.
      {"an empty series",
       [] { return request(SingleTimeSeries(kStart, Period::fixed_millis(1000), 0, ramp({0}), "e")); },
       ""},
  });
}

// Covers the start, the last step of the grid, the declared length and the resolution. The ends of
// the year range are tested on both sides, since the accepted rows guard against a limit that is
// one step too strict.
TEST(BuildRequestParts, SingleTimeSeriesRules) {
  // The instant type can hold years beyond what the catalog records, so creating one succeeds and
  // the refusal has to come from the request check.
  const Instant year_10000 = *Instant::from_civil({10000, 1, 1, 0, 0, 0, 0});
  const Instant year_minus_1 = *Instant::from_civil({-1, 12, 31, 0, 0, 0, 0});
  auto starting = [](Instant t) {
    auto s = single();
    s.initial_timestamp = t;
    return request(s);
  };
  auto resolution = [](Period p) { return request(single(p)); };
  // A format string kept in a variable, which is why the rows wrap it in fmt::runtime. It serves
  // two kinds of failure: 1.5 ms is positive but not whole, while 0 ms, minus one hour and zero
  // months are not positive.
  const std::string not_whole =
      "SingleTimeSeries resolution {} is not a positive whole number of milliseconds; the store "
      "cannot represent it";
  run_cases({
      {"a leap second start", [&] { return starting(kLeap); },
       leap_text("SingleTimeSeries initial_timestamp", kLeap.to_string())},
      {"a microsecond start", [&] { return starting(kMicro); },
       sub_ms_text("SingleTimeSeries initial_timestamp", "2024-01-01 00:00:00.000001 UTC")},
      {"year 10000", [&] { return starting(year_10000); },
       fmt::format("SingleTimeSeries initial_timestamp {} is outside years 0000-9999, which the "
                   "catalog cannot record",
                   year_10000)},
      {"year -1", [&] { return starting(year_minus_1); },
       fmt::format("SingleTimeSeries initial_timestamp {} is outside years 0000-9999, which the "
                   "catalog cannot record",
                   year_minus_1)},
      {"year 0", [&] { return starting(*Instant::from_civil({0, 1, 1, 0, 0, 0, 0})); }, ""},
      // The grid's timestamps must stay readable to its last step.
      {"a grid ending in year 10000",
       [&] {
         // The start is recordable on its own. With 2 hourly steps the last one is start + (2 - 1)
         // * 1 h, which is 10000-01-01 00:00, so only the check on the end of the grid can refuse
         // it.
         const Instant start = *Instant::from_civil({9999, 12, 31, 23, 0, 0, 0});
         return request(SingleTimeSeries(start, Period::fixed_millis(3'600'000), 2, ramp({2}), "x"));
       },
       fmt::format("SingleTimeSeries last timestamp {} is outside years 0000-9999, which the "
                   "catalog cannot record",
                   year_10000)},
      {"a grid ending at the last hour of 9999",
       [&] {
         // One hour earlier, the last step is 22:00 + 1 h = 23:00 on the last day of 9999, still
         // inside the range.
         const Instant start = *Instant::from_civil({9999, 12, 31, 22, 0, 0, 0});
         return request(SingleTimeSeries(start, Period::fixed_millis(3'600'000), 2, ramp({2}), "x"));
       },
       ""},
      {"declared length differs",
       [] {
         return request(SingleTimeSeries(kStart, Period::fixed_millis(1000), 24, ramp({23}), "x"));
       },
       "SingleTimeSeries declares length 24 but its array holds 23 time steps"},
      // The period text shows whole milliseconds only.
      {"1.5 ms", [&] { return resolution(Period::fixed(*Duration::from_parts(0, 1'500'000))); },
       fmt::format(fmt::runtime(not_whole), "PT0.001S")},
      {"0 ms", [&] { return resolution(Period::fixed_millis(0)); },
       fmt::format(fmt::runtime(not_whole), "PT0S")},
      {"minus one hour", [&] { return resolution(Period::fixed_millis(-3'600'000)); },
       fmt::format(fmt::runtime(not_whole), "-PT1H")},
      {"zero months", [&] { return resolution(Period::months(0)); },
       fmt::format(fmt::runtime(not_whole), "P0M")},
      {"one month", [&] { return resolution(Period::months(1)); }, ""},
      {"one millisecond", [&] { return resolution(Period::fixed_millis(1)); }, ""},
  });
}

// Both types on explicit instants go through the same rules but use different words: "timestamp"
// for one and "breakpoint" for the other. The persistent rows check that the right set of words is
// chosen.
TEST(BuildRequestParts, ExplicitInstantRules) {
  // The number of steps is passed apart from the instants so that a row can make the two counts
  // disagree.
  auto ns = [](std::vector<Instant> t, size_t steps) {
    return request(NonSequentialTimeSeries(std::move(t), ramp({steps}), "ns"));
  };
  auto persistent = [](std::vector<Instant> t, size_t steps) {
    return request(PersistentTimeSeries(std::move(t), ramp({steps}), "p"));
  };
  // Works on its own copy of the axis and replaces entry `i`. Putting hours(1)[0], the first
  // instant, at index 1 gives two equal neighbours; at index 2 it makes the axis step backwards.
  auto with = [](std::vector<Instant> t, size_t i, Instant v) {
    t[i] = v;
    return t;
  };
  const Instant year_10000 = *Instant::from_civil({10000, 1, 1, 0, 0, 0, 0});
  const Instant micro_third = Instant::at(2024, 1, 1, 2, 0, 0, 1'000);
  run_cases({
      {"three hours", [&] { return ns(hours(3), 3); }, ""},
      {"fewer timestamps than steps", [&] { return ns(hours(2), 3); },
       "timestamp count, length, and data length must match"},
      {"declared length differs",
       [&] {
         auto r = ns(hours(3), 3);
         // Here the axis and the array both have 3 entries and only the declared length is
         // changed, so the row shows that all three counts are compared, not just the two sizes.
         std::get<NonSequentialTimeSeries>(r.time_series.mutable_value().value).length = 2;
         return r;
       },
       "timestamp count, length, and data length must match"},
      {"two equal timestamps", [&] { return ns(with(hours(3), 1, hours(1)[0]), 3); },
       "timestamps must be strictly increasing"},
      {"a microsecond on the third", [&] { return ns(with(hours(3), 2, micro_third), 3); },
       sub_ms_text("NonSequentialTimeSeries timestamp 2", micro_third.to_string())},
      {"a leap second on the second",
       [&] {
         // The neighbours lie one second to either side, so the order rule has nothing to refuse
         // and the leap second itself is reported, at index 1.
         return ns({*kLeap.plus_millis(-1000), kLeap, *kLeap.plus_millis(1000)}, 3);
       },
       leap_text("NonSequentialTimeSeries timestamp 1", kLeap.to_string())},
      // Time axes are milliseconds, not catalog text: no year range.
      {"year 10000 is a fine timestamp", [&] { return ns({year_10000}, 1); }, ""},
      {"persistent count", [&] { return persistent(hours(2), 3); },
       "PersistentTimeSeries breakpoint count, length, and data length must match"},
      {"persistent order", [&] { return persistent(with(hours(3), 2, hours(1)[0]), 3); },
       "PersistentTimeSeries breakpoints must be strictly increasing"},
      {"persistent microsecond", [&] { return persistent(with(hours(3), 2, micro_third), 3); },
       sub_ms_text("PersistentTimeSeries breakpoint 2", micro_third.to_string())},
  });
}

// Shape and interval errors come from the forecast's own validation and pass through unchanged.
// The start and the last timestamp are held to the catalog's limits, as for a single series.
TEST(BuildRequestParts, ForecastRules) {
  const Period hour = Period::fixed_millis(3'600'000);
  auto bad_shape = deterministic(hour, hour);
  // Three window columns while the count stays at 2, so the expected shape is still [4, 2].
  bad_shape.data = ramp({4, 3});
  // A zero interval would issue both windows at the same instant. It is allowed only for a
  // forecast with at most one window, so the count of 2 is what makes this row fail.
  auto zero_interval = deterministic(hour, Period::fixed_millis(0), 2);
  run_cases({
      {"a valid deterministic", [&] { return request(deterministic(hour, hour)); }, ""},
      {"a leap second issue instant",
       [&] {
         auto f = deterministic(hour, hour);
         f.initial_timestamp = kLeap;
         return request(f);
       },
       leap_text("Deterministic initial_timestamp", kLeap.to_string())},
      {"the forecast's own shape check", [&] { return request(bad_shape); },
       "Deterministic: expected shape [4, 2], got [4, 3]"},
      {"a zero interval over two windows", [&] { return request(zero_interval); },
       "interval must be strictly positive (zero is allowed only for a forecast with at most one "
       "window)"},
      {"a last window ending in year 10000",
       [&] {
         // Two hourly windows of four hours: the last step is 4 hours on.
         auto f = deterministic(hour, hour);
         // The second window starts 1 h after the first and its fourth step lies 3 h further on:
         // 20:00 + 1 h + 3 h is midnight of year 10000. Looking only at the window starts would
         // miss it.
         f.initial_timestamp = *Instant::from_civil({9999, 12, 31, 20, 0, 0, 0});
         return request(f);
       },
       fmt::format("Deterministic last timestamp {} is outside years 0000-9999, which the "
                   "catalog cannot record",
                   *Instant::from_civil({10000, 1, 1, 0, 0, 0, 0}))},
      {"a last window ending at the last hour of 9999",
       [&] {
         auto f = deterministic(hour, hour);
         // The same sum from 19:00 gives 23:00, the last hourly step that still fits.
         f.initial_timestamp = *Instant::from_civil({9999, 12, 31, 19, 0, 0, 0});
         return request(f);
       },
       ""},
      {"a microsecond scenario start",
       [&] {
         Scenarios s(kMicro, hour, hour, hour, 1, 2, ramp({2, 1, 1}), "s");
         return request(s);
       },
       sub_ms_text("Scenarios initial_timestamp", "2024-01-01 00:00:00.000001 UTC")},
  });
}

// Each optional field is set to a value of its own, so a field that is dropped or copied into the
// wrong column shows up.
TEST(BuildRequestParts, RowOfASingleTimeSeries) {
  auto s = single();
  s.units = "MW";
  s.quantity_kind = "power";
  s.unit_system = UnitSystem::NaturalUnits;
  s.time_reference = kDenver;
  s.component_field = "max_active_power";
  s.application_data = "{}";
  Features features{{"scenario", FeatureValue::Str("high")}};
  auto parts = build_request_parts(request(s, features));
  // ASSERT rather than EXPECT: the lines below read through `parts`, which holds no value when the
  // build failed.
  ASSERT_TRUE(parts) << parts.error().to_string();
  const auto& row = parts->metadata;
  EXPECT_FALSE(row.id);
  EXPECT_EQ(row.owner_id, 7);
  EXPECT_EQ(row.owner_type, "Generator");
  EXPECT_EQ(row.time_series_type, TimeSeriesType::SingleTimeSeries);
  EXPECT_EQ(row.name, "load");
  EXPECT_EQ(row.initial_timestamp, kStart);
  EXPECT_EQ(row.resolution, Period::fixed_millis(3'600'000));
  EXPECT_EQ(row.length, 24u);
  // The array is [24], and the step axis is recorded as the length, so no element dimensions are
  // left.
  EXPECT_TRUE(row.element_shape.empty());
  EXPECT_FALSE(row.timestamps);
  EXPECT_FALSE(row.timestamps_hash);
  EXPECT_EQ(row.units, "MW");
  EXPECT_EQ(row.quantity_kind, "power");
  EXPECT_EQ(row.unit_system, UnitSystem::NaturalUnits);
  EXPECT_EQ(row.time_reference, kDenver);
  EXPECT_EQ(row.component_field, "max_active_power");
  EXPECT_EQ(row.application_data, "{}");
  EXPECT_EQ(row.features, features);
  EXPECT_EQ(row.data_hash, hash::array_hash(s.data));
  EXPECT_EQ(parts->hash, row.data_hash);
  EXPECT_EQ(parts->layout, ArrayLayout::packed());
  // The group of a regular series depends on its resolution; neither its start nor its length is
  // part of it.
  EXPECT_EQ(parts->group, PackGroup::regular(Period::fixed_millis(3'600'000)));
}

// Runs the same expectations for both types, which should differ only in the type recorded in the
// row.
TEST(BuildRequestParts, RowOfASeriesOnExplicitInstants) {
  for (bool persistent : {false, true}) {
    const auto axis = hours(3);
    TimeSeriesData data = persistent ? TimeSeriesData(PersistentTimeSeries(axis, ramp({3, 2}), "a"))
                                     : TimeSeriesData(NonSequentialTimeSeries(axis, ramp({3, 2}), "a"));
    auto parts = build_request_parts(request(data));
    ASSERT_TRUE(parts) << parts.error().to_string();
    const auto& row = parts->metadata;
    EXPECT_EQ(row.time_series_type, persistent ? TimeSeriesType::PersistentTimeSeries
                                               : TimeSeriesType::NonSequentialTimeSeries);
    // The time axis takes the place of a start and a resolution, so both stay empty rather than
    // being derived from evenly spaced instants.
    EXPECT_FALSE(row.initial_timestamp);
    EXPECT_FALSE(row.resolution);
    EXPECT_EQ(row.length, 3u);
    EXPECT_EQ(row.element_shape, (std::vector<size_t>{2}));
    EXPECT_EQ(row.timestamps, axis);
    const ContentHash axis_hash = hash::timestamps_hash(std::span<const Instant>(axis));
    EXPECT_EQ(row.timestamps_hash, axis_hash);
    // The group is built from the same hash that the row records, so two series with identical
    // axes get equal groups.
    EXPECT_EQ(parts->group, PackGroup::irregular(axis_hash));
    EXPECT_EQ(parts->layout, ArrayLayout::packed());
  }
}

// In these rows `length` is the first dimension of the array and `element_shape` is the rest,
// whatever the dimensions mean. For a forecast with percentiles or scenarios, `length` is
// therefore not the number of time steps.
TEST(BuildRequestParts, RowsOfForecasts) {
  const Period hour = Period::fixed_millis(3'600'000);
  const Period day = Period::fixed_millis(86'400'000);
  // The shape reads 3 percentiles, 24 steps (a day of hours) and 5 windows.
  Probabilistic p(kStart, hour, day, day, 5, {0.1, 0.5, 0.9}, ramp({3, 24, 5}), "p");
  auto parts = build_request_parts(request(p));
  ASSERT_TRUE(parts) << parts.error().to_string();
  EXPECT_EQ(parts->metadata.time_series_type, TimeSeriesType::Probabilistic);
  EXPECT_EQ(parts->metadata.length, 3u);
  EXPECT_EQ(parts->metadata.element_shape, (std::vector<size_t>{24, 5}));
  EXPECT_EQ(parts->metadata.percentiles, (std::vector<double>{0.1, 0.5, 0.9}));
  EXPECT_EQ(parts->metadata.horizon, day);
  EXPECT_EQ(parts->metadata.interval, day);
  EXPECT_EQ(parts->metadata.count, 5u);
  // The argument is the position of the window axis: dimension 2 here, where percentiles come
  // first, and dimension 1 for the deterministic forecast below.
  EXPECT_EQ(parts->layout, ArrayLayout::standalone_windowed(2));

  // The tuple's 2 members form the last dimension, after steps and windows, so the recorded
  // element shape is [5, 2].
  Deterministic d(kStart, hour, day, day, 5, ramp({24, 5, 2}), "d");
  d.element_type = ElementType::Tuple(2, Dtype::F64);
  parts = build_request_parts(request(d));
  ASSERT_TRUE(parts) << parts.error().to_string();
  EXPECT_EQ(parts->metadata.length, 24u);
  EXPECT_EQ(parts->metadata.element_shape, (std::vector<size_t>{5, 2}));
  EXPECT_EQ(parts->metadata.element_type, ElementType::Tuple(2, Dtype::F64));
  EXPECT_FALSE(parts->metadata.percentiles);
  EXPECT_EQ(parts->layout, ArrayLayout::standalone_windowed(1));
  EXPECT_EQ(parts->group, PackGroup::regular(hour));

  Scenarios s(kStart, hour, day, day, 5, 4, ramp({4, 24, 5}), "s");
  parts = build_request_parts(request(s));
  ASSERT_TRUE(parts) << parts.error().to_string();
  EXPECT_EQ(parts->metadata.time_series_type, TimeSeriesType::Scenarios);
  EXPECT_EQ(parts->metadata.length, 4u);
  EXPECT_EQ(parts->layout, ArrayLayout::standalone_windowed(2));
}

// The leap second is written as nanoseconds past one full second: 1'000'001'000 is the leap second
// plus one microsecond, which breaks two rules at once. The row with 5'000'000 ns is 5 whole
// milliseconds and passes, so a fraction of a second is not refused as such.
TEST(RequireMs, RulesInOrder) {
  // A leap second that is also sub-millisecond reports the leap second.
  const Instant leap_micro = *Instant::from_unix(kLeap.unix_seconds(), 1'000'001'000);
  struct Row {
    Instant t;
    std::string error;
  };
  const std::vector<Row> rows = {
      {kStart, ""},
      {Instant::at(2024, 1, 1, 0, 0, 0, 5'000'000), ""},
      {leap_micro, leap_text("Probabilistic initial_timestamp", leap_micro.to_string())},
      {kMicro, sub_ms_text("Probabilistic initial_timestamp", kMicro.to_string())},
      {Instant::at(9999, 12, 31, 23, 59, 59), ""},
  };
  for (const auto& row : rows) {
    auto r = require_ms("Probabilistic", row.t);
    expect_invalid_or_ok(r, row.error, row.t.to_string());
    if (r) {
      // An accepted instant comes back unchanged, without rounding.
      EXPECT_EQ(*r, row.t);
    }
  }
}

// Dimensions are compared from the left and the check stops at the first difference: [2, 25, 4]
// against [3, 24, 5] differs in all three but reports dim 0 only. Extra trailing dimensions are
// accepted, so [24, 5, 3] passes for the prefix [24, 5].
TEST(ValidateForecastShape, NamesTheFirstDifference) {
  struct Row {
    std::vector<size_t> shape;
    std::vector<size_t> prefix;
    // May be smaller than the prefix. In the last row n is 2, so the 9 against 5 at dim 2 is not
    // compared.
    size_t n;
    std::string error;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {{24, 5}, {24, 5}, 2, ""},
      {{24, 5, 3}, {24, 5}, 2, ""},
      {{24}, {24, 5}, 2,
       "Deterministic: stored shape [24] has fewer dims than expected prefix [24, 5]"},
      {{24, 4}, {24, 5}, 2,
       "Deterministic: stored shape [24, 4] mismatch at dim 1: expected 5, got 4"},
      {{2, 25, 4}, {3, 24, 5}, 3,
       "Deterministic: stored shape [2, 25, 4] mismatch at dim 0: expected 3, got 2"},
      // Only the first n dims count.
      {{3, 24, 9}, {3, 24, 5}, 2, ""},
  };
  for (const auto& row : rows) {
    auto s = validate_forecast_shape(row.shape, row.prefix, row.n, "Deterministic");
    if (row.error.empty()) {
      EXPECT_TRUE(s) << text::list(row.shape);
    } else {
      // Ends the test at this row if the shape was accepted, because the next lines read an error
      // that would not exist.
      ASSERT_FALSE(s) << text::list(row.shape);
      // A mismatch here is an IntegrityError, not the InvalidParameter that require_ms gives, as
      // the shape being judged is a stored one rather than a caller's argument.
      EXPECT_TRUE(s.error().is(TimeSeriesError::Kind::IntegrityError));
      EXPECT_EQ(s.error().text(), row.error);
    }
  }
}

}  // namespace
}  // namespace kestrava
