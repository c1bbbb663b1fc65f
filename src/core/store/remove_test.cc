// Removing series from an in-memory store: all or nothing per call, arrays
// deleted only when no row references them, the derived-view guard, and
// clearing one owner or the whole store.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/metadata_store.h"
#include "storage/memory.h"
#include "store/store.h"
#include "testing/add_requests.h"
#include "testing/catalog.h"
#include "testing/log_capture.h"
#include "testing/memory_store.h"

namespace kestrava {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::add_request;
using testing::BackendOp;
using testing::deterministic_series;
using testing::hours;
using testing::ramp;
using testing::single_series;
using K = TimeSeriesError::Kind;

// The tests watch two sides of the store: the catalog, through exists and count, and the backend,
// through holds and axes. A removal can take a row and still leave its array or time axis behind,
// so most cases check both sides.
class RemoveTest : public ::testing::Test {
 protected:
  // A store put together from an empty backend and an empty catalog that answers removal calls
  // with ReadOnlyStore. It throws on failure because the ASSERT macros need a function that
  // returns void, and this one returns the store.
  static Store read_only_store() {
    auto catalog = MetadataStore::open_in_memory();
    if (!catalog) throw std::runtime_error(catalog.error().to_string());
    return Store::from_parts(std::make_unique<MemoryBackend>(), std::move(*catalog), true,
                             std::nullopt, true, std::nullopt);
  }

  TimeSeriesId add(AddRequest request) { return memory_.add(std::move(request)); }

  int64_t count(std::string_view table) {
    // A table name cannot be bound as an SQL parameter, so it is pasted into the statement text.
    // Pass literal table names.
    return testing::query_i64(store_.catalog().connection(),
                              fmt::format("SELECT count(*) FROM {}", table));
  }
  int64_t rows() { return count("time_series_associations"); }
  bool exists(TimeSeriesId id) { return *store_.association_exists(id); }
  // The lookup goes by content hash, so a ramp built anew in a test finds the stored array when
  // shape and values agree. It says nothing of which rows, if any, reference the array.
  bool holds(const TypedArray& a) { return *backend_->inner().contains(hash::array_hash(a)); }
  // Counts the distinct time axes the backend holds, including those that no row references any
  // more.
  size_t axes() { return backend_->inner().timestamp_hashes().size(); }

  // The derived view of SingleTimeSeries row `source`, inserted straight
  // into the catalog as derivation would: same owner, name, resolution,
  // features and array.
  TimeSeriesId insert_view(TimeSeriesId source) {
    // The lookup can fail, or succeed and find no row, hence the two checks before the name is
    // read through both layers.
    auto row = store_.get_metadata_by_id(source);
    if (!row || !*row) throw std::runtime_error("source row missing");
    return testing::add_view(store_, source, (*row)->name,
                             Period::fixed_millis(4 * testing::kHourMs),
                             Period::fixed_millis(testing::kHourMs), 2);
  }

