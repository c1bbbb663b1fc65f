// Nested transactions of the Store: levels, the write buffer in use, the
// outermost commit and its failures, rollbacks, and a transaction SQLite
// rolled back by itself.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "catalog_tables/store_attributes.h"
#include "metadata/metadata_store.h"
#include "storage/hdf5/backend.h"
#include "storage/memory.h"
#include "file_name.h"
#include "store/store.h"
#include "testing/add_requests.h"
#include "testing/catalog.h"
#include "testing/log_capture.h"
#include "testing/owned_faulty_backend.h"
#include "testing/temp_dir.h"

namespace kestrava {
namespace {

using ::testing::HasSubstr;
using testing::add_request;
using testing::BackendOp;
using testing::deterministic_series;
using testing::single_series;
using K = TimeSeriesError::Kind;

constexpr std::string_view kRolledBackText =
    "the open transaction was rolled back by SQLite after a failed statement, so nothing it did "
    "remains; call rollback_transaction to discard it before writing again";

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}
void must(Status s) {
  if (!s) throw std::runtime_error(s.error().to_string());
}

ContentHash hash_of(const AddRequest& r) { return hash::array_hash(r.time_series.data()); }

// A store whose backend sits behind the fault injector: in memory, or an
// HDF5 array file with an attached catalog that can be reopened.
class TxnTest : public ::testing::Test {
 protected:
  Store memory_store() {
    auto backend =
        std::make_unique<testing::OwnedFaultyBackend>(std::make_unique<MemoryBackend>());
    backend_ = backend.get();
    return Store::from_parts(std::move(backend), must(MetadataStore::open_in_memory()), false,
                             std::nullopt, true, std::nullopt);
  }
  Store disk_store() {
    auto h5 = must(Hdf5Backend::create(path_.string(), CompressionPolicy::deflate(3, true)));
    auto backend = std::make_unique<testing::OwnedFaultyBackend>(std::move(h5));
    backend_ = backend.get();
    auto catalog = must(MetadataStore::open_path(append_to_file_name(path_, ".sqlite"), false));
    return Store::from_parts(std::move(backend), std::move(catalog), false, path_, false,
                             std::nullopt);
  }
  Store reopen() { return must(Store::open_with_catalog(path_, false, CatalogMode::Attached)); }

  static int64_t rows(Store& s) {
    return testing::query_i64(s.catalog().connection(),
                              "SELECT count(*) FROM time_series_associations");
  }
  // Whether the array file (past the fault injector) holds the array.
  static bool stored(Store& s, const AddRequest& r) {
    return must(s.backend().contains(hash_of(r)));
  }
  size_t block_writes() const {
    return backend_->calls(BackendOp::PutPackedBlock) + backend_->calls(BackendOp::PutArray);
  }

  testing::TempDir dir_;
  std::filesystem::path path_ = dir_.file("store.h5");
  testing::OwnedFaultyBackend* backend_ = nullptr;
};

TEST_F(TxnTest, CommitAndRollbackNeedAnOpenLevel) {
  Store s = memory_store();
  for (auto op : {&Store::commit_transaction, &Store::rollback_transaction}) {
    const Status st = (s.*op)();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), TimeSeriesError::invalid_parameter("no transaction is open on this store"));
  }
  must(s.begin_transaction());
  must(s.commit_transaction());
  EXPECT_FALSE(s.commit_transaction());
}

TEST_F(TxnTest, LevelsAreNamedSavepointsAndNestWithoutLimit) {
  Store s = memory_store();
  testing::LogCapture capture("kestrava_core::store=debug");
  for (int i = 0; i < 3; ++i) must(s.begin_transaction());
  EXPECT_EQ(s.txn().levels.size(), 3u);
  // The open savepoints carry the levels' names, counted from 0.
  auto& conn = s.catalog().connection();
  EXPECT_TRUE(conn.execute_batch("ROLLBACK TO kestrava_txn_2;"));
  EXPECT_FALSE(conn.execute_batch("ROLLBACK TO kestrava_txn_3;"));
  must(s.rollback_transaction());
  must(s.begin_transaction());
  must(s.commit_transaction());
  must(s.commit_transaction());
  EXPECT_TRUE(s.in_transaction());
  must(s.commit_transaction());
  EXPECT_FALSE(s.in_transaction());
  EXPECT_TRUE(s.catalog().connection().is_autocommit());
  const auto lines = capture.lines();
  EXPECT_THAT(lines.front(), HasSubstr("transaction begun"));
  EXPECT_THAT(lines.front(), HasSubstr("depth=1"));
  EXPECT_THAT(lines.back(), HasSubstr("transaction committed"));
}

