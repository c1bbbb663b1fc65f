/*
 * Checks that a reader built over catalog rows returns each column's own value at the instant
 * asked for, and that bad filters, windows and instants are refused with a precise message. Each
 * reading test follows one path: series go into a store, a build call turns the matching rows into
 * groups, static_read fills each group's byte buffer, and a helper decodes that buffer for
 * comparison. Series values rise by one per row from a distinct base, so a wrong row or a swapped
 * column shows up in the numbers. A reader keeps the columns it was built with, so rows added
 * later need a new build to appear. Backend call counts and plan counts show how a read was
 * served, apart from what it returned.
 */
#include "reader/static_reader.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "testing/add_requests.h"
#include "testing/arrays.h"
#include "testing/disk_store.h"
#include "testing/memory_store.h"
#include "testing/temp_dir.h"
#include "testing/time_printers.h"

namespace kestrava {
namespace {

using K = TimeSeriesError::Kind;
using testing::BackendOp;
using testing::f64_array;
using testing::MemoryStore;
using testing::StoreInternals;

// A fixed number of milliseconds here and calendar months below: month steps vary in length and
// clamp at short months, which the monthly window test depends on.
const Period kHour = Period::fixed_millis(3'600'000);
const Period kMonth = Period::months(1);

// Counts hours from midnight on 1 January 2024, so hour(k) is also step k of a default hourly
// series. Values past 23 run into the next day: hour(47) is 23:00 on 2 January.
Instant hour(int64_t h) { return Instant::at(2024, 1, 1).plus_millis(h * 3'600'000).value(); }

// offset, offset + 1, ... as an [n] f64 array.
TypedArray ramp(size_t n, double offset = 0) {
  // The value gives away the row it came from: ramp(24, 100) holds 105 at row 5, so an expected
  // number can be checked by adding the row to the base.
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = offset + static_cast<double>(i);
  return f64_array({n}, v);
}

// Owner and category take part in column order, so tests pass them to decide where a column lands
// in its group; with both left alone, the name breaks the tie.
AddRequest on(TimeSeriesData series, int64_t owner = 1,
              OwnerCategory category = OwnerCategory::Component) {
  return AddRequest{.owner_id = owner,
                    .owner_type = "Generator",
                    .owner_category = category,
                    .time_series = std::move(series),
                    .features = {}};
}

// Leaves the time reference unset, which is why a reader over such series alone has none either.
SingleTimeSeries single(std::string name, size_t n, double offset = 0, Instant start = hour(0)) {
  return SingleTimeSeries(start, kHour, n, ramp(n, offset), std::move(name));
}

// Reports the error and then throws, because the fatal gtest assertions need a function returning
// void. The throw ends the test before anything uses a missing value.
template <class T>
T must(Result<T> r) {
  EXPECT_TRUE(r) << r.error().to_string();
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// A failed ASSERT returns from this helper alone, not from the calling test, so the caller's next
// lines still run after a failed status.
void must_ok(const Status& s) {
  ASSERT_TRUE(s) << s.error().to_string();
}

// The f64 values of a group's last read.
std::vector<double> doubles(const StaticGroup& g) {
  // Meaningful just for groups stored as f64: the count is the buffer size over 8, so 16 bytes
  // give two values. The copy avoids reading doubles through a byte pointer, and an empty buffer
  // skips it because its data pointer may be null. Element shape is flattened, so one pair column
  // gives two numbers.
  std::vector<double> out(g.values.size() / sizeof(double));
  if (!out.empty()) std::memcpy(out.data(), g.values.data(), g.values.size());
  return out;
}

// Compares the whole text, so a change in wording breaks the caller. The fatal check comes first
// because error() is read right after it; the auto parameter lets results and plain statuses share
// the helper.
void expect_error(const auto& result, K kind, const std::string& message) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), kind) << result.error().to_string();
  EXPECT_EQ(result.error().text(), message);
}

// For messages where a test fixes one fragment and leaves the rest open.
void expect_error_contains(const auto& result, K kind, const std::string& part) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), kind) << result.error().to_string();
  EXPECT_NE(result.error().text().find(part), std::string::npos) << result.error().text();
}

// Names no series type, so builds from it rely on the SingleTimeSeries default; the resolution is
// the part such a build insists on.
ListFilter hourly() { return ListFilter{.resolution = kHour}; }

class StaticReaderTest : public ::testing::Test {
 protected:
  // Must stay above the reference below, which binds to a member of this object during
  // construction. gtest makes a new fixture for each test, so no series carries over.
  MemoryStore m;
  Store& s = m.store;
};

// ---- Grid timelines ----