  // Members are initialised in the order they are declared, so memory_ has to stay first: the
  // reference and the pointer below it are taken from it.
  testing::MemoryStore memory_;
  Store& store_ = memory_.store;
  testing::CountingMemoryBackend* backend_ = memory_.backend;
};

// An id given twice counts once. Series b starts at 100 instead of 0, which gives it an array of
// its own, so the removal of a's array can be told apart from the survival of b's.
TEST_F(RemoveTest, RepeatedIdIsRemovedOnceWithItsArray) {
  const TimeSeriesId a = add(add_request(single_series("a", Period::fixed_millis(testing::kHourMs), 24, 0)));
  const TimeSeriesId b = add(add_request(single_series("b", Period::fixed_millis(testing::kHourMs), 24, 100)));
  const TimeSeriesId ids[] = {a, a};
  auto removed = store_.remove_by_ids(ids);
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(exists(a));
  EXPECT_TRUE(exists(b));
  EXPECT_FALSE(holds(ramp({24}, 0)));
  EXPECT_TRUE(holds(ramp({24}, 100)));
}

// Each case mixes a reason to fail with a row that exists, then checks that both rows and the
// array are still there. A removal that worked id by id would have dropped `a` in the first case
// before it came to the missing 999.
TEST_F(RemoveTest, AFailingIdRemovesNothingOfTheCall) {
  const TimeSeriesId a = add(add_request(single_series("a")));
  const TimeSeriesId other = add(add_request(single_series("b", Period::fixed_millis(testing::kHourMs), 24, 9), {}, 8));
  // An empty `owner` selects remove_by_ids; a set one selects remove_by_ids_for_owner with that id
  // and category. `what` labels the assertion output.
  struct Case {
    std::string what;
    std::vector<TimeSeriesId> ids;
    std::optional<std::pair<int64_t, OwnerCategory>> owner;
    K kind;
    std::string text;
  };
  // The last two cases show that the expected owner is compared as a pair. `other` fails on the
  // id, 8 against 7, while `a` has the right id 7 and fails on the category alone.
  const std::vector<Case> cases = {
      {"missing id after a good one", {a, TimeSeriesId{999}}, std::nullopt, K::NotFound,
       "time series not found"},
      {"row of another owner id", {a, other}, std::pair{int64_t{7}, OwnerCategory::Component},
       K::OwnerMismatch,
       fmt::format("association {} belongs to owner 8 (Component), not to the expected owner 7 "
                   "(Component)",
                   other.value)},
      {"row of another category", {a}, std::pair{int64_t{7}, OwnerCategory::SupplementalAttribute},
       K::OwnerMismatch,
       fmt::format("association {} belongs to owner 7 (Component), not to the expected owner 7 "
                   "(SupplementalAttribute)",
                   a.value)},
  };
  for (const Case& c : cases) {
    auto removed = c.owner ? store_.remove_by_ids_for_owner(c.ids, c.owner->first, c.owner->second)
                           : store_.remove_by_ids(c.ids);
    ASSERT_FALSE(removed) << c.what;
    EXPECT_EQ(removed.error().kind(), c.kind) << c.what;
    EXPECT_EQ(removed.error().to_string(), c.text) << c.what;
    // In the second case `a` itself matches the expected owner 7, so its row shows whether a
    // mismatch further down the list stops the whole call.
    EXPECT_TRUE(exists(a)) << c.what;
    EXPECT_TRUE(exists(other)) << c.what;
    EXPECT_TRUE(holds(ramp({24}))) << c.what;
  }
  // The same row goes once the owner pair matches, so the refusals above left it in a state that
  // can still be removed.
  const TimeSeriesId mine[] = {a};
  auto removed = store_.remove_by_ids_for_owner(mine, 7, OwnerCategory::Component);
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(*removed, 1u);
}

// The two series have equal values and therefore share one stored array, although they belong to
// owners 7 and 8. The first removal leaves one reference to that array and keeps it; the second
// leaves none, and the array goes with the last row.
TEST_F(RemoveTest, SharedArrayStaysUntilItsLastRowGoes) {
  const TimeSeriesId first = add(add_request(single_series("load"), {}, 7));
  const TimeSeriesId second = add(add_request(single_series("load"), {}, 8));
  const TimeSeriesId one[] = {first};
  ASSERT_TRUE(store_.remove_by_ids(one));
  EXPECT_TRUE(holds(ramp({24})));
  const TimeSeriesId two[] = {second};
  ASSERT_TRUE(store_.remove_by_ids(two));
  EXPECT_FALSE(holds(ramp({24})));
  EXPECT_EQ(rows(), 0);
}

// Goes through the ways to remove a source and its view: the source alone is refused, both in one
// call work in either order, and the view followed by the source in a second call works too.
TEST_F(RemoveTest, SingleSeriesBackingAViewGoesOnlyWithIt) {
  const TimeSeriesId source = add(add_request(single_series("load")));
  const TimeSeriesId view = insert_view(source);

  const TimeSeriesId alone[] = {source};
  auto refused = store_.remove_by_ids(alone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::InvalidParameter);
  EXPECT_EQ(refused.error().text(),
            "cannot remove SingleTimeSeries 'load' (owner 7): it backs a "
            "DeterministicSingleTimeSeries; remove the derived forecast first");
  // The refusal comes before anything is changed, so row and array are both intact and the next
  // step can use the same source.
  EXPECT_TRUE(exists(source));
  EXPECT_TRUE(holds(ramp({24})));

  // The source stands before its view here. The guard has to weigh the whole list of ids, since a
  // check that stopped at the first id would still see the view in the catalog and refuse.
  const TimeSeriesId both[] = {source, view};
  auto together = store_.remove_by_ids(both);
  ASSERT_TRUE(together) << together.error().to_string();
  EXPECT_EQ(*together, 2u);
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(holds(ramp({24})));

  // The series can be added again under the same name because the call above removed its row; an
  // identity still in the catalog would clash.
  const TimeSeriesId source2 = add(add_request(single_series("load")));
  const TimeSeriesId view2 = insert_view(source2);
  const TimeSeriesId reversed[] = {view2, source2};
  auto view_first = store_.remove_by_ids(reversed);
  ASSERT_TRUE(view_first) << view_first.error().to_string();
  EXPECT_EQ(*view_first, 2u);

  const TimeSeriesId source3 = add(add_request(single_series("load")));
  // The view references the array of its source instead of one of its own, so removing the view
  // alone must not delete that array.
  const TimeSeriesId view3[] = {insert_view(source3)};
  ASSERT_TRUE(store_.remove_by_ids(view3));
  EXPECT_TRUE(holds(ramp({24})));  // the source still holds it
  const TimeSeriesId then_source[] = {source3};
  ASSERT_TRUE(store_.remove_by_ids(then_source));
  EXPECT_FALSE(holds(ramp({24})));
}

TEST_F(RemoveTest, ViewGuardLooksAtItsOwnFamilyOnly) {
  // Another owner's view of the same content, and a second source of this
  // family on the same array, do not hold the source back.
  const TimeSeriesId source = add(add_request(single_series("load"), {}, 7));
  const TimeSeriesId elsewhere = add(add_request(single_series("load"), {}, 8));
  insert_view(elsewhere);
  const TimeSeriesId ids[] = {source};
  auto removed = store_.remove_by_ids(ids);
  ASSERT_TRUE(removed) << removed.error().to_string();
  // The array outlives this source because the row of owner 8 and its view still reference it.
  EXPECT_TRUE(holds(ramp({24})));
}

// An empty id list and a filter without matches both succeed with a count of 0. On a read-only
// store the same empty requests are errors, so the write check must come before any shortcut for
// having nothing to do.
TEST_F(RemoveTest, NothingToRemoveAnswersZeroButAReadOnlyStoreRefuses) {
  add(add_request(single_series("a")));
  auto none = store_.remove_by_ids({});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  ListFilter no_match;
  no_match.name = "absent";
  auto unmatched = store_.remove_by_filter(no_match);
  ASSERT_TRUE(unmatched);
  EXPECT_EQ(*unmatched, 0u);
  EXPECT_EQ(rows(), 1);

  Store read_only = read_only_store();
  // The calls run while this list is built; the loop below just inspects their results. None of
  // them has a row to remove, which leaves the read-only state as the reason for each error.
  const std::vector<std::pair<std::string, Result<uint64_t>>> calls = {
      {"remove_by_ids", read_only.remove_by_ids({})},
      {"remove_by_ids_for_owner",
       read_only.remove_by_ids_for_owner({}, 7, OwnerCategory::Component)},
      {"remove_by_filter", read_only.remove_by_filter(no_match)},
      {"clear_time_series", read_only.clear_time_series(std::nullopt)},
  };
  for (const auto& [what, result] : calls) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().kind(), K::ReadOnlyStore) << what;
  }
}

