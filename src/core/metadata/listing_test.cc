/*
 * Exercises the listing and probing operations against an in-memory catalog whose rows are
 * inserted directly through its connection. The filter tables run each case through both list()
 * and exists(), so the two paths have to give matching answers. Other tests count the SQL
 * statements SQLite starts or the fetches a fake backend receives, which pins down chunking, early
 * exits and caching as well as results. The rest cover time axes and the failures that a listing
 * must report.
 */
#include <sqlite3.h>

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/metadata_store.h"
#include "testing/association_rows.h"
#include "testing/time_printers.h"

namespace kestrava {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testing::hash_of;
using testing::insert_row;
using testing::RowSpec;
using K = TimeSeriesError::Kind;
using TT = TimeSeriesType;

// Sorted, so expectations are written in alphabetical order and do not depend on the order in
// which the rows were listed.
std::vector<std::string> names(const std::vector<TimeSeriesMetadata>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  std::sort(out.begin(), out.end());
  return out;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own catalog and ids
// do not carry over.
class ListingTest : public ::testing::Test {
 protected:
  // A failed listing is recorded as a test failure before the empty vector is returned, so it
  // cannot pass for a case that expects no names.
  std::vector<std::string> listed(const MetadataFilter& f) {
    auto rows = store.list(f);
    EXPECT_TRUE(rows) << rows.error().to_string();
    return rows ? names(*rows) : std::vector<std::string>{};
  }
  // Returns the id of the new row. The row goes in through the connection rather than the store's
  // own operations, which lets tests write rows that are incomplete or unreadable.
  int64_t add(RowSpec r) { return insert_row(store.connection(), r); }

  MetadataStore store = testing::memory_catalog();
};

TEST_F(ListingTest, ListReadsRowsWithTheirFeatureMaps) {
  const Features f{{"scenario", FeatureValue::Str("high")}, {"year", FeatureValue::Int(2030)}};
  const int64_t id = add({.owner_id = 3, .name = "load", .resolution = "PT1H", .length = 24,
                          .features = f});
  add({.owner_id = 3, .name = "price"});
  auto rows = store.list({.where = {.name = "load"}});
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  const TimeSeriesMetadata& m = rows->front();
  EXPECT_EQ(m.id, TimeSeriesId{id});
  EXPECT_EQ(m.owner_id, 3);
  // The stored text PT1H is read back as a period of 3,600,000 milliseconds.
  EXPECT_EQ(m.resolution, Period::fixed_millis(3600000));
  EXPECT_EQ(m.length, 24u);
  EXPECT_EQ(m.features, f);
  // The row was added without a timestamps hash, so there is no axis to attach.
  EXPECT_FALSE(m.timestamps.has_value());
  EXPECT_THAT(listed({}), ElementsAre("load", "price"));
}

TEST_F(ListingTest, PlainFieldsSelectTheirRows) {
  add({.owner_id = 1, .owner_type = "Gen", .name = "a", .initial_timestamp = "2024-01-01T00:00:00+00:00",
       .resolution = "PT1H", .length = 24, .time_reference = "zoneless", .component_field = "p"});
  add({.owner_id = 2, .owner_type = "Bus", .owner_category = 1, .name = "b",
       .resolution = "P1D", .length = 7, .time_reference = "utc"});
  // Leaves the component field, time reference and initial timestamp unset, so the cases below
  // also show how conditions treat a row that lacks them.
  add({.owner_id = 1, .owner_type = "Gen", .name = "ab", .interval = "PT1H"});
  struct Case {
    std::string label;
    ListFilter filter;
    std::vector<std::string> want;
  };
  // Each case sets one condition, except the one that joins name and glob: there "ab" meets the
  // name but not "?", which matches exactly one character, so nothing is listed. In the resolution
  // case, 86,400,000 milliseconds is the P1D of row "b".
  const std::vector<Case> cases = {
      {"owner", {.owner_id = 1}, {"a", "ab"}},
      {"category", {.owner_category = OwnerCategory::SupplementalAttribute}, {"b"}},
      {"owner type", {.owner_type = "Gen"}, {"a", "ab"}},
      {"glob", {.name_glob = "a*"}, {"a", "ab"}},
      {"glob is case-sensitive", {.name_glob = "A*"}, {}},
      {"name and glob both hold", {.name = "ab", .name_glob = "?"}, {}},
      {"resolution", {.resolution = Period::fixed_millis(86400000)}, {"b"}},
      {"interval", {.interval = Period::fixed_millis(3600000)}, {"ab"}},
      {"length", {.length = 7}, {"b"}},
      {"initial timestamp", {.initial_timestamp = Instant::at(2024, 1, 1)}, {"a"}},
      {"component field never matches NULL", {.component_field = "p"}, {"a"}},
      {"zoneless", {.zoneless = true}, {"a"}},
      {"not zoneless includes unset references", {.zoneless = false}, {"ab", "b"}},
  };
  for (const auto& c : cases) {
    const MetadataFilter filter{.where = c.filter};
    EXPECT_EQ(listed(filter), c.want) << c.label;
    auto found = store.exists(filter);
    ASSERT_TRUE(found);
    // The probe must find a row exactly when the case expects at least one name.
    EXPECT_EQ(*found, !c.want.empty()) << c.label;
  }
}

TEST_F(ListingTest, DeterministicCoversDerivedRowsUnlessExact) {
  // Three rows alike but for their type: the expectations below tie 2 to Deterministic and 3 to
  // DeterministicSingleTimeSeries, while 0 is a type that neither query may return.
  add({.type = 2, .name = "det", .resolution = "PT1H", .interval = "PT1H"});
  add({.type = 3, .name = "dsts", .resolution = "PT1H", .interval = "PT1H"});
  add({.type = 0, .name = "static", .resolution = "PT1H"});
  const auto list = [&](ListFilter f) { return listed(MetadataFilter{.where = f}); };
  EXPECT_THAT(list({.time_series_type = TT::Deterministic}), ElementsAre("det", "dsts"));
  // With a resolution the type condition takes its IN form; same rows.
  EXPECT_THAT(list({.time_series_type = TT::Deterministic,
                    .resolution = Period::fixed_millis(3600000)}),
              ElementsAre("det", "dsts"));
  // The widening runs one way: asking for the derived type does not bring in the plain
  // deterministic row.
  EXPECT_THAT(list({.time_series_type = TT::DeterministicSingleTimeSeries}), ElementsAre("dsts"));
  EXPECT_THAT(listed({.where = {.time_series_type = TT::Deterministic}, .exact_type = true}),
              ElementsAre("det"));
}

// Listing and the existence probe must agree on every feature filter, the
// exact ones, the partial ones and the ones no stored value can equal.
TEST_F(ListingTest, FeatureFiltersAgreeBetweenListAndExists) {
  add({.name = "none"});
  add({.name = "a1", .features = {{"a", FeatureValue::Int(1)}}});
  add({.name = "a1b2", .features = {{"a", FeatureValue::Int(1)}, {"b", FeatureValue::Int(2)}}});
  add({.name = "a2", .features = {{"a", FeatureValue::Int(2)}}});
  // This row and the next hold values under key "a" that would equal 1 if kinds were ignored. They
  // must stay out of the results for the int 1, and the int rows out of theirs.
  add({.name = "afloat", .features = {{"a", FeatureValue::Float(1.0)}}});
  add({.name = "atrue", .features = {{"a", FeatureValue::Bool(true)}}});
  // Stores positive zero, the row that the negative zero cases below must not find even though the
  // two compare equal as floating-point numbers.
  add({.name = "zero", .features = {{"z", FeatureValue::Float(0.0)}}});
  add({.name = "str", .features = {{"s", FeatureValue::Str("high")}, {"t", FeatureValue::Bool(false)}}});

  struct Case {
    std::string label;
    // No value means that the filter does not mention features, which differs from an empty map
    // once exact is set or a partial match is asked for.
    std::optional<Features> features;
    bool exact;
    std::vector<std::string> want;
  };
  const double nan = std::nan("");
  // Partial cases list rows that hold at least the given pairs, so {a: 1} finds both "a1" and
  // "a1b2"; exact cases need the whole map to be equal, so the same map finds just "a1". With
  // exact set and no map given, the rows without features are the answer.
  const std::vector<Case> cases = {
      {"no features given", std::nullopt, false,
       {"a1", "a1b2", "a2", "afloat", "atrue", "none", "str", "zero"}},
      {"empty partial map", Features{}, false,
       {"a1", "a1b2", "a2", "afloat", "atrue", "none", "str", "zero"}},
      {"exact, none given: rows without features", std::nullopt, true, {"none"}},
      {"exact map", Features{{"a", FeatureValue::Int(1)}}, true, {"a1"}},
      {"partial int matches supersets", Features{{"a", FeatureValue::Int(1)}}, false,
       {"a1", "a1b2"}},
      {"partial float", Features{{"a", FeatureValue::Float(1.0)}}, false, {"afloat"}},
      {"partial bool", Features{{"a", FeatureValue::Bool(true)}}, false, {"atrue"}},
      {"partial second key only", Features{{"b", FeatureValue::Int(2)}}, false, {"a1b2"}},
      {"partial two keys", Features{{"a", FeatureValue::Int(1)}, {"b", FeatureValue::Int(2)}},
       false, {"a1b2"}},
      {"partial str and false", Features{{"s", FeatureValue::Str("high")}, {"t", FeatureValue::Bool(false)}},
       false, {"str"}},
      {"partial str of other case", Features{{"s", FeatureValue::Str("HIGH")}}, false, {}},
      {"partial unknown key", Features{{"q", FeatureValue::Int(1)}}, false, {}},
      {"partial zero", Features{{"z", FeatureValue::Float(0.0)}}, false, {"zero"}},
      {"partial negative zero", Features{{"z", FeatureValue::Float(-0.0)}}, false, {}},
      {"partial NaN", Features{{"z", FeatureValue::Float(nan)}}, false, {}},
      {"exact negative zero", Features{{"z", FeatureValue::Float(-0.0)}}, true, {}},
  };
  // Both paths get the same filter but decide partial matches differently: list() compares maps in
  // memory, while exists() builds SQL conditions. A change to one of them shows up here as a
  // disagreement.
  for (const auto& c : cases) {
    const MetadataFilter f{.where = {.features = c.features, .features_exact = c.exact}};
    EXPECT_EQ(listed(f), c.want) << c.label;
    auto found = store.exists(f);
    ASSERT_TRUE(found) << c.label;
    EXPECT_EQ(*found, !c.want.empty()) << c.label;
  }
}

// Counts statements SQLite starts on the connection whose text begins with
// `prefix`.
class StatementCounter {
 public:
  // Registers this object's address with SQLite, so the counter must stay where it is while it is
  // alive. A connection has one trace callback, and a second counter on the same connection would
  // replace the first.
  StatementCounter(sqlite3* db, std::string prefix) : db_(db), prefix_(std::move(prefix)) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementCounter::trace, this);
  }
  // Unregisters the callback so that SQLite does not call into a destroyed object. A counter local
  // to a test ends before the fixture's store, so the connection is still open here.
  ~StatementCounter() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  int count = 0;

