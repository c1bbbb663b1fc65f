/*
 * Drives import_association_rows against an in-memory store whose backend is filled by hand while
 * its catalog starts empty. The fixture puts arrays and a time axis straight into the backend,
 * builds metadata rows that name them by hash, and hands those rows to the import. The outcome is
 * judged by the returned count or error, by rows read back by id, and by a direct SQL count of the
 * catalog table. Tests share one six-row document and alter its rows by index, so the order in
 * which it is returned is something they depend on.
 */
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "openapi/catalog_import.h"
#include "store/store.h"
#include "testing/add_requests.h"
#include "testing/disk_store.h"
#include "testing/catalog.h"
#include "testing/memory_store.h"
#include "testing/time_printers.h"

namespace kestrava {
namespace {

using ::testing::HasSubstr;
using testing::hours;
using testing::ok;
using testing::kHourMs;
using testing::kSeriesStart;
using testing::ramp;
using K = TimeSeriesError::Kind;

const Period kHour = Period::fixed_millis(kHourMs);

// A store whose array half holds arrays and time axes that no catalog row
// names yet, as an array file does that arrived without its catalog.
class ImportRows : public ::testing::Test {
 public:
  // Public because the refusal cases call it through an ImportRows&, which code in a derived test
  // class could not do with a protected member.
  ContentHash hold(const TypedArray& a) {
    const ContentHash h = hash::array_hash(a);
    ok(s.backend().put_array(h, a, PackGroup::regular(kHour), ArrayLayout::standalone()));
    return h;
  }

 protected:
  // Puts the axis under the hash of its instants, the value an irregular row carries in
  // timestamps_hash. Arrays and axes are put separately, so a test can leave either one unheld.
  ContentHash hold_axis(const std::vector<Instant>& axis) {
    const ContentHash h = hash::timestamps_hash(axis);
    ok(s.backend().put_timestamps(h, axis));
    return h;
  }
  // Counts with plain SQL on the catalog's own connection, so the figure does not rest on the
  // listing code and includes rows of a transaction that is still open.
  int64_t rows() {
    return testing::query_i64(s.catalog().connection(),
                              "SELECT count(*) FROM time_series_associations");
  }

  // Sets what does not depend on time. The element type keeps its default, f64 as the dtype
  // refusal below shows, and the owner is fixed at 7, which the expected messages quote.
  // set_array_shape splits the shape: {5, 4, 2} becomes length 5 and element shape {4, 2}.
  static TimeSeriesMetadata base(int64_t id, std::string name, TimeSeriesType type,
                                 const ContentHash& data, std::vector<size_t> shape) {
    TimeSeriesMetadata row;
    row.id = TimeSeriesId{id};
    row.owner_id = 7;
    row.owner_type = "Generator";
    row.time_series_type = type;
    row.name = std::move(name);
    row.data_hash = data;
    row.set_array_shape(shape);
    return row;
  }
  // Adds a forecast grid to a base row: a 4 hour horizon at 1 hour resolution is 4 steps a window,
  // with 2 windows issued one step apart. A stored forecast's step and window dims have to agree
  // with this, as {4, 2} does; a view is measured against its source's length instead.
  static TimeSeriesMetadata forecast(int64_t id, std::string name, TimeSeriesType type,
                                     const ContentHash& data, std::vector<size_t> shape) {
    TimeSeriesMetadata row = base(id, std::move(name), type, data, std::move(shape));
    row.initial_timestamp = kSeriesStart;
    row.resolution = kHour;
    row.horizon = Period::fixed_millis(4 * kHourMs);
    row.interval = kHour;
    row.count = 2;
    return row;
  }