// Four rows go in: a stored forecast, a source, its view and an unrelated single series. The
// Deterministic filter takes the first and the third, and the empty filter then takes the two that
// are left.
TEST_F(RemoveTest, FilterRemovesWhatTheListingMatches) {
  const TimeSeriesId fc = add(add_request(deterministic_series("fc")));
  const TimeSeriesId source = add(add_request(single_series("load")));
  const TimeSeriesId view = insert_view(source);
  const TimeSeriesId other = add(add_request(single_series("other", Period::fixed_millis(testing::kHourMs), 24, 5)));

  ListFilter forecasts;
  forecasts.time_series_type = TimeSeriesType::Deterministic;
  auto removed = store_.remove_by_filter(forecasts);
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(*removed, 2u);  // the stored forecast and the derived view
  EXPECT_FALSE(exists(fc));
  EXPECT_FALSE(exists(view));
  EXPECT_TRUE(exists(source));
  // The stored forecast had the 4 by 2 array to itself, so that is deleted. The view's array
  // stays, as its source still references it.
  EXPECT_FALSE(holds(ramp({4, 2})));
  EXPECT_TRUE(holds(ramp({24})));

  // A filter with no field set matches the whole listing. The guard does not object, since the
  // view went with the first call.
  auto everything = store_.remove_by_filter(ListFilter{});
  ASSERT_TRUE(everything);
  EXPECT_EQ(*everything, 2u);
  EXPECT_FALSE(exists(other));
  EXPECT_EQ(rows(), 0);
}

