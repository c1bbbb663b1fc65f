/*
 * Checks adding and copying of series against a Store built from an in-memory backend behind a
 * fault injector and an in-memory catalog. Outcomes are read from three sides: the returned
 * result, the catalog's rows, and the injector's call counts, which show whether a call wrote,
 * flushed or removed anything. Counts run on from call to call, so tests reset them after earlier
 * writes. The failure tests add one series up front, so that cleanup can be seen to spare what the
 * failed call did not write. Helpers for block capacity, forecast families and unreferenced
 * objects are also called directly.
 */
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/metadata_store.h"
#include "storage/memory.h"
#include "store/block_capacity.h"
#include "store/cleanup.h"
#include "store/forecast_family.h"
#include "store/store.h"
#include "testing/add_requests.h"
#include "testing/catalog.h"
#include "testing/owned_faulty_backend.h"
#include "testing/log_capture.h"
#include "testing/time_printers.h"
#include "text.h"

namespace kestrava {
namespace {

using ::testing::HasSubstr;
using testing::add_request;
using testing::BackendOp;
using testing::deterministic_series;
using testing::hours;
using testing::ramp;
using testing::single_series;
using K = TimeSeriesError::Kind;

// Stores come from make_store(), which also points backend_ at the new store's backend. A test
// that replaces store_ drops the old backend with it, and backend_ already names the new one.
class AddTest : public ::testing::Test {
 protected:
  AddTest() : store_(make_store(false)) {}

  Store make_store(bool read_only) {
    auto backend =
        std::make_unique<testing::OwnedFaultyBackend>(std::make_unique<MemoryBackend>());
    // Kept before the move hands ownership to the store; the wrapper itself does not move, so the
    // pointer holds until that store is destroyed or replaced.
    backend_ = backend.get();
    auto catalog = MetadataStore::open_in_memory();
    if (!catalog) throw std::runtime_error(catalog.error().to_string());
    return Store::from_parts(std::move(backend), std::move(*catalog), read_only, std::nullopt,
                             true, std::nullopt);
  }

  int64_t count(std::string_view table) {
    // The table name is formatted in because SQL cannot bind one as a parameter; callers pass
    // literals.
    return testing::query_i64(store_.catalog().connection(),
                              fmt::format("SELECT count(*) FROM {}", table));
  }
  int64_t rows() { return count("time_series_associations"); }
  int64_t feature_rows() { return count("feature_sets"); }
  // What the wrapped backend holds, asked past the wrapper's counters.
  bool holds(const TypedArray& a) { return *backend_->inner().contains(hash::array_hash(a)); }
  size_t axes() { return backend_->inner().timestamp_hashes().size(); }
  // Calls that store something in the backend.
  size_t write_calls() {
    // Flushes and removals are left out, so zero means that no array and no time axis was even
    // offered to the backend.
    return backend_->calls(BackendOp::PutArray) + backend_->calls(BackendOp::PutPackedBlock) +
           backend_->calls(BackendOp::PutTimestamps);
  }
  TimeSeriesMetadata row(TimeSeriesId id) {
    auto r = store_.catalog().get_by_id(id, &store_.backend());
    // A failed query and an absent row both end the test by an exception, which spares the callers
    // two checks.
    if (!r || !*r) throw std::runtime_error("row missing");
    return **r;
  }

