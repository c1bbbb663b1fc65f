// Removing series: rows leave the catalog inside one savepoint per call, so a
// call removes everything it names or nothing; the arrays (and, when clearing,
// the time axes) that no remaining row references then leave the array file,
// at once outside a transaction and at the outermost commit inside one.
#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "log/log.h"
#include "metadata/family_probe.h"
#include "metadata/filter.h"
#include "metadata/reports.h"
#include "metadata/rows.h"
#include "store/cleanup.h"
#include "store/store.h"

namespace kestrava {

namespace {

Result<ContentHash> stored_hash(const std::vector<uint8_t>& bytes, std::string_view column) {
  if (auto h = hash::from_bytes(bytes)) return *h;
  return integrity("malformed catalog row: {} is {} bytes, expected 32", column, bytes.size());
}

// A removed SingleTimeSeries, reduced to what the derived-view check asks:
// its series family and its array.
struct RemovedSingle {
  int64_t owner_id = 0;
  OwnerCategory owner_category = OwnerCategory::Component;
  std::string name;
  std::optional<Period> resolution;
  ContentHash features_hash;
  ContentHash data_hash;

  auto key() const {
    return std::tie(owner_id, owner_category, name, resolution, features_hash, data_hash);
  }
};

// Refuses the removal when a removed SingleTimeSeries still backs a
// DeterministicSingleTimeSeries view and no SingleTimeSeries of that family
// holds the array any more. Runs after every deletion of the call, so a view
// removed in the same call no longer counts.
Status check_no_orphaned_views(MetadataStore& catalog, const std::vector<RemovedSingle>& removed) {
  std::vector<const RemovedSingle*> checked;
  for (const RemovedSingle& r : removed) {
    if (std::any_of(checked.begin(), checked.end(),
                    [&](const RemovedSingle* c) { return c->key() == r.key(); }))
      continue;
    checked.push_back(&r);
    metadata::FamilyKey key{.owner_id = r.owner_id,
                            .owner_category = r.owner_category,
                            .name = r.name,
                            .resolution = r.resolution,
                            .features_hash = r.features_hash,
                            .time_series_type = TimeSeriesType::DeterministicSingleTimeSeries};
    KESTRAVA_TRY(const bool view, metadata::forecast_family_conflict_on_array(catalog, key,
                                                                              r.data_hash));
    if (!view) continue;
    key.time_series_type = TimeSeriesType::SingleTimeSeries;
    KESTRAVA_TRY(const bool source, metadata::forecast_family_conflict_on_array(catalog, key,
                                                                                r.data_hash));
    if (source) continue;
    return invalid(
        "cannot remove SingleTimeSeries '{}' (owner {}): it backs a "
        "DeterministicSingleTimeSeries; remove the derived forecast first",
        r.name, r.owner_id);
  }
  return {};
}

}  // namespace

Result<uint64_t> Store::remove_by_ids(std::span<const TimeSeriesId> ids) {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "remove_by_ids",
                {"count", ids.size()});
  return remove_by_ids_checking_owner(ids, std::nullopt);
}

Result<uint64_t> Store::remove_by_ids_for_owner(std::span<const TimeSeriesId> ids,
                                                int64_t owner_id, OwnerCategory category) {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "remove_by_ids_for_owner",
                {"owner", owner_id}, {"count", ids.size()});
  return remove_by_ids_checking_owner(ids, std::pair{owner_id, category});
}

Result<uint64_t> Store::remove_by_ids_checking_owner(
    std::span<const TimeSeriesId> ids, std::optional<std::pair<int64_t, OwnerCategory>> owner) {
  if (read_only_) return fail(TimeSeriesError::read_only_store());
  KESTRAVA_TRY(sqlite::Savepoint savepoint, begin_catalog_write());

  std::unordered_set<int64_t> handled;
  std::vector<ContentHash> data_hashes;
  std::vector<RemovedSingle> singles;
  for (const TimeSeriesId id : ids) {
    if (!handled.insert(id.value).second) continue;
    KESTRAVA_TRY(metadata::RemovalRow row, catalog_.row_for_removal(id));
    const auto category = owner_category_from_code(row.owner_category);
    if (!category) return integrity("bad owner_category code {}", row.owner_category);
    if (owner && (row.owner_id != owner->first || *category != owner->second))
      return fail(TimeSeriesError::owner_mismatch(id.value, owner->first,
                                                  owner_category_name(owner->second),
                                                  row.owner_id, owner_category_name(*category)));
    KESTRAVA_TRY_VOID(catalog_.delete_row(id));

    KESTRAVA_TRY(const ContentHash data_hash, stored_hash(row.data_hash, "data_hash"));
    KESTRAVA_TRY(const ContentHash features_hash, stored_hash(row.features_hash, "features_hash"));
    const auto type = time_series_type::from_code(row.type_code);
    if (!type) return integrity("bad time_series_type code {}", row.type_code);
    std::optional<Period> resolution;
    if (row.resolution) {
      KESTRAVA_TRY(resolution, metadata::parse_stored_period(*row.resolution));
    }

    data_hashes.push_back(data_hash);
    if (*type == TimeSeriesType::SingleTimeSeries)
      singles.push_back(RemovedSingle{row.owner_id, *category, std::move(row.name), resolution,
                                      features_hash, data_hash});
  }
  KESTRAVA_TRY_VOID(check_no_orphaned_views(catalog_, singles));
  FileObjects freed;
  KESTRAVA_TRY(freed.arrays,
               catalog_.unreferenced_hashes(data_hashes, metadata::HashColumn::Data));
  KESTRAVA_TRY_VOID(savepoint.commit());

  release_freed(std::move(freed));
  return static_cast<uint64_t>(handled.size());
}

