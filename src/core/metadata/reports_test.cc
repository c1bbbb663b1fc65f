/*
 * Runs the catalog's report and timeline queries against an in-memory catalog that each test fills
 * for itself. Rows go in through add(), and a value the schema's writers would not store is
 * patched in afterwards with corrupt(), using the row id add() returned. Two ways of failing are
 * pinned down: most queries stop with an integrity error, while the listings of referenced axes
 * and arrays succeed and report a problem text for each bad row. The timeline tests also count
 * backend fetches, so the order of the calls inside them matters.
 */
#include "metadata/reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/metadata_store.h"
#include "testing/association_rows.h"
#include "testing/time_printers.h"

namespace kestrava {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using metadata::PeriodColumn;
using testing::hash_of;
using testing::insert_row;
using testing::RowSpec;
using K = TimeSeriesError::Kind;
using TT = TimeSeriesType;

// Writes a value no writer of this system produces into one column of one row.
void corrupt(MetadataStore& store, int64_t id, std::string_view assignment) {
  // The assignment is spliced into the SQL as text, so it must be a complete "column = literal". A
  // failed ASSERT returns from this helper only; the calling test records the failure but carries
  // on.
  ASSERT_TRUE(store.connection().execute_batch(
      fmt::format("UPDATE time_series_associations SET {} WHERE id = {};", assignment, id)));
}

// GoogleTest builds a new fixture for each test, so the rows and counts of one test never depend
// on another.
class ReportsTest : public ::testing::Test {
 protected:
  // The result serves as the row id in corrupt() and in DELETE statements. Fields a test leaves
  // out keep the defaults of RowSpec.
  int64_t add(RowSpec r) { return insert_row(store.connection(), r); }
  MetadataStore store = testing::memory_catalog();
};

TEST_F(ReportsTest, CountsByTypeSkipCodesOfOtherTools) {
  add({.type = 0, .name = "a"});
  add({.type = 0, .name = "b"});
  add({.type = 2, .name = "c"});
  add({.type = 6, .name = "d"});
  // Code 9 is stored but has no entry in the expected counts: an unknown type code is skipped and
  // does not fail the query. The other four rows count as 2 + 1 + 1.
  add({.type = 9, .name = "foreign"});
  using Counts = std::vector<std::pair<TT, int64_t>>;
  EXPECT_EQ(store.counts_by_type(), (Counts{{TT::SingleTimeSeries, 2},
                                            {TT::Deterministic, 1},
                                            {TT::PersistentTimeSeries, 1}}));
}

TEST_F(ReportsTest, DistinctPeriodsByColumnAndWidenedType) {
  add({.type = 2, .name = "a", .resolution = "PT1H", .interval = "PT1H"});
  add({.type = 3, .name = "b", .resolution = "PT1H", .interval = "P1D"});
  add({.type = 5, .name = "c", .resolution = "PT5M", .interval = "PT6H"});
  add({.type = 0, .name = "d", .resolution = "P1M"});
  add({.type = 1, .name = "e"});
  const Period hour = Period::fixed_millis(3600000);
  const Period day = Period::fixed_millis(86400000);
  // Asking for Deterministic covers type codes 2 and 3: the hour comes from row "a" and the day
  // from row "b". The PT6H of row "c", code 5, stays out.
  EXPECT_EQ(store.distinct_periods(PeriodColumn::Interval, TT::Deterministic),
            (std::vector<Period>{day, hour}));  // "P1D" sorts before "PT1H"
  EXPECT_EQ(store.distinct_periods(PeriodColumn::Interval, TT::Scenarios),
            (std::vector<Period>{Period::fixed_millis(6 * 3600000)}));
  // Without a type, the resolutions of all rows take part. PT1H is stored twice and listed once,
  // row "e" has none and adds nothing, and the order is that of the stored texts: "P1M", "PT1H",
  // "PT5M". Sorting by duration would put five minutes before the hour.
  EXPECT_EQ(store.distinct_periods(PeriodColumn::Resolution, std::nullopt),
            (std::vector<Period>{Period::months(1), hour, Period::fixed_millis(300000)}));
  // Row "d" has a resolution but no interval, so the answer is an empty list and not an error.
  EXPECT_THAT(store.distinct_periods(PeriodColumn::Interval, TT::SingleTimeSeries),
              ::testing::Optional(IsEmpty()));
}

TEST_F(ReportsTest, UnparsablePeriodsAreIntegrityErrors) {
  // The horizon is valid at first, so the unreadable resolution is the only bad value in the row.
  const int64_t id = add({.type = 2, .name = "a", .resolution = "1 hour", .horizon = "PT1H"});
  auto periods = store.distinct_periods(PeriodColumn::Resolution, std::nullopt);
  ASSERT_FALSE(periods);
  EXPECT_EQ(periods.error(),
            TimeSeriesError::integrity(
                "bad period '1 hour' in catalog: invalid parameter: invalid ISO-8601 period "
                "'1 hour'"));

  // The resolution still reads '1 hour' here. The identity listing hands that text back unparsed
  // and parses only the horizon, so the error names 'soon'.
  corrupt(store, id, "horizon = 'soon'");
  auto identities = store.list_identities(TT::Deterministic);
  ASSERT_FALSE(identities);
  EXPECT_EQ(identities.error().kind(), K::IntegrityError);
  // Only the start is compared, because the rest is the period parser's own wording.
  EXPECT_THAT(identities.error().text(), ::testing::StartsWith("bad period 'soon' in catalog: "));
}

TEST_F(ReportsTest, IdentitiesOfOneType) {
  const Features f{{"a", FeatureValue::Int(1)}};
  add({.owner_id = 4, .owner_category = 1, .type = 2, .name = "fc", .resolution = "PT1H",
       .horizon = "PT24H", .interval = "P1D", .features = f});
  add({.owner_id = 5, .type = 2, .name = "bare"});
  add({.owner_id = 6, .type = 0, .name = "other type"});
  auto rows = store.list_identities(TT::Deterministic);
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 2u);
  // The test puts the rows in owner order itself, so it does not depend on the order the query
  // returns them in.
  std::sort(rows->begin(), rows->end(),
            [](const auto& a, const auto& b) { return a.first.owner_id < b.first.owner_id; });
  // Resolution and interval are compared as the stored texts, and the features hash must equal the
  // one computed from the same features.
  EXPECT_EQ((*rows)[0].first,
            (metadata::AssociationIdentity{4, OwnerCategory::SupplementalAttribute, "fc", "PT1H",
                                           "P1D", hash::features_hash(f)}));
  // The horizon travels beside the identity as a parsed period: PT24H is 24 * 3600000 = 86400000
  // milliseconds.
  EXPECT_EQ((*rows)[0].second, Period::fixed_millis(24 * 3600000));
  // The "bare" row stores no periods, and each missing one reads back as an empty optional, not as
  // an empty text.
  EXPECT_EQ((*rows)[1].first.resolution, std::nullopt);
  EXPECT_EQ((*rows)[1].second, std::nullopt);
}