  // One row of each importable type: a SingleTimeSeries of 24 steps and
  // its derived view (listed first), a series on three explicit instants, a
  // Deterministic of 2 windows of 4 steps, a Probabilistic and a Scenarios.
  std::vector<TimeSeriesMetadata> document() {
    // Building the document also holds its arrays. A second call puts the same content under the
    // same hashes and gives the same ids, 11 to 16, so two documents in one test differ only where
    // the test changes them.
    TimeSeriesMetadata single =
        base(11, "load", TimeSeriesType::SingleTimeSeries, hold(ramp({24})), {24});
    single.initial_timestamp = kSeriesStart;
    single.resolution = kHour;
    single.units = "MW";
    single.features = {{"scenario", FeatureValue::Str("high")}};
    // Repeats the source's name, features and data hash, since a view has no array of its own. Its
    // 3 windows of 4 steps, issued every step, end at step 2 + 4 = 6, well within the source's 24.
    TimeSeriesMetadata view =
        forecast(12, "load", TimeSeriesType::DeterministicSingleTimeSeries, single.data_hash, {24});
    view.count = 3;
    view.features = single.features;
    TimeSeriesMetadata irregular =
        base(13, "ns", TimeSeriesType::NonSequentialTimeSeries, hold(ramp({3}, 100)), {3});
    // This row has no start or resolution, so its axis alone places the steps in time. Its 3
    // instants match the declared length of 3.
    irregular.timestamps = hours(3);
    irregular.timestamps_hash = hold_axis(hours(3));
    TimeSeriesMetadata det =
        forecast(14, "fc", TimeSeriesType::Deterministic, hold(ramp({4, 2}, 200)), {4, 2});
    // These two types put an axis of their own ahead of steps and windows: 3 percentiles here and
    // 5 scenarios below, each followed by 4 steps and 2 windows.
    TimeSeriesMetadata prob = forecast(15, "pb", TimeSeriesType::Probabilistic,
                                       hold(ramp({3, 4, 2}, 300)), {3, 4, 2});
    prob.percentiles = {0.1, 0.5, 0.9};
    TimeSeriesMetadata scen =
        forecast(16, "sc", TimeSeriesType::Scenarios, hold(ramp({5, 4, 2}, 400)), {5, 4, 2});
    // Tests index this order: 0 the view, 1 its source, 2 irregular, 3 Deterministic, 4
    // Probabilistic, 5 Scenarios. With the view ahead of its source, an import that wrote rows in
    // the given order would reach the view before its source was stored.
    return {view, single, irregular, det, prob, scen};
  }

  // Must stay ahead of s, which binds to its store: members are initialised in declaration order.
  testing::MemoryStore m;
  Store& s = m.store;
};

TEST_F(ImportRows, WritesEveryRowWithItsIdAndTheRowsReadBack) {
  const auto doc = document();
  // The import takes its vector by value, so doc is still intact for the comparison with the
  // stored rows.
  EXPECT_EQ(ok(openapi::import_association_rows(s, doc)), doc.size());
  for (const TimeSeriesMetadata& row : doc) {
    const auto stored = ok(s.get_metadata_by_id(*row.id));
    ASSERT_TRUE(stored) << row.name;
    // Compares whole rows, so a field lost on the way in, such as the percentiles or the view's
    // features, fails here. The read after it also needs the row's array to be found.
    EXPECT_EQ(*stored, row) << row.name;
    EXPECT_TRUE(s.read_by_id(*row.id, ReadWindow{})) << row.name;
  }
  // The catalog's high-water mark is now the largest imported id.
  EXPECT_EQ(m.add(testing::add_request(testing::single_series("next"))).value, 17);
}

TEST_F(ImportRows, AnEmptyListWritesNothingButAReadOnlyStoreRefusesIt) {
  EXPECT_EQ(ok(openapi::import_association_rows(s, {})), 0u);
  Store read_only = Store::from_parts(std::make_unique<MemoryBackend>(),
                                      ok(MetadataStore::open_in_memory()), true, std::nullopt,
                                      true, std::nullopt);
  // An empty list has no row that could fail a check, so this error can only come from the store
  // being read-only.
  auto refused = openapi::import_association_rows(read_only, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(K::ReadOnlyStore));
}

TEST_F(ImportRows, ARowWithoutALengthTakesItsArraysShape) {
  auto doc = document();
  TimeSeriesMetadata& view = doc[0];
  // The data hash still leads to the source's array of shape [24], which supplies the 24 expected
  // below.
  view.length.reset();
  ASSERT_TRUE(openapi::import_association_rows(s, doc)) << "";
  EXPECT_EQ(ok(s.get_metadata_by_id(*view.id))->length, 24u);

  // The element dims it does declare must still be the array's.
  auto again = document();
  // The first import took ids 11 to 16; moving these to 111 to 116 keeps the ids from being a
  // reason for refusal.
  for (auto& row : again) row.id = TimeSeriesId{row.id->value + 100};
  again[0].length.reset();
  // An array of shape [24] has no dims after its length, so [3] contradicts it even though the
  // missing length could be filled in.
  again[0].element_shape = {3};
  auto refused = openapi::import_association_rows(s, again);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), HasSubstr("it declares element shape [3] for array"));
}