TEST_F(StaticReaderTest, GridReaderReadsEveryColumnAtEachInstant) {
  // Bases 0 and 100 keep the columns apart, and the higher owner id puts b second in the group.
  const TimeSeriesId a = m.add(on(single("a", 24, 0)));
  const TimeSeriesId b = m.add(on(single("b", 24, 100), 2));
  StaticReader r = must(build_static_reader_over(s, hourly(), {}));
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].ids, (std::vector{a, b}));
  EXPECT_EQ(r.timeline, (Timeline{Timeline::Grid{hour(0), kHour, 24}}));
  // A new reader has room but no values: two f64 columns need 2 × 8 = 16 bytes, reserved at build
  // time while the size stays 0 until the first read.
  EXPECT_FALSE(r.groups[0].filled);
  EXPECT_TRUE(r.groups[0].values.empty());
  EXPECT_GE(r.groups[0].values.capacity(), 16u);
  EXPECT_EQ(r.time_reference, std::nullopt);

  m.backend->reset_counts();
  // Jumps ahead to the last step and then back to step 1, since a reader must serve instants in
  // any order, not just a forward sweep.
  for (int64_t i : {0, 5, 23, 1}) {
    must_ok(static_read(s, r, hour(i)));
    EXPECT_TRUE(r.groups[0].filled);
    EXPECT_EQ(doubles(r.groups[0]), (std::vector<double>{double(i), 100.0 + double(i)}));
  }
  // One backend call per group and read.
  EXPECT_EQ(m.backend->calls(BackendOp::ReadIndexInto), 4u);
  // The call taking a row per column stays unused, because both columns share one grid and so read
  // the same row.
  EXPECT_EQ(m.backend->calls(BackendOp::ReadIndicesInto), 0u);
  EXPECT_EQ(must(r.timestamp_at(23)), hour(23));
}

TEST_F(StaticReaderTest, AFilterWithoutTypeBuildsASingleReaderAndStillNeedsAResolution) {
  m.add(on(single("a", 3)));
  // This series sits in the same store to show that a filter without a type leaves it out: the
  // reader built below has one column, not two.
  m.add(on(NonSequentialTimeSeries({hour(0), hour(1)}, ramp(2), "irregular")));
  expect_error(build_static_reader_over(s, {}, {}), K::InvalidParameter,
               "build_static_reader requires a resolution filter for SingleTimeSeries (one "
               "resolution per reader)");
  StaticReader r = must(build_static_reader_over(s, hourly(), {}));
  EXPECT_EQ(r.column_count(), 1u);
}

TEST_F(StaticReaderTest, DifferentStartsAreRefusedWithoutAWindowAndReadAtOwnOffsetsWithOne) {
  // The early series covers hours 0 to 9 and the late one hours 3 to 12, so they share hours 3 to
  // 9.
  const TimeSeriesId early = m.add(on(single("early", 10, 0, hour(0))));
  const TimeSeriesId late = m.add(on(single("late", 10, 100, hour(3)), 2));
  // The first row sets the grid that the others are compared with, so the message blames the late
  // series, not the early one.
  expect_error(build_static_reader_over(s, hourly(), {}), K::InvalidParameter,
               "StaticReader requires a uniform grid; series 'late' (owner 2) has grid "
               "(2024-01-01T03:00:00Z, PT1H, 10) but the reader grid is (2024-01-01T00:00:00Z, "
               "PT1H, 10). Either build the reader over a window (a start, plus a length if you "
               "want one) to sweep a span they share, or filter to one grid with "
               "initial_timestamp + length.");

  // From hour 3, the early series reads at offset 3 and the late one at 0;
  // without a length the window runs to the earliest end (hour 9, 7 steps).
  StaticReader r = must(build_static_reader_over(s, hourly(), ReadWindow{.start = hour(3)}));
  // From hour 3 the early series has 10 - 3 = 7 steps left and the late one all 10; the smaller
  // number wins, so that each column can serve each step.
  EXPECT_EQ(r.timeline, (Timeline{Timeline::Grid{hour(3), kHour, 7}}));
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].ids, (std::vector{early, late}));
  EXPECT_EQ(r.groups[0].offsets, (std::vector<size_t>{3, 0}));
  must_ok(static_read(s, r, hour(3)));
  EXPECT_EQ(doubles(r.groups[0]), (std::vector<double>{3, 100}));
  // Hour 9 is step 6 of the window, so the early column reads row 6 + 3 = 9 and the late one row 6
  // + 0, which holds 106.
  must_ok(static_read(s, r, hour(9)));
  EXPECT_EQ(doubles(r.groups[0]), (std::vector<double>{9, 106}));
  // The late series does have a value at hour 10, but the early one has ended, so the window's
  // extent decides.
  expect_error(static_read(s, r, hour(10)), K::InvalidParameter,
               "timestamp 2024-01-01 10:00:00 UTC (index 7) is past the grid extent (7)");

  // A window whose offsets are all 0 reads every column at the same row.
  StaticReader same = must(build_static_reader_over(
      s, ListFilter{.name = "late", .resolution = kHour}, ReadWindow{.start = hour(3), .len = 2}));
  // Offsets that are all 0 are dropped, which lets the group use the cheaper call with one row for
  // all columns. Hour 4 is step 1 of the window, hence 101.
  EXPECT_TRUE(same.groups[0].offsets.empty());
  m.backend->reset_counts();
  must_ok(static_read(s, same, hour(4)));
  EXPECT_EQ(doubles(same.groups[0]), (std::vector<double>{101}));
  EXPECT_EQ(m.backend->calls(BackendOp::ReadIndexInto), 1u);
}