TEST_F(TxnTest, RolledBackInnerLevelLeavesOnlyTheOuterRows) {
  // B's array pending in the buffer (default budget), or already in the
  // array file (budget 1): either way it is gone after the commit.
  for (const size_t budget : {WriteBuffer::kDefaultBudget, size_t{1}}) {
    SCOPED_TRACE(budget);
    std::filesystem::remove(path_);
    std::filesystem::remove(append_to_file_name(path_, ".sqlite"));
    const AddRequest a = add_request(single_series("a", Period::fixed_millis(testing::kHourMs), 24, 0));
    const AddRequest b = add_request(single_series("b", Period::fixed_millis(testing::kHourMs), 24, 500));
    {
      Store s = disk_store();
      must(s.set_write_buffer_bytes(budget));
      must(s.begin_transaction());
      const TimeSeriesId id_a = must(s.add(a));
      must(s.begin_transaction());
      must(s.add(b));
      EXPECT_EQ(stored(s, b), budget == 1);
      must(s.rollback_transaction());
      EXPECT_FALSE(stored(s, b));
      EXPECT_FALSE(s.write_buffer().contains(hash_of(b)));
      must(s.commit_transaction());
      EXPECT_EQ(rows(s), 1);
      EXPECT_TRUE(must(s.get_metadata_by_id(id_a)).has_value());
    }
    Store s = reopen();
    EXPECT_EQ(rows(s), 1);
    EXPECT_TRUE(stored(s, a));
    EXPECT_FALSE(stored(s, b));
  }
}

TEST_F(TxnTest, RollbackOfTheOuterLevelUndoesEveryLevel) {
  Store s = memory_store();
  const AddRequest a = add_request(single_series("a", Period::fixed_millis(testing::kHourMs), 24, 0));
  const AddRequest fc = add_request(deterministic_series("fc"));
  const AddRequest ns =
      add_request(NonSequentialTimeSeries(testing::hours(3), testing::ramp({3}, 70), "ns"));
  must(s.begin_transaction());
  must(s.add(a));
  must(s.begin_transaction());
  must(s.add(fc));
  must(s.add(ns));
  must(s.commit_transaction());
  EXPECT_TRUE(stored(s, fc));  // datasets of their own are written at once
  EXPECT_EQ(s.backend().timestamp_hashes().size(), 1u);
  must(s.rollback_transaction());
  EXPECT_FALSE(s.in_transaction());
  EXPECT_EQ(rows(s), 0);
  for (const AddRequest* r : {&a, &fc, &ns}) EXPECT_FALSE(stored(s, *r));
  EXPECT_TRUE(s.backend().timestamp_hashes().empty());
  EXPECT_TRUE(s.write_buffer().is_empty());
  EXPECT_TRUE(s.txn().written.empty());
  EXPECT_TRUE(s.txn().shared_sets.axis_hashes.empty());
}

TEST_F(TxnTest, RolledBackLevelKeepsAnArrayASurvivingRowReferences) {
  Store s = memory_store();
  const AddRequest a = add_request(single_series("a"));
  must(s.add(a));
  must(s.begin_transaction());
  must(s.add(add_request(single_series("same values, other name"))));
  must(s.rollback_transaction());
  EXPECT_TRUE(stored(s, a));
  EXPECT_EQ(rows(s), 1);
}

// A removal inside a transaction only records what it freed: the array
// goes at the outermost commit, and a rollback keeps it.
TEST_F(TxnTest, RemovalsFreeArraysAtTheOutermostCommitOnly) {
  Store s = memory_store();
  const AddRequest a = add_request(single_series("a", Period::fixed_millis(testing::kHourMs), 24, 0));
  const AddRequest shared = add_request(single_series("b", Period::fixed_millis(testing::kHourMs), 24, 50));
  const TimeSeriesId id_a = must(s.add(a));
  const TimeSeriesId id_b = must(s.add(shared));
  const TimeSeriesId id_b2 = must(s.add(add_request(single_series("b2", Period::fixed_millis(testing::kHourMs), 24, 50))));

  must(s.begin_transaction());
  must(s.remove_by_ids(std::vector{id_a, id_b}));
  must(s.rollback_transaction());
  EXPECT_TRUE(stored(s, a));
  EXPECT_EQ(rows(s), 3);

  must(s.begin_transaction());
  must(s.begin_transaction());
  must(s.remove_by_ids(std::vector{id_a, id_b}));
  must(s.commit_transaction());
  EXPECT_TRUE(stored(s, a));  // an inner commit deletes nothing
  must(s.commit_transaction());
  EXPECT_FALSE(stored(s, a));
  EXPECT_TRUE(stored(s, shared));  // row b2 still references it
  EXPECT_EQ(must(s.get_metadata_by_id(id_b2)).has_value(), true);
}

