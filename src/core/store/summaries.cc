// The store's aggregate questions: grouped summaries, counts of rows, arrays
// and owners, the grid of each resolution, and whether it holds anything at
// all. Each is one or a few catalog aggregate queries; none writes or reads
// the array file.
#include "metadata/filter.h"
#include "store/store.h"

namespace kestrava {

Result<std::vector<StaticSummaryRow>> Store::static_summary() { return catalog_.static_summary(); }

Result<std::vector<ForecastSummaryRow>> Store::forecast_summary() {
  return catalog_.forecast_summary();
}

Result<std::vector<std::pair<TimeSeriesType, int64_t>>> Store::counts_by_type() {
  return catalog_.counts_by_type();
}

Result<int64_t> Store::num_distinct_arrays() { return catalog_.count_distinct_arrays(); }

Result<ArrayReferenceCounts> Store::count_array_references(const ContentHash& hash) {
  return catalog_.count_array_references(hash);
}

// Row totals are folded from the per-type counts, while owners need a query of their own: an owner
// with rows of two types sits in both groups, so adding groups up would count it twice.
Result<TimeSeriesCounts> Store::get_time_series_counts() {
  KESTRAVA_TRY(const auto by_type, catalog_.counts_by_type());
  TimeSeriesCounts out;
  // The conditional picks which total to add to, so groups of 3 and 2 static rows and 4 forecast
  // rows give static_rows 5 and forecast_rows 4.
  for (const auto& [type, count] : by_type)
    (time_series_type::is_forecast(type) ? out.forecast_rows : out.static_rows) += count;
  KESTRAVA_TRY(out.owners, catalog_.count_distinct_owners());
  return out;
}

// The two array counts may overlap: an array that both static and forecast rows reference is
// counted in each, so their sum can exceed num_distinct_arrays. A failing query returns its error
// and drops the counts already filled in.
Result<DetailedTimeSeriesCounts> Store::time_series_counts_detailed() {
  DetailedTimeSeriesCounts out;
  KESTRAVA_TRY(out.components, catalog_.count_distinct_owners_in_category(OwnerCategory::Component));
  KESTRAVA_TRY(out.supplemental_attributes,
               catalog_.count_distinct_owners_in_category(OwnerCategory::SupplementalAttribute));
  KESTRAVA_TRY(out.static_arrays, catalog_.count_distinct_arrays_for_types(metadata::kStaticTypes));
  KESTRAVA_TRY(out.forecast_arrays,
               catalog_.count_distinct_arrays_for_types(metadata::kForecastTypes));
  return out;
}

// Time series, both association tables and store attributes must all be without rows; the first
// hit answers false and skips the remaining queries.
Result<bool> Store::is_empty() {
  KESTRAVA_TRY(const bool any_series, catalog_.exists(MetadataFilter{}));
  if (any_series) return false;
  for (const metadata::AssociationTable* table :
       {&metadata::kSupplementalAttributeAssociations, &metadata::kParentChildAssociations}) {
    KESTRAVA_TRY(const bool any_row, catalog_.assoc_has(*table, {}));
    if (any_row) return false;
  }
  // A store holding nothing but one attribute is therefore not empty.
  KESTRAVA_TRY(const bool any_attribute, catalog_.any_store_attribute());
  return !any_attribute;
}

Result<std::vector<StaticGrid>> Store::static_grids(const std::optional<Period>& resolution,
                                                    std::optional<OwnerCategory> category) {
  return catalog_.static_grids(resolution, category);
}

}  // namespace kestrava