TEST_F(StaticReaderTest, WindowRefusals) {
  // One series covers hours 0 to 9 and the other hours 2 to 11. The windows below are placed
  // against those two edges, so each one trips a different check.
  m.add(on(single("a", 10, 0, hour(0))));
  m.add(on(single("b", 10, 0, hour(2)), 2));
  struct Case {
    std::string what;
    ReadWindow window;
    std::string message;
  };
  // For the cases on the end of a series: at hour 10 the second series still has steps but the
  // first has none, and 9 steps from hour 2 would need hour 10, one past the first series' last
  // step at hour 9. The start at hour 1 suits the first series but comes before the second, so the
  // second is named.
  const Case cases[] = {
      {"before a series' start", ReadWindow{.start = hour(1)},
       "the reader window starts at 2024-01-01T01:00:00Z, which is not on the grid of series 'b' "
       "(owner 2) (2024-01-01T02:00:00Z, PT1H, 10). An anchor must fall at or after a series' "
       "start, on one of its own step boundaries."},
      {"between two steps", ReadWindow{.start = hour(2).plus_millis(1000).value()},
       "the reader window starts at 2024-01-01T02:00:01Z, which is not on the grid of series 'a' "
       "(owner 1) (2024-01-01T00:00:00Z, PT1H, 10). An anchor must fall at or after a series' "
       "start, on one of its own step boundaries."},
      {"a length of 0", ReadWindow{.start = hour(2), .len = 0},
       "the reader window at 2024-01-01T02:00:00Z is empty: a length of 0 reads nothing"},
      {"at the end of a series", ReadWindow{.start = hour(10)},
       "the reader window at 2024-01-01T10:00:00Z is empty: at least one matched series ends "
       "there, so there is no step every column can serve"},
      {"past a series' end", ReadWindow{.start = hour(2), .len = 9},
       "series 'a' (owner 1) spans (2024-01-01T00:00:00Z, PT1H, 10) and does not cover the "
       "reader window (2024-01-01T02:00:00Z, PT1H, 9). Narrow the filter, or shorten the "
       "window."},
      {"a count", ReadWindow{.count = 1},
       "build_static_reader_over: `count` counts forecast windows; a static reader's extent is "
       "`len`, a number of timesteps"},
      {"a length without start", ReadWindow{.len = 3},
       "build_static_reader_over: a reader window needs a start. A length alone does not say "
       "where to begin, and on series that disagree about their grid there is no start to "
       "infer"},
      {"a naive start on series that record instants",
       ReadWindow{.start = hour(2), .zoneless = true}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = build_static_reader_over(s, hourly(), c.window);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::InvalidParameter);
    // An empty message marks a case where just the error kind is checked, here the zoneless start.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().text(), c.message);
    }
  }
}

TEST_F(StaticReaderTest, MonthlyWindowOnClampedDaysIsRefused) {
  // Month steps from 31 January clamp to 29 February and then return to 31 March, while steps from
  // 29 February give 29 March. The anchor is a real step of the series, yet the next step already
  // disagrees, so the refusal is about the dates after it.
  const Instant jan31 = Instant::at(2024, 1, 31);
  m.add(on(SingleTimeSeries(jan31, kMonth, 6, ramp(6), "monthly")));
  const Instant feb29 = Instant::at(2024, 2, 29);
  expect_error(
      build_static_reader_over(s, ListFilter{.resolution = kMonth}, ReadWindow{.start = feb29}),
      K::InvalidParameter,
      "a reader window over a P1M grid cannot be re-anchored at 2024-02-29T00:00:00Z: "
      "series 'monthly' (owner 1) starts at 2024-01-31T00:00:00Z, and stepping from the "
      "window's own anchor lands on different dates than stepping from that start. Read "
      "the series whole and slice the materialized timestamps.");
  // A one-step window has nothing to re-anchor.
  StaticReader r = must(build_static_reader_over(s, ListFilter{.resolution = kMonth},
                                                 ReadWindow{.start = feb29, .len = 1}));
  // The single instant is step 1 of the series, so the offset of 1 alone finds the value and no
  // later date is computed.
  must_ok(static_read(s, r, feb29));
  EXPECT_EQ(doubles(r.groups[0]), (std::vector<double>{1}));
}

TEST_F(StaticReaderTest, GridReadsOffTheGridAreRefusedAndClearEveryFilledFlag) {
  m.add(on(single("a", 4)));
  // Each step holds two numbers, so row 2 is the pair 4 and 5. The different element type forces a
  // second group, which the checks on the filled flags need.
  SingleTimeSeries tuples(hour(0), kHour, 4, f64_array({4, 2}, {0, 1, 2, 3, 4, 5, 6, 7}), "pairs");
  tuples.element_type = ElementType::Tuple(2, Dtype::F64);
  m.add(on(tuples));
  StaticReader r = must(build_static_reader_over(s, hourly(), {}));
  ASSERT_EQ(r.groups.size(), 2u);
  must_ok(static_read(s, r, hour(2)));
  EXPECT_TRUE(r.groups[0].filled && r.groups[1].filled);
  EXPECT_EQ(doubles(r.groups[1]), (std::vector<double>{4, 5}));

  // One millisecond off a step is refused instead of being rounded down to row 2.
  expect_error_contains(static_read(s, r, hour(2).plus_millis(1).value()), K::InvalidParameter,
                        "timestamp 2024-01-01 02:00:00.001 UTC is not aligned to the PT1H grid");
  // The instant is refused for the reader as a whole, so both flags drop, and no group can pass
  // off the values of hour 2 as the answer to this read.
  EXPECT_FALSE(r.groups[0].filled);
  EXPECT_FALSE(r.groups[1].filled);
  // The reader stays usable.
  must_ok(static_read(s, r, hour(3)));
  EXPECT_TRUE(r.groups[0].filled && r.groups[1].filled);

  // A backend failure in the second group also clears the first.
  m.backend->fail_nth(BackendOp::ReadIndexInto, 2, TimeSeriesError::io("disk gone"));
  EXPECT_FALSE(static_read(s, r, hour(1)));
  EXPECT_FALSE(r.groups[0].filled);
  EXPECT_FALSE(r.groups[1].filled);
}