 private:
  // For this event SQLite passes the statement as the third argument. It fires when a statement
  // starts running, so a cached statement that is run again counts again, though it is not
  // prepared anew.
  static int trace(unsigned, void* self, void* stmt, void*) {
    auto* me = static_cast<StatementCounter*>(self);
    // This is the text as prepared, with its placeholders, so bound values do not affect the
    // prefix comparison.
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql != nullptr && std::string_view(sql).starts_with(me->prefix_)) ++me->count;
    return 0;
  }
  sqlite3* db_;
  std::string prefix_;
};

TEST_F(ListingTest, ExistsWithPartialFeaturesBuildsNoRowAndRunsNoQueryForNaN) {
  add({.name = "a1b2", .features = {{"a", FeatureValue::Int(1)}, {"b", FeatureValue::Int(2)}}});
  StatementCounter selects(store.connection().raw(), "SELECT");
  auto nan =
      store.exists({.where = {.features = Features{{"a", FeatureValue::Float(std::nan(""))}}}});
  ASSERT_TRUE(nan);
  EXPECT_FALSE(*nan);
  auto listed_nan = store.list({.where = {.features = Features{{"a", FeatureValue::Float(-0.0)}}}});
  ASSERT_TRUE(listed_nan);
  EXPECT_TRUE(listed_nan->empty());
  // Neither call has started a SELECT, as both maps are recognised as unmatchable before a
  // statement is prepared.
  EXPECT_EQ(selects.count, 0);
  // The exact probe misses (the row holds more), the per-feature probe finds it.
  auto superset = store.exists({.where = {.features = Features{{"a", FeatureValue::Int(1)}}}});
  ASSERT_TRUE(superset);
  EXPECT_TRUE(*superset);
  // One SELECT for the exact probe and one for the per-feature probe; the count was still 0 before
  // this call.
  EXPECT_EQ(selects.count, 2);
}

