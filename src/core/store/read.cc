// The read paths of Store: series by id, alone or many at once, by window or
// by time range, and the bulk array read that serves whole SingleTimeSeries.
#include <unordered_map>

#include <fmt/format.h>

#include "log/log.h"
#include "store/store.h"
#include "text.h"
#include "types/time_series.h"

namespace kestrava {

namespace {

// The value built from the array alone does not know the descriptive
// attributes the row records (a function element type over an f64 array,
// units); they come from the row.
TimeSeriesData with_descriptors(TimeSeriesData value, const TimeSeriesMetadata& row) {
  value.set_descriptors(row.descriptors());
  return value;
}

// One time bound cannot serve wall-clock series and instant series at once;
// the first row of each kind, in request order, is named.
Status refuse_mixed_zones(std::string_view operation, std::span<const TimeSeriesMetadata> rows) {
  // The check needs just one row of each kind, so the message can name a concrete pair for the
  // caller to split apart.
  const ZoneKinds kinds = first_of_each_zone_kind(rows);
  if (!kinds.mixed()) return {};
  return invalid(
      "{}: the selection mixes zoneless series with series that record instants, and the "
      "two cannot share one time bound. {} on owner {} is zoneless; {} on owner {} is not. "
      "Split the call, or narrow it with ListFilter::zoneless.",
      operation, text::quoted(kinds.zoneless->name), kinds.zoneless->owner_id,
      text::quoted(kinds.instants->name), kinds.instants->owner_id);
}

}  // namespace

Result<TimeSeriesData> Store::read_by_id(TimeSeriesId id, const ReadWindow& window) {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "read_by_id", {"id", id.value},
                {"window", window.debug()});
  return read_by_id_checking_owner(id, std::nullopt, window);
}

Result<TimeSeriesData> Store::read_by_id_for_owner(TimeSeriesId id, int64_t owner_id,
                                                   OwnerCategory category,
                                                   const ReadWindow& window) {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "read_by_id_for_owner",
                {"id", id.value}, {"owner", owner_id}, {"window", window.debug()});
  return read_by_id_checking_owner(id, std::pair(owner_id, category), window);
}

// Common body of the two single reads. With no owner the check is skipped. With one, id and
// category must both match, and that is settled from the catalog row before the window is resolved
// or an array is read, so a mismatch returns no data.
Result<TimeSeriesData> Store::read_by_id_checking_owner(
    TimeSeriesId id, std::optional<std::pair<int64_t, OwnerCategory>> owner,
    const ReadWindow& window) {
  KESTRAVA_TRY(const auto row, catalog_.get_by_id(id, backend_.get()));
  if (!row) return fail(TimeSeriesError::not_found());
  if (owner && (row->owner_id != owner->first || row->owner_category != owner->second))
    return fail(TimeSeriesError::owner_mismatch(id.value, owner->first,
                                                owner_category_name(owner->second),
                                                row->owner_id,
                                                owner_category_name(row->owner_category)));
  KESTRAVA_TRY(const auto range, window.resolve(*row));
  KESTRAVA_TRY(TimeSeriesData value, materialize_array(*row, range));
  return with_descriptors(std::move(value), *row);
}

// The list need not follow the request or repeat a row for a repeated id, so in_request_order
// rebuilds both. It also turns an id without a row into a not-found error, which is why callers
// can assume one row per requested id.
Result<std::vector<TimeSeriesMetadata>> Store::rows_for_ids(std::span<const TimeSeriesId> ids) {
  KESTRAVA_TRY(std::vector<TimeSeriesMetadata> found, catalog_.list_by_ids(ids, backend_.get()));
  return store::in_request_order(ids, std::move(found));
}