TEST(StaticReaderGrid, IndexOnGrid) {
  // A grid of one point can have a zero period, so its index must come from comparing instants,
  // not from dividing by the step. The initial instant gives 0 and any other is refused.
  const Period zero = Period::fixed_millis(0);
  EXPECT_EQ(must(reader::index_on_grid(hour(0), zero, 1, hour(0), "grid")), 0u);
  expect_error(reader::index_on_grid(hour(0), zero, 1, hour(1), "grid"), K::InvalidParameter,
               "timestamp 2024-01-01 01:00:00 UTC is off the single-point grid grid at "
               "2024-01-01 00:00:00 UTC");
  // With 5 steps the last valid index is 4. Hour 5 is aligned but gives index 5, equal to the
  // length, and is refused.
  EXPECT_EQ(must(reader::index_on_grid(hour(0), kHour, 5, hour(4), "grid")), 4u);
  expect_error(reader::index_on_grid(hour(0), kHour, 5, hour(5), "grid"), K::InvalidParameter,
               "timestamp 2024-01-01 05:00:00 UTC (index 5) is past the grid extent (5)");
  // An instant before the start has no index, even though it lies a whole step away.
  EXPECT_FALSE(reader::index_on_grid(hour(1), kHour, 5, hour(0), "grid"));
}

// ---- Timestamp and breakpoint timelines ----

TEST_F(StaticReaderTest, NonSequentialReaderReadsOnlyItsStoredInstants) {
  // The gaps are uneven on purpose, so no period could stand in for the vector. Both series use
  // the same axis, which a reader of this type requires.
  const std::vector<Instant> axis = {hour(0), hour(2), hour(7)};
  const TimeSeriesId a = m.add(on(NonSequentialTimeSeries(axis, ramp(3), "a")));
  const TimeSeriesId b = m.add(on(NonSequentialTimeSeries(axis, ramp(3, 10), "b")));
  const ListFilter nonseq{.time_series_type = TimeSeriesType::NonSequentialTimeSeries};
  StaticReader r = must(build_static_reader_over(s, nonseq, {}));
  EXPECT_EQ(r.timeline, (Timeline{Timeline::Timestamps{axis}}));
  EXPECT_EQ(r.groups[0].ids, (std::vector{a, b}));
  // Hour 7 is the third stored instant, so both columns read row 2.
  must_ok(static_read(s, r, hour(7)));
  EXPECT_EQ(doubles(r.groups[0]), (std::vector<double>{2, 12}));
  // Hour 1 lies between two stored instants. Unlike a breakpoint reader, this one does not fall
  // back to the earlier value at hour 0.
  expect_error(static_read(s, r, hour(1)), K::InvalidParameter,
               "timestamp 2024-01-01 01:00:00 UTC is not on the reader's timeline (an irregular "
               "timeline has no value between its timestamps, so only the 3 stored instants are "
               "readable)");
  EXPECT_FALSE(r.groups[0].filled);
  EXPECT_EQ(must(r.timestamp_at(1)), hour(2));
  // Three instants have indices 0 to 2, so the length itself is already past the end.
  expect_error(r.timestamp_at(3), K::InvalidParameter, "index 3 is past the timeline extent (3)");

  // This adds a second timestamp vector. The message counts 3 series but 2 vectors, because the
  // first two series share theirs.
  m.add(on(NonSequentialTimeSeries({hour(0), hour(1)}, ramp(2), "c")));
  expect_error(build_static_reader_over(s, nonseq, {}), K::InvalidParameter,
               "StaticReader requires a uniform timeline; the 3 matched NonSequentialTimeSeries "
               "lie on 2 different timestamp vectors. Narrow the filter (by name, owner, or "
               "features) to one of them.");
  // An irregular timeline has no step, so a resolution is refused outright instead of being
  // ignored. The window below is refused in the same way.
  ListFilter with_resolution = nonseq;
  with_resolution.resolution = kHour;
  expect_error_contains(build_static_reader_over(s, with_resolution, {}), K::InvalidParameter,
                        "build_static_reader takes no resolution filter for "
                        "NonSequentialTimeSeries");
  expect_error_contains(build_static_reader_over(s, nonseq, ReadWindow{.start = hour(0)}),
                        K::InvalidParameter,
                        "build_static_reader_over takes no window for NonSequentialTimeSeries");
}