// The filter matches 'load' and 'other' but not the view that 'load' backs, so the guard refuses
// the call. All three rows remain, including 'other', which could have been removed on its own.
TEST_F(RemoveTest, FilterRemovalIsAllOrNothingThroughTheViewGuard) {
  const TimeSeriesId source = add(add_request(single_series("load")));
  insert_view(source);
  add(add_request(single_series("other", Period::fixed_millis(testing::kHourMs), 24, 5)));
  ListFilter singles;
  singles.time_series_type = TimeSeriesType::SingleTimeSeries;
  auto refused = store_.remove_by_filter(singles);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::InvalidParameter);
  EXPECT_EQ(rows(), 3);
}

// Removing by id deletes the array but leaves the time axis in the backend, where it shows up as
// an orphan. Clearing is what sweeps such axes, even when the cleared owner has no rows.
TEST_F(RemoveTest, RemovalByIdLeavesTimeAxesAndClearingSweepsThem) {
  const TimeSeriesId ns =
      add(add_request(NonSequentialTimeSeries(hours(3), ramp({3}), "ns"), {}, 7));
  add(add_request(NonSequentialTimeSeries(hours(4), ramp({4}), "ns"), {}, 8));
  const TimeSeriesId ids[] = {ns};
  ASSERT_TRUE(store_.remove_by_ids(ids));
  EXPECT_FALSE(holds(ramp({3})));
  // Both axes are still stored although only the four-hour one has a row. The orphan listing below
  // must name the other one and nothing else.
  EXPECT_EQ(axes(), 2u);
  auto orphans = store_.orphaned_timestamp_vectors();
  ASSERT_TRUE(orphans);
  EXPECT_THAT(*orphans, ElementsAre(hash::timestamps_hash(hours(3))));

  // Clearing another owner sweeps every unreferenced axis, also this one.
  auto cleared = store_.clear_time_series(std::pair{int64_t{99}, OwnerCategory::Component});
  ASSERT_TRUE(cleared);
  // The count covers removed rows, not swept axes: it is 0 here while the number of axes drops
  // from 2 to 1.
  EXPECT_EQ(*cleared, 0u);
  EXPECT_EQ(axes(), 1u);
  EXPECT_TRUE(holds(ramp({4})));
}

// Orphans are listed in ascending order of their hash bytes, which gives callers a stable order
// that does not depend on how the axes were put in.
TEST_F(RemoveTest, OrphanedAxesComeSortedByBytes) {
  // Puts five axes, for n from 2 to 6, straight into the backend without rows. The series added
  // next references the one with four instants, which leaves four orphans.
  for (size_t n = 2; n < 7; ++n)
    ASSERT_TRUE(backend_->put_timestamps(hash::timestamps_hash(hours(n)), hours(n)));
  add(add_request(NonSequentialTimeSeries(hours(4), ramp({4}), "ns")));
  auto orphans = store_.orphaned_timestamp_vectors();
  ASSERT_TRUE(orphans);
  ASSERT_EQ(orphans->size(), 4u);
  // Comparing neighbours with a strict less-than also rules out a hash that is listed twice.
  for (size_t i = 1; i < orphans->size(); ++i)
    EXPECT_LT((*orphans)[i - 1].bytes, (*orphans)[i].bytes);
  EXPECT_THAT(*orphans, ::testing::Not(::testing::Contains(hash::timestamps_hash(hours(4)))));
}

