/*
 * Checks what the Store's reads return, which errors they give and which backend calls they make.
 * Helpers build small series whose values encode their position, so an expected slice can be
 * worked out by hand. Most tests take a fresh in-memory store from the fixture, add series through
 * it, and compare whole values or exact error texts. Backend counters are reset after the adds, so
 * that they count the reads alone. Some series are added as pending, to read arrays the backend
 * does not hold yet, and the last test repeats the main reads on a reopened file.
 */
#include <numeric>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store/store.h"
#include "testing/arrays.h"
#include "testing/log_capture.h"
#include "testing/memory_store.h"
#include "testing/temp_dir.h"
#include "testing/time_printers.h"

namespace kestrava {
namespace {

using K = TimeSeriesError::Kind;
using testing::BackendOp;
using testing::f64_array;
using testing::f64_values;
using testing::MemoryStore;
using testing::StoreInternals;

const Period kHour = Period::fixed_millis(3'600'000);

// Counts from midnight on 1 January 2024 and may pass 23: hour(40) is 16:00 on 2 January.
Instant hour(uint32_t h) { return Instant::at(2024, 1, 1).plus_millis(int64_t{h} * 3'600'000).value(); }

// 0, 1, 2, ... n - 1 (plus `offset`), as an [n] f64 array.
TypedArray ramp(size_t n, double offset = 0) {
  std::vector<double> v(n);
  std::iota(v.begin(), v.end(), offset);
  return f64_array({n}, v);
}

// Tests that expect owner 1 or the Component category in a message or an owner check rely on these
// defaults.
AddRequest request(TimeSeriesData series, int64_t owner = 1) {
  return AddRequest{.owner_id = owner,
                    .owner_type = "Generator",
                    .owner_category = OwnerCategory::Component,
                    .time_series = std::move(series),
                    .features = {}};
}

// Step k holds offset + k and starts at hour(k). No time reference is set, which the zone check
// treats as a series that records instants, not as a zoneless one.
SingleTimeSeries single(std::string name, size_t n, double offset = 0) {
  return SingleTimeSeries(hour(0), kHour, n, ramp(n, offset), std::move(name));
}

// Breakpoints at hours 0, 2 and 5.
std::vector<Instant> axis() { return {hour(0), hour(2), hour(5)}; }

// The data is laid out step by step, with one column per window: the tens digit is the step and
// the units digit the window. Window 1, issued at hour 6, is therefore {1, 11}, not two
// neighbouring values.
Deterministic deterministic(std::string name) {
  // H = 2 steps, 3 windows every 6 hours: [2, 3].
  return Deterministic(hour(0), kHour, Period::fixed_millis(2 * 3'600'000),
                       Period::fixed_millis(6 * 3'600'000), 3,
                       f64_array({2, 3}, {0, 1, 2, 10, 11, 12}), std::move(name));
}

// The reference points into the argument, so a caller that passes a temporary must copy the result
// within the same expression. std::get throws if the value holds another type.
template <class T>
const T& as(const TimeSeriesData& d) {
  return std::get<T>(d.value);
}

// ASSERT macros cannot be used in a function that returns a value, so this records the failure
// with its error text and then throws to end the test.
template <class T>
T must(Result<T> r) {
  EXPECT_TRUE(r) << r.error().to_string();
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// A DeterministicSingleTimeSeries row named after its base's, over that
// row's array.
TimeSeriesId add_view(Store& store, TimeSeriesId base, Period horizon, Period interval,
                      uint64_t count) {
  const std::string name = must(store.get_metadata_by_id(base)).value().name + "_view";
  return testing::add_view(store, base, name, horizon, interval, count);
}

// Each test gets its own store, so ids and backend counters do not carry over. The reference s
// binds to a member of m, so m has to be declared first.
class StoreRead : public ::testing::Test {
 protected:
  MemoryStore m;
  Store& s = m.store;
};

TEST_F(StoreRead, EveryStoredTypeReadsBackAsItWasAdded) {
  // Units and a time reference are set so that the comparison also covers attributes that come
  // from the catalog row and not from the array.
  SingleTimeSeries sts = single("load", 48);
  sts.units = "MW";
  sts.time_reference = TimeReference(TimeReference::Utc{});
  const auto nonseq = NonSequentialTimeSeries(axis(), ramp(3), "events");
  const auto persistent = PersistentTimeSeries(axis(), ramp(3, 5), "tariff");
  const auto det = deterministic("fc");
  // The axes are level, step and window: two levels, one step (a 1 h horizon at 1 h resolution)
  // and two windows give {2, 1, 2}. The scenarios below put their three scenarios on the first
  // axis in the same way.
  const auto prob = Probabilistic(hour(0), kHour, Period::fixed_millis(3'600'000),
                                  Period::fixed_millis(3'600'000), 2, {0.1, 0.9},
                                  f64_array({2, 1, 2}, {1, 2, 3, 4}), "prob");
  const auto scen = Scenarios(hour(0), kHour, Period::fixed_millis(3'600'000),
                              Period::fixed_millis(3'600'000), 2, 3,
                              f64_array({3, 1, 2}, {1, 2, 3, 4, 5, 6}), "scen");
  const std::vector<TimeSeriesData> added = {sts, nonseq, persistent, det, prob, scen};
  for (const auto& value : added) {
    SCOPED_TRACE(value.name());
    const TimeSeriesId id = m.add(request(value));
    EXPECT_EQ(must(s.read_by_id(id, {})), value);
  }
}

// A view with resolution 1 h, horizon 24 h, interval 12 h and 3 windows over
// a base series of 48 steps.
TEST_F(StoreRead, ViewReadsAsDeterministicCutFromItsBaseArray) {
  // 48 steps is the exact minimum: the last window starts at step (3 - 1) * 12 = 24 and runs for
  // 24 steps.
  const TimeSeriesId base = m.add(request(single("load", 48)));
  const TimeSeriesId view = add_view(s, base, Period::fixed_millis(24 * 3'600'000),
                                     Period::fixed_millis(12 * 3'600'000), 3);
  const TimeSeriesData value = must(s.read_by_id(view, {}));
  const auto& d = as<Deterministic>(value);
  EXPECT_EQ(d.name, "load_view");
  EXPECT_EQ(d.count, 3u);
  EXPECT_EQ(d.initial_timestamp, hour(0));
  ASSERT_EQ(d.data.shape(), (std::vector<size_t>{24, 3}));
  const auto v = f64_values(d.data);
  // Windows start 12 steps apart in the base and overlap by 12. Step 5 of window 1 is at v[5 * 3 +
  // 1] = v[16] and must equal base step 12 + 5 = 17.
  for (size_t step = 0; step < 24; ++step)
    for (size_t w = 0; w < 3; ++w) EXPECT_EQ(v[step * 3 + w], double(w * 12 + step));

  // A range from the second window's issue reads windows 1 and 2 alone.
  const auto ranged = must(s.read_by_ids_range(std::vector{view}, {hour(12), hour(48)}));
  // The remaining windows start at base steps 12 and 24. As the window is the last axis, those two
  // first steps are the first two values of the array.
  const auto& r = as<Deterministic>(ranged[0]);
  EXPECT_EQ(r.initial_timestamp, hour(12));
  ASSERT_EQ(r.data.shape(), (std::vector<size_t>{24, 2}));
  EXPECT_EQ(f64_values(r.data)[0], 12.0);
  EXPECT_EQ(f64_values(r.data)[1], 24.0);
}

// The views here are added without complaint even when they do not fit their base; the misfit is
// reported when they are read. With 47 steps the base is one short of (3 - 1) * 12 + 24 = 48.
TEST_F(StoreRead, ViewNeedsABaseLongEnoughForItsWindows) {
  const TimeSeriesId short_base = m.add(request(single("short", 47)));
  const TimeSeriesId view = add_view(s, short_base, Period::fixed_millis(24 * 3'600'000),
                                     Period::fixed_millis(12 * 3'600'000), 3);
  auto r = s.read_by_id(view, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::IntegrityError);
  EXPECT_EQ(r.error().text(),
            "DeterministicSingleTimeSeries: (count-1)*interval_steps+H = 48 exceeds total_len = "
            "47");

  // One window with a zero interval needs only H steps.
  const TimeSeriesId base = m.add(request(single("four", 4)));
  // With a count of 1 the interval term is (1 - 1) * 0 = 0, so the four steps of the base are just
  // enough and the zero interval does no harm.
  const TimeSeriesId one = add_view(s, base, Period::fixed_millis(4 * 3'600'000),
                                    Period::fixed_millis(0), 1);
  const auto d = as<Deterministic>(must(s.read_by_id(one, {})));
  EXPECT_EQ(d.data.shape(), (std::vector<size_t>{4, 1}));
  EXPECT_EQ(f64_values(d.data), (std::vector<double>{0, 1, 2, 3}));

  // An interval that is not a whole number of steps.
  const TimeSeriesId odd = add_view(s, base, Period::fixed_millis(2 * 3'600'000),
                                    Period::fixed_millis(5'400'000), 2);
  r = s.read_by_id(odd, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "DeterministicSingleTimeSeries: interval (PT1H30M) is not an integer multiple of "
            "resolution (PT1H)");
}

// One range and the slice expected from it. The initial timestamp is checked for empty slices too,
// since they still report a place on the grid.
struct SingleRangeCase {
  std::string label;
  TimeRange range;
  Instant initial;
  uint64_t length;
  std::vector<double> values;
};

// Ten hourly steps 0..9 from midnight.
TEST_F(StoreRead, SingleSeriesRangeKeepsEveryStepItMeets) {
  const TimeSeriesId id = m.add(request(single("load", 10)));
  // Falls inside step 2, which covers 02:00 up to but not including 03:00.
  const Instant half_past_two = hour(2).plus_millis(1'800'000).value();
  const Instant half_past_four = hour(4).plus_millis(1'800'000).value();
  // The expected slices amount to rounding the start down and the end up to whole steps, then
  // clamping to the grid. From 02:30 to 04:00 gives steps 2 up to 4, so {2, 3}. An empty range at
  // 02:30 rounds to 2 up to 3 and keeps one step, while one at 03:00 keeps none. A range past the
  // grid clamps to its end, hour 10, with length 0.
  const std::vector<SingleRangeCase> cases = {
      {"whole grid", {hour(0), hour(10)}, hour(0), 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"start inside a step keeps that step", {half_past_two, hour(4)}, hour(2), 2, {2, 3}},
      {"end inside a step keeps that step", {hour(3), half_past_four}, hour(3), 2, {3, 4}},
      {"range wholly after the grid", {hour(20), hour(30)}, hour(10), 0, {}},
      {"range wholly before the grid", {hour(0).plus_millis(-7'200'000).value(), hour(0)},
       hour(0), 0, {}},
      {"empty range inside a step", {half_past_two, half_past_two}, hour(2), 1, {2}},
      {"empty range on a grid point", {hour(3), hour(3)}, hour(3), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto v = must(s.read_by_ids_range(std::vector{id}, c.range));
    const auto& got = as<SingleTimeSeries>(v[0]);
    EXPECT_EQ(got.initial_timestamp, c.initial);
    EXPECT_EQ(got.length, c.length);
    // The length field and the array are separate, and a slice has to shorten both.
    EXPECT_EQ(got.data.leading_length(), c.length);
    EXPECT_EQ(f64_values(got.data), c.values);
  }
  // A reversed range is an error, not an empty result.
  auto r = s.read_by_ids_range(std::vector{id}, {hour(4), hour(3)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "end < start");
}

// 31 January 2024, 29 February, 31 March, 30 April, 31 May, 30 June.
TEST_F(StoreRead, MonthlySliceMustRegenerateItsGrid) {
  // Months are counted from the 31st and clamped to each month's last day, so the grid depends on
  // its first timestamp and not only on its period.
  const Instant jan31 = Instant::at(2024, 1, 31);
  const TimeSeriesId id = m.add(
      request(SingleTimeSeries(jan31, Period::months(1), 6, ramp(6), "monthly")));
  // The range meets the steps of 30 April and 31 May. A slice is described by its first timestamp
  // and its period, and 30 April plus one month is 30 May, so this slice could not state its
  // second timestamp correctly.
  auto refused = s.read_by_ids_range(std::vector{id},
                                     {Instant::at(2024, 4, 30), Instant::at(2024, 6, 1)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::InvalidParameter);
  EXPECT_NE(refused.error().text().find(
                "Re-anchored at 2024-04-30 00:00:00 UTC it would report 2024-05-30 00:00:00 UTC "
                "where the series stores 2024-05-31 00:00:00 UTC."),
            std::string::npos)
      << refused.error().text();

  // A slice that starts at the series' own first timestamp regenerates the same dates: 31 January,
  // 29 February and 31 March.
  const auto from_first = must(s.read_by_ids_range(
      std::vector{id}, {jan31, Instant::at(2024, 4, 1)}));
  EXPECT_EQ(as<SingleTimeSeries>(from_first[0]).length, 3u);
  // A single step has no later timestamp to get wrong, so starting on 30 April is accepted. April
  // is the fourth step, value 3.
  const auto april = must(s.read_by_ids_range(
      std::vector{id}, {Instant::at(2024, 4, 30), Instant::at(2024, 5, 1)}));
  EXPECT_EQ(as<SingleTimeSeries>(april[0]).initial_timestamp, Instant::at(2024, 4, 30));
  EXPECT_EQ(f64_values(as<SingleTimeSeries>(april[0]).data), (std::vector<double>{3}));
  // The whole series keeps its original anchor, so the refusal applies to slices and not to the
  // series.
  EXPECT_TRUE(s.read_by_id(id, {}));
}

// Instants at hours 0, 2 and 5, values 0, 1, 2.
TEST_F(StoreRead, ExplicitAxisRanges) {
  const TimeSeriesId events = m.add(request(NonSequentialTimeSeries(axis(), ramp(3), "events")));
  const TimeSeriesId tariff = m.add(request(PersistentTimeSeries(axis(), ramp(3), "tariff")));
  // Expected instants and values are listed together because a cut has to drop the same entries
  // from both.
  struct Case {
    std::string label;
    TimeSeriesId id;
    TimeRange range;
    std::vector<Instant> instants;
    std::vector<double> values;
  };
  // Both types treat the end as exclusive but differ at the start. Events from hour 1 to 5 keep
  // just the one at hour 2. The tariff read from hour 3 also needs the value set at hour 2, since
  // it still holds at hour 3, and reports it at hour 2, not moved to the range start.
  const std::vector<Case> cases = {
      {"instants in the range", events, {hour(1), hour(5)}, {hour(2)}, {1}},
      {"an end on a stored instant excludes it", events, {hour(0), hour(2)}, {hour(0)}, {0}},
      {"empty range", events, {hour(2), hour(2)}, {}, {}},
      {"the breakpoint in force keeps its own instant", tariff, {hour(3), hour(6)},
       {hour(2), hour(5)}, {1, 2}},
      {"empty range before the first breakpoint", tariff,
       {hour(0).plus_millis(-1000).value(), hour(0).plus_millis(-1000).value()}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto v = must(s.read_by_ids_range(std::vector{c.id}, c.range));
    // Both explicit-axis types share a base class, so one visitor serves the two. It returns a
    // reference into v, which has to outlive got.
    const auto& got = std::visit(
        [](const auto& x) -> const ExplicitTimestampsSeries& {
          if constexpr (std::is_base_of_v<ExplicitTimestampsSeries,
                                          std::decay_t<decltype(x)>>)
            return x;
          else
            throw std::runtime_error("not a series on explicit instants");
        },
        v[0].value);
    EXPECT_EQ(got.timestamps, c.instants);
    EXPECT_EQ(f64_values(got.data), c.values);
  }
  // A start that falls on a breakpoint must still give back a PersistentTimeSeries, not the plain
  // event type.
  EXPECT_TRUE(std::holds_alternative<PersistentTimeSeries>(
      must(s.read_by_id(tariff, {.start = hour(2)})).value));

  // Unlike the empty range above, this one covers time for which the series has no value, so it is
  // refused instead of being shortened to start at the first breakpoint.
  auto before = s.read_by_ids_range(std::vector{tariff}, {Instant::at(2023, 12, 31), hour(3)});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind(), K::InvalidParameter);
  EXPECT_EQ(before.error().text(),
            "PersistentTimeSeries \"tariff\" on owner 1 has no value at the range start "
            "2023-12-31 00:00:00 UTC: it is before the first breakpoint 2024-01-01 00:00:00 UTC, "
            "where a step function is undefined");
}

// Three windows issued at hours 0, 6 and 12.
TEST_F(StoreRead, ForecastWindowsAndRanges) {
  const TimeSeriesId id = m.add(request(deterministic("fc")));
  // Hour 6 is window 1, whose column in the step-by-window array is {1, 11}.
  const auto by_window = as<Deterministic>(must(s.read_by_id(id, {.start = hour(6), .count = 1})));
  EXPECT_EQ(by_window.initial_timestamp, hour(6));
  EXPECT_EQ(by_window.count, 1u);
  EXPECT_EQ(f64_values(by_window.data), (std::vector<double>{1, 11}));

  // A range that meets no window is not an error. The result keeps its horizon of 2 steps and has
  // 0 windows, so its shape is {2, 0}.
  const auto none = as<Deterministic>(
      must(s.read_by_ids_range(std::vector{id}, {Instant::at(2023, 12, 1), Instant::at(2023, 12, 2)}))[0]);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.data.shape(), (std::vector<size_t>{2, 0}));

  // Windows are issued every 6 hours and hour 7 lies between two of them. The start is not rounded
  // to a neighbour, as it is for a SingleTimeSeries.
  auto off_grid = s.read_by_ids_range(std::vector{id}, {hour(7), hour(20)});
  ASSERT_FALSE(off_grid);
  EXPECT_EQ(off_grid.error().text(),
            "forecast start_time must align to a window boundary (initial_timestamp + k·interval)");
  // Hour 18 is on the 6-hour spacing, at index 18 / 6 = 3, but the stored windows are 0 to 2. This
  // start therefore passes the alignment rule and fails on the count.
  auto past = s.read_by_ids_range(std::vector{id}, {hour(18), hour(20)});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(),
            "forecast start_time is past the last window (resolves to window index 3, but only 3 "
            "window(s) are stored)");
}

TEST_F(StoreRead, ReadByIdsKeepsRequestOrderAndRepeats) {
  const TimeSeriesId a = m.add(request(single("a", 5)));
  const TimeSeriesId b = m.add(request(single("b", 5, 100)));
  const TimeSeriesId fc = m.add(request(deterministic("fc")));
  // Clears the calls made by the adds, so the counts below belong to this one read.
  m.backend->reset_counts();
  // The forecast sits between single series, so a result filled from the bulk read without
  // skipping it would put arrays under the wrong names. The offset of 100 makes b's values differ
  // from a's.
  const auto v = must(s.read_by_ids(std::vector{b, fc, a, b}, {}));
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].name(), "b");
  EXPECT_EQ(v[1].name(), "fc");
  EXPECT_EQ(v[2].name(), "a");
  EXPECT_EQ(v[3], v[0]);
  // The three single series come from one bulk read; the forecast alone.
  EXPECT_EQ(m.backend->calls(BackendOp::ReadArrays), 1u);
  EXPECT_EQ(m.backend->calls(BackendOp::GetArray), 1u);

  // An empty request succeeds with an empty result.
  EXPECT_TRUE(must(s.read_by_ids({}, {})).empty());
  // A length takes the row-by-row path, which must honour repeats as the bulk path does.
  EXPECT_EQ(must(s.read_by_ids(std::vector{a, a}, {.len = 2}))[1].data(), ramp(2));
}

// One unknown id gives an error and no partial result, although the other id is valid.
TEST_F(StoreRead, MissingIdFailsTheWholeRead) {
  const TimeSeriesId a = m.add(request(single("a", 5)));
  m.backend->reset_counts();
  // Both reads have run before the loop body starts, so the counter check at the end covers the
  // two together.
  for (auto r : {s.read_by_ids(std::vector{a, TimeSeriesId{99}}, {}),
                 s.read_by_ids_range(std::vector{a, TimeSeriesId{99}}, {hour(0), hour(1)})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::NotFound);
  }
  auto one = s.read_by_id(TimeSeriesId{99}, {});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().to_string(), "time series not found");
  // Rows are looked up before arrays, so a missing id is found without reading the valid series'
  // data.
  EXPECT_EQ(m.backend->calls(BackendOp::ReadArrays) + m.backend->calls(BackendOp::GetArray), 0u);
}

TEST_F(StoreRead, OwnerCheckedReadNamesBothOwners) {
  const TimeSeriesId id = m.add(request(single("a", 5), 7));
  EXPECT_TRUE(s.read_by_id_for_owner(id, 7, OwnerCategory::Component, {}));
  // The owner id is right and only the category differs, which shows that the two are compared as
  // a pair.
  auto r = s.read_by_id_for_owner(id, 7, OwnerCategory::SupplementalAttribute, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::OwnerMismatch);
  EXPECT_EQ(r.error().to_string(),
            fmt::format("association {} belongs to owner 7 (Component), not to the expected "
                        "owner 7 (SupplementalAttribute)",
                        id.value));
  r = s.read_by_id_for_owner(id, 8, OwnerCategory::Component, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            fmt::format("association {} belongs to owner 7 (Component), not to the expected "
                        "owner 8 (Component)",
                        id.value));
}

// The three series differ in time reference: zoneless, unset and UTC. Unset counts as recording
// instants, so pairing it with the zoneless one is refused as well.
TEST_F(StoreRead, BoundedReadRefusesMixedZonesBeforeReadingAnyArray) {
  SingleTimeSeries wall = single("wall", 5);
  wall.time_reference = TimeReference(TimeReference::Zoneless{});
  SingleTimeSeries unset = single("unset", 5);
  SingleTimeSeries utc = single("utc", 5);
  utc.time_reference = TimeReference(TimeReference::Utc{});
  const TimeSeriesId z = m.add(request(wall, 3));
  const TimeSeriesId u = m.add(request(unset, 4));
  const TimeSeriesId i = m.add(request(utc, 5));
  m.backend->reset_counts();
  // The message names the first row of each kind in request order. Both utc and unset record
  // instants, but utc comes first in the request.
  auto r = s.read_by_ids(std::vector{i, z, u}, {.start = hour(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "read_by_ids: the selection mixes zoneless series with series that record instants, "
            "and the two cannot share one time bound. \"wall\" on owner 3 is zoneless; \"utc\" on "
            "owner 5 is not. Split the call, or narrow it with ListFilter::zoneless.");
  auto ranged = s.read_by_ids_range(std::vector{z, u}, {hour(0), hour(2)});
  ASSERT_FALSE(ranged);
  EXPECT_EQ(ranged.error().text(),
            "read_by_ids_range: the selection mixes zoneless series with series that record "
            "instants, and the two cannot share one time bound. \"wall\" on owner 3 is zoneless; "
            "\"unset\" on owner 4 is not. Split the call, or narrow it with "
            "ListFilter::zoneless.");
  // Goes through the operations by index, so a refused read that touched the backend in some other
  // way than ReadArrays or GetArray would show too. GetTimestamps is left out of the check.
  for (size_t op = 0; op < testing::kBackendOpCount; ++op) {
    const auto o = static_cast<BackendOp>(op);
    if (o != BackendOp::GetTimestamps) {
      EXPECT_EQ(m.backend->calls(o), 0u) << backend_op_name(o);
    }
  }
  // Without a start each row is resolved on its own.
  EXPECT_EQ(must(s.read_by_ids(std::vector{z, i}, {.len = 2})).size(), 2u);
}

TEST_F(StoreRead, RowDescriptorsComeBackOnTheValue) {
  // A function element type over an f64 array reads back with that type.
  SingleTimeSeries cost(hour(0), kHour, 2,
                        f64_array({2, 2}, {1, 2, 3, 4}), "cost");
  // The array holds two plain numbers per step and cannot show that they form a function; that
  // type is kept in the row.
  cost.element_type = ElementType::LinearFunction();
  cost.component_field = "cost_curve";
  cost.application_data = "{}";
  cost.unit_system = UnitSystem::NaturalUnits;
  const TimeSeriesId id = m.add(request(cost));
  // The single read and the bulk read build their values by different routes, so each has to
  // attach the row's descriptors.
  for (const auto& got : {must(s.read_by_id(id, {})), must(s.read_by_ids(std::vector{id}, {}))[0]})
    EXPECT_EQ(got.descriptors(), cost.descriptors());
}

// A pending array is one the store has accepted but the backend does not hold yet. Reads have to
// find it without waiting for a write.
TEST_F(StoreRead, PendingArraysReadLikeWrittenOnes) {
  const TimeSeriesId written = m.add(request(single("written", 10)));
  const TimeSeriesId pending = StoreInternals::add_pending(s, request(single("pending", 10, 50)));
  const TimeSeriesId fc = StoreInternals::add_pending(s, request(deterministic("fc")));
  // Guards the premise: if the array were already in the backend, the reads below would prove
  // nothing about pending data.
  ASSERT_FALSE(m.backend->inner().contains(s.catalog().get_by_id(pending)->value().data_hash).value());

  const auto whole = as<SingleTimeSeries>(must(s.read_by_id(pending, {})));
  EXPECT_EQ(whole.data, ramp(10, 50));
  // Hour 3 is step 3, so two steps from an offset of 50 are 53 and 54.
  const auto slice = as<SingleTimeSeries>(must(s.read_by_id(pending, {.start = hour(3), .len = 2})));
  EXPECT_EQ(f64_values(slice.data), (std::vector<double>{53, 54}));
  // Windows 1 and 2 are cut from each step's row in turn: {1, 2} from step 0 and {11, 12} from
  // step 1.
  const auto window = as<Deterministic>(must(s.read_by_id(fc, {.start = hour(6), .count = 2})));
  EXPECT_EQ(f64_values(window.data), (std::vector<double>{1, 2, 11, 12}));

  // A single bulk request draws on pending and written arrays. The results must keep their places,
  // and the repeated pending array must be delivered twice.
  const auto mixed = must(s.read_by_ids(std::vector{pending, written, pending}, {}));
  EXPECT_EQ(mixed[0].data(), ramp(10, 50));
  EXPECT_EQ(mixed[1].data(), ramp(10));
  EXPECT_EQ(mixed[2].data(), ramp(10, 50));
}

// The array is stored as f64. Asking for it as I32 must fail, in the single and the bulk read,
// instead of returning its bytes under another type.
TEST_F(StoreRead, StoredDtypeMustBeTheOneTheRowRecords) {
  const TimeSeriesId id = StoreInternals::add_pending(s, request(single("a", 3)));
  const ContentHash hash = s.catalog().get_by_id(id)->value().data_hash;
  auto r = s.arrays().get_array(hash, Dtype::I32);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::IntegrityError);
  auto arrays = s.arrays().read_arrays(std::vector{hash}, std::vector{Dtype::I32});
  ASSERT_FALSE(arrays);
  EXPECT_EQ(arrays.error().kind(), K::IntegrityError);
  // Dtypes pair with hashes by position, so a shorter list is refused up front.
  auto lengths = s.arrays().read_arrays(std::vector{hash}, std::vector<Dtype>{});
  ASSERT_FALSE(lengths);
  EXPECT_EQ(lengths.error().text(), "read_arrays: 0 dtypes for 1 hashes");
}

// A catalog row whose grid contradicts its array, or does not advance, is
// one no add stores: each read refuses it as damage rather than hand out a
// series that no constructor would build.
TEST_F(StoreRead, DamagedGridRowsAreIntegrityErrors) {
  // An assignment for the row's SQL update, and the exact error that both reads must then give.
  struct Case {
    const char* update;
    const char* message;
  };
  // The first length is 2^62, which times 8 bytes per value no longer fits in 64 bits. The second
  // is shorter than the array, so a length that would merely cut off data counts as damage too.
  // The last two leave the length alone and break the step size.
  const Case cases[] = {
      {"length = 4611686018427387904",
       "SingleTimeSeries \"a\" has length 4611686018427387904 in the catalog but its array holds 3 "
       "steps; the catalog is damaged"},
      {"length = 2",
       "SingleTimeSeries \"a\" has length 2 in the catalog but its array holds 3 steps; the "
       "catalog is damaged"},
      {"resolution = 'PT0S'",
       "SingleTimeSeries \"a\" has resolution PT0S in the catalog, which is not positive; the "
       "catalog is damaged"},
      {"resolution = '-PT1H'",
       "SingleTimeSeries \"a\" has resolution -PT1H in the catalog, which is not positive; the "
       "catalog is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    // The update damages the catalog, so each case starts from its own store.
    MemoryStore fresh;
    Store& store = fresh.store;
    const TimeSeriesId id = fresh.add(request(single("a", 3)));
    // Writes to the table directly, since an add would not store such a row.
    ASSERT_TRUE(store.catalog().connection().execute(
        fmt::format("UPDATE time_series_associations SET {}", c.update)));
    auto one = store.read_by_id(id, {});
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().kind(), K::IntegrityError);
    EXPECT_EQ(one.error().text(), c.message);
    // The bulk read takes its grid from the row by its own route and must give the same text as
    // the single read.
    auto many = store.read_by_ids(std::vector{id}, {});
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().text(), c.message);
  }
}

TEST_F(StoreRead, ReadWindowLimitsApplyThroughTheStore) {
  const TimeSeriesId id = m.add(request(single("a", 10)));
  // A length is a demand for that many steps, so asking for 11 of 10 fails, whereas a time range
  // that runs past the grid is clipped.
  auto r = s.read_by_id(id, {.len = 11});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "requested 11 timesteps from index 0, past the end of the 10 stored");
  // A wall-clock start on a series that records instants is refused.
  SingleTimeSeries utc = single("utc", 3);
  utc.time_reference = TimeReference(TimeReference::Utc{});
  const TimeSeriesId u = m.add(request(utc));
  // Hour 0 is the series' first step, so the start itself would fit; it is the zoneless flag that
  // gets the call refused.
  auto wall = s.read_by_id(u, {.start = hour(0), .zoneless = true});
  ASSERT_FALSE(wall);
  EXPECT_EQ(wall.error().kind(), K::InvalidParameter);
}