TEST_F(StaticReaderTest, BreakpointsReadEachColumnAtItsLastBreakpoint) {
  // Breakpoints {1, 5} and {3}.
  const TimeSeriesId first = m.add(on(PersistentTimeSeries({hour(1), hour(5)}, ramp(2, 10), "x")));
  const TimeSeriesId second = m.add(on(PersistentTimeSeries({hour(3)}, ramp(1, 20), "y"), 2));
  const ListFilter persistent{.time_series_type = TimeSeriesType::PersistentTimeSeries};
  StaticReader r = must(build_static_reader_over(s, persistent, {}));
  const auto& b = std::get<Timeline::Breakpoints>(r.timeline.value);
  // The reader sweeps the union of both vectors, so its length is 3 although neither column has
  // that many breakpoints.
  EXPECT_EQ(b.merged, (std::vector{hour(1), hour(3), hour(5)}));
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].ids, (std::vector{first, second}));
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(must(r.timestamp_at(i)), b.merged[i]);

  // Hour 4 is not in the union and can still be read, since a step function holds its last value.
  // The last breakpoints at or before it are hour 1 for the first column and hour 3 for the
  // second, both row 0 of their own series.
  must_ok(static_read(s, r, hour(4)));
  EXPECT_EQ(r.groups[0].rows, (std::vector<size_t>{0, 0}));
  EXPECT_EQ(doubles(r.groups[0]), (std::vector<double>{10, 20}));
  // Landing exactly on a breakpoint takes the new value: the first column moves to row 1 while the
  // second stays at row 0.
  must_ok(static_read(s, r, hour(5)));
  EXPECT_EQ(r.groups[0].rows, (std::vector<size_t>{1, 0}));
  EXPECT_EQ(doubles(r.groups[0]), (std::vector<double>{11, 20}));

  // The first column is defined at hour 2, but the second starts at hour 3. One undefined column
  // refuses the whole read, and the message carries that column's id.
  expect_error(static_read(s, r, hour(2)), K::InvalidParameter,
               fmt::format("timestamp 2024-01-01 02:00:00 UTC is before the first breakpoint "
                           "(2024-01-01 03:00:00 UTC) of PersistentTimeSeries association {}, "
                           "where a step function is undefined. Start the sweep at or after "
                           "that instant, or narrow the reader so it excludes that series.",
                           second.value));
  EXPECT_FALSE(r.groups[0].filled);

  ListFilter with_resolution = persistent;
  with_resolution.resolution = kHour;
  expect_error_contains(build_static_reader_over(s, with_resolution, {}), K::InvalidParameter,
                        "takes no resolution filter for PersistentTimeSeries");
  expect_error(
      build_static_reader_over(
          s, ListFilter{.time_series_type = TimeSeriesType::PersistentTimeSeries, .name = "none"},
          {}),
      K::InvalidParameter, "build_static_reader: no PersistentTimeSeries match the filter");
}

TEST_F(StaticReaderTest, ARefusalNamesTheFirstColumnInGroupOrder) {
  // Both use the vector {3}; the i32 column comes after the f64 ones.
  auto ints = PersistentTimeSeries({hour(3)}, testing::array_of<int32_t>({1}, {7}, Dtype::I32),
                                   "ints");
  // Must agree with the array's dtype, since the element type decides both the group and the width
  // of its values.
  ints.element_type = ElementType::Scalar(Dtype::I32);
  m.add(on(ints, 1));
  // Added last and with the higher owner id, yet it leads: element type is compared before owner,
  // and f64 sorts ahead of i32.
  const TimeSeriesId f = m.add(on(PersistentTimeSeries({hour(3)}, ramp(1), "floats"), 9));
  StaticReader r = must(build_static_reader_over(
      s, ListFilter{.time_series_type = TimeSeriesType::PersistentTimeSeries}, {}));
  ASSERT_EQ(r.groups.size(), 2u);
  EXPECT_EQ(r.groups[0].ids, (std::vector{f}));
  // Both columns are undefined at hour 2, so the id in the message shows that columns are checked
  // in group order, not in the order they were added.
  expect_error_contains(static_read(s, r, hour(2)), K::InvalidParameter,
                        fmt::format("PersistentTimeSeries association {},", f.value));
}

// ---- Grouping and spelling ----

TEST_F(StaticReaderTest, ColumnsGroupByElementTypeAndShapeInColumnOrder) {
  auto ints = single("ints", 2);
  ints.data = testing::array_of<int32_t>({2}, {5, 6}, Dtype::I32);
  ints.element_type = ElementType::Scalar(Dtype::I32);
  SingleTimeSeries pairs(hour(0), kHour, 2, f64_array({2, 2}, {0, 1, 2, 3}), "pairs");
  pairs.element_type = ElementType::Tuple(2, Dtype::F64);
  // Rows are added in an order unlike the expected column order, so a build that kept insertion
  // order would fail below.
  const TimeSeriesId t = m.add(on(pairs));
  const TimeSeriesId i = m.add(on(ints));
  const TimeSeriesId z = m.add(on(single("z", 2, 0), 3));
  const TimeSeriesId sa = m.add(on(single("a", 2, 1), 3, OwnerCategory::SupplementalAttribute));
  const TimeSeriesId c2 = m.add(on(single("b", 2, 2), 3));
  const TimeSeriesId low = m.add(on(single("q", 2, 3), 2));
  StaticReader r = must(build_static_reader_over(s, hourly(), {}));
  ASSERT_EQ(r.groups.size(), 3u);
  EXPECT_EQ(r.groups[0].element_type, ElementType::Scalar(Dtype::F64));
  // Owner 2 comes first. Within owner 3 the category outranks the name, so the supplemental
  // attribute named "a" follows the components "b" and "z".
  EXPECT_EQ(r.groups[0].ids, (std::vector{low, c2, z, sa}));
  EXPECT_EQ(r.groups[1].element_type, ElementType::Scalar(Dtype::I32));
  EXPECT_EQ(r.groups[1].ids, (std::vector{i}));
  EXPECT_EQ(r.groups[2].element_type, ElementType::Tuple(2, Dtype::F64));
  EXPECT_EQ(r.groups[2].element_shape, (std::vector<size_t>{2}));
  EXPECT_EQ(r.groups[2].ids, (std::vector{t}));

  must_ok(static_read(s, r, hour(1)));
  // At row 1 each value is its column's base plus one: bases 3, 2, 0 and 1 in column order give 4,
  // 3, 1 and 2.
  EXPECT_EQ(doubles(r.groups[0]), (std::vector<double>{4, 3, 1, 2}));
  // One i32 column takes 4 bytes, so this group's buffer cannot be read with the f64 helper.
  ASSERT_EQ(r.groups[1].values.size(), 4u);
  int32_t got = 0;
  std::memcpy(&got, r.groups[1].values.data(), 4);
  EXPECT_EQ(got, 6);
  EXPECT_EQ(doubles(r.groups[2]), (std::vector<double>{2, 3}));
}