// Owner 7 has four rows: 'a', 'ns', 'load' and its view. The start values 0, 40, 90 and, for owner
// 8, 70 keep the arrays apart, so each holds check speaks for one series.
TEST_F(RemoveTest, ClearingAnOwnerKeepsFeatureSetsAndOtherOwners) {
  const Features f{{"scenario", FeatureValue::Str("high")}};
  add(add_request(single_series("a"), f, 7));
  add(add_request(NonSequentialTimeSeries(hours(3), ramp({3}, 40), "ns"), f, 7));
  const TimeSeriesId kept = add(add_request(single_series("a", Period::fixed_millis(testing::kHourMs), 24, 70), f, 8));
  const TimeSeriesId source = add(add_request(single_series("load", Period::fixed_millis(testing::kHourMs), 24, 90), {}, 7));
  insert_view(source);  // no view check: the owner's views go with it
  // Taken after the adds, so that the comparison below shows whether clearing touched the feature
  // sets at all.
  const int64_t feature_rows = count("feature_sets");

  auto cleared = store_.clear_time_series(std::pair{int64_t{7}, OwnerCategory::Component});
  ASSERT_TRUE(cleared) << cleared.error().to_string();
  EXPECT_EQ(*cleared, 4u);
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(exists(kept));
  EXPECT_EQ(count("feature_sets"), feature_rows);
  EXPECT_FALSE(holds(ramp({24})));
  EXPECT_FALSE(holds(ramp({3}, 40)));
  EXPECT_FALSE(holds(ramp({24}, 90)));
  EXPECT_TRUE(holds(ramp({24}, 70)));
  // 'ns' was the one series with explicit timestamps, so its axis is unreferenced once its row is
  // gone and is swept in the same call.
  EXPECT_EQ(axes(), 0u);
}

// Passing no owner clears the whole store. Unlike clearing one owner, this also empties
// feature_sets.
TEST_F(RemoveTest, ClearingTheStoreEmptiesBothTablesAndIdsAreNotReissued) {
  const Features f{{"scenario", FeatureValue::Str("high")}};
  add(add_request(single_series("a"), f, 7));
  add(add_request(NonSequentialTimeSeries(hours(3), ramp({3}, 40), "ns"), {}, 8));
  const TimeSeriesId last = add(add_request(deterministic_series("fc"), {}, 9));

  auto cleared = store_.clear_time_series(std::nullopt);
  ASSERT_TRUE(cleared) << cleared.error().to_string();
  EXPECT_EQ(*cleared, 3u);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(count("feature_sets"), 0);
  EXPECT_FALSE(holds(ramp({24})));
  EXPECT_FALSE(holds(ramp({3}, 40)));
  EXPECT_FALSE(holds(ramp({4, 2})));
  EXPECT_EQ(axes(), 0u);

  // The id must be higher than the last one given out before the clear, although the table was
  // empty. Otherwise an id kept from before could come to name a different series.
  const TimeSeriesId next = add(add_request(single_series("a"), f, 7));
  EXPECT_GT(next.value, last.value);
  // The clear had deleted the feature set, so this add has to write it again; a stale record that
  // the set already exists would leave the count at 0.
  EXPECT_EQ(count("feature_sets"), 1);
}

// The catalog decides whether a removal succeeded. When the backend then fails to delete the
// array, the call still reports one removed row and logs a warning, and the array is left without
// a row.
TEST_F(RemoveTest, FailedArrayDeletionOnlyWarns) {
  add(add_request(single_series("a")));
  const TimeSeriesId b = add(add_request(deterministic_series("fc")));
  // Set after the adds, so the failure can strike the removal alone. The log capture likewise
  // starts just before it, which is why exactly one line is expected.
  backend_->fail_always(BackendOp::RemoveArray, TimeSeriesError::io("disk gone"));
  testing::LogCapture capture("warn");
  const TimeSeriesId ids[] = {b};
  auto removed = store_.remove_by_ids(ids);
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(exists(b));
  EXPECT_THAT(capture.lines(),
              ElementsAre(HasSubstr("could not remove unreferenced objects from the array file")));

}

