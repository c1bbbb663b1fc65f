// The read-only catalog queries of Store: which series exist and what they
// are. They work on read-only stores and inside transactions alike.
#include <algorithm>

#include "log/log.h"
#include "metadata/filter.h"
#include "metadata/reports.h"
#include "metadata/row_readers.h"
#include "store/store.h"

namespace kestrava {

namespace {

// `field` of every row, sorted by bytes, each once.
template <class Field>
std::vector<std::string> sorted_unique(const std::vector<TimeSeriesMetadata>& rows, Field field) {
  // The sort must come first, because unique drops only neighbouring repeats: b, B, b becomes B,
  // b, b and then B, b.
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row.*field);
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

Result<std::vector<TimeSeriesMetadata>> Store::list_metadata(const ListFilter& filter) {
  // With no backend passed, the rows come back without their time axes; get_metadata_by_id passes
  // one and returns the axis too.
  return catalog_.list(MetadataFilter{.where = filter}, nullptr);
}

Result<bool> Store::has_any_time_series(const ListFilter& filter) {
  return catalog_.exists(MetadataFilter{.where = filter});
}

Result<std::vector<std::string>> Store::list_names(ListFilter filter) {
  KESTRAVA_TRY(const auto rows, catalog_.list(MetadataFilter{.where = filter}, backend_.get()));
  return sorted_unique(rows, &TimeSeriesMetadata::name);
}

Result<std::vector<std::string>> Store::list_owner_types(ListFilter filter) {
  KESTRAVA_TRY(const auto rows, catalog_.list(MetadataFilter{.where = filter}, backend_.get()));
  return sorted_unique(rows, &TimeSeriesMetadata::owner_type);
}

Result<std::vector<int64_t>> Store::list_owner_ids(OwnerCategory category,
                                                   std::optional<TimeSeriesType> type,
                                                   const std::optional<Period>& resolution) {
  return catalog_.list_owner_ids(category, type, resolution);
}

// An unknown id is a success holding an empty optional, whereas list_metadata_by_ids fails with
// NotFound for one.
Result<std::optional<TimeSeriesMetadata>> Store::get_metadata_by_id(TimeSeriesId id) {
  return catalog_.get_by_id(id, backend_.get());
}

Result<std::vector<TimeSeriesMetadata>> Store::list_metadata_by_ids(
    std::span<const TimeSeriesId> ids) {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "list_metadata_by_ids",
                {"count", ids.size()});
  KESTRAVA_TRY(std::vector<TimeSeriesMetadata> rows, catalog_.list_by_ids(ids, nullptr));
  // The result follows ids, not the order the catalog returned: asking for b, a, b gives three
  // rows, the first and last equal.
  return store::in_request_order(ids, std::move(rows));
}

Result<bool> Store::association_exists(TimeSeriesId id) { return catalog_.row_exists(id); }

Result<TypedArray> Store::get_array_by_hash(const ContentHash& hash) {
  // A hash that no row references is not an error at this step; whether the array exists is
  // settled by the read below.
  KESTRAVA_TRY(const std::optional<ElementType> element_type,
               catalog_.element_type_for_hash(hash));
  // An array no row references has no recorded element type; it reads as f64.
  const Dtype dtype = element_type ? element_type->dtype() : Dtype::F64;
  // The dtype must agree with what is stored: an unreferenced i32 array, asked for as f64, fails
  // with IntegrityError, and a hash with no array at all gives NotFound.
  return arrays().get_array(hash, dtype);
}

}  // namespace kestrava