TEST_F(StaticReaderTest, SpellingOfTheTimeline) {
  auto utc = single("utc", 2);
  utc.time_reference = TimeReference(TimeReference::Utc{});
  m.add(on(utc));
  m.add(on(single("plain", 2), 2));
  StaticReader r = must(build_static_reader_over(s, hourly(), {}));
  // A series without a reference does not block the build; beside a UTC one, the reader is spelled
  // in UTC.
  EXPECT_EQ(r.time_reference, TimeReference(TimeReference::Utc{}));

  auto zone = single("berlin", 2);
  zone.time_reference = TimeReference(TimeReference::Zone{"Europe/Berlin"});
  m.add(on(zone, 3));
  auto wall = single("wall", 2);
  wall.time_reference = TimeReference(TimeReference::Zoneless{});
  m.add(on(wall, 4));
  // A zoneless series cannot share an axis with series that record instants, so this refuses
  // instead of falling back to UTC. The expected text stops at the opening quote, leaving open
  // which of the other series is named.
  auto refused = build_static_reader_over(s, hourly(), {});
  expect_error_contains(refused, K::InvalidParameter,
                        "StaticReader requires one spelling for its timestamp axis, and the "
                        "matched series disagree: 'wall' (owner 4) is zoneless while '");

  StaticReader zoned =
      must(build_static_reader_over(s, ListFilter{.name = "berlin", .resolution = kHour}, {}));
  EXPECT_EQ(zoned.time_reference, TimeReference(TimeReference::Zone{"Europe/Berlin"}));
}

TEST_F(StaticReaderTest, ForecastTypesAndEmptyFiltersAreRefused) {
  // The store is empty here, so this message, not the one about no match, shows that the type is
  // checked before any rows are looked up.
  expect_error(build_static_reader_over(
                   s, ListFilter{.time_series_type = TimeSeriesType::Deterministic}, {}),
               K::InvalidParameter,
               "build_static_reader handles the static types (SingleTimeSeries / "
               "NonSequentialTimeSeries / PersistentTimeSeries); got Deterministic");
  expect_error(build_static_reader_over(s, hourly(), {}), K::InvalidParameter,
               "build_static_reader: no SingleTimeSeries match the filter");
  // A window changes nothing when no row matches: the same message appears, before any window
  // arithmetic that would need a row.
  expect_error(build_static_reader_over(s, hourly(), ReadWindow{.start = hour(0)}),
               K::InvalidParameter, "build_static_reader: no SingleTimeSeries match the filter");
  expect_error(build_static_reader_over(
                   s, ListFilter{.time_series_type = TimeSeriesType::NonSequentialTimeSeries}, {}),
               K::InvalidParameter,
               "build_static_reader: no NonSequentialTimeSeries match the filter");
}

// ---- Pending arrays ----

TEST_F(StaticReaderTest, ReadsInsideATransactionSeePendingArraysBesideStoredOnes) {
  const TimeSeriesId stored = m.add(on(single("stored", 4, 0)));
  must_ok(s.begin_transaction());
  // Goes through the store inside the open transaction, so its array waits in the write buffer.
  // The check below makes sure of that, as otherwise the test would not reach the pending path.
  const TimeSeriesId pending = must(s.add(on(single("pending", 4, 50), 2)));
  ASSERT_FALSE(s.write_buffer().is_empty());
  StaticReader r = must(build_static_reader_over(s, hourly(), {}));
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].ids, (std::vector{stored, pending}));
  m.backend->reset_counts();
  // One group now draws on two sources, and the values must still come out in column order: 3 from
  // the backend, then 53 from the buffer.
  must_ok(static_read(s, r, hour(3)));
  EXPECT_EQ(doubles(r.groups[0]), (std::vector<double>{3, 53}));
  // The stored column still comes from one backend call.
  EXPECT_EQ(m.backend->calls(BackendOp::ReadIndicesInto), 1u);

  // A group wholly pending reads from the write buffer alone.
  StaticReader only = must(build_static_reader_over(
      s, ListFilter{.name = "pending", .resolution = kHour}, ReadWindow{.start = hour(1)}));
  // The window starts at hour 1, so hour 2 is step 1 at offset 1, which is row 2 and the value 52.
  must_ok(static_read(s, only, hour(2)));
  EXPECT_EQ(doubles(only.groups[0]), (std::vector<double>{52}));

  // After the commit the same reader reads the arrays from the backend.
  must_ok(s.commit_transaction());
  ASSERT_TRUE(s.write_buffer().is_empty());
  // The reader was built and first read while one array was pending, so nothing it kept from then
  // may tie that column to the write buffer.
  must_ok(static_read(s, r, hour(1)));
  EXPECT_EQ(doubles(r.groups[0]), (std::vector<double>{1, 51}));
}