  // Must stay declared before store_. Members are initialized in declaration order, and building
  // store_ runs make_store(), which sets this pointer; declared after it, the nullptr initializer
  // would run last and wipe the pointer out.
  testing::OwnedFaultyBackend* backend_ = nullptr;
  Store store_;
};

std::vector<int64_t> values(const std::vector<TimeSeriesId>& ids) {
  std::vector<int64_t> out;
  for (auto id : ids) out.push_back(id.value);
  return out;
}

TEST_F(AddTest, EmptyCallWritesNothingAndLogsNothing) {
  testing::LogCapture capture("debug");
  // An empty list returns right after the writable check, before any hashing, write or savepoint.
  // The spans may still log, so the loop below looks for the commit message alone.
  auto ids = store_.add_requests({});
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  EXPECT_EQ(backend_->total_calls(), 0u);
  for (const auto& line : capture.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("add committed")));
}

TEST_F(AddTest, BulkAddWritesOneBlockPerPackKeyAndReturnsIdsInOrder) {
  const Period two_hours = Period::fixed_millis(2 * testing::kHourMs);
  std::vector<AddRequest> batch = {
      add_request(single_series("a", Period::fixed_millis(testing::kHourMs), 24, 0)),
      add_request(single_series("b", two_hours, 24, 100)),
      add_request(deterministic_series("fc")),
      add_request(single_series("c", Period::fixed_millis(testing::kHourMs), 24, 200)),
      add_request(single_series("d", two_hours, 24, 300)),
      add_request(single_series("e", Period::fixed_millis(testing::kHourMs), 24, 400)),
  };
  testing::LogCapture capture("kestrava_core::store=debug");
  auto ids = store_.add_time_series_bulk(batch);
  ASSERT_TRUE(ids) << ids.error().to_string();
  // Rows go in by request order although the arrays are written by pack key, so the ids line up
  // with the batch. The catalog is new, hence they start at 1.
  EXPECT_EQ(values(*ids), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(backend_->calls(BackendOp::PutPackedBlock), 2u);  // one per resolution
  EXPECT_EQ(backend_->calls(BackendOp::PutArray), 1u);        // the forecast
  EXPECT_EQ(backend_->calls(BackendOp::Flush), 1u);
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_TRUE(holds(batch[i].time_series.data())) << i;
    EXPECT_EQ(row((*ids)[i]).name, batch[i].time_series.name());
  }
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  // Logged after the commit while both spans are still open, so the line carries their two names
  // besides its own count.
  EXPECT_THAT(lines.back(), HasSubstr("add committed"));
  EXPECT_THAT(lines.back(), HasSubstr("count=6"));
  EXPECT_THAT(lines.back(), HasSubstr("add_time_series_bulk"));
  EXPECT_THAT(lines.back(), HasSubstr("add_requests"));
}

TEST_F(AddTest, IdenticalArraysAreStoredOnceWithinAndAcrossCalls) {
  const auto a = single_series("a");
  const auto b = single_series("b");  // the same values as a
  // write_arrays skips the second request because its hash is already in the set of seen ones, yet
  // both requests get a row.
  auto ids = store_.add_time_series_bulk(std::vector{add_request(a), add_request(b)});
  ASSERT_TRUE(ids) << ids.error().to_string();
  // One new array in its block goes through put_array, not as a block.
  EXPECT_EQ(backend_->calls(BackendOp::PutArray), 1u);
  EXPECT_EQ(backend_->calls(BackendOp::PutPackedBlock), 0u);
  EXPECT_EQ(row((*ids)[0]).data_hash, row((*ids)[1]).data_hash);

  backend_->reset_counts();
  // The set of seen hashes lasts for one call, so here it is the array already stored that keeps
  // the data from being written again.
  auto again = store_.add(add_request(single_series("c")));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(row(*again).data_hash, row((*ids)[0]).data_hash);
  EXPECT_EQ(write_calls(), 0u);
  // Nothing new reached the array file, so there is nothing to flush.
  EXPECT_EQ(backend_->calls(BackendOp::Flush), 0u);
}

TEST_F(AddTest, SeriesOnExplicitInstantsShareOneTimeAxis) {
  std::vector<AddRequest> batch = {
      add_request(NonSequentialTimeSeries(hours(3), ramp({3}, 0), "x")),
      add_request(PersistentTimeSeries(hours(3), ramp({3}, 10), "y")),
  };
  auto ids = store_.add_time_series_bulk(batch);
  ASSERT_TRUE(ids) << ids.error().to_string();
  // Two series types but one axis hash: its second insert into cache.axis_hashes fails, so the
  // backend is asked once.
  EXPECT_EQ(backend_->calls(BackendOp::PutTimestamps), 1u);
  EXPECT_EQ(axes(), 1u);
  EXPECT_EQ(row((*ids)[0]).timestamps, hours(3));
  EXPECT_EQ(row((*ids)[1]).timestamps, hours(3));
  EXPECT_EQ(row((*ids)[1]).time_series_type, TimeSeriesType::PersistentTimeSeries);
}

// A batch that stores a time axis, packed arrays, a forecast and a feature
// set, next to a series that was there before it.
class FailedAddTest : public AddTest {
 protected:
  void SetUp() override {
    // This row, its feature set and its array must outlive each failed call. The series has a
    // fixed period and stores no time axis, which is why expect_nothing_left() can demand zero
    // axes.
    ASSERT_TRUE(store_.add(add_request(single_series("existing", Period::fixed_millis(testing::kHourMs), 24, 900),
                                       {{"kind", FeatureValue::Str("old")}})));
    backend_->reset_counts();
    rows_before_ = rows();
    features_before_ = feature_rows();
  }