// A packed array freed and re-added inside one transaction is written once
// and survives the commit.
TEST_F(TxnTest, ArrayFreedAndAddedAgainInOneTransactionSurvives) {
  Store s = memory_store();
  const AddRequest a = add_request(single_series("a"));
  const TimeSeriesId id = must(s.add(a));
  must(s.begin_transaction());
  must(s.remove_by_ids(std::vector{id}));
  must(s.add(add_request(single_series("again"))));  // the same values
  must(s.commit_transaction());
  EXPECT_TRUE(stored(s, a));
  EXPECT_EQ(rows(s), 1);
}

TEST_F(TxnTest, PackedAddsWaitForTheOutermostCommitAndAreReadMeanwhile) {
  Store s = memory_store();
  std::vector<AddRequest> requests;
  for (int i = 0; i < 10; ++i)
    requests.push_back(add_request(
        single_series(fmt::format("s{}", i), Period::fixed_millis(testing::kHourMs), 24, 100.0 * i)));
  must(s.begin_transaction());
  std::vector<TimeSeriesId> ids;
  for (const AddRequest& r : requests) ids.push_back(must(s.add(r)));
  must(s.begin_transaction());
  must(s.commit_transaction());  // an inner commit touches no array
  EXPECT_EQ(block_writes(), 0u);
  ASSERT_EQ(s.write_buffer().blocks().size(), 1u);
  EXPECT_EQ(s.write_buffer().blocks().begin()->second.hashes.size(), 10u);

  // Reads inside the transaction see the pending arrays as stored ones.
  std::vector<TimeSeriesData> pending;
  for (const TimeSeriesId id : ids) pending.push_back(must(s.read_by_id(id, {})));
  EXPECT_EQ(must(s.read_by_ids(ids, {})), pending);

  must(s.commit_transaction());
  EXPECT_EQ(backend_->calls(BackendOp::PutPackedBlock), 1u);
  EXPECT_EQ(backend_->calls(BackendOp::Flush), 1u);
  EXPECT_TRUE(s.write_buffer().is_empty());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(stored(s, requests[i]));
    EXPECT_EQ(must(s.read_by_id(ids[i], {})), pending[i]);
    EXPECT_EQ(pending[i].data(), requests[i].time_series.data());
  }
}

// A request may borrow its series; a pending block keeps a copy of its own,
// so the borrowed value may go once the add returns.
TEST_F(TxnTest, PendingBlocksOutliveTheSeriesAnAddBorrowed) {
  Store s = memory_store();
  const TypedArray expected = testing::ramp({24}, 5);
  must(s.begin_transaction());
  TimeSeriesId id;
  {
    const auto lent = std::make_unique<SingleTimeSeries>(
        single_series("a", Period::fixed_millis(testing::kHourMs), 24, 5));
    id = must(s.add(AddRequest{.owner_id = 7,
                               .owner_type = "Generator",
                               .owner_category = OwnerCategory::Component,
                               .time_series = RequestSeries::borrow(*lent),
                               .features = {}}));
  }
  EXPECT_EQ(must(s.read_by_id(id, {})).data(), expected);
  must(s.commit_transaction());
  EXPECT_EQ(must(s.read_by_id(id, {})).data(), expected);
}

TEST_F(TxnTest, BudgetBoundsThePendingBytes) {
  Store s = memory_store();
  EXPECT_EQ(s.write_buffer_bytes(), 134'217'728u);
  const Status zero = s.set_write_buffer_bytes(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(),
            TimeSeriesError::invalid_parameter("write_buffer_bytes must be greater than zero"));
  EXPECT_EQ(s.write_buffer_bytes(), 134'217'728u);

  must(s.begin_transaction());
  must(s.add(add_request(single_series("a", Period::fixed_millis(testing::kHourMs), 24, 0))));
  must(s.add(add_request(single_series("b", Period::fixed_millis(2 * testing::kHourMs), 24, 300))));
  EXPECT_EQ(s.write_buffer().blocks().size(), 2u);
  // Lowering the budget below what is pending writes the blocks out now.
  must(s.set_write_buffer_bytes(1));
  EXPECT_TRUE(s.write_buffer().is_empty());
  EXPECT_EQ(block_writes(), 2u);
  // With a budget of 1 every packed add is written at once.
  must(s.add(add_request(single_series("c", Period::fixed_millis(testing::kHourMs), 24, 50))));
  EXPECT_TRUE(s.write_buffer().is_empty());
  EXPECT_EQ(block_writes(), 3u);
  must(s.rollback_transaction());
  EXPECT_EQ(rows(s), 0);
  EXPECT_EQ(backend_->calls(BackendOp::RemoveArray), 3u);
}