TEST_F(ReportsTest, IdentitiesRefuseRowsTheyCannotReadFaithfully) {
  {
    const int64_t id = add({.type = 4, .name = "p"});
    // The literal is a two-byte blob: the right storage class with the wrong length.
    corrupt(store, id, "features_hash = x'0102'");
    auto rows = store.list_identities(TT::Probabilistic);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), TimeSeriesError::integrity("features_hash is not 32 bytes"));
  }
  // The category CHECK keeps a bad code out of a current catalog; a table
  // without it (an older or foreign writer) can hold one.
  MetadataStore s = testing::memory_catalog();
  // The replacement table has the columns this query needs but no constraints. Its one row has a
  // 32-byte features hash and NULL periods, so the owner category 2 is the only value that can be
  // refused.
  ASSERT_TRUE(s.connection().execute_batch(
      "DROP TABLE time_series_associations;"
      "CREATE TABLE time_series_associations (id INTEGER PRIMARY KEY, owner_id INTEGER, "
      "owner_category INTEGER, time_series_type INTEGER, name TEXT, resolution TEXT, "
      "interval TEXT, features_hash BLOB, horizon TEXT);"
      "INSERT INTO time_series_associations VALUES (1, 1, 2, 4, 'p', NULL, NULL, "
      "zeroblob(32), NULL);"));
  auto rows = s.list_identities(TT::Probabilistic);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), TimeSeriesError::integrity("bad owner_category code 2"));
}