// Each case spoils one thing about the document (whose rows come before the
// spoilt one pass); the import refuses with its kind and text and writes
// nothing.
TEST_F(ImportRows, RefusalsLeaveTheCatalogUntouched) {
  using Doc = std::vector<TimeSeriesMetadata>;
  // spoil receives the fixture too, because some cases must hold another array first. text is
  // matched as a substring, so an empty one leaves kind as the deciding check.
  struct Case {
    std::string label;
    std::function<void(ImportRows&, Doc&)> spoil;
    K kind;
    std::string text;
  };
  // Numbers behind some cases: 22 windows of 4 steps, issued every step, end at 21 + 4 = 25, one
  // past the source's 24. An interval of 1.5 hours falls between hourly steps. A count of 3 meets
  // a stored window dim of 2. A grid of 24 hourly steps from 23:00 on the last day of 9999 ends 23
  // hours later, in the year 10000.
  const std::vector<Case> cases = {
      {"irregular row without its axis",
       [](ImportRows&, Doc& d) { d[2].timestamps.reset(); }, K::InvalidParameter,
       "cannot import NonSequentialTimeSeries 'ns' (owner 7): the row names no time axis"},
      {"length one short of the axis", [](ImportRows&, Doc& d) { d[2].length = 2; },
       K::InvalidParameter, "it declares length 2 but names a time axis of 3 timestamps"},
      {"no length, and an array longer than the axis",
       [](ImportRows& t, Doc& d) {
         // Without a length the row would take the array's, so the array's 4 steps are what gets
         // compared with the 3 instants.
         d[2].length.reset();
         d[2].data_hash = t.hold(ramp({4}, 700));
       },
       K::InvalidParameter, "its array holds 4 steps but it names a time axis of 3 timestamps"},
      {"axis not held",
       [](ImportRows&, Doc& d) {
         // The length moves to 4 with the axis, so the two agree and the only fault left is that
         // this axis was never put.
         d[2].timestamps = hours(4);
         d[2].timestamps_hash.reset();
         d[2].length = 4;
       },
       K::InvalidParameter, "which this store does not hold \u2014 the axis arrives"},
      {"array not held",
       [](ImportRows&, Doc& d) { d[3].data_hash = hash::array_hash(ramp({4, 2}, 999)); },
       K::InvalidParameter, "cannot import 'fc' (owner 7): it names array"},
      {"declared shape differs",
       [](ImportRows& t, Doc& d) {
         // Both rows move to the new array, so the view still shares its source's and only the
         // declared [24] against the held [48] is wrong.
         d[1].data_hash = t.hold(ramp({48}, 500));
         d[0].data_hash = d[1].data_hash;
       },
       K::InvalidParameter, "it declares shape [24] for array"},
      {"dtype other than the element type's",
       [](ImportRows& t, Doc& d) {
         // Same shape as before, so the shape check passes and the dtype decides.
         d[1].data_hash = t.hold(testing::filled({24}, Dtype::F32, 1));
         d[0].data_hash = d[1].data_hash;
       },
       K::InvalidParameter,
       "element_type f64 stores f64 values, but this store holds array"},
      {"view windows past the source",
       [](ImportRows&, Doc& d) { d[0].count = 22; }, K::InvalidParameter,
       "cannot import DeterministicSingleTimeSeries 'load' (owner 7): its 22 windows of 4 steps, "
       "issued every 1 steps, run to step 25 of its source, which holds 24 steps"},
      {"view interval off the grid",
       [](ImportRows&, Doc& d) { d[0].interval = Period::fixed_millis(kHourMs * 3 / 2); },
       K::InvalidParameter, "interval (PT1H30M) is not an integer multiple of resolution (PT1H)"},
      {"forecast axes disagree with the shape",
       [](ImportRows&, Doc& d) { d[3].count = 3; }, K::InvalidParameter,
       "Deterministic: stored shape [4, 2] mismatch at dim 1: expected 3, got 2"},
      {"percentiles not increasing",
       [](ImportRows&, Doc& d) { d[4].percentiles = {0.5, 0.1, 0.9}; }, K::InvalidParameter,
       "cannot import Probabilistic 'pb' (owner 7): Probabilistic: percentiles must be strictly "
       "increasing"},
      {"reserved feature name",
       [](ImportRows&, Doc& d) { d[5].features = {{"resolution", FeatureValue::Int(1)}}; },
       K::InvalidParameter, "cannot import Scenarios 'sc' (owner 7): "},
      {"initial timestamp below a millisecond",
       [](ImportRows&, Doc& d) { d[3].initial_timestamp = Instant::at(2024, 1, 1, 0, 0, 0, 1); },
       K::InvalidParameter, "is finer than a millisecond"},
      {"a grid that runs past the recordable years",
       [](ImportRows&, Doc& d) { d[1].initial_timestamp = Instant::at(9999, 12, 31, 23); },
       K::InvalidParameter,
       "cannot import SingleTimeSeries 'load' (owner 7): SingleTimeSeries last timestamp"},
      {"forecast without its window count",
       [](ImportRows&, Doc& d) { d[3].count.reset(); }, K::InvalidParameter,
       "cannot import Deterministic 'fc' (owner 7): the row has no count"},
      {"ids on some rows only", [](ImportRows&, Doc& d) { d[4].id.reset(); },
       K::InvalidParameter,
       "5 of 6 rows carry an association_id and the rest do not; a document either supplies one "
       "for every row or for none"},
      {"id below 1", [](ImportRows&, Doc& d) { d[5].id = TimeSeriesId{0}; }, K::InvalidParameter,
       "association id 0 is not a valid explicit id; ids are positive integers"},
      {"the largest id",
       [](ImportRows&, Doc& d) { d[5].id = TimeSeriesId{std::numeric_limits<int64_t>::max()}; },
       K::InvalidParameter, "no id could be issued after it"},
      {"an id repeated within the document",
       [](ImportRows&, Doc& d) { d[5].id = d[4].id; }, K::DuplicateAssociationId, ""},
      {"view without its source",
       [](ImportRows&, Doc& d) { d.erase(d.begin() + 1); }, K::InvalidParameter,
       "cannot import DeterministicSingleTimeSeries 'load' (owner 7): it is a view of a "
       "SingleTimeSeries that is neither in this document nor already stored"},
      {"view over an array its source does not hold",
       [](ImportRows& t, Doc& d) { d[0].data_hash = t.hold(ramp({24}, 600)); },
       K::InvalidParameter, "a view shares its source's array"},
      {"a Deterministic beside a view of the same series",
       [](ImportRows&, Doc& d) {
         // The array and id stay different from the view's; taking over the name and features is
         // enough to make the two clash.
         d[3].name = "load";
         d[3].features = d[1].features;
       },
       K::InvalidParameter, "mutually exclusive"},
      {"one series twice",
       [](ImportRows&, Doc& d) {
         // The copy gets the unused id 20, so the repeated series is refused and not a repeated
         // id.
         d.push_back(d[1]);
         d.back().id = TimeSeriesId{20};
       },
       K::DuplicateTimeSeries, ""},
  };
  for (const Case& c : cases) {
    // A fresh document undoes the previous case. Arrays held by earlier cases stay in the backend,
    // but the catalog is still empty, so a case does not depend on those before it.
    Doc doc = document();
    c.spoil(*this, doc);
    auto refused = openapi::import_association_rows(s, doc);
    ASSERT_FALSE(refused) << c.label;
    EXPECT_EQ(refused.error().kind(), c.kind) << c.label << ": " << refused.error().to_string();
    EXPECT_THAT(refused.error().to_string(), HasSubstr(c.text)) << c.label;
    EXPECT_EQ(rows(), 0) << c.label;
  }
}

