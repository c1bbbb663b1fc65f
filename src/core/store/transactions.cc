// Nested transactions of the Store. The catalog half is the catalog's stack
// of savepoint levels; the array half has no transactions of its own, so
// every array and time axis written inside a transaction is recorded per
// level and removed again when its level rolls back, and whatever loses its
// last reference is deleted only after the outermost commit.

#include <utility>

#include "log/log.h"
#include "store/cleanup.h"
#include "store/store.h"

namespace kestrava {

namespace {

TimeSeriesError no_transaction() {
  return TimeSeriesError::invalid_parameter("no transaction is open on this store");
}

}  // namespace

Status Store::begin_transaction() {
  KESTRAVA_TRY_VOID(refuse_if_failed());
  KESTRAVA_TRY_VOID(catalog_.begin_level());
  txn_.levels.emplace_back(txn_.written.arrays.size(), txn_.written.timestamps.size());
  KESTRAVA_DEBUG(log::target::kStore, "transaction begun", {"depth", txn_.levels.size()});
  return {};
}

Status Store::commit_transaction() {
  if (!txn_.is_open()) return fail(no_transaction());
  KESTRAVA_TRY_VOID(check_writable());
  if (txn_.levels.size() > 1) {
    // What the level did now belongs to the enclosing level.
    KESTRAVA_TRY_VOID(catalog_.commit_level());
    txn_.levels.pop_back();
    return {};
  }

  // The outermost commit. Any failure returns with the transaction open and
  // its records as they were, so the caller can still roll it all back.
  KESTRAVA_TRY(FileObjects doomed, store::unreferenced(catalog_, txn_.freed));
  if (!txn_.written.empty()) {
    const HashSet skip(doomed.arrays.begin(), doomed.arrays.end());
    KESTRAVA_TRY_VOID(write_buffer_.write_all_except(skip, *backend_));
    // The array file is whole on disk before the rows that reference it
    // become durable.
    KESTRAVA_TRY_VOID(backend_->flush());
  }
  KESTRAVA_TRY_VOID(catalog_.commit_level());
  txn_ = OpenTxn{};
  const size_t freed = doomed.arrays.size();
  const size_t axes_freed = doomed.timestamps.size();
  delete_unreferenced(std::move(doomed));
  KESTRAVA_DEBUG(log::target::kStore, "transaction committed", {"freed", freed},
                 {"axes_freed", axes_freed});
  return {};
}

Status Store::rollback_transaction() {
  if (!txn_.is_open()) return fail(no_transaction());
  if (catalog_.transaction_rolled_back()) {
    // SQLite rolled everything back after a failed statement, the rows that
    // referenced the freed objects included; only the writes are left.
    catalog_.abandon_levels();
    OpenTxn discarded = std::exchange(txn_, OpenTxn{});
    KESTRAVA_WARN(log::target::kStore, "transaction had been rolled back by SQLite; discarding it",
                  {"levels", discarded.levels.size()});
    unwind_written(std::move(discarded.written));
    return {};
  }

  KESTRAVA_TRY_VOID(catalog_.rollback_level());
  invalidate_shared_sets();
  const auto [arrays_mark, axes_mark] = txn_.levels.back();
  txn_.levels.pop_back();
  FileObjects level_writes;
  auto cut = [](std::vector<ContentHash>& from, size_t mark, std::vector<ContentHash>& to) {
    if (mark > from.size()) fatal("a transaction level's mark lies past its written record");
    to.assign(std::make_move_iterator(from.begin() + static_cast<std::ptrdiff_t>(mark)),
              std::make_move_iterator(from.end()));
    from.resize(mark);
  };
  cut(txn_.written.arrays, arrays_mark, level_writes.arrays);
  cut(txn_.written.timestamps, axes_mark, level_writes.timestamps);
  // The rolled-back removals restored their rows, so nothing freed by the
  // outermost level is doomed any more; an inner level's entries are
  // re-checked at the outermost commit.
  if (!txn_.is_open()) txn_ = OpenTxn{};
  unwind_written(std::move(level_writes));
  // A transaction SQLite rolled back under the level is told now. A failed
  // array file is not: a rollback leaves nothing written.
  KESTRAVA_TRY_VOID(check_attached());
  KESTRAVA_TRY_VOID(catalog_.check_writable());
  KESTRAVA_DEBUG(log::target::kStore, "transaction rolled back", {"level", txn_.levels.size()});
  return {};
}

void Store::unwind_written(FileObjects level_writes) {
  // Pending arrays never reached the array file: taking them out is all.
  std::erase_if(level_writes.arrays,
                [this](const ContentHash& h) { return write_buffer_.remove(h); });
  auto unreferenced = store::unreferenced(catalog_, level_writes);
  if (!unreferenced) {
    KESTRAVA_WARN(log::target::kStore,
                  "could not decide which of a rolled-back transaction's writes to remove; left "
                  "in the file for compaction",
                  {"error", unreferenced.error().to_string()});
    return;
  }
  remove_writes(std::move(*unreferenced));
}

Status Store::set_write_buffer_bytes(size_t bytes) {
  KESTRAVA_TRY_VOID(write_buffer_.set_budget(bytes));
  return write_buffer_.evict_over_budget(*backend_);
}

Status Store::flush() {
  KESTRAVA_TRY_VOID(refuse_if_failed());
  KESTRAVA_TRY(const bool moved, catalog_.checkpoint());
  // A checkpoint that readers elsewhere held back may have left the log
  // unsynced; one that moved it all synced the catalog file.
  if (!moved) KESTRAVA_TRY_VOID(catalog_.sync_log());
  KESTRAVA_TRY_VOID(write_buffer_.write_all_except({}, *backend_));
  return backend_->flush();
}

}  // namespace kestrava
