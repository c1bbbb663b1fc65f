/*
 * Maps a row's type to the one type that may not share its series, then asks the catalog whether a
 * row of that type is already there.
 */
#include "store/forecast_family.h"

#include "metadata/family_probe.h"

namespace kestrava {

Status check_forecast_family_free(MetadataStore& catalog, const TimeSeriesMetadata& row,
                                  std::string_view word) {
  TimeSeriesType opposite;
  switch (row.time_series_type) {
    case TimeSeriesType::Deterministic:
      opposite = TimeSeriesType::DeterministicSingleTimeSeries;
      break;
    case TimeSeriesType::DeterministicSingleTimeSeries:
      opposite = TimeSeriesType::Deterministic;
      break;
    // Types outside this pair have no opposite, so they pass before the catalog is touched.
    default:
      return {};
  }
  // Everything but the type comes from the row: for a Deterministic row the key asks for
  // DeterministicSingleTimeSeries, so a row of the same type is not what this finds.
  const metadata::FamilyKey key{.owner_id = row.owner_id,
                                .owner_category = row.owner_category,
                                .name = row.name,
                                .resolution = row.resolution,
                                .features_hash = hash::features_hash(row.features),
                                .time_series_type = opposite};
  KESTRAVA_TRY(const bool conflict, metadata::forecast_family_conflict(catalog, key));
  if (!conflict) return {};
  return invalid(
      "cannot {} {} '{}': a {} of the same series already exists; they are mutually exclusive",
      word, time_series_type::name(row.time_series_type), row.name,
      time_series_type::name(opposite));
}

}  // namespace kestrava