  // The requests cover the different ways a write can go: a and b share a packed block, fc is put
  // as an array of its own, and ns brings a time axis and an array that is alone in its group. The
  // new feature value on a needs a feature set that the rollback has to take out again.
  std::vector<AddRequest> batch() const {
    return {
        add_request(single_series("a", Period::fixed_millis(testing::kHourMs), 24, 0),
                    {{"kind", FeatureValue::Str("new")}}),
        add_request(NonSequentialTimeSeries(hours(3), ramp({3}, 50), "ns")),
        add_request(deterministic_series("fc", Period::fixed_millis(testing::kHourMs),
                                         Period::fixed_millis(testing::kHourMs), 2, 70)),
        add_request(single_series("b", Period::fixed_millis(testing::kHourMs), 24, 100)),
    };
  }

  // Nothing the failed call wrote survives; what was there before does.
  void expect_nothing_left(const std::vector<AddRequest>& requests) {
    EXPECT_EQ(rows(), rows_before_);
    EXPECT_EQ(feature_rows(), features_before_);
    EXPECT_EQ(axes(), 0u);
    for (size_t i = 0; i < requests.size(); ++i)
      EXPECT_FALSE(holds(requests[i].time_series.data())) << "array of request " << i;
    // The array of the series from SetUp: cleanup may remove what the failed call stored and
    // nothing else.
    EXPECT_TRUE(holds(ramp({24}, 900)));
  }

  int64_t rows_before_ = 0;
  int64_t features_before_ = 0;
};

TEST_F(FailedAddTest, RefusedThirdRequestWritesNothing) {
  auto requests = batch();
  // Here a and ns come earlier in the list and are valid, but the parts of all requests are built
  // before the first write, so they leave no trace either. The array is untouched and keeps the
  // hash that expect_nothing_left() looks for.
  std::get<Deterministic>(requests[2].time_series.mutable_value().value).count = 3;  // the shape says 2
  auto ids = store_.add_time_series_bulk(requests);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().kind(), K::InvalidParameter);
  EXPECT_EQ(ids.error().text(), "Deterministic: expected shape [4, 3], got [4, 2]");
  EXPECT_EQ(write_calls(), 0u);
  expect_nothing_left(requests);
}

TEST_F(FailedAddTest, DuplicateKeyRollsBackTheWholeBatch) {
  auto requests = batch();
  // Same identity and values as the series from SetUp. Its array is held already, so the call gets
  // through its writes and four row inserts before insert_row refuses the fifth.
  requests.push_back(add_request(single_series("existing", Period::fixed_millis(testing::kHourMs), 24, 900),
                                 {{"kind", FeatureValue::Str("old")}}));
  auto ids = store_.add_time_series_bulk(requests);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().kind(), K::DuplicateTimeSeries);
  // Dropped before the check, which expects each listed array to be absent; this one belongs to
  // the earlier series and has to stay.
  requests.pop_back();
  expect_nothing_left(requests);
  // The failed call removed exactly what it stored: four arrays (the
  // duplicate's was held already) and the time axis.
  EXPECT_EQ(backend_->calls(BackendOp::RemoveArray), 4u);
  EXPECT_EQ(backend_->calls(BackendOp::RemoveTimestamps), 1u);
}