TEST_F(TxnTest, FlushInsideATransactionWritesBlocksThatARollbackStillRemoves) {
  Store s = memory_store();
  const AddRequest a = add_request(single_series("a"));
  must(s.begin_transaction());
  must(s.add(a));
  EXPECT_FALSE(stored(s, a));
  must(s.flush());
  EXPECT_TRUE(stored(s, a));
  EXPECT_TRUE(s.in_transaction());
  must(s.rollback_transaction());
  EXPECT_FALSE(stored(s, a));
}

TEST_F(TxnTest, ReadOnlyCatalogRefusesToBegin) {
  { Store s = disk_store(); }
  Store s = must(Store::open_with_catalog(path_, true, CatalogMode::Attached));
  const Status st = s.begin_transaction();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), K::ReadOnlyStore);
  EXPECT_FALSE(s.in_transaction());
  EXPECT_TRUE(s.flush());  // nothing to write, nothing refused
}

// A failed add inside a transaction leaves no row of its own, and the
// transaction's earlier work stands.
TEST_F(TxnTest, FailedAddInsideATransactionKeepsTheTransaction) {
  Store s = memory_store();
  const AddRequest a = add_request(single_series("a"), {{"k", FeatureValue::Int(1)}});
  must(s.begin_transaction());
  must(s.add(a));
  const auto dup = s.add(add_request(single_series("a", Period::fixed_millis(testing::kHourMs), 24, 9),
                                     {{"k", FeatureValue::Int(1)}}));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), K::DuplicateTimeSeries);
  EXPECT_EQ(s.write_buffer().blocks().begin()->second.hashes.size(), 1u);
  must(s.commit_transaction());
  EXPECT_EQ(rows(s), 1);
  EXPECT_TRUE(stored(s, a));
}

// SQLite rolls the whole transaction back when a statement finds the
// database full; the store then refuses every write until the rollback.
TEST_F(TxnTest, TransactionRolledBackBySqliteIsRefusedUntilRolledBack) {
  Store s = memory_store();
  const AddRequest before = add_request(single_series("before"));
  must(s.add(before));
  auto& conn = s.catalog().connection();
  must(s.begin_transaction());
  const AddRequest fc = add_request(deterministic_series("fc"));
  must(s.add(fc));  // a dataset of its own, written at once
  const int64_t pages = testing::query_i64(conn, "PRAGMA page_count");
  must(conn.execute_batch(fmt::format("PRAGMA max_page_count = {};", pages)));
  Features big;
  for (int i = 0; i < 200; ++i) big.emplace(fmt::format("feature_{:03}", i), FeatureValue::Str(std::string(200, 'x')));
  const auto full = s.add(add_request(single_series("full"), big));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), K::Sqlite);
  ASSERT_TRUE(conn.is_autocommit());
  must(conn.execute_batch("PRAGMA max_page_count = 1000000;"));

  const std::vector<std::function<Status()>> refused = {
      [&] { return s.begin_transaction(); },
      [&] { return s.commit_transaction(); },
      [&]() -> Status {
        auto r = s.add(add_request(single_series("later")));
        if (!r) return fail(std::move(r).error());
        return {};
      },
      [&] { return StoreAttributes(s).set_store_attribute("k", "v"); },
  };
  for (size_t i = 0; i < refused.size(); ++i) {
    const Status st = refused[i]();
    ASSERT_FALSE(st) << i;
    EXPECT_EQ(st.error(), TimeSeriesError::invalid_parameter(std::string(kRolledBackText))) << i;
  }
  testing::LogCapture capture("kestrava_core::store=warn");
  must(s.rollback_transaction());
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_THAT(capture.lines().front(),
              HasSubstr("transaction had been rolled back by SQLite; discarding it"));
  EXPECT_THAT(capture.lines().front(), HasSubstr("levels=1"));
  EXPECT_FALSE(s.in_transaction());
  EXPECT_FALSE(stored(s, fc));
  EXPECT_TRUE(stored(s, before));
  EXPECT_EQ(rows(s), 1);
  must(s.add(add_request(single_series("after", Period::fixed_millis(testing::kHourMs), 24, 7))));
  EXPECT_EQ(rows(s), 2);
}