TEST_F(StoreRead, ReadsRunInsideTheirSpans) {
  const TimeSeriesId id = m.add(request(single("a", 3)));
  // Created after the add, so that the add's own log lines are not captured.
  testing::LogCapture capture("debug");
  ASSERT_TRUE(s.read_by_id(id, {.len = 1}));
  ASSERT_TRUE(s.read_by_id_for_owner(id, 1, OwnerCategory::Component, {}));
  // This read must leave no line: the comparison below is against the whole capture, and it
  // expects output from the two single reads alone.
  ASSERT_TRUE(s.read_by_ids(std::vector{id}, {}));
  const std::string window =
      "window=\"ReadWindow { start: None, zoneless: false, len: Some(1), count: None }\"";
  const std::string empty =
      "window=\"ReadWindow { start: None, zoneless: false, len: None, count: None }\"";
  const std::string event = ": kestrava_core::store: metadata loaded ts_type=\"SingleTimeSeries\"\n";
  // Each line carries its span's fields, which shows that the event was logged while the span was
  // open. The doubled braces are fmt's escape for literal ones.
  const std::vector<std::string> want = {
      fmt::format("DEBUG read_by_id{{id={} {}}}{}", id.value, window, event),
      fmt::format("DEBUG read_by_id_for_owner{{id={} owner=1 {}}}{}", id.value, empty, event),
  };
  EXPECT_EQ(capture.lines(), want);
}

