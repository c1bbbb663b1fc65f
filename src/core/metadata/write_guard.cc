// The one gate of catalog writes: the check a write passes first, the
// per-call savepoint and the savepoints of a transaction's levels.
#include <fmt/format.h>

#include "metadata/metadata_store.h"

namespace kestrava {

MetadataStore::~MetadataStore() {
  // A forked child runs no SQL on its parent's transaction: dropping the
  // levels' guards would roll it back through the inherited connection.
  if (::getpid() != owner_) abandon_levels();
  while (!levels_.empty()) levels_.pop_back();
}

bool MetadataStore::transaction_rolled_back() const {
  return !levels_.empty() && conn_.is_autocommit();
}

Status MetadataStore::check_writable() const {
  if (::getpid() != owner_) return fail(TimeSeriesError::forked_writer(owner_));
  if (transaction_rolled_back())
    return invalid(
        "the open transaction was rolled back by SQLite after a failed statement, so nothing it "
        "did remains; call rollback_transaction to discard it before writing again");
  // Checked here, not left to SQLite: a read-only catalog that is a writable
  // in-memory copy would otherwise accept the savepoint.
  if (read_only_) return fail(TimeSeriesError::read_only_store());
  return {};
}

Result<sqlite::Savepoint> MetadataStore::savepoint() {
  KESTRAVA_TRY_VOID(check_writable());
  return sqlite::Savepoint::begin(conn_, kCallSavepoint);
}

Status MetadataStore::begin_level() {
  KESTRAVA_TRY_VOID(check_writable());
  KESTRAVA_TRY(sqlite::Savepoint level,
               sqlite::Savepoint::begin(
                   conn_, fmt::format("{}{}", kLevelSavepointPrefix, levels_.size())));
  levels_.push_back(std::move(level));
  return {};
}

Status MetadataStore::commit_level() {
  if (levels_.empty()) fatal("a transaction level was committed with none open");
  KESTRAVA_TRY_VOID(levels_.back().commit());
  levels_.pop_back();
  return {};
}

Status MetadataStore::rollback_level() {
  if (levels_.empty()) fatal("a transaction level was rolled back with none open");
  KESTRAVA_TRY_VOID(levels_.back().rollback());
  levels_.pop_back();
  return {};
}

void MetadataStore::abandon_levels() {
  for (sqlite::Savepoint& level : levels_) level.abandon();
  levels_.clear();
}

}  // namespace kestrava
