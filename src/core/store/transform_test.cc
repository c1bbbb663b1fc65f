// Deriving forecast views from stored SingleTimeSeries: rows written per
// source, reruns, refusals that write nothing, transactions, and the views
// read back over their sources' arrays.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "metadata/filter.h"
#include "storage/memory.h"
#include "store/store.h"
#include "testing/add_requests.h"
#include "testing/faulty_backend.h"
#include "testing/arrays.h"
#include "testing/catalog.h"
#include "testing/memory_store.h"

namespace kestrava {
namespace {

using testing::add_request;
using testing::BackendOp;
using testing::kHourMs;
using testing::single_series;
using K = TimeSeriesError::Kind;

Period h(int64_t n) { return Period::fixed_millis(n * kHourMs); }

// GoogleTest builds a new fixture for each test, so each starts with its own empty store. The
// helpers wrap adding sources, running the derivation and counting what reached the catalog and
// the backend.
class TransformTest : public ::testing::Test {
 protected:
  TimeSeriesId add(AddRequest request) { return memory_.add(std::move(request)); }
  // Tests that reuse a series name pass different owners, because the owner is part of what keeps
  // two families apart.
  TimeSeriesId add_single(std::string name, uint64_t steps, int64_t owner = 7,
                          Period resolution = h(1)) {
    return add(add_request(single_series(std::move(name), resolution, steps), {}, owner));
  }
  // The count comes from SQL on the catalog's own connection, so it also sees rows of a
  // transaction that is still open.
  int64_t views() {
    return testing::query_i64(
        store_.catalog().connection(),
        "SELECT count(*) FROM time_series_associations WHERE time_series_type = 3");
  }
  Result<uint64_t> transform(Period horizon, Period interval,
                             std::optional<OwnerCategory> category = std::nullopt,
                             std::optional<Period> resolution = std::nullopt) {
    return store_.transform_single_time_series(horizon, interval, category, resolution);
  }
  // ASSERT macros need a function returning void, and a failed one leaves only this helper, not
  // the calling test.
  static void expect_invalid(const Result<uint64_t>& r, const std::string& text) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), K::InvalidParameter);
    EXPECT_EQ(r.error().text(), text);
  }

  // (interval text, count) of every view, in id order.
  std::vector<std::pair<std::string, uint64_t>> view_plans() {
    ListFilter filter{.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries};
    auto rows = store_.catalog().list(MetadataFilter{.where = filter, .exact_type = true});
    // This helper returns a value, so it cannot use ASSERT; the exception fails the test instead.
    if (!rows) throw std::runtime_error(rows.error().to_string());
    std::vector<std::pair<std::string, uint64_t>> out;
    // Both optionals can be dereferenced because the derivation sets interval and count on each
    // view row it writes.
    for (const auto& r : *rows) out.emplace_back(r.interval->to_iso8601(), *r.count);
    return out;
  }

  int64_t all_rows() {
    return testing::query_i64(store_.catalog().connection(),
                              "SELECT count(*) FROM time_series_associations");
  }
  // Calls that store or delete arrays and time axes, or flush the file.
  size_t backend_writes() const {
    // The total covers calls since the last reset_counts, so a test has to reset after adding its
    // sources, whose arrays are stored through the same backend.
    size_t n = 0;
    for (BackendOp op : {BackendOp::PutArray, BackendOp::PutPackedBlock, BackendOp::RemoveArray,
                         BackendOp::PutTimestamps, BackendOp::RemoveTimestamps, BackendOp::Flush,
                         BackendOp::Compact})
      n += memory_.backend->calls(op);
    return n;
  }
  void sql(const std::string& text) {
    auto done = store_.catalog().connection().execute_batch(text);
    if (!done) throw std::runtime_error(done.error().to_string());
  }
  // Makes SQLite roll the open transaction back: the catalog is full when
  // an add inside it writes a large feature set.
  void sqlite_rolls_back() {
    // Capping the database at its present page count makes the next growth fail as a full
    // database, an error on which SQLite may roll back the whole transaction and not just the
    // statement. The helper therefore has to be called with a transaction open.
    const int64_t pages = testing::query_i64(store_.catalog().connection(), "PRAGMA page_count");
    sql(fmt::format("PRAGMA max_page_count = {};", pages));
    // 200 features of 200 characters each come to about 40,000 bytes of values, meant to be more
    // than the free room in the existing pages.
    Features big;
    for (int i = 0; i < 200; ++i)
      big.emplace(fmt::format("feature_{:03}", i), FeatureValue::Str(std::string(200, 'x')));
    ASSERT_FALSE(store_.add(add_request(single_series("full"), big)));
    // Autocommit being on again shows that SQLite itself ended the transaction, while the store
    // has not yet been told to roll back.
    ASSERT_TRUE(store_.catalog().connection().is_autocommit());
    // The cap is lifted so that whatever a test sees next comes from the lost transaction and not
    // from a full database.
    sql("PRAGMA max_page_count = 1000000;");
  }

  testing::MemoryStore memory_;
  // The reference points into memory_, so it must stay declared after it.
  Store& store_ = memory_.store;
};