TEST_F(ReportsTest, DistinctCounts) {
  add({.owner_id = 1, .type = 0, .name = "a", .data_hash = hash_of(1)});
  add({.owner_id = 1, .type = 1, .name = "b", .data_hash = hash_of(1)});
  add({.owner_id = 2, .type = 6, .name = "c", .data_hash = hash_of(2)});
  add({.owner_id = 3, .owner_category = 1, .type = 2, .name = "d", .data_hash = hash_of(3)});
  const std::vector<TT> statics = {TT::SingleTimeSeries, TT::NonSequentialTimeSeries,
                                   TT::PersistentTimeSeries};
  // Three rows match these types, but the first two share hash_of(1), which leaves two distinct
  // arrays. The array of the type 2 row is not counted.
  EXPECT_EQ(store.count_distinct_arrays_for_types(statics), 2);
  EXPECT_EQ(store.count_distinct_arrays_for_types(std::vector<TT>{TT::Scenarios}), 0);
  // An empty type list selects nothing; it does not mean "all types".
  EXPECT_EQ(store.count_distinct_arrays_for_types(std::vector<TT>{}), 0);
  // Owner 1 has two rows and counts once, so owners 1 and 2 make two. Owner 3 belongs to the other
  // category.
  EXPECT_EQ(store.count_distinct_owners_in_category(OwnerCategory::Component), 2);
  EXPECT_EQ(store.count_distinct_owners_in_category(OwnerCategory::SupplementalAttribute), 1);
}

TEST_F(ReportsTest, ReferencedTimeAxesReportMalformedValues) {
  add({.type = 1, .name = "a", .timestamps_hash = hash_of(1)});
  add({.type = 1, .name = "b", .timestamps_hash = hash_of(1)});
  add({.type = 6, .name = "c", .timestamps_hash = hash_of(2)});
  const int64_t bad_int = add({.type = 1, .name = "d"});
  const int64_t bad_len = add({.type = 1, .name = "e"});
  // The two patches fail differently: one value has the wrong storage class, the other is a blob
  // of the wrong length. Each has its own problem text.
  corrupt(store, bad_int, "timestamps_hash = 5");
  corrupt(store, bad_len, "timestamps_hash = zeroblob(16)");
  auto axes = store.referenced_timestamp_hashes();
  // Malformed values do not fail the call; they come back next to the good hashes.
  ASSERT_TRUE(axes);
  // hash_of(1) is stored twice and appears once. The hashes are in a std::set, so their order is
  // fixed and can be compared directly.
  EXPECT_THAT(axes->hashes, ElementsAre(hash_of(1), hash_of(2)));
  EXPECT_THAT(axes->problems,
              ::testing::UnorderedElementsAre(
                  "malformed catalog row: timestamps_hash is an integer, expected a 32-byte blob",
                  "malformed catalog row: timestamps_hash is 16 bytes, expected 32"));
}