// On an array file, with and without compression, a sweep inside a
// transaction reads the stored columns from their chunks and the pending
// ones from the write buffer; each row is the series' own value there, also
// for a group read row by row from its own start.
TEST(StaticReaderOnDisk, SweepsMixStoredRowsAndPendingArrays) {
  for (const CompressionPolicy& policy :
       {CompressionPolicy::none(), CompressionPolicy::deflate(3, true)}) {
    SCOPED_TRACE(policy.is_none() ? "none" : "deflate");
    testing::TempDir dir;
    Store s = must(Store::create_with_catalog(dir.file("store.h5"), false, policy,
                                              CatalogMode::Attached));
    std::vector<AddRequest> stored;
    // The series share a name and differ by owner, 0 to 4, which fixes their order and gives the
    // bases 0 to 400.
    for (int64_t k = 0; k < 5; ++k) stored.push_back(on(single("stored", 24, 100.0 * double(k)), k));
    must(s.add_time_series_bulk(stored));
    must_ok(s.begin_transaction());
    must(s.add(on(single("pending", 24, 1000), 10)));
    // Twenty steps from hour 4 end at hour 24, just like 24 steps from hour 0. The window from
    // hour 4 therefore has 20 steps, with offset 0 for this column and 4 for the other six.
    must(s.add(on(single("late", 20, 2000, hour(4)), 11)));
    ASSERT_FALSE(s.write_buffer().is_empty());
    StaticReader all = must(build_static_reader_over(s, hourly(), ReadWindow{.start = hour(4)}));
    ASSERT_EQ(all.groups.size(), 1u);
    ASSERT_EQ(all.groups[0].ids.size(), 7u);
    for (int64_t i = 4; i < 24; ++i) {
      SCOPED_TRACE(i);
      must_ok(static_read(s, all, hour(i)));
      // The late series counts from its own start, so at hour 9 it holds 2000 + 9 - 4 = 2005.
      const double d = double(i);
      EXPECT_EQ(doubles(all.groups[0]), (std::vector<double>{d, 100 + d, 200 + d, 300 + d, 400 + d,
                                                             1000 + d, 2000 + d - 4}));
    }
    must_ok(s.commit_transaction());
    // The same reader is used on both sides of the commit, so its two pending columns must now be
    // found in the array file.
    must_ok(static_read(s, all, hour(9)));
    EXPECT_EQ(doubles(all.groups[0]),
              (std::vector<double>{9, 109, 209, 309, 409, 1009, 2005}));
  }
}

TEST(StaticReadRows, PendingPathChecksDtypeAndBounds) {
  MemoryStore m;
  Store& s = m.store;
  // This test goes below the reader and calls the prepared read directly, which lets it pass a row
  // and a dtype that a built reader would not ask for.
  const TimeSeriesId id = StoreInternals::add_pending(s, on(single("p", 3, 7)));
  const ContentHash hash = must(s.get_metadata_by_id(id))->data_hash;
  const std::vector<ContentHash> hashes = {hash};
  ByteBuffer out;
  PreparedRead as_f64(hashes, Dtype::F64);
  // Row 2 of a ramp from 7 is 9, returned as the 8 bytes of one f64.
  must_ok(s.arrays().read_prepared_into(as_f64, 2, {}, out));
  ASSERT_EQ(out.size(), 8u);
  double v = 0;
  std::memcpy(&v, out.data(), 8);
  EXPECT_EQ(v, 9.0);
  // The row equals the series length, one past the last valid row, and the pending path must do
  // its own bounds check.
  expect_error(s.arrays().read_prepared_into(as_f64, 3, {}, out), K::InvalidParameter,
               "index 3 out of bounds for length 3");
  // An i64 is as wide as an f64, so a size check would not notice the mismatch. The dtype itself
  // has to be compared, or the bits of a double would come back as an integer.
  PreparedRead as_i64(hashes, Dtype::I64);
  EXPECT_EQ(s.arrays().read_prepared_into(as_i64, 0, {}, out).error().kind(), K::IntegrityError);
}

// ---- On disk ----

TEST(StaticReaderOnDisk, ReadsPackedAndStandaloneColumnsFromTheArrayFile) {
  testing::TempDir dir;
  Store s = must(Store::create_with_catalog(dir.file("store.h5"), false, CompressionPolicy::none(),
                                            CatalogMode::Attached));
  std::vector<AddRequest> batch;
  for (int64_t owner = 1; owner <= 5; ++owner)
    batch.push_back(on(single("load", 48, 1000.0 * double(owner)), owner));
  const auto ids = must(s.add_requests(batch));
  // Stored by a separate call, unlike the five series batched above, so one group spans arrays
  // written in two ways. Owner 6 puts it last.
  const TimeSeriesId alone = must(s.add(on(single("late", 48, 9000), 6)));
  StaticReader r = must(build_static_reader_over(s, hourly(), {}));
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].ids.size(), 6u);
  EXPECT_EQ(r.groups[0].ids.back(), alone);
  EXPECT_EQ(r.groups[0].ids.front(), ids.front());
  for (int64_t i : {0, 47, 13}) {
    must_ok(static_read(s, r, hour(i)));
    EXPECT_EQ(doubles(r.groups[0]),
              (std::vector<double>{1000.0 + double(i), 2000.0 + double(i), 3000.0 + double(i),
                                   4000.0 + double(i), 5000.0 + double(i), 9000.0 + double(i)}));
  }

  // Sweeps reuse where the columns were found; a change of the array file
  // must not leave them reading stale places.
  const ContentHash first = r.groups[0].data_hashes.front();
  // Removes the array through the backend and leaves the reader alone, so the reader still asks
  // for this hash. The read must fail as not found instead of returning bytes from the place
  // remembered by earlier reads.
  must_ok(s.backend().remove_array(first));
  EXPECT_EQ(static_read(s, r, hour(2)).error().kind(), K::NotFound);
  EXPECT_FALSE(r.groups[0].filled);
  // Holds the same 48 values as the removed array, so it has the same content hash and the first
  // column can be found again. Its own owner, 7, was added after the build and gives the reader no
  // seventh column.
  must(s.add(on(single("again", 48, 1000.0), 7)));
  must_ok(static_read(s, r, hour(2)));
  EXPECT_EQ(doubles(r.groups[0]),
            (std::vector<double>{1002, 2002, 3002, 4002, 5002, 9002}));
}