TEST_F(TransformTest, AYearOfHoursGivesOneViewPerSourceAndInterval) {
  add_single("load", 8760, 1);
  add_single("load", 8760, 2);
  // Two sources give two rows. The second call uses another interval, which is part of the view
  // key, so it adds rows beside the first ones instead of conflicting.
  EXPECT_EQ(transform(h(24), h(24)), 2u);
  EXPECT_EQ(transform(h(24), h(1)), 2u);
  using P = std::pair<std::string, uint64_t>;
  // Ids follow insertion order, so the two daily views come before the two hourly ones: (8760 -
  // 24) / 24 + 1 = 365 and 8736 + 1 = 8737 windows.
  EXPECT_EQ(view_plans(), (std::vector<P>{{"P1D", 365}, {"P1D", 365}, {"PT1H", 8737},
                                          {"PT1H", 8737}}));

  // A rerun finds every view in place; another horizon at a taken interval
  // is refused for the first source and writes nothing for the others.
  EXPECT_EQ(transform(h(24), h(24)), 0u);
  // The new source has no view yet and could be derived at the refused horizon, so a count still
  // at 4 below shows that the conflict on 'load' held it back too.
  add_single("wind", 8760, 3);
  expect_invalid(transform(h(48), h(24)),
                 "cannot derive DeterministicSingleTimeSeries for 'load' at interval P1D: a "
                 "view with horizon P1D already exists (requested P2D); remove it first or "
                 "transform at a different interval");
  EXPECT_EQ(views(), 4);
  // Both 'load' views already have this horizon and are skipped, leaving only 'wind' to write.
  EXPECT_EQ(transform(h(24), h(24)), 1u);
}

TEST_F(TransformTest, ViewReadsAsTheDeterministicCutFromItsSource) {
  const TimeSeriesId source = add_single("load", 48);
  ASSERT_EQ(transform(h(24), h(12)), 1u);
  const auto rows = *store_.list_metadata(
      ListFilter{.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries});
  ASSERT_EQ(rows.size(), 1u);
  const TimeSeriesMetadata& view = rows[0];
  const TimeSeriesMetadata base = **store_.get_metadata_by_id(source);
  // Equal data hashes show that the view refers to the source's array and has no array of its own.
  EXPECT_EQ(view.data_hash, base.data_hash);
  EXPECT_EQ(view.owner_id, base.owner_id);
  EXPECT_EQ(view.name, base.name);

  // Windows issued every 12 steps, 24 steps long, as [step, window].
  std::vector<double> values;
  // The array is laid out by step first, so the window index runs in the inner loop. Window w
  // starts at sample 12 * w: window 2 begins at 24 and its last step, 23, gives 47, the final
  // sample of the 48.
  for (size_t step = 0; step < 24; ++step)
    for (size_t w = 0; w < 3; ++w) values.push_back(static_cast<double>(w * 12 + step));
  const Deterministic by_hand(testing::kSeriesStart, h(1), h(24), h(12), 3,
                              testing::f64_array({24, 3}, values), "load");
  auto read = store_.read_by_id(*view.id, {});
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, TimeSeriesData(by_hand));
  // Reading the source again shows that deriving the view did not alter or replace the original
  // row.
  EXPECT_EQ(*store_.read_by_id(source, {}), TimeSeriesData(single_series("load", h(1), 48)));
}