TEST_F(FailedAddTest, BackendFailureAnywhereLeavesNothing) {
  const TimeSeriesError disk_full = TimeSeriesError::integrity("hdf5: disk full");
  struct Fault {
    BackendOp op;
    size_t nth;
  };
  // The faults stop the call at different stages. PutTimestamps fails before any array is written.
  // Flush fails when the arrays are written and the rows staged but not committed, so it needs
  // both the rollback and the removal. Contains is a question and not a write, and its failure has
  // to undo just as much.
  for (const Fault f : {Fault{BackendOp::PutTimestamps, 1}, Fault{BackendOp::PutArray, 1},
                        Fault{BackendOp::PutPackedBlock, 1}, Fault{BackendOp::Flush, 1},
                        Fault{BackendOp::Contains, 2}}) {
    SCOPED_TRACE(testing::backend_op_name(f.op));
    backend_->fail_nth(f.op, f.nth, disk_full);
    auto ids = store_.add_time_series_bulk(batch());
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error(), disk_full);
    expect_nothing_left(batch());
    // The injector lives on into the next pass, so this fault is lifted before another is armed.
    backend_->disarm(f.op);
  }
  // The same batch succeeds once the backend behaves.
  auto ids = store_.add_time_series_bulk(batch());
  ASSERT_TRUE(ids) << ids.error().to_string();
  // Five failed attempts with the same identities came before; a row left by one of them would
  // have made this call a duplicate.
  EXPECT_EQ(rows(), rows_before_ + 4);
}

TEST_F(FailedAddTest, FailedRemovalsAreCountedInOneWarning) {
  // The flush comes after the arrays of a, ns, fc and b are written, so four removals are due and
  // each fails: failed=4. Removing the time axis works and is not counted. The arrays stay behind
  // here, so the test compares rows and does not call expect_nothing_left().
  backend_->fail_nth(BackendOp::Flush, 1, TimeSeriesError::integrity("hdf5: disk full"));
  backend_->fail_always(BackendOp::RemoveArray, TimeSeriesError::integrity("hdf5: gone"));
  testing::LogCapture capture("warn");
  ASSERT_FALSE(store_.add_time_series_bulk(batch()));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("could not remove unreferenced objects from the array file"));
  EXPECT_THAT(lines[0], HasSubstr("failed=4"));
  EXPECT_EQ(rows(), rows_before_);
}

TEST_F(AddTest, ReadOnlyStoreRefusesAddAndCopy) {
  store_ = make_store(true);
  auto added = store_.add(add_request(single_series()));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().to_string(), "store is read-only");
  // No series has id 1 in this store. Getting the read-only error and not NotFound shows that the
  // check comes before the lookup.
  auto copied = store_.copy_time_series(TimeSeriesId{1}, 8, "Bus", std::nullopt);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().to_string(), "store is read-only");
  EXPECT_EQ(backend_->total_calls(), 0u);
}

// Stores the derived form of the forecast family of `f` straight into the
// catalog, as derivation would.
void insert_derived(Store& store, const Deterministic& f, Features features = {}) {
  // Calling insert_row directly bypasses the family check in add_requests_staged and stores no
  // array. The parts are validated as a Deterministic and retyped afterwards. A failing ASSERT in
  // here returns from this helper, not from the test that called it.
  auto parts = build_request_parts(add_request(f, std::move(features)));
  ASSERT_TRUE(parts) << parts.error().to_string();
  parts->metadata.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  std::unordered_set<ContentHash> written;
  ASSERT_TRUE(store.catalog().insert_row(parts->metadata, written));
}