// Rows that break the catalog's own rules, written past its checks.
class MalformedRowTest : public RemoveTest {
 protected:
  // Adds a valid series and then overwrites columns of its row. `assignments` is the raw text of
  // an SQL SET list, such as "time_series_type = 9", and the returned id names the damaged row.
  int64_t insert(const std::string& assignments) {
    sqlite::Connection& conn = store_.catalog().connection();
    const TimeSeriesId id = add(add_request(single_series("x")));
    if (!conn.execute_batch("PRAGMA ignore_check_constraints = ON;") ||
        !conn.execute_batch(fmt::format("UPDATE time_series_associations SET {} WHERE id = {};",
                                        assignments, id.value)) ||
        !conn.execute_batch("PRAGMA ignore_check_constraints = OFF;"))
      throw std::runtime_error("could not corrupt the row");
    return id.value;
  }
};

// Removal has to decode the row it is about to delete. If a column cannot be decoded, the call
// ends in IntegrityError and the row is still in the catalog afterwards.
TEST_F(MalformedRowTest, IsRefusedAndRestored) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"owner_category = 5", "bad owner_category code 5"},
      {"data_hash = x'0102'", "malformed catalog row: data_hash is 2 bytes, expected 32"},
      {"features_hash = x'01'", "malformed catalog row: features_hash is 1 bytes, expected 32"},
      {"time_series_type = 9", "bad time_series_type code 9"},
      {"resolution = 'hourly'", "bad period 'hourly' in catalog: "},
  };
  for (const auto& [assignments, text] : cases) {
    const int64_t id = insert(assignments);
    const TimeSeriesId ids[] = {TimeSeriesId{id}};
    auto removed = store_.remove_by_ids(ids);
    ASSERT_FALSE(removed) << assignments;
    EXPECT_EQ(removed.error().kind(), K::IntegrityError) << assignments;
    // Compares the start of the text only, because the message for a bad period goes on with
    // details after the colon.
    EXPECT_THAT(removed.error().text(), ::testing::StartsWith(text)) << assignments;
    EXPECT_TRUE(exists(TimeSeriesId{id})) << assignments;
    // The store refuses to remove the damaged row, so plain SQL does it. The next case can then
    // add series 'x' again with no trace of this one.
    ASSERT_TRUE(store_.catalog().connection().execute_batch(
        fmt::format("DELETE FROM time_series_associations WHERE id = {};", id)));
  }
}

// The removal leaves the four-hour axis unreferenced, and the three-hour one is in use. With one
// unreadable timestamps_hash in the catalog the set of referenced axes is unknown, so neither axis
// may be deleted.
TEST_F(MalformedRowTest, ClearingLeavesAxesWhenTheSweepCannotTrustTheCatalog) {
  add(add_request(NonSequentialTimeSeries(hours(3), ramp({3}, 40), "ns"), {}, 8));
  const TimeSeriesId ns = add(add_request(NonSequentialTimeSeries(hours(4), ramp({4}), "ns"), {}, 7));
  const TimeSeriesId ids[] = {ns};
  ASSERT_TRUE(store_.remove_by_ids(ids));
  insert("timestamps_hash = x'01'");
  auto sweep = store_.orphaned_timestamp_vectors();
  ASSERT_FALSE(sweep);
  EXPECT_EQ(sweep.error().to_string(),
            "integrity check failed: cannot sweep timestamp vectors: malformed catalog row: "
            "timestamps_hash is 1 bytes, expected 32");

  testing::LogCapture capture("warn");
  // Owner 99 has no rows, so the damaged row stays in the catalog. The clear itself succeeds and
  // turns the failed sweep into a warning, with both axes kept.
  auto cleared = store_.clear_time_series(std::pair{int64_t{99}, OwnerCategory::Component});
  ASSERT_TRUE(cleared) << cleared.error().to_string();
  EXPECT_EQ(axes(), 2u);
  EXPECT_THAT(capture.lines(),
              ElementsAre(HasSubstr("cleared time series; time axes left for compaction")));
}

}  // namespace
}  // namespace kestrava