TEST_F(TransformTest, RefusalsWriteNothing) {
  add_single("load", 48, 1);
  // The stored forecast comes second in listing order, so the first source
  // would have been derived already had the check been late.
  add_single("fc", 48, 2);
  // Owner, name and hourly resolution match the second source, which puts both in one family. Its
  // interval differs from the requested one, and the refusal does not depend on that.
  add(add_request(testing::deterministic_series("fc", h(1), h(1), 2), {}, 2));
  expect_invalid(transform(h(24), h(24)),
                 "cannot derive DeterministicSingleTimeSeries for 'fc': a Deterministic forecast "
                 "of the same series already exists; they are mutually exclusive");
  EXPECT_EQ(views(), 0);
  // The conflict on 'fc' is still present, but the horizon message wins because the grids are
  // planned before any source is looked at.
  expect_invalid(transform(h(72), h(24)),
                 "horizon P3D (72 steps) exceeds the SingleTimeSeries length (48) at "
                 "resolution PT1H");
  EXPECT_EQ(views(), 0);
}

TEST_F(TransformTest, GridsAreCheckedPerResolutionAndFiltered) {
  add_single("load", 48, 1);
  add_single("daily", 10, 2, h(24));
  // The resolution filter leaves the hourly series out of both the grids and the sources, so only
  // the daily one is derived, with (10 - 1) / 1 + 1 = 10 windows.
  EXPECT_EQ(transform(h(24), h(24), std::nullopt, h(24)), 1u);
  using P = std::pair<std::string, uint64_t>;
  EXPECT_EQ(view_plans(), (std::vector<P>{{"P1D", 10}}));
  // Without the filter both series are considered. The daily view exists with the same horizon and
  // is skipped, so the one new row belongs to 'load'.
  EXPECT_EQ(transform(h(24), h(24)), 1u);
  // No source has this category, so there are no grids, the plan is empty and the call succeeds
  // with 0.
  EXPECT_EQ(transform(h(24), h(24), OwnerCategory::SupplementalAttribute), 0u);

  // A second grid at one resolution makes the whole call fail.
  add_single("short", 47, 3);
  // The 12-hour interval has no views yet, so no source could be skipped as already derived. The
  // call fails because hourly sources of lengths 48 and 47 do not share one grid, even though each
  // could carry windows alone.
  auto r = transform(h(24), h(12));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), K::IntegrityError);
  EXPECT_EQ(r.error().text(),
            "SingleTimeSeries at resolution PT1H have more than one (initial_timestamp, length) "
            "pair: (2024-01-01 00:00:00 UTC, 48) vs (2024-01-01 00:00:00 UTC, 47)");
  EXPECT_EQ(views(), 2);
}

TEST_F(TransformTest, MonthlyGridFromTheEndOfJanuaryIsRefused) {
  // 2023 is not a leap year, so window 1 would start on February 28 and continue on March 28,
  // while the source has March 31.
  const Instant jan31 = Instant::at(2023, 1, 31);
  add(add_request(SingleTimeSeries(jan31, Period::months(1), 12, testing::ramp({12}), "price")));
  expect_invalid(transform(Period::months(3), Period::months(1)),
                 "cannot derive DeterministicSingleTimeSeries at resolution P1M: the source grid "
                 "steps from 2023-01-31 00:00:00 UTC, whose day of month is clamped by shorter "
                 "months, so window 1 could not describe the source's own timestamps -- it would "
                 "carry their values under different dates. Anchor the series on a day every "
                 "month has, or store its instants explicitly with NonSequentialTimeSeries.");
  EXPECT_EQ(views(), 0);
}

TEST_F(TransformTest, ViewsJoinAnOpenTransaction) {
  add_single("load", 48);
  ASSERT_TRUE(store_.begin_transaction());
  EXPECT_EQ(transform(h(24), h(24)), 1u);
  EXPECT_EQ(views(), 1);
  // The savepoint of the derivation was already committed, but it is nested in this transaction,
  // so the outer rollback still removes the view.
  ASSERT_TRUE(store_.rollback_transaction());
  EXPECT_EQ(views(), 0);
  ASSERT_TRUE(store_.begin_transaction());
  EXPECT_EQ(transform(h(24), h(24)), 1u);
  ASSERT_TRUE(store_.commit_transaction());
  EXPECT_EQ(views(), 1);
}