TEST_F(ReportsTest, ReferencedArraysReportEachMalformedValueAndKeepTheRest) {
  add({.name = "a", .element_type = "tuple(2,i32)", .data_hash = hash_of(1)});
  // Same array and same element type as the row before, so both fold into one pair in the result.
  add({.name = "a again", .element_type = "tuple(2,i32)", .data_hash = hash_of(1)});
  add({.name = "b", .data_hash = hash_of(2)});
  // Each case pairs an assignment for corrupt() with the one problem text it must cause. A bad
  // data_hash is described by its storage class or length, while a bad element_type is quoted
  // beside the hex of its array, the number 7 included.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data_hash = 5", "malformed catalog row: data_hash is an integer, expected a 32-byte blob"},
      {"data_hash = 1.5", "malformed catalog row: data_hash is a real, expected a 32-byte blob"},
      {"data_hash = 'x'", "malformed catalog row: data_hash is text, expected a 32-byte blob"},
      {"data_hash = zeroblob(16)", "malformed catalog row: data_hash is 16 bytes, expected 32"},
      {"element_type = 'f65'", "malformed catalog row: array " + hash::hash_hex(hash_of(3)) +
                                   " has an invalid element_type \"f65\""},
      {"element_type = 7", "malformed catalog row: array " + hash::hash_hex(hash_of(3)) +
                               " has an invalid element_type \"7\""},
  };
  for (const auto& [assignment, problem] : cases) {
    SCOPED_TRACE(assignment);
    // hash_of(3) is used by no good row, so the pairs expected for hash_of(1) and hash_of(2) stay
    // the same in every case.
    const int64_t bad = add({.name = "bad", .data_hash = hash_of(3)});
    corrupt(store, bad, assignment);
    auto referenced = store.referenced_arrays();
    ASSERT_TRUE(referenced) << referenced.error().to_string();
    EXPECT_THAT(referenced->problems, ElementsAre(problem));
    EXPECT_THAT(referenced->arrays,
                ::testing::UnorderedElementsAre(
                    std::pair{hash_of(1), ElementType::Tuple(2, Dtype::I32)},
                    std::pair{hash_of(2), ElementType::Scalar(Dtype::F64)}));
    // Without this delete the next case would see two problems, and the single-element match above
    // would fail.
    ASSERT_TRUE(
        store.connection().execute("DELETE FROM time_series_associations WHERE id = ?1", bad));
  }
}

TEST_F(ReportsTest, CollectDataHashesReadsColumnZero) {
  add({.owner_id = 1, .name = "a", .data_hash = hash_of(1)});
  add({.owner_id = 2, .name = "b", .data_hash = hash_of(2)});
  // The values bind in order: ?1 is owner 2 and ?2 is category code 0, so only row "b" matches.
  const std::vector<metadata::SqlValue> values = {int64_t{2}, int64_t{0}};
  auto hashes = metadata::collect_data_hashes(
      store.connection(),
      "SELECT data_hash FROM time_series_associations WHERE owner_id = ?1 AND owner_category = ?2",
      values);
  ASSERT_TRUE(hashes);
  // The result is raw bytes and not a ContentHash. The bytes of hash_of(2) are 32 bytes of value
  // 2.
  EXPECT_THAT(*hashes, ElementsAre(std::vector<uint8_t>(32, 2)));
}

TEST_F(ReportsTest, ElementTypeOfAnArray) {
  add({.name = "a", .element_type = "tuple(2,i32)", .data_hash = hash_of(1)});
  const int64_t bad = add({.name = "b", .data_hash = hash_of(2)});
  // The patch goes by row id, while the lookup below goes by the array's hash.
  corrupt(store, bad, "element_type = 'f16'");

  auto tuple = store.element_type_for_hash(hash_of(1));
  ASSERT_TRUE(tuple);
  EXPECT_EQ(*tuple, std::optional(ElementType::Tuple(2, Dtype::I32)));
  // An array no row references has no recorded type: none, not NotFound.
  auto unreferenced = store.element_type_for_hash(hash_of(3));
  ASSERT_TRUE(unreferenced);
  EXPECT_EQ(*unreferenced, std::nullopt);
  // In contrast to the listing of all arrays, a lookup of one array fails outright when its stored
  // type is invalid.
  auto invalid = store.element_type_for_hash(hash_of(2));
  ASSERT_FALSE(invalid);
  std::string hex;
  // Each byte of hash_of(2) prints as "02", which gives 64 hex digits.
  for (int i = 0; i < 32; ++i) hex += "02";
  EXPECT_EQ(invalid.error(), TimeSeriesError::integrity(
                                 "catalog holds an invalid element_type \"f16\" for array " + hex));
}