TEST_F(AddTest, ForecastFamilyIsEitherStoredOrDerived) {
  const Period hour = Period::fixed_millis(testing::kHourMs);
  insert_derived(store_, deterministic_series("fc"), {{"model", FeatureValue::Int(1)}});
  const int64_t before = rows();

  // The refusal comes from add_requests_staged, after write_arrays has run, so this array has been
  // stored by then and must be removed again. Its values start at 5, unlike those of the derived
  // row, so the holds() check below speaks of this request alone.
  auto refused = store_.add(add_request(deterministic_series("fc", hour, hour, 2, 5),
                                        {{"model", FeatureValue::Int(1)}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::InvalidParameter);
  EXPECT_EQ(refused.error().text(),
            "cannot add Deterministic 'fc': a DeterministicSingleTimeSeries of the same series "
            "already exists; they are mutually exclusive");
  EXPECT_EQ(rows(), before);
  EXPECT_FALSE(holds(ramp({4, 2}, 5)));

  struct Other {
    std::string what;
    AddRequest request;
  };
  const Features same{{"model", FeatureValue::Int(1)}};
  // Each request changes one of features, resolution, owner and name, and that is enough to make
  // it another series, free of the conflict.
  std::vector<Other> others;
  others.push_back({"other features", add_request(deterministic_series("fc"), {{"model", FeatureValue::Int(2)}})});
  others.push_back({"other resolution",
                    add_request(Deterministic(testing::kSeriesStart, Period::fixed_millis(2 * testing::kHourMs),
                                              Period::fixed_millis(4 * testing::kHourMs), hour, 2,
                                              ramp({2, 2}), "fc"),
                                same)});
  others.push_back({"other owner", add_request(deterministic_series("fc"), same, 8)});
  others.push_back({"other name", add_request(deterministic_series("fc2"), same)});
  for (auto& o : others) {
    auto ok = store_.add(std::move(o.request));
    // The streamed text is evaluated when the expectation fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(ok) << o.what << ": " << ok.error().to_string();
  }
}

TEST_F(AddTest, DerivedFormIsRefusedNextToAStoredForecast) {
  ASSERT_TRUE(store_.add(add_request(deterministic_series("fc"))));
  auto parts = build_request_parts(add_request(deterministic_series("fc")));
  ASSERT_TRUE(parts);
  parts->metadata.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  // The rule from the other side. The derived row is built in memory and not inserted; the check
  // compares it with the catalog, and its last argument is the verb of the message.
  auto refused = check_forecast_family_free(store_.catalog(), parts->metadata, "derive");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "cannot derive DeterministicSingleTimeSeries 'fc': a Deterministic of the same series "
            "already exists; they are mutually exclusive");
  // Other types never conflict.
  parts->metadata.time_series_type = TimeSeriesType::Scenarios;
  EXPECT_TRUE(check_forecast_family_free(store_.catalog(), parts->metadata, "add"));
}

TEST_F(AddTest, CopySharesTheArrayAndTimeAxis) {
  auto source = store_.add(add_request(NonSequentialTimeSeries(hours(3), ramp({3}), "ns"),
                                       {{"kind", FeatureValue::Bool(true)}}));
  ASSERT_TRUE(source) << source.error().to_string();
  backend_->reset_counts();
  const int64_t features_before = feature_rows();

  // The source row is read back, given the new owner and inserted without its old id. The hashes
  // travel with it, so the backend gets no write, and the equal features find their existing
  // feature set, so that table does not grow.
  auto copy = store_.copy_time_series(*source, 8, "Bus", std::nullopt);
  ASSERT_TRUE(copy) << copy.error().to_string();
  EXPECT_EQ(write_calls(), 0u);
  EXPECT_EQ(feature_rows(), features_before);
  const auto original = row(*source);
  auto copied = row(*copy);
  EXPECT_EQ(copied.owner_id, 8);
  EXPECT_EQ(copied.owner_type, "Bus");
  EXPECT_EQ(copied.data_hash, original.data_hash);
  EXPECT_EQ(copied.timestamps_hash, original.timestamps_hash);
  EXPECT_EQ(copied.timestamps, hours(3));
  EXPECT_EQ(copied.features, original.features);

  // The owner is that of the source, so the new name alone sets this copy apart.
  auto renamed = store_.copy_time_series(*source, 7, "Generator", "ns2");
  ASSERT_TRUE(renamed) << renamed.error().to_string();
  EXPECT_EQ(row(*renamed).name, "ns2");
}

TEST_F(AddTest, CopyRefusesAMissingSourceOrAnExistingKey) {
  auto source = store_.add(add_request(single_series()));
  ASSERT_TRUE(source);
  const int64_t before = rows();

  auto missing = store_.copy_time_series(TimeSeriesId{99}, 8, "Bus", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), K::NotFound);

  // Owner 7 is the source's own and the name is kept, so the identity lookup finds the source
  // itself and the call returns before it opens a savepoint.
  auto onto_itself = store_.copy_time_series(*source, 7, "Generator", std::nullopt);
  ASSERT_FALSE(onto_itself);
  EXPECT_EQ(onto_itself.error().kind(), K::DuplicateTimeSeries);
  EXPECT_EQ(rows(), before);
}