Result<uint64_t> Store::remove_by_filter(const ListFilter& filter) {
  KESTRAVA_TRY_VOID(check_open_for_writes());
  KESTRAVA_TRY(const auto rows, catalog_.list(MetadataFilter{.where = filter}, nullptr));
  if (rows.empty()) return uint64_t{0};
  std::vector<TimeSeriesId> ids;
  ids.reserve(rows.size());
  for (const TimeSeriesMetadata& row : rows) {
    if (!row.id) fatal("a listed catalog row carries no id");
    ids.push_back(*row.id);
  }
  return remove_by_ids(ids);
}

Result<uint64_t> Store::clear_time_series(std::optional<std::pair<int64_t, OwnerCategory>> owner) {
  // A full clear deletes feature sets the cache may name as written.
  txn_.shared_sets = SharedSetCache{};
  if (read_only_) return fail(TimeSeriesError::read_only_store());
  KESTRAVA_TRY(sqlite::Savepoint savepoint, begin_catalog_write());
  KESTRAVA_TRY(const metadata::ClearedRows cleared, catalog_.clear_rows(owner));
  FileObjects freed;
  KESTRAVA_TRY(freed.arrays,
               catalog_.unreferenced_hashes(cleared.data_hashes, metadata::HashColumn::Data));
  KESTRAVA_TRY_VOID(savepoint.commit());

  if (auto axes = orphaned_timestamp_vectors())
    freed.timestamps = std::move(*axes);
  else
    KESTRAVA_WARN(log::target::kStore, "cleared time series; time axes left for compaction",
                  {"error", axes.error().to_string()});
  if (in_transaction()) KESTRAVA_TRY_VOID(check_writable());
  release_freed(std::move(freed));
  return cleared.removed;
}

Result<std::vector<ContentHash>> Store::orphaned_timestamp_vectors() {
  KESTRAVA_TRY(const metadata::ReferencedTimeAxes referenced,
               catalog_.referenced_timestamp_hashes());
  if (!referenced.problems.empty())
    return integrity("cannot sweep timestamp vectors: {}", referenced.problems.front());
  std::vector<ContentHash> out;
  for (const ContentHash& h : backend_->timestamp_hashes())
    if (!referenced.hashes.contains(h)) out.push_back(h);
  std::sort(out.begin(), out.end(),
            [](const ContentHash& a, const ContentHash& b) { return a.bytes < b.bytes; });
  return out;
}

void Store::release_freed(FileObjects freed) {
  if (freed.empty()) return;
  if (in_transaction()) {
    txn_.freed.append(std::move(freed));
    return;
  }
  delete_unreferenced(std::move(freed));
}

void Store::delete_unreferenced(FileObjects objects) {
  if (objects.empty()) return;
  if (catalog_in_memory_ && path_) {
    // The catalog file on disk still references these: deleting them would
    // leave the on-disk pair with rows whose arrays are gone. Arrays still
    // pending in the write buffer never reached the file and may go.
    for (const ContentHash& h : objects.arrays) (void)write_buffer_.remove(h);
    KESTRAVA_DEBUG(log::target::kStore,
                   "catalog held in memory; unreferenced objects left in the array file",
                   {"arrays", objects.arrays.size()}, {"axes", objects.timestamps.size()});
    return;
  }
  // The commit that freed them is on the disk before they go: a power cut
  // may lose that commit, and the rows it deleted would be back.
  if (Status synced = catalog_.sync_log(); !synced) {
    KESTRAVA_WARN(log::target::kStore,
                  "catalog not synced; unreferenced objects left in the array file",
                  {"error", synced.error().to_string()});
    return;
  }
  remove_writes(std::move(objects));
  // Deleted objects are final when the call returns, as the rows are.
  if (auto flushed = backend_->flush(); !flushed)
    KESTRAVA_WARN(log::target::kStore, "could not remove unreferenced objects from the array file",
                  {"error", flushed.error().to_string()});
}

}  // namespace kestrava