Result<std::vector<TimeSeriesData>> Store::read_by_ids(std::span<const TimeSeriesId> ids,
                                                       const ReadWindow& window) {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "read_by_ids",
                {"window", window.debug()}, {"count", ids.size()});
  KESTRAVA_TRY(const std::vector<TimeSeriesMetadata> rows, rows_for_ids(ids));
  std::vector<TimeSeriesData> out;
  out.reserve(rows.size());
  // A window is resolved against each row's own grid, so the resulting ranges can differ and the
  // rows are read one at a time.
  if (!window.is_empty()) {
    // Only a start compares the request with a series' clock; a bare length or count does not. The
    // check sits before the loop so that a refused call has read no array.
    if (window.start) KESTRAVA_TRY_VOID(refuse_mixed_zones("read_by_ids", rows));
    for (const auto& row : rows) {
      KESTRAVA_TRY(const auto range, window.resolve(row));
      KESTRAVA_TRY(TimeSeriesData value, materialize_array(row, range));
      out.push_back(with_descriptors(std::move(value), row));
    }
    return out;
  }

  // Whole series: every SingleTimeSeries array in one backend call, so the
  // columns of one packed dataset are read together.
  std::vector<ContentHash> hashes;
  // Parallel to hashes: entry k of both describes the k-th SingleTimeSeries row. A repeated id
  // adds its hash again, so the loop below can take one array per row.
  std::vector<Dtype> dtypes;
  for (const auto& row : rows) {
    if (row.time_series_type != TimeSeriesType::SingleTimeSeries) continue;
    hashes.push_back(row.data_hash);
    dtypes.push_back(row.element_type.dtype());
  }
  KESTRAVA_TRY(std::vector<TypedArray> arrays, arrays().read_arrays(hashes, dtypes));
  // Moves forward only on SingleTimeSeries rows, and so depends on the arrays coming back in the
  // order of hashes. For rows b, forecast, a the hashes are b, a: the forecast is read alone and
  // leaves next on a's array.
  auto next = arrays.begin();
  for (const auto& row : rows) {
    if (row.time_series_type != TimeSeriesType::SingleTimeSeries) {
      KESTRAVA_TRY(TimeSeriesData value, materialize_array(row, std::nullopt));
      out.push_back(with_descriptors(std::move(value), row));
      continue;
    }
    // Must come before next is dereferenced below.
    if (next == arrays.end())
      return integrity("read_by_ids: fewer arrays returned than SingleTimeSeries rows");
    // The grid comes from the row and the values from the array, and stored_single puts the two
    // together. The array is moved out, as each one serves a single row.
    KESTRAVA_TRY(const read_window::GridColumns grid, read_window::grid_columns(row));
    KESTRAVA_TRY(SingleTimeSeries value, read_window::stored_single(grid, std::move(*next++),
                                                                    row.name));
    out.push_back(with_descriptors(std::move(value), row));
  }
  return out;
}

// A range has both bounds, so the zone check is unconditional here, unlike in read_by_ids. The
// same range goes to each row unresolved, and materialize_array cuts it to that series.
Result<std::vector<TimeSeriesData>> Store::read_by_ids_range(std::span<const TimeSeriesId> ids,
                                                             const TimeRange& range) {
  KESTRAVA_TRY(const std::vector<TimeSeriesMetadata> rows, rows_for_ids(ids));
  KESTRAVA_TRY_VOID(refuse_mixed_zones("read_by_ids_range", rows));
  std::vector<TimeSeriesData> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    KESTRAVA_TRY(TimeSeriesData value, materialize_array(row, range));
    out.push_back(with_descriptors(std::move(value), row));
  }
  return out;
}

// Indexes the rows by id, then walks the request. For ids 7, 3, 7 and rows 3, 7 the index is 3 to
// 0 and 7 to 1, and the result is rows 1, 0, 1. One id without a row fails the whole call.
Result<std::vector<TimeSeriesMetadata>> store::in_request_order(
    std::span<const TimeSeriesId> ids, std::vector<TimeSeriesMetadata> rows) {
  std::unordered_map<int64_t, size_t> by_id;
  by_id.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // The next line dereferences the id, and a row without one could not be matched to a request.
    if (!rows[i].id) fatal("a catalog row was listed without its id");
    by_id.emplace(rows[i].id->value, i);
  }
  std::vector<TimeSeriesMetadata> out;
  out.reserve(ids.size());
  for (const TimeSeriesId id : ids) {
    const auto it = by_id.find(id.value);
    if (it == by_id.end()) return fail(TimeSeriesError::not_found());
    // Copied, not moved, because a repeated id needs the same row again.
    out.push_back(rows[it->second]);
  }
  return out;
}

}  // namespace kestrava