TEST_F(TxnTest, ClosingWithATransactionOpenKeepsNothingOfIt) {
  const AddRequest fc = add_request(deterministic_series("fc"));
  const AddRequest a = add_request(single_series("a"));
  {
    Store s = disk_store();
    must(s.begin_transaction());
    must(s.add(fc));
    must(s.add(a));
  }
  Store s = reopen();
  EXPECT_EQ(rows(s), 0);
  EXPECT_FALSE(stored(s, a));  // it never left the write buffer
  // Written at once, it stays in the file unreferenced until compaction.
  EXPECT_TRUE(stored(s, fc));
  must(s.add(a));
  EXPECT_EQ(rows(s), 1);
}

// A failure at each step of the outermost commit leaves the transaction
// open; rolling it back then leaves the store as it was before the
// transaction began, in the open store and after a reopen.
TEST_F(TxnTest, FailedOutermostCommitRollsBackToTheStoreBefore) {
  struct Case {
    std::string name;
    std::function<void(testing::OwnedFaultyBackend&, Store&)> arm;
  };
  const TimeSeriesError boom = TimeSeriesError::io("injected");
  const std::vector<Case> cases = {
      {"first block write",
       [&](auto& b, Store&) { b.fail_nth(BackendOp::PutPackedBlock, 1, boom); }},
      {"second block write",
       [&](auto& b, Store&) { b.fail_nth(BackendOp::PutPackedBlock, 2, boom); }},
      {"flush", [&](auto& b, Store&) { b.fail_nth(BackendOp::Flush, 1, boom); }},
      {"release",
       [](auto&, Store& s) {
         // The commit hook turns the commit into a failure.
         sqlite3_commit_hook(s.catalog().connection().raw(), [](void*) { return 1; }, nullptr);
       }},
  };
  const Period hour = Period::fixed_millis(testing::kHourMs);
  const Period two_hours = Period::fixed_millis(2 * testing::kHourMs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    std::filesystem::remove(append_to_file_name(path_, ".sqlite"));
    const AddRequest kept = add_request(single_series("kept", hour, 24, 1000));
    std::vector<AddRequest> txn = {
        add_request(single_series("a", hour, 24, 0)),
        add_request(single_series("b", hour, 24, 100)),
        add_request(single_series("c", two_hours, 24, 200)),
        add_request(single_series("d", two_hours, 24, 300)),
        add_request(deterministic_series("fc")),
        add_request(NonSequentialTimeSeries(testing::hours(3), testing::ramp({3}, 70), "ns")),
    };
    std::string catalog_before;
    {
      Store s = disk_store();
      must(s.add(kept));
      catalog_before = testing::snapshot(s.catalog().connection());
      must(s.begin_transaction());
      for (const AddRequest& r : txn) must(s.add(r));
      c.arm(*backend_, s);
      const Status failed = s.commit_transaction();
      ASSERT_FALSE(failed);
      sqlite3_commit_hook(s.catalog().connection().raw(), nullptr, nullptr);
      backend_->disarm(BackendOp::PutPackedBlock);
      backend_->disarm(BackendOp::Flush);
      EXPECT_TRUE(s.in_transaction());
      must(s.rollback_transaction());
      EXPECT_FALSE(s.in_transaction());
      EXPECT_EQ(testing::snapshot(s.catalog().connection()), catalog_before);
      for (const AddRequest& r : txn) EXPECT_FALSE(stored(s, r)) << r.time_series.name();
      EXPECT_TRUE(s.backend().timestamp_hashes().empty());
      // Still usable: the same work commits now.
      must(s.begin_transaction());
      for (const AddRequest& r : txn) must(s.add(r));
      must(s.rollback_transaction());
    }
    Store s = reopen();
    EXPECT_EQ(testing::snapshot(s.catalog().connection()), catalog_before);
    EXPECT_TRUE(stored(s, kept));
    // The packed columns are free again. A dataset of its own that a
    // completed flush made durable may stay in the file, unreferenced, until
    // compaction; no row refers to it.
    for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(stored(s, txn[i])) << txn[i].time_series.name();
    must(s.begin_transaction());
    for (const AddRequest& r : txn) must(s.add(r));
    must(s.commit_transaction());
    EXPECT_EQ(rows(s), 7);
  }
}

}  // namespace
}  // namespace kestrava
