/*
 * Runs the catalog queries of Store against a small in-memory store that each test fills for
 * itself. Series are built by the helpers below, wrapped in an add request and added through the
 * fixture, and the answers are unwrapped by must and compared with literal lists. The last test
 * also writes arrays straight into the backend, to reach the case where no catalog row knows them.
 */
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "testing/arrays.h"
#include "testing/association_rows.h"
#include "testing/memory_store.h"
#include "testing/time_printers.h"

namespace kestrava {
namespace {

using K = TimeSeriesError::Kind;
using testing::f64_array;
using testing::MemoryStore;

const Period kHour = Period::fixed_millis(3'600'000);
const Period kDay = Period::fixed_millis(24 * 3'600'000);
const Instant kStart = Instant::at(2024, 1, 1);

// Unwraps a result inside an expression, where an ASSERT could not be used because the function
// returns a value. A failure is recorded with its text and then thrown, which ends the test before
// a missing value is read.
template <class T>
T must(Result<T> r) {
  EXPECT_TRUE(r) << r.error().to_string();
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// The category is fixed to Component, which is why the query for SupplementalAttribute owners
// further down must come back empty.
AddRequest request(TimeSeriesData series, int64_t owner = 1, std::string owner_type = "Generator",
                   Features features = {}) {
  return AddRequest{.owner_id = owner,
                    .owner_type = std::move(owner_type),
                    .owner_category = OwnerCategory::Component,
                    .time_series = std::move(series),
                    .features = std::move(features)};
}

// The two values are value and value + 1, so series made with the default hold the same data, 0
// and 1, and differ by name or resolution.
SingleTimeSeries single(std::string name, Period resolution = kHour, double value = 0) {
  return SingleTimeSeries(kStart, resolution, 2, f64_array({2}, {value, value + 1}),
                          std::move(name));
}

Deterministic deterministic(std::string name) {
  return Deterministic(kStart, kHour, Period::fixed_millis(2 * 3'600'000),
                       Period::fixed_millis(6 * 3'600'000), 1, f64_array({2, 1}, {1, 2}),
                       std::move(name));
}

// A DeterministicSingleTimeSeries row over the array of row `base`.
TimeSeriesId add_view(Store& store, TimeSeriesId base) {
  // The view's name is derived from its base, so a view of load is found as load_view in the
  // expected lists.
  const std::string name = must(store.get_metadata_by_id(base)).value().name + "_view";
  return testing::add_view(store, base, name, Period::fixed_millis(2 * 3'600'000),
                           Period::fixed_millis(0), 1);
}

// Sorting frees the comparison from the order of the catalog's rows. Repeats are kept, so a row
// listed twice would still show.
std::vector<std::string> names_of(const std::vector<TimeSeriesMetadata>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  std::ranges::sort(out);
  return out;
}

class StoreListing : public ::testing::Test {
 protected:
  // Declared before s, which refers to the store inside it; gtest builds a new fixture for each
  // test, so no rows carry over.
  MemoryStore m;
  Store& s = m.store;
};

TEST_F(StoreListing, FiltersSelectRowsAndProbesAgree) {
  // Must run before the first add: it is the probe of an empty store.
  EXPECT_FALSE(must(s.has_any_time_series({})));
  // The only row added with features. Its view matches the same feature filter, so load and
  // load_view appear together below.
  const TimeSeriesId base = m.add(request(single("load"), 1, "Generator",
                                          {{"scenario", FeatureValue::Str("high")}}));
  add_view(s, base);
  m.add(request(deterministic("fc"), 2, "Bus"));
  SingleTimeSeries wall = single("wall");
  // Makes wall the one zoneless series here, hence the only row that the zoneless false case
  // leaves out.
  wall.time_reference = TimeReference(TimeReference::Zoneless{});
  m.add(request(wall, 3));

  struct Case {
    std::string label;
    ListFilter filter;
    std::vector<std::string> names;
  };
  // Expected names are written in byte order, as names_of returns them. The two cases without a
  // feature value differ on purpose: features_exact with no map keeps only rows lacking features,
  // while an empty partial map filters nothing.
  const std::vector<Case> cases = {
      {"no field lists every row", {}, {"fc", "load", "load_view", "wall"}},
      {"Deterministic covers views",
       {.time_series_type = TimeSeriesType::Deterministic},
       {"fc", "load_view"}},
      {"views alone", {.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries},
       {"load_view"}},
      {"zoneless false includes series without a reference", {.zoneless = false},
       {"fc", "load", "load_view"}},
      {"exact features without a map: only rows without features",
       {.features_exact = true},
       {"fc", "wall"}},
      {"an empty partial map matches every row", {.features = Features{}},
       {"fc", "load", "load_view", "wall"}},
      {"a partial map", {.features = Features{{"scenario", FeatureValue::Str("high")}}},
       {"load", "load_view"}},
      {"owner type", {.owner_type = "Bus"}, {"fc"}},
      {"nothing", {.name = "absent"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto rows = must(s.list_metadata(c.filter));
    EXPECT_EQ(names_of(rows), c.names);
    // The probe gets the same filter as the listing, so it must be false exactly where the
    // expected list is empty.
    EXPECT_EQ(must(s.has_any_time_series(c.filter)), !c.names.empty());
  }
  // Rows carrying their own type: a view is not reported as Deterministic.
  for (const auto& row : must(s.list_metadata({.name = "load_view"})))
    EXPECT_EQ(row.time_series_type, TimeSeriesType::DeterministicSingleTimeSeries);
}

TEST_F(StoreListing, NamesAndOwnerTypesAreByteSortedAndUnique) {
  // The name b and the type gen each occur twice, under owners 1 and 2, to give the removal of
  // repeats something to do; B and Gen differ from them only in case and must survive.
  m.add(request(single("b"), 1, "gen"));
  m.add(request(single("B"), 1, "Gen"));
  m.add(request(single("b"), 2, "gen"));
  m.add(request(single("a"), 3, "Load"));
  // Upper case sorts before lower case by bytes: B is 66, a is 97, b is 98.
  EXPECT_EQ(must(s.list_names({})), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(must(s.list_owner_types({})), (std::vector<std::string>{"Gen", "Load", "gen"}));
  EXPECT_EQ(must(s.list_names({.owner_type = "gen"})), (std::vector<std::string>{"b"}));
}

TEST_F(StoreListing, OwnerIdsByCategoryTypeAndResolution) {
  const TimeSeriesId base = m.add(request(single("load"), 1));
  // Owner 1 now has two rows, the series and its view, yet must be listed once.
  add_view(s, base);
  m.add(request(single("daily", kDay), 2));
  m.add(request(deterministic("fc"), 3));
  auto sorted = [](std::vector<int64_t> v) {
    std::ranges::sort(v);
    return v;
  };
  EXPECT_EQ(sorted(must(s.list_owner_ids(OwnerCategory::Component, std::nullopt, std::nullopt))),
            (std::vector<int64_t>{1, 2, 3}));
  // Owner 1 qualifies through its view and owner 3 through fc; owner 2 has only a plain daily
  // series.
  EXPECT_EQ(sorted(must(s.list_owner_ids(OwnerCategory::Component, TimeSeriesType::Deterministic,
                                         std::nullopt))),
            (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(must(s.list_owner_ids(OwnerCategory::Component, std::nullopt, kDay)),
            (std::vector<int64_t>{2}));
  EXPECT_TRUE(
      must(s.list_owner_ids(OwnerCategory::SupplementalAttribute, std::nullopt, std::nullopt))
          .empty());
}

TEST_F(StoreListing, RowsByIdKeepRequestOrder) {
  const TimeSeriesId a = m.add(request(single("a")));
  const TimeSeriesId b = m.add(request(single("b")));
  // Asking for b first and twice tells request order from id order, and shows that a repeated id
  // yields a repeated row.
  const auto rows = must(s.list_metadata_by_ids(std::vector{b, a, b}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, b);
  EXPECT_EQ(rows[1].id, a);
  EXPECT_EQ(rows[2], rows[0]);
  EXPECT_TRUE(must(s.list_metadata_by_ids({})).empty());
  // One unknown id fails the whole request, although a exists; no partial list is returned.
  auto missing = s.list_metadata_by_ids(std::vector{a, TimeSeriesId{99}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), K::NotFound);

  EXPECT_TRUE(must(s.association_exists(a)));
  EXPECT_FALSE(must(s.association_exists(TimeSeriesId{99})));
  EXPECT_EQ(must(s.get_metadata_by_id(a))->name, "a");
  // must passes here, since the lookup itself succeeds; the check is on the empty optional inside.
  EXPECT_FALSE(must(s.get_metadata_by_id(TimeSeriesId{99})));
}

TEST_F(StoreListing, TimeAxesAreLoadedOnlyWhereTheOperationSaysSo) {
  const std::vector<Instant> axis{kStart, kStart.plus_millis(5000).value()};
  const TimeSeriesId id =
      m.add(request(NonSequentialTimeSeries(axis, f64_array({2}, {1, 2}), "events")));
  // front is valid because the store holds exactly the one row added above. The two listings leave
  // the axis unset, and only the lookup by id fills it in.
  EXPECT_FALSE(must(s.list_metadata({})).front().timestamps);
  EXPECT_FALSE(must(s.list_metadata_by_ids(std::vector{id})).front().timestamps);
  EXPECT_EQ(must(s.get_metadata_by_id(id))->timestamps, axis);
}

TEST_F(StoreListing, ArrayByHashReadsWithTheRecordedDtype) {
  SingleTimeSeries pairs(kStart, kHour, 2, testing::array_of<int32_t>({2, 2}, {1, 2, 3, 4},
                                                                        Dtype::I32),
                         "pairs");
  // Set before the add, so that the row records i32 pairs. Without that record the read by hash
  // would ask for f64 and be refused, as loose_i32 is below.
  pairs.element_type = ElementType::Tuple(2, Dtype::I32);
  const TimeSeriesId id = m.add(request(pairs));
  const ContentHash hash = must(s.get_metadata_by_id(id))->data_hash;
  EXPECT_EQ(must(s.get_array_by_hash(hash)), pairs.data);

  SingleTimeSeries cost(kStart, kHour, 1, f64_array({1, 2}, {1, 2}), "cost");
  cost.element_type = ElementType::LinearFunction();
  const TimeSeriesId cid = m.add(request(cost));
  EXPECT_EQ(must(s.get_array_by_hash(must(s.get_metadata_by_id(cid))->data_hash)), cost.data);

  // An array no row references reads as f64.
  const TypedArray loose = f64_array({3}, {7, 8, 9});
  const TypedArray loose_i32 = testing::array_of<int32_t>({1}, {5}, Dtype::I32);
  // Goes to the backend directly, past the catalog, so the array exists with no row to record its
  // element type.
  ASSERT_TRUE(s.backend().put_array(testing::hash_of(1), loose, PackGroup::regular(kHour),
                                    ArrayLayout::standalone()));
  ASSERT_TRUE(s.backend().put_array(testing::hash_of(2), loose_i32, PackGroup::regular(kHour),
                                    ArrayLayout::standalone()));
  EXPECT_EQ(must(s.get_array_by_hash(testing::hash_of(1))), loose);
  // The fallback to f64 meets an i32 array: the mismatch is reported, not read as if the bytes
  // were f64.
  auto wrong = s.get_array_by_hash(testing::hash_of(2));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), K::IntegrityError);
  // Nothing was put under this hash, so the fallback dtype does not matter and the read itself
  // reports NotFound.
  auto absent = s.get_array_by_hash(testing::hash_of(3));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), K::NotFound);
}

}  // namespace
}  // namespace kestrava
