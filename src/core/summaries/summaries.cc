// The store's aggregate questions: grouped summaries, counts of rows, arrays
// and owners, the grid of each resolution, whether it holds anything at all,
// and the periods and forecast parameters it stores. Each is one or a few
// catalog queries; none writes or reads an array.
#include "metadata/filter.h"
#include "summaries/summaries.h"

namespace kestrava {

Result<std::vector<StaticSummaryRow>> Summaries::static_summary() {
  return store_.catalog().static_summary();
}

Result<std::vector<ForecastSummaryRow>> Summaries::forecast_summary() {
  return store_.catalog().forecast_summary();
}

Result<std::vector<std::pair<TimeSeriesType, int64_t>>> Summaries::counts_by_type() {
  return store_.catalog().counts_by_type();
}

Result<int64_t> Summaries::num_distinct_arrays() {
  return store_.catalog().count_distinct_arrays();
}

Result<ArrayReferenceCounts> Summaries::count_array_references(const ContentHash& hash) {
  return store_.catalog().count_array_references(hash);
}

Result<TimeSeriesCounts> Summaries::get_time_series_counts() {
  KESTRAVA_TRY(const auto by_type, store_.catalog().counts_by_type());
  TimeSeriesCounts out;
  // The conditional picks which counter to add to, so each type lands in exactly one of them. One
  // SingleTimeSeries row and two DeterministicSingleTimeSeries rows give static_rows 1 and
  // forecast_rows 2.
  for (const auto& [type, count] : by_type)
    (time_series_type::is_forecast(type) ? out.forecast_rows : out.static_rows) += count;
  // Owners need their own query: the per-type counts are rows, and an owner with several series
  // would be counted several times if derived from them.
  KESTRAVA_TRY(out.owners, store_.catalog().count_distinct_owners());
  return out;
}

Result<DetailedTimeSeriesCounts> Summaries::time_series_counts_detailed() {
  DetailedTimeSeriesCounts out;
  KESTRAVA_TRY(out.components,
               store_.catalog().count_distinct_owners_in_category(OwnerCategory::Component));
  KESTRAVA_TRY(out.supplemental_attributes, store_.catalog().count_distinct_owners_in_category(
                                                OwnerCategory::SupplementalAttribute));
  // The two array counts are taken independently. An array held by a static row and also by a view
  // counts in both, so their sum can exceed num_distinct_arrays.
  KESTRAVA_TRY(out.static_arrays,
               store_.catalog().count_distinct_arrays_for_types(metadata::kStaticTypes));
  KESTRAVA_TRY(out.forecast_arrays,
               store_.catalog().count_distinct_arrays_for_types(metadata::kForecastTypes));
  return out;
}

Result<bool> Summaries::is_empty() {
  // A default filter sets no condition, so a series of any type or owner is a hit.
  KESTRAVA_TRY(const bool any_series, store_.catalog().exists(MetadataFilter{}));
  if (any_series) return false;
  for (const metadata::AssociationTable* table :
       {&metadata::kSupplementalAttributeAssociations, &metadata::kParentChildAssociations}) {
    KESTRAVA_TRY(const bool any_row, store_.catalog().assoc_has(*table, {}));
    if (any_row) return false;
  }
  KESTRAVA_TRY(const bool any_attribute, store_.catalog().any_store_attribute());
  return !any_attribute;
}

Result<std::vector<StaticGrid>> Summaries::static_grids(const std::optional<Period>& resolution,
                                                        std::optional<OwnerCategory> category) {
  return store_.catalog().static_grids(resolution, category);
}

Result<ForecastParameters> Summaries::get_forecast_parameters(
    const std::optional<Period>& resolution, const std::optional<Period>& interval) {
  // Deterministic is matched exactly here, so its views are tried on their own.
  constexpr TimeSeriesType kOrder[] = {TimeSeriesType::Deterministic,
                                       TimeSeriesType::DeterministicSingleTimeSeries,
                                       TimeSeriesType::Probabilistic, TimeSeriesType::Scenarios};
  // The first type with a matching row decides the answer, and later types are not queried. A
  // store with a view and a Probabilistic forecast therefore reports the view.
  for (const TimeSeriesType type : kOrder) {
    // An unset resolution or interval places no condition on that column. Without exact_type the
    // Deterministic pass would also match views, and a view could be reported ahead of a real
    // Deterministic row.
    const MetadataFilter filter{
        .where = {.time_series_type = type, .resolution = resolution, .interval = interval},
        .exact_type = true};
    KESTRAVA_TRY(const auto rows, store_.catalog().list(filter, &store_.backend()));
    if (rows.empty()) continue;
    // Only the first row is used, even when matching forecasts differ in their windows; a caller
    // that needs a particular configuration has to narrow by resolution and interval.
    const TimeSeriesMetadata& row = rows.front();
    return ForecastParameters{.horizon = row.horizon,
                              .interval = row.interval,
                              .count = row.count,
                              .resolution = row.resolution,
                              .initial_timestamp = row.initial_timestamp};
  }
  // Finding no forecast is a success with every field unset, so callers must test the fields and
  // not only the result.
  return ForecastParameters{};
}

Result<std::vector<Period>> Summaries::get_resolutions(std::optional<TimeSeriesType> type) {
  return store_.catalog().distinct_periods(metadata::PeriodColumn::Resolution, type);
}

// Rows without an interval add nothing here: a store with two static series and one forecast
// issued every six hours yields that single interval.
Result<std::vector<Period>> Summaries::get_intervals(std::optional<TimeSeriesType> type) {
  return store_.catalog().distinct_periods(metadata::PeriodColumn::Interval, type);
}

}  // namespace kestrava