TEST_F(ListingTest, ByIdsReturnsEachRowOnceInChunksOf500) {
  // In a new catalog these rows get the ids 1 to 1001, which the list of ids below relies on.
  for (int i = 0; i < 1001; ++i) add({.name = "s" + std::to_string(i)});
  std::vector<TimeSeriesId> ids;
  // The ids are given in descending order, with a repeat added after them, so the ascending result
  // without duplicates has to come from list_by_ids() itself.
  for (int64_t i = 1001; i >= 1; --i) ids.push_back({i});
  ids.push_back({5});
  ids.push_back({5000});  // no such row
  // The prefix picks out the statement that reads association rows, so it has to follow the first
  // columns of that SELECT if their order changes.
  StatementCounter listings(store.connection().raw(), "SELECT features_hash, owner_id");
  auto rows = store.list_by_ids(ids);
  ASSERT_TRUE(rows) << rows.error().to_string();
  // There are 1002 distinct ids, 1 to 1001 and 5000, which split into chunks of 500, 500 and 2.
  // The absent id takes a place in the last chunk but yields no row and no error.
  EXPECT_EQ(listings.count, 3);
  ASSERT_EQ(rows->size(), 1001u);
  for (size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].id, TimeSeriesId{int64_t(i + 1)});

  listings.count = 0;
  auto none = store.list_by_ids({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An empty list of ids must not turn into a listing without an id condition, which would return
  // the whole catalog.
  EXPECT_EQ(listings.count, 0);

  const std::vector<TimeSeriesId> repeated = {{5}, {3}, {5}};
  auto twice = store.list_by_ids(repeated);
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->size(), 2u);
  EXPECT_EQ((*twice)[0].id, TimeSeriesId{3});
  EXPECT_EQ((*twice)[1].id, TimeSeriesId{5});
}