// The catalog refuses the second view of the batch: the first is rolled back
// with it, and no array is stored or deleted, inside a transaction or not.
TEST_F(TransformTest, AFailedWriteLeavesNoRowsAndNoArrays) {
  // Three sources make a batch of three inserts, so the refusal of the second falls after one
  // success and before one row not yet tried.
  for (int64_t owner = 1; owner <= 3; ++owner) add_single("load", 48, owner);
  // RAISE(ABORT) undoes only the failing statement and keeps the transaction and its earlier
  // changes. The first view therefore disappears only because write_catalog leaves its savepoint
  // uncommitted.
  sql("CREATE TEMP TRIGGER refuse_second_view BEFORE INSERT ON main.time_series_associations "
      "WHEN NEW.time_series_type = 3 AND (SELECT count(*) FROM main.time_series_associations "
      "WHERE time_series_type = 3) >= 1 BEGIN SELECT RAISE(ABORT, 'no second view'); END;");
  memory_.backend->reset_counts();
  auto failed = transform(h(24), h(24));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), K::Sqlite) << failed.error().to_string();
  // The three rows are the sources; the view inserted before the failure is gone.
  EXPECT_EQ(all_rows(), 3);
  EXPECT_EQ(backend_writes(), 0u);

  ASSERT_TRUE(store_.begin_transaction());
  // This row is written in the same transaction before the failing call, to show that the
  // savepoint rollback reaches back no further than the derivation.
  const TimeSeriesId kept = add_single("load", 48, 4);
  ASSERT_FALSE(transform(h(24), h(24)).has_value());
  // Autocommit being off means the caller's transaction is still open and can be committed.
  EXPECT_FALSE(store_.catalog().connection().is_autocommit());
  ASSERT_TRUE(store_.commit_transaction());
  EXPECT_EQ(all_rows(), 4);
  EXPECT_EQ(views(), 0);
  EXPECT_TRUE(*store_.association_exists(kept));

  sql("DROP TRIGGER refuse_second_view;");
  memory_.backend->reset_counts();
  // All four sources are derived. Had a failed attempt left a view behind, that source would be
  // skipped as already done and the count would be lower. The zero backend writes show that
  // success, like failure, touches only the catalog.
  EXPECT_EQ(transform(h(24), h(24)), 4u);
  EXPECT_EQ(backend_writes(), 0u);
}

TEST_F(TransformTest, ATransactionSqliteRolledBackRefusesOnlyARealWrite) {
  // With no single series there is nothing to write, so nothing to refuse.
  ASSERT_TRUE(store_.begin_transaction());
  sqlite_rolls_back();
  // The empty plan returns before write_catalog is reached, so the lost transaction is never
  // noticed here.
  EXPECT_EQ(transform(h(24), h(24)), 0u);
  ASSERT_TRUE(store_.rollback_transaction());

  // The source is added before the transaction opens, so it survives the rollback and gives the
  // next derivation a row to write.
  add_single("load", 48);
  ASSERT_TRUE(store_.begin_transaction());
  sqlite_rolls_back();
  // Reading and planning still work in this state; the refusal comes when the catalog write
  // begins. Without it, the view would be written outside the transaction the caller believes is
  // open.
  expect_invalid(transform(h(24), h(24)),
                 "the open transaction was rolled back by SQLite after a failed statement, so "
                 "nothing it did remains; call rollback_transaction to discard it before writing "
                 "again");
  // The explicit rollback clears the store's state, after which the same request succeeds.
  ASSERT_TRUE(store_.rollback_transaction());
  EXPECT_EQ(views(), 0);
  EXPECT_EQ(transform(h(24), h(24)), 1u);
}

TEST_F(TransformTest, ReadOnlyAndEmptyStores) {
  // An empty store that can be written returns 0. The read-only one below is just as empty but is
  // refused, because the check for writes comes before the grids are read.
  EXPECT_EQ(transform(h(24), h(24)), 0u);
  auto catalog = MetadataStore::open_in_memory();
  ASSERT_TRUE(catalog.has_value());
  Store read_only = Store::from_parts(std::make_unique<MemoryBackend>(), std::move(*catalog),
                                      true, std::nullopt, true, std::nullopt);
  auto r = read_only.transform_single_time_series(h(24), h(24), std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), K::ReadOnlyStore);
}

}  // namespace
}  // namespace kestrava
