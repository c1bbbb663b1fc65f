// The add path of the Store: validated requests become stored arrays, stored
// time axes and catalog rows, all or nothing.

#include <unordered_set>
#include <utility>

#include "log/log.h"
#include "metadata/filter.h"
#include "storage/write_buffer.h"
#include "store/forecast_family.h"
#include "store/store.h"

namespace kestrava {

Result<TimeSeriesId> Store::add(AddRequest request) {
  KESTRAVA_TRY(auto ids, add_requests(std::span<const AddRequest>(&request, 1)));
  if (ids.size() != 1) fatal("an add of one request returned another number of ids");
  return ids.front();
}

Result<std::vector<TimeSeriesId>> Store::add_time_series_bulk(
    std::span<const AddRequest> requests) {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "add_time_series_bulk",
                {"count", requests.size()});
  return add_requests(requests);
}

Result<std::vector<TimeSeriesId>> Store::add_requests(std::span<const AddRequest> requests) {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "add_requests",
                {"count", requests.size()});
  KESTRAVA_TRY_VOID(check_writable());
  if (requests.empty()) return std::vector<TimeSeriesId>{};

  // Validation of the whole list precedes every write.
  std::vector<RequestParts> parts;
  parts.reserve(requests.size());
  hash::CallArrayHashes hashes;
  for (const AddRequest& r : requests) {
    KESTRAVA_TRY(auto p, build_request_parts(r, &hashes));
    parts.push_back(std::move(p));
  }

  SharedSetCache cache = in_transaction() ? std::exchange(txn_.shared_sets, {}) : SharedSetCache{};
  FileObjects written;
  auto ids = write_and_insert(requests, parts, cache, written);
  if (!ids) {
    // The savepoint of the call is gone by now, so no row references what
    // the call stored; a transaction keeps the empty cache left in its place.
    remove_writes(std::move(written));
    return fail(std::move(ids).error());
  }
  if (in_transaction()) {
    txn_.shared_sets = std::move(cache);
    txn_.written.append(std::move(written));
  }
  KESTRAVA_DEBUG(log::target::kStore, "add committed", {"count", ids->size()});
  return ids;
}

Result<std::vector<TimeSeriesId>> Store::write_and_insert(std::span<const AddRequest> requests,
                                                          std::span<const RequestParts> parts,
                                                          SharedSetCache& cache,
                                                          FileObjects& written) {
  for (const RequestParts& p : parts) {
    if (!p.group.is_irregular()) continue;
    const ContentHash& axis = p.group.time_axis();
    if (!cache.axis_hashes.insert(axis).second) continue;
    if (!p.metadata.timestamps) fatal("a series on explicit instants lost its time axis");
    KESTRAVA_TRY(const bool stored, backend_->put_timestamps(axis, *p.metadata.timestamps));
    if (stored) written.timestamps.push_back(axis);
  }
  KESTRAVA_TRY_VOID(write_arrays(requests, parts, written));

  // Inside a transaction the savepoint nests in the open level, so a failed
  // call leaves none of its rows (feature sets included) in the transaction.
  KESTRAVA_TRY(auto savepoint, begin_catalog_write());
  KESTRAVA_TRY(auto ids, add_requests_staged(parts, cache));
  // The arrays reach the file before the rows that reference them commit.
  if (!in_transaction() && !written.empty()) KESTRAVA_TRY_VOID(backend_->flush());
  KESTRAVA_TRY_VOID(savepoint.commit());
  return ids;
}

Status Store::write_arrays(std::span<const AddRequest> requests,
                           std::span<const RequestParts> parts, FileObjects& written) {
  // Outside a transaction the packed arrays of the call are grouped by pack
  // key in a buffer of the call's own, which borrows them, and each group is
  // written as one block; inside one they join the store's write buffer.
  WriteBuffer call_blocks;
  std::unordered_set<ContentHash> seen;
  for (size_t i = 0; i < parts.size(); ++i) {
    const RequestParts& p = parts[i];
    if (!seen.insert(p.hash).second) continue;
    const TypedArray& array = requests[i].time_series.data();
    if (p.layout.kind == ArrayLayout::Kind::Packed && !in_transaction()) {
      if (!write_buffer_.contains(p.hash)) call_blocks.borrow(p.hash, array, p.group);
      continue;
    }
    KESTRAVA_TRY(const bool stored, put_array(p.hash, array, p.group, p.layout));
    if (stored) written.arrays.push_back(p.hash);
  }
  return call_blocks.write_all_except({}, *backend_, &written.arrays);
}

Result<std::vector<TimeSeriesId>> Store::add_requests_staged(std::span<const RequestParts> parts,
                                                             SharedSetCache& cache) {
  std::vector<TimeSeriesId> ids;
  ids.reserve(parts.size());
  for (const RequestParts& p : parts) {
    KESTRAVA_TRY_VOID(check_forecast_family_free(catalog_, p.metadata, "add"));
    KESTRAVA_TRY(const TimeSeriesId id, catalog_.insert_row(p.metadata, cache.feature_hashes));
    ids.push_back(id);
  }
  return ids;
}

Result<TimeSeriesId> Store::copy_time_series(TimeSeriesId source, int64_t owner_id,
                                             const std::string& owner_type,
                                             const std::optional<std::string>& new_name) {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "copy_time_series",
                {"src", source.value}, {"dst_owner_id", owner_id},
                {"dst_owner_type", owner_type}, {"new_name", new_name.value_or("")},
                {"src_id", source.value});
  KESTRAVA_TRY_VOID(check_open_for_writes());
  KESTRAVA_TRY(auto found, catalog_.get_by_id(source, backend_.get()));
  if (!found) return fail(TimeSeriesError::not_found());

  // The copy keeps the source's array and time axis: only the catalog changes.
  TimeSeriesMetadata row = std::move(*found);
  row.id.reset();
  row.owner_id = owner_id;
  row.owner_type = owner_type;
  if (new_name) row.name = *new_name;

  const MetadataFilter identity{.where = {.owner_id = row.owner_id,
                                          .owner_category = row.owner_category,
                                          .time_series_type = row.time_series_type,
                                          .name = row.name,
                                          .resolution = row.resolution,
                                          .interval = row.interval,
                                          .features = row.features,
                                          .features_exact = true},
                                .exact_type = true};
  KESTRAVA_TRY(const bool taken, catalog_.exists(identity));
  if (taken) return fail(TimeSeriesError::duplicate_time_series());

  KESTRAVA_TRY(auto savepoint, begin_catalog_write());
  KESTRAVA_TRY_VOID(check_forecast_family_free(catalog_, row, "copy"));
  SharedSetCache cache;
  KESTRAVA_TRY(const TimeSeriesId id, catalog_.insert_row(row, cache.feature_hashes));
  KESTRAVA_TRY_VOID(savepoint.commit());
  return id;
}

}  // namespace kestrava