TEST_F(ListingTest, GetByIdAnswersNothingForAnAbsentId) {
  const int64_t id = add({.name = "x"});
  auto found = store.get_by_id({id});
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->name, "x");
  // The catalog holds a single row, so the next id is certain to be absent.
  auto absent = store.get_by_id({id + 1});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST_F(ListingTest, BackendFillsTimeAxesOncePerCallThroughTheCache) {
  const std::vector<Instant> v1 = {Instant::at(2024, 1, 1), Instant::at(2024, 1, 2)};
  const std::vector<Instant> v2 = {Instant::at(2025, 1, 1)};
  testing::TimeAxes axes;
  axes.put(hash_of(1), v1);
  axes.put(hash_of(2), v2);
  // Three irregular rows share two axes: "x" and "z" carry the same hash, so the second use has to
  // be served without another fetch.
  add({.owner_id = 1, .type = 1, .name = "x", .timestamps_hash = hash_of(1)});
  add({.owner_id = 2, .type = 1, .name = "y", .timestamps_hash = hash_of(2)});
  add({.owner_id = 3, .type = 1, .name = "z", .timestamps_hash = hash_of(1)});
  add({.owner_id = 4, .name = "regular"});

  auto listing = store.list_with_axis_hashes({}, &axes.backend);
  ASSERT_TRUE(listing) << listing.error().to_string();
  EXPECT_EQ(axes.fetches(), 2);
  // The hashes come in the order in which rows first mention them, without the repeat from "z".
  EXPECT_THAT(listing->timestamps_hashes, ElementsAre(hash_of(1), hash_of(2)));
  for (const auto& row : listing->rows) {
    if (row.name == "regular") {
      EXPECT_FALSE(row.timestamps.has_value());
    } else {
      EXPECT_EQ(row.timestamps, row.timestamps_hash == hash_of(1) ? v1 : v2) << row.name;
    }
  }
  // A second listing takes both axes from the catalog's cache.
  ASSERT_TRUE(store.list({}, &axes.backend));
  // The count is still the 2 from the first listing.
  EXPECT_EQ(axes.fetches(), 2);

  // Without a backend no axis is attached, but the hashes are kept.
  auto plain = store.list_with_axis_hashes({}, nullptr);
  ASSERT_TRUE(plain);
  for (const auto& row : plain->rows) EXPECT_FALSE(row.timestamps.has_value());
  // Two distinct hashes for the three irregular rows, collected even though no axis was looked up.
  EXPECT_EQ(plain->timestamps_hashes.size(), 2u);
}