TEST_F(ImportRows, IdsAtOrBelowTheHighWaterMarkAreTaken) {
  // Ids 1 to 3 issued, the newest removed: the mark stays at 3.
  for (int i = 0; i < 3; ++i)
    m.add(testing::add_request(testing::single_series("s" + std::to_string(i), kHour, 24, i)));
  ok(s.remove_by_ids(std::vector{TimeSeriesId{3}}));
  auto doc = document();
  // Id 3 has no row any more, yet it is not above the mark of 3, so it counts as taken.
  doc[5].id = TimeSeriesId{3};
  auto refused = openapi::import_association_rows(s, doc);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(K::DuplicateAssociationId));
  EXPECT_EQ(refused.error().id(), 3);
  // The two remaining added rows; the five rows with usable ids 11 to 15 were not written either.
  EXPECT_EQ(rows(), 2);

  // The same document imported twice: the second import is refused whole.
  ASSERT_TRUE(openapi::import_association_rows(s, document()));
  // Both the ids and the series are already stored by now, and the id is what gets reported. The
  // count stays at 2 + 6 = 8.
  auto twice = openapi::import_association_rows(s, document());
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is(K::DuplicateAssociationId));
  EXPECT_EQ(rows(), 8);
}

TEST_F(ImportRows, RowsWithoutIdsGetFreshOnes) {
  auto doc = document();
  // Clearing the ids on all six rows satisfies the all-or-none rule. The view still finds its
  // source, so that link does not rest on ids in the document.
  for (auto& row : doc) row.id.reset();
  ASSERT_TRUE(openapi::import_association_rows(s, doc));
  EXPECT_EQ(rows(), 6);
}

TEST_F(ImportRows, AnImportInsideATransactionGoesWithItsRollback) {
  ASSERT_TRUE(s.begin_transaction());
  ASSERT_TRUE(openapi::import_association_rows(s, document()));
  // The rows are visible inside the open transaction, so the zero after the rollback shows they
  // were undone and not merely never written.
  EXPECT_EQ(rows(), 6);
  ASSERT_TRUE(s.rollback_transaction());
  EXPECT_EQ(rows(), 0);
}

}  // namespace
}  // namespace kestrava