TEST_F(ReportsTest, TimelineRowsIndexTheirDistinctAxes) {
  const std::vector<Instant> v1 = {Instant::at(2024, 1, 1)};
  const std::vector<Instant> v2 = {Instant::at(2024, 6, 1), Instant::at(2024, 7, 1)};
  testing::TimeAxes axes;
  // Both axes are handed to the test backend before any query, so every hash stored below can be
  // fetched.
  axes.put(hash_of(1), v1);
  axes.put(hash_of(2), v2);
  add({.owner_id = 1, .type = 1, .name = "x", .timestamps_hash = hash_of(1)});
  add({.owner_id = 2, .type = 1, .name = "y", .timestamps_hash = hash_of(2)});
  add({.owner_id = 3, .type = 6, .name = "z", .timestamps_hash = hash_of(1)});

  // An empty filter takes all three rows. "x" and "z" share an axis, so "z" points back to
  // position 0 and no third axis is added.
  auto timeline = store.list_timeline_rows({}, axes.backend);
  ASSERT_TRUE(timeline) << timeline.error().to_string();
  std::vector<std::pair<std::string, size_t>> indexes;
  for (const auto& [row, index] : timeline->rows) indexes.emplace_back(row.name, index);
  // SQLite returns these rows in id order.
  EXPECT_THAT(indexes, ElementsAre(std::pair{std::string("x"), size_t{0}},
                                   std::pair{std::string("y"), size_t{1}},
                                   std::pair{std::string("z"), size_t{0}}));
  EXPECT_THAT(timeline->axes, ElementsAre(v1, v2));
  // Three rows but two fetches: a shared axis is loaded once.
  EXPECT_EQ(axes.fetches(), 2);

  // Each axis now comes from the cache.
  auto one = store.timestamps_for_hash(hash_of(2), axes.backend);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, v2);
  EXPECT_EQ(axes.fetches(), 2);

  // This query takes no backend. The type filter keeps "x" and "y", whose hashes are listed in the
  // order they first appear, and the rows carry no timestamps.
  auto cohorts =
      store.list_timeline_cohorts({.where = {.time_series_type = TT::NonSequentialTimeSeries}});
  ASSERT_TRUE(cohorts);
  EXPECT_EQ(cohorts->rows.size(), 2u);
  EXPECT_THAT(cohorts->timestamps_hashes, ElementsAre(hash_of(1), hash_of(2)));
  for (const auto& row : cohorts->rows) EXPECT_FALSE(row.timestamps.has_value());

  // No match is a valid, empty answer. The unchanged fetch count also shows that nothing was
  // loaded since the first listing.
  auto empty = store.list_timeline_rows({.where = {.name = "nothing"}}, axes.backend);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_TRUE(empty->axes.empty());
  EXPECT_EQ(axes.fetches(), 2);
}

TEST_F(ReportsTest, TimelineRowsRefuseRowsWithoutAnAxisAndPassBackendErrors) {
  add({.owner_id = 9, .type = 0, .name = "regular"});
  testing::TimeAxes axes;
  // A single row without an axis fails the whole listing; it is not skipped.
  auto no_axis = store.list_timeline_rows({}, axes.backend);
  ASSERT_FALSE(no_axis);
  EXPECT_EQ(no_axis.error(),
            TimeSeriesError::integrity("association 'regular' (owner 9) is a SingleTimeSeries but "
                                       "references no timestamp vector"));

  // No axis was put in the backend for hash_of(7), so fetching it fails.
  add({.owner_id = 9, .type = 1, .name = "irregular", .timestamps_hash = hash_of(7)});
  // The name filter is needed because the "regular" row is still in the catalog and would be
  // refused for having no axis.
  auto missing = store.list_timeline_rows({.where = {.name = "irregular"}}, axes.backend);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), K::NotFound);
  // The lookup of a single axis passes on the same kind of error as the listing.
  EXPECT_EQ(store.timestamps_for_hash(hash_of(7), axes.backend).error().kind(), K::NotFound);
}

}  // namespace
}  // namespace kestrava