// The same reads against the HDF5 array file, reopened read-only: packed
// columns, standalone forecasts chunked by window, and stored time axes.
TEST(StoreReadOnDisk, ReopenedReadOnlyStoreServesEveryRead) {
  testing::TempDir dir;
  const auto path = dir.file("store.h5");
  std::vector<TimeSeriesId> ids;
  const std::vector<TimeSeriesData> added = {
      single("a", 48), single("b", 48, 100), NonSequentialTimeSeries(axis(), ramp(3), "events"),
      PersistentTimeSeries(axis(), ramp(3), "tariff"), deterministic("fc")};
  // Declared outside the block because the reopened store looks the view up by this id.
  TimeSeriesId view{};
  {
    // The writing store lives only in this block, so it is destroyed before the same path is
    // opened read-only.
    Store s = must(Store::create_with_catalog(path, false, CompressionPolicy::deflate(3, true),
                                              CatalogMode::Attached));
    for (const auto& v : added) ids.push_back(must(s.add(request(v))));
    // Kept out of ids, so that ids and added still match one to one in the comparison after
    // reopening.
    view = add_view(s, ids[0], Period::fixed_millis(24 * 3'600'000),
                    Period::fixed_millis(12 * 3'600'000), 3);
  }
  Store s = must(Store::open_with_catalog(path, true, CatalogMode::Attached));
  // One call covers the bulk read of the two single series and the separate reads of the other
  // three, and checks that they come back in request order.
  EXPECT_EQ(must(s.read_by_ids(ids, {})), added);
  const auto fc = as<Deterministic>(must(s.read_by_id(ids[4], {.start = hour(6), .count = 2})));
  EXPECT_EQ(f64_values(fc.data), (std::vector<double>{1, 2, 11, 12}));
  // With no length the read runs to the end of the series: steps 40 to 47, plus b's offset of 100.
  const auto sliced = as<SingleTimeSeries>(must(s.read_by_id(ids[1], {.start = hour(40)})));
  EXPECT_EQ(f64_values(sliced.data), (std::vector<double>{140, 141, 142, 143, 144, 145, 146, 147}));
  // The view has no array of its own. Window 1 starts at step 12 of series a and runs 24 steps, so
  // its last value is 12 + 23 = 35.
  const auto v = as<Deterministic>(must(s.read_by_id(view, {.start = hour(12), .count = 1})));
  EXPECT_EQ(f64_values(v.data).front(), 12.0);
  EXPECT_EQ(f64_values(v.data).back(), 35.0);
  // The view is listed under its own name beside its base, and the names come back in alphabetical
  // order, not in the order they were added.
  EXPECT_EQ(must(s.list_names({})),
            (std::vector<std::string>{"a", "a_view", "b", "events", "fc", "tariff"}));
  // The policy was given only at creation, so the reopened store has to recover it from what was
  // saved.
  EXPECT_EQ(s.get_compression(), CompressionPolicy::deflate(3, true));
}

}  // namespace
}  // namespace kestrava