TEST_F(ListingTest, MissingTimeAxisIsAnIntegrityErrorOnlyWithABackend) {
  add({.owner_id = 7, .type = 1, .name = "irregular", .timestamps_hash = hash_of(0xab)});
  testing::TimeAxes axes;
  auto with = store.list({}, &axes.backend);
  ASSERT_FALSE(with);
  EXPECT_EQ(with.error().kind(), K::IntegrityError);
  std::string hex;
  // The hash is 32 bytes of 0xab, so its hex form is "ab" 32 times, 64 characters in all.
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(with.error().text(), "association 'irregular' (owner 7) references timestamp vector " +
                                     hex + ", which the store does not hold");
  // With no backend to ask, the row is listed with its axis left unset, and the absence goes
  // unreported.
  auto without = store.list({});
  ASSERT_TRUE(without);
  ASSERT_EQ(without->size(), 1u);
  EXPECT_FALSE(without->front().timestamps.has_value());

  // Any other backend failure passes through unchanged.
  axes.backend.fail_always(testing::BackendOp::GetTimestamps, TimeSeriesError::io("disk gone", 5));
  // The earlier miss was not put in the cache, so this listing asks the backend again and meets
  // the new failure. Had the miss been remembered, the I/O error would not appear.
  auto broken = store.list({}, &axes.backend);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), TimeSeriesError::io("disk gone", 5));
}

TEST_F(ListingTest, FeatureSetWithoutRowsListsAsTheEmptyMap) {
  // The association row carries the hash of {a: 1}, but no rows are written to feature_sets for
  // it, so the lookup by hash finds nothing.
  add({.name = "orphan", .features = {{"a", FeatureValue::Int(1)}}, .write_feature_rows = false});
  auto rows = store.list({});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE(rows->front().features.empty());
}

TEST_F(ListingTest, UnreadableRowsFailTheWholeListing) {
  add({.name = "good"});
  // An element type that the row reader does not accept. Parsing fails when the listing reaches
  // this row, and the good row already read is not returned on its own.
  add({.name = "bad", .element_type = "f16"});
  auto rows = store.list({});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind(), K::Sqlite);
  // The name condition is applied in SQL, so the unreadable row is never parsed and the listing
  // succeeds.
  auto good = store.list({.where = {.name = "good"}});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->size(), 1u);
}

TEST_F(ListingTest, LengthBeyondTheSignedRangeIsRefused) {
  // The length is 2 to the power 63, one more than 9,223,372,036,854,775,807, the largest integer
  // SQLite can store. It must be refused rather than wrap to a negative number.
  auto rows = store.list({.where = {.length = uint64_t{1} << 63}});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind(), K::Sqlite);
  // This checks the result object, not the answer inside it: the probe has to fail with an error,
  // and a successful answer of false would not pass.
  EXPECT_FALSE(store.exists({.where = {.length = uint64_t{1} << 63}}));
}

}  // namespace
}  // namespace kestrava