TEST_F(AddTest, CopyFollowsTheForecastFamilyRule) {
  auto source = store_.add(add_request(deterministic_series("fc")));
  ASSERT_TRUE(source);
  Store& s = store_;
  auto derived = deterministic_series("fc");
  auto parts = build_request_parts(add_request(derived, {}, 8));
  ASSERT_TRUE(parts);
  parts->metadata.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  std::unordered_set<ContentHash> written;
  ASSERT_TRUE(s.catalog().insert_row(parts->metadata, written));

  // The duplicate lookup in copy_time_series matches the exact type, so the derived row of owner 8
  // does not count as a duplicate. It is check_forecast_family_free, run inside the savepoint,
  // that refuses the copy. The source itself, at owner 7, is no obstacle to the derived row at
  // owner 8.
  auto refused = store_.copy_time_series(*source, 8, "Generator", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "cannot copy Deterministic 'fc': a DeterministicSingleTimeSeries of the same series "
            "already exists; they are mutually exclusive");
}

TEST(BlockCapacity, BoundedByBudgetAndByOneChunkRow) {
  struct Row {
    std::vector<size_t> shape;
    size_t budget;
    size_t capacity;
  };
  // The smaller bound wins, with a minimum of one array. A {24} array takes 192 bytes, so the
  // first budget would allow 699,050 arrays and the chunk row cuts that to 131,072; a budget of
  // 1,920 gives 10. A {24, 1024} array takes 196,608 bytes, which allows 682, but 1 MiB / 8,192
  // bytes leaves 128. For {8760} the 7 bytes beyond three arrays of 70,080 are not enough for a
  // fourth.
  const std::vector<Row> rows = {
      {{24}, 134'217'728, 131'072},        // 1 MiB / 8-byte elements
      {{24}, 24 * 8 * 10, 10},             // ten arrays fill the budget
      {{24}, 1, 1},                        // a budget below one array
      {{0}, 100, 100},                     // an empty array counts as one byte
      {{24, 1024}, 134'217'728, 128},      // 8 KiB elements: 128 per chunk row
      {{24, 0}, 5, 5},                     // zero-width elements count as one byte
      {{8760}, 8760 * 8 * 3 + 7, 3},       // whole arrays only
  };
  for (const auto& r : rows) {
    EXPECT_EQ(store::block_capacity(ramp(r.shape), r.budget), r.capacity)
        << text::list(r.shape) << " budget " << r.budget;
  }
}

TEST_F(AddTest, UnreferencedListsWhatNoRowReferencesOnce) {
  auto ns = NonSequentialTimeSeries(hours(3), ramp({3}), "ns");
  ASSERT_TRUE(store_.add(add_request(ns)));
  const ContentHash used = hash::array_hash(ns.data);
  const ContentHash unused = hash::array_hash(ramp({5}));
  // The temporary vector lives until the end of the full expression, so the span is valid while
  // the hash is computed. It needs const elements to bind to a temporary at all.
  const ContentHash axis = hash::timestamps_hash(std::span<const Instant>(hours(3)));
  const ContentHash other_axis = hash::timestamps_hash(std::span<const Instant>(hours(4)));

  // One object of each kind is referenced by the row of ns and one is not; the unreferenced array
  // is listed twice and must come back once.
  FileObjects objects{.arrays = {unused, used, unused}, .timestamps = {axis, other_axis}};
  auto found = store::unreferenced(store_.catalog(), objects);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->arrays, std::vector<ContentHash>{unused});
  EXPECT_EQ(found->timestamps, std::vector<ContentHash>{other_axis});
}

TEST_F(AddTest, UnreferencedOfNothingAsksNothing) {
  // Without the table any query fails, so only a call that asks nothing
  // succeeds.
  ASSERT_TRUE(store_.catalog().connection().execute_batch(
      "ALTER TABLE time_series_associations RENAME TO gone;"));
  auto found = store::unreferenced(store_.catalog(), FileObjects{});
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_TRUE(found->empty());
  // The counterpart: one hash to look up forces a query, and its failure shows that the rename
  // does break queries. The success above therefore means that none was made.
  auto refused = store::unreferenced(store_.catalog(), FileObjects{.arrays = {ContentHash{}}, .timestamps = {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::Sqlite);
}

}  // namespace
}  // namespace kestrava