// Readers of several groups (f64, i32 and pairs), one reading every column
// at one row and one at the columns' own offsets, keep each group's plan
// across their sweeps, while a copy of a reader, and a reader over the file
// opened again, make their own.
TEST(StaticReaderOnDisk, GroupsKeepTheirPlansFromOneReadToTheNext) {
  testing::TempDir dir;
  const auto path = dir.file("store.h5");
  auto ints = single("ints", 24);
  std::vector<int32_t> counts(24);
  // Row i holds 10 × i here and the pair 2i, 2i + 1 below, so each group's expected values follow
  // from the hour alone.
  for (size_t i = 0; i < counts.size(); ++i) counts[i] = int32_t(10 * i);
  ints.data = testing::array_of<int32_t>({24}, counts, Dtype::I32);
  ints.element_type = ElementType::Scalar(Dtype::I32);
  std::vector<double> pair_values(48);
  for (size_t i = 0; i < pair_values.size(); ++i) pair_values[i] = double(i);
  SingleTimeSeries pairs(hour(0), kHour, 24, f64_array({24, 2}, pair_values), "pairs");
  pairs.element_type = ElementType::Tuple(2, Dtype::F64);
  const std::vector<AddRequest> batch = {on(single("a", 24, 100), 1), on(single("b", 24, 200), 2),
                                         on(ints, 3), on(pairs, 4)};
  // Serves both readers: the window's step i - 2 plus the offset 2 is row i again, so the same
  // instant must give the same values either way.
  const auto expect_at = [](const StaticReader& r, int64_t i) {
    const double d = double(i);
    EXPECT_EQ(doubles(r.groups[0]), (std::vector<double>{100 + d, 200 + d}));
    int32_t got = 0;
    ASSERT_EQ(r.groups[1].values.size(), 4u);
    std::memcpy(&got, r.groups[1].values.data(), 4);
    EXPECT_EQ(got, int32_t(10 * i));
    EXPECT_EQ(doubles(r.groups[2]), (std::vector<double>{2 * d, 2 * d + 1}));
  };

  // Declared outside the block so that the reader outlives the store it was filled from.
  std::optional<StaticReader> kept;
  {
    Store s = must(Store::create_with_catalog(path, false, CompressionPolicy::none(),
                                              CatalogMode::Attached));
    must(s.add_time_series_bulk(batch));
    StaticReader r = must(build_static_reader_over(s, hourly(), {}));
    // Every column's offset is 2 here. They are equal but not 0, so they are kept and this reader
    // takes the path with a row per column.
    StaticReader w = must(build_static_reader_over(s, hourly(), ReadWindow{.start = hour(2)}));
    ASSERT_EQ(r.groups.size(), 3u);
    ASSERT_TRUE(r.groups[0].offsets.empty());
    ASSERT_FALSE(w.groups[0].offsets.empty());
    const uint64_t before = testing::point_plans_made(s);
    must_ok(static_read(s, r, hour(2)));
    must_ok(static_read(s, w, hour(2)));
    const uint64_t first_reads = testing::point_plans_made(s);
    // Two readers with three groups each make one plan per group at their first read, which gives
    // 6.
    EXPECT_EQ(first_reads, before + 6);
    // Starts no earlier than hour 2, where the window begins, and jumps both ways, so a plan
    // cannot depend on the row it was first used for.
    for (int64_t i : {3, 20, 2, 21, 7}) {
      SCOPED_TRACE(i);
      must_ok(static_read(s, r, hour(i)));
      expect_at(r, i);
      must_ok(static_read(s, w, hour(i)));
      expect_at(w, i);
    }
    // Five instants over two readers and three groups are 30 more group reads, and none of them
    // made a new plan.
    EXPECT_EQ(testing::point_plans_made(s), first_reads);

    StaticReader copy = r;
    must_ok(static_read(s, copy, hour(5)));
    expect_at(copy, 5);
    // A copy must not share plans with its source, so its first read makes three of its own. The
    // original then reads again without adding to the count, so copying did not cost it its plans.
    EXPECT_EQ(testing::point_plans_made(s), first_reads + 3);
    must_ok(static_read(s, r, hour(6)));
    expect_at(r, 6);
    EXPECT_EQ(testing::point_plans_made(s), first_reads + 3);
    // Moved out while the store is open; the store is then destroyed at the end of the block,
    // before the reader is used again.
    kept = std::move(r);
  }

  // The file closed with the reader's plans still held; opened again, the
  // reader finds its columns there afresh.
  Store s = must(Store::open_with_catalog(path, true, CatalogMode::Attached));
  must_ok(static_read(s, *kept, hour(8)));
  expect_at(*kept, 8);
  // The count belongs to the newly opened store, so 3 means one new plan for each group. Plans
  // made against the closed file were not reused.
  EXPECT_EQ(testing::point_plans_made(s), 3u);
}

}  // namespace
}  // namespace kestrava
