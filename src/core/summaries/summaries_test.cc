/*
 * Checks the aggregate answers of Summaries against small in-memory stores that each test fills
 * itself. The builders fix a series' grid and values, and must unwraps each result or ends the
 * test. Expected numbers follow from which rows share an owner, a grid or an array, so the tests
 * vary the starting value to keep arrays distinct and use views to share one. Stored values that
 * cannot be read back are written straight into the catalog, because the typed builders cannot
 * express them.
 */
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "catalog_tables/association_tables.h"
#include "catalog_tables/store_attributes.h"
#include "store/store.h"
#include "summaries/summaries.h"
#include "testing/arrays.h"
#include "testing/association_rows.h"
#include "testing/memory_store.h"
#include "testing/time_printers.h"

namespace kestrava {
namespace {

using K = TimeSeriesError::Kind;
using testing::f64_array;
using testing::MemoryStore;
using testing::RowSpec;

const Period kHour = Period::fixed_millis(3'600'000);
const Period kDay = Period::fixed_millis(24 * 3'600'000);
const Instant kStart = Instant::at(2024, 1, 1);

// Unwraps a result, recording the error text as a test failure first. The throw is needed because
// EXPECT_TRUE does not stop the test, and the line after it would otherwise dereference a result
// that holds no value.
template <class T>
T must(Result<T> r) {
  EXPECT_TRUE(r) << r.error().to_string();
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// By default every series goes to component 1 of type "Generator", so a test names an owner only
// where the owner matters to the count.
AddRequest request(TimeSeriesData series, int64_t owner = 1,
                   OwnerCategory category = OwnerCategory::Component,
                   std::string owner_type = "Generator") {
  return AddRequest{.owner_id = owner,
                    .owner_type = std::move(owner_type),
                    .owner_category = category,
                    .time_series = std::move(series),
                    .features = {}};
}

// Values run upward from value: value 10 with 2 steps holds 10 and 11. Two calls with equal value
// and steps hold the same numbers, so tests that count arrays pass different starting values.
SingleTimeSeries single(std::string name, Period resolution = kHour, double value = 0,
                        uint64_t steps = 2, Instant start = kStart) {
  std::vector<double> v(steps);
  for (uint64_t i = 0; i < steps; ++i) v[i] = value + static_cast<double>(i);
  return SingleTimeSeries(start, resolution, steps, f64_array({steps}, v), std::move(name));
}

// A two-hour horizon at hourly resolution is two steps, and there is one window, hence the shape
// {2, 1}. The interval of six hours differs from both other periods, so a mix-up between the
// columns would show.
Deterministic deterministic(std::string name, double value = 1) {
  return Deterministic(kStart, kHour, Period::fixed_millis(2 * 3'600'000),
                       Period::fixed_millis(6 * 3'600'000), 1, f64_array({2, 1}, {value, 2}),
                       std::move(name));
}

// A DeterministicSingleTimeSeries row over the array of row `base`.
TimeSeriesId add_view(Store& store, TimeSeriesId base, std::string name) {
  // The two-hour horizon spans both hourly steps of a default single series, which leaves room for
  // exactly one window; with a count of 1 the interval can be zero.
  return testing::add_view(store, base, std::move(name), Period::fixed_millis(2 * 3'600'000),
                           Period::fixed_millis(0), 1);
}

// GoogleTest builds a new fixture for each test, so every test starts from an empty store. The
// reference s is bound to a member of m, so m has to stay declared before it.
class StoreSummaries : public ::testing::Test {
 protected:
  MemoryStore m;
  Store& s = m.store;
};

TEST_F(StoreSummaries, EmptyStoreAnswersZeroEverywhere) {
  EXPECT_TRUE(must(Summaries(s).static_summary()).empty());
  EXPECT_TRUE(must(Summaries(s).forecast_summary()).empty());
  EXPECT_TRUE(must(Summaries(s).counts_by_type()).empty());
  EXPECT_EQ(must(Summaries(s).num_distinct_arrays()), 0);
  // An array no row holds is answered with zero counts, not with an error.
  EXPECT_EQ(must(Summaries(s).count_array_references(testing::hash_of(7))),
            (ArrayReferenceCounts{0, 0}));
  EXPECT_EQ(must(Summaries(s).get_time_series_counts()), (TimeSeriesCounts{0, 0, 0}));
  EXPECT_EQ(must(Summaries(s).time_series_counts_detailed()),
            (DetailedTimeSeriesCounts{0, 0, 0, 0}));
  EXPECT_TRUE(must(Summaries(s).is_empty()));
  EXPECT_TRUE(must(Summaries(s).static_grids(std::nullopt, std::nullopt)).empty());
}

TEST_F(StoreSummaries, StaticGroupsSplitByGridAndJoinAcrossOwners) {
  m.add(request(single("load", kHour), 1));
  m.add(request(single("load", kDay, 10), 1));
  m.add(request(single("load", kHour, 20), 2));
  m.add(request(deterministic("fc")));
  auto rows = must(Summaries(s).static_summary());
  // The hourly "load" rows of owners 1 and 2 fall into one group because the owner id is not part
  // of the grouping. The daily one has its own grid and stands alone, and the forecast is left
  // out.
  ASSERT_EQ(rows.size(), 2u);
  // Sorting by count, which is 1 for the daily group and 2 for the hourly one, frees the checks
  // below from the order in which the groups are returned.
  std::ranges::sort(rows, {}, [](const StaticSummaryRow& r) { return r.count; });
  EXPECT_EQ(rows[0].resolution, kDay);
  EXPECT_EQ(rows[0].count, 1);
  const StaticSummaryRow& hourly = rows[1];
  EXPECT_EQ(hourly.owner_type, "Generator");
  EXPECT_EQ(hourly.owner_category, OwnerCategory::Component);
  EXPECT_EQ(hourly.time_series_type, TimeSeriesType::SingleTimeSeries);
  EXPECT_EQ(hourly.name, "load");
  ASSERT_TRUE(hourly.initial_timestamp);
  EXPECT_EQ(hourly.initial_timestamp->utc, kStart);
  EXPECT_EQ(hourly.initial_timestamp->offset_seconds, 0);
  EXPECT_EQ(hourly.resolution, kHour);
  // The two equal numbers mean different things: length is the steps in each series, count the
  // rows in the group.
  EXPECT_EQ(hourly.length, 2);
  EXPECT_EQ(hourly.count, 2);

  const auto forecasts = must(Summaries(s).forecast_summary());
  ASSERT_EQ(forecasts.size(), 1u);
  EXPECT_EQ(forecasts[0].time_series_type, TimeSeriesType::Deterministic);
  EXPECT_EQ(forecasts[0].horizon, Period::fixed_millis(2 * 3'600'000));
  EXPECT_EQ(forecasts[0].interval, Period::fixed_millis(6 * 3'600'000));
  // window_count is the number of windows in each forecast of the group, while count is the number
  // of forecast rows.
  EXPECT_EQ(forecasts[0].window_count, 1);
  EXPECT_EQ(forecasts[0].count, 1);
}

TEST_F(StoreSummaries, ViewsShareTheirSourceArray) {
  const TimeSeriesId base = m.add(request(single("load")));
  add_view(s, base, "view_a");
  add_view(s, base, "view_b");
  const ContentHash hash = must(s.get_metadata_by_id(base))->data_hash;
  // One SingleTimeSeries row and two views hold the array, and the views add rows without adding
  // an array.
  EXPECT_EQ(must(Summaries(s).count_array_references(hash)), (ArrayReferenceCounts{1, 2}));
  EXPECT_EQ(must(Summaries(s).num_distinct_arrays()), 1);
  // The one array counts among the static and the forecast arrays alike.
  EXPECT_EQ(must(Summaries(s).time_series_counts_detailed()),
            (DetailedTimeSeriesCounts{1, 0, 1, 1}));
  EXPECT_EQ(must(Summaries(s).get_time_series_counts()), (TimeSeriesCounts{1, 1, 2}));
  const auto by_type = must(Summaries(s).counts_by_type());
  ASSERT_EQ(by_type.size(), 2u);
  EXPECT_EQ(by_type[0], std::pair(TimeSeriesType::SingleTimeSeries, int64_t{1}));
  EXPECT_EQ(by_type[1], std::pair(TimeSeriesType::DeterministicSingleTimeSeries, int64_t{2}));
}

// Id 5 in two categories makes two owners in the overall count, but one in each per-category
// count. The starting values 0, 3 and 6 give the arrays (0, 1), (3, 4) and (6, 7), so three static
// arrays are expected.
TEST_F(StoreSummaries, AnOwnerIdCountsOncePerCategory) {
  m.add(request(single("a"), 5, OwnerCategory::Component));
  m.add(request(single("b", kHour, 3), 5, OwnerCategory::SupplementalAttribute, "Outage"));
  m.add(request(single("c", kHour, 6), 5, OwnerCategory::Component));
  EXPECT_EQ(must(Summaries(s).get_time_series_counts()), (TimeSeriesCounts{2, 3, 0}));
  EXPECT_EQ(must(Summaries(s).time_series_counts_detailed()),
            (DetailedTimeSeriesCounts{1, 1, 3, 0}));
}

TEST_F(StoreSummaries, IsEmptySeesEveryTable) {
  // Each table is filled while the others are empty, so a false answer can come only from the
  // probe of that table. The asserted removals matter: a leftover row would make the next check
  // pass for the wrong reason.
  ASSERT_TRUE(StoreAttributes(s).set_store_attribute("creator", "me"));
  EXPECT_FALSE(must(Summaries(s).is_empty()));
  ASSERT_TRUE(must(StoreAttributes(s).remove_store_attribute("creator")));
  EXPECT_TRUE(must(Summaries(s).is_empty()));
  const int64_t edge =
      must(AssociationTables(s).add_parent_child_association({.parent_id = 1, .child_id = 2}));
  EXPECT_GT(edge, 0);
  EXPECT_FALSE(must(Summaries(s).is_empty()));
  ASSERT_EQ(must(AssociationTables(s).remove_parent_child_associations({})), 1);
  must(AssociationTables(s).add_supplemental_attribute_association(
      {.component_id = 1, .attribute_id = 2}));
  EXPECT_FALSE(must(Summaries(s).is_empty()));
  ASSERT_EQ(must(AssociationTables(s).remove_supplemental_attribute_associations({})), 1);
  m.add(request(single("load")));
  EXPECT_FALSE(must(Summaries(s).is_empty()));
}

TEST(StoreSummariesBadValues, TheFirstBadStoredValueFailsTheWholeSummary) {
  struct Case {
    RowSpec row;
    std::string error;  // the start of the message
  };
  // The schema's CHECK constraints keep category and type codes in range, so
  // only the stored texts can go bad.
  const Case cases[] = {
      {{.initial_timestamp = "yesterday"}, "bad timestamp: "},
      {{.resolution = "an hour"}, "bad period 'an hour' in catalog: "},
      {{.type = 2, .horizon = "a day"}, "bad period 'a day' in catalog: "},
      {{.type = 4, .interval = "P"}, "bad period 'P' in catalog: "},
  };
  for (const Case& c : cases) {
    // A new store for each case keeps the bad row of an earlier case from causing the error that a
    // later one expects.
    MemoryStore fresh;
    // A good row beside the bad one: nothing of it is returned either.
    fresh.add(request(single("good")));
    fresh.add(request(deterministic("good_fc")));
    // The row is written through the catalog's connection because an add request carries typed
    // periods and instants, which cannot hold a text such as "an hour".
    testing::insert_row(fresh.store.catalog().connection(), c.row);
    // Type code 0 is checked through static_summary and the other codes through forecast_summary,
    // as each summary covers only its own kind of row and would not meet a bad value in the other
    // kind.
    const bool forecast = c.row.type != 0;
    // The two summaries return different result types; reducing both to an optional error lets the
    // conditional below have a single type.
    const auto error_of = [](const auto& r) {
      return r ? std::optional<TimeSeriesError>() : std::optional(r.error());
    };
    const auto error = forecast ? error_of(Summaries(fresh.store).forecast_summary())
                                : error_of(Summaries(fresh.store).static_summary());
    ASSERT_TRUE(error) << c.error;
    EXPECT_TRUE(error->is(K::IntegrityError)) << c.error;
    EXPECT_TRUE(error->text().starts_with(c.error)) << error->text();
  }
}

TEST_F(StoreSummaries, StaticGridsOnePerResolutionInTextOrder) {
  m.add(request(single("a", kHour)));
  m.add(request(single("b", kHour, 5), 2));
  m.add(request(single("c", kDay, 9)));
  m.add(request(single("d", kHour, 1), 3, OwnerCategory::SupplementalAttribute, "Outage"));
  // Series a, b and d differ in values, owner and category but share the hourly start and length,
  // so they collapse into one grid.
  const auto grids = must(Summaries(s).static_grids(std::nullopt, std::nullopt));
  // "P1D" sorts before "PT1H".
  ASSERT_EQ(grids.size(), 2u);
  EXPECT_EQ(grids[0], (StaticGrid{kDay, kStart, 2}));
  EXPECT_EQ(grids[1], (StaticGrid{kHour, kStart, 2}));
  // 60 times 60,000 ms is 3,600,000 ms, the same period as kHour, so the filter matches by
  // duration however it was written.
  EXPECT_EQ(must(Summaries(s).static_grids(Period::fixed_millis(60 * 60'000), std::nullopt)),
            (std::vector<StaticGrid>{{kHour, kStart, 2}}));
  // 900,000 ms is a quarter of an hour, which no series uses; an unmatched resolution gives an
  // empty list and no error.
  EXPECT_TRUE(must(Summaries(s).static_grids(Period::fixed_millis(900'000), std::nullopt)).empty());
}

TEST_F(StoreSummaries, StaticGridsRefuseTwoGridsAtOneResolution) {
  // Series a and b start together at the same resolution but have 2 and 3 steps, so the length
  // alone causes the conflict. The daily series is consistent, yet the unfiltered call still fails
  // as a whole.
  m.add(request(single("a", kHour)));
  m.add(request(single("b", kHour, 0, 3), 1, OwnerCategory::SupplementalAttribute, "Outage"));
  m.add(request(single("c", kDay)));
  auto r = Summaries(s).static_grids(std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(K::IntegrityError));
  // The two grids come in the catalog's order, which no ORDER BY fixes.
  const std::string prefix =
      "SingleTimeSeries at resolution PT1H have more than one (initial_timestamp, length) pair: ";
  const std::string a = "(2024-01-01 00:00:00 UTC, 2)", b = "(2024-01-01 00:00:00 UTC, 3)";
  EXPECT_TRUE(r.error().text() == prefix + a + " vs " + b ||
              r.error().text() == prefix + b + " vs " + a)
      << r.error().text();
  // Narrowed to one resolution or one category, each grid is consistent.
  EXPECT_EQ(must(Summaries(s).static_grids(kDay, std::nullopt)).size(), 1u);
  // Component leaves a and c, one grid for each resolution; SupplementalAttribute leaves only b
  // with its length of 3.
  EXPECT_EQ(must(Summaries(s).static_grids(std::nullopt, OwnerCategory::Component)).size(), 2u);
  EXPECT_EQ(must(Summaries(s).static_grids(kHour, OwnerCategory::SupplementalAttribute)),
            (std::vector<StaticGrid>{{kHour, kStart, 3}}));
}

TEST_F(StoreSummaries, ForecastParametersPreferDeterministicThenViews) {
  EXPECT_EQ(must(Summaries(s).get_forecast_parameters(std::nullopt, std::nullopt)),
            ForecastParameters{});
  const TimeSeriesId base = m.add(request(single("load")));
  add_view(s, base, "load_view");
  const ForecastParameters view{.horizon = Period::fixed_millis(2 * 3'600'000),
                                .interval = Period::fixed_millis(0),
                                .count = 1,
                                .resolution = kHour,
                                .initial_timestamp = kStart};
  // The static row alone would not be reported; the answer comes from the view, whose interval of
  // zero distinguishes it from the Deterministic forecast added next.
  EXPECT_EQ(must(Summaries(s).get_forecast_parameters(std::nullopt, std::nullopt)), view);
  m.add(request(deterministic("fc")));
  const ForecastParameters det{.horizon = Period::fixed_millis(2 * 3'600'000),
                               .interval = Period::fixed_millis(6 * 3'600'000),
                               .count = 1,
                               .resolution = kHour,
                               .initial_timestamp = kStart};
  EXPECT_EQ(must(Summaries(s).get_forecast_parameters(std::nullopt, std::nullopt)), det);
  // The zero interval rules out the Deterministic row, issued every six hours, so the search goes
  // on to the view despite its lower rank.
  EXPECT_EQ(must(Summaries(s).get_forecast_parameters(kHour, Period::fixed_millis(0))), view);
  // Both forecasts are hourly, so asking for daily ones matches nothing.
  EXPECT_EQ(must(Summaries(s).get_forecast_parameters(kDay, std::nullopt)), ForecastParameters{});
}

TEST_F(StoreSummaries, StoredPeriodsAndCompression) {
  m.add(request(single("daily", kDay)));
  m.add(request(single("hourly", kHour)));
  m.add(request(deterministic("fc")));
  // The hourly period appears once although a static and a forecast row both hold it, and "P1D"
  // comes before "PT1H" in text order.
  EXPECT_EQ(must(Summaries(s).get_resolutions(std::nullopt)), (std::vector<Period>{kDay, kHour}));
  EXPECT_EQ(must(Summaries(s).get_resolutions(TimeSeriesType::Deterministic)),
            (std::vector<Period>{kHour}));
  EXPECT_EQ(must(Summaries(s).get_intervals(std::nullopt)),
            (std::vector<Period>{Period::fixed_millis(6 * 3'600'000)}));
  EXPECT_EQ(s.get_compression(), CompressionPolicy::none());
}

}  // namespace
}  // namespace kestrava
