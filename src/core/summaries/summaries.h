// Summaries: the aggregate answers a store gives about itself as a whole:
// the catalog's summaries and grids (metadata/summaries.h), the counts of
// rows, arrays and owners built from several catalog aggregates, and the
// periods and forecast parameters stored. A Summaries is a view on one Store;
// like the listings, none of its questions writes, and no array is read.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "error.h"
#include "metadata/summaries.h"
#include "store/store.h"

namespace kestrava {

struct TimeSeriesCounts {
  int64_t owners = 0;  // distinct (owner id, category) pairs with a row
  int64_t static_rows = 0;
  int64_t forecast_rows = 0;
  friend bool operator==(const TimeSeriesCounts&, const TimeSeriesCounts&) = default;
};

struct DetailedTimeSeriesCounts {
  int64_t components = 0;               // distinct owner ids of category Component
  int64_t supplemental_attributes = 0;  // distinct owner ids of SupplementalAttribute
  int64_t static_arrays = 0;            // distinct arrays of static rows
  int64_t forecast_arrays = 0;          // distinct arrays of forecast rows (views included)
  friend bool operator==(const DetailedTimeSeriesCounts&,
                         const DetailedTimeSeriesCounts&) = default;
};

// What get_forecast_parameters reports of one forecast row.
struct ForecastParameters {
  std::optional<Period> horizon;
  std::optional<Period> interval;
  std::optional<uint64_t> count;
  std::optional<Period> resolution;
  std::optional<Instant> initial_timestamp;

  friend bool operator==(const ForecastParameters&, const ForecastParameters&) = default;
};

class Summaries {
 public:
  explicit Summaries(Store& store) : store_(store) {}

  // The static rows grouped by owner type, category, type, name and grid,
  // in SQLite's order; IntegrityError for the first stored value that does
  // not read back (category or type code, timestamp, period).
  Result<std::vector<StaticSummaryRow>> static_summary();
  // The forecast rows grouped by owner type, category, type, name and window
  // configuration; fails as static_summary.
  Result<std::vector<ForecastSummaryRow>> forecast_summary();
  // (type, rows) per type present, in ascending code order.
  Result<std::vector<std::pair<TimeSeriesType, int64_t>>> counts_by_type();
  // The number of distinct arrays the rows reference.
  Result<int64_t> num_distinct_arrays();
  // The SingleTimeSeries and DeterministicSingleTimeSeries rows holding the
  // array of `hash`; (0, 0) for an array no row holds.
  Result<ArrayReferenceCounts> count_array_references(const ContentHash& hash);
  Result<TimeSeriesCounts> get_time_series_counts();
  Result<DetailedTimeSeriesCounts> time_series_counts_detailed();
  // True when the store holds no series, attachment, edge or store
  // attribute; one existence probe per table, stopping at the first hit.
  Result<bool> is_empty();
  // The grid of the SingleTimeSeries of each resolution (of `resolution`
  // and `category` when given), ascending by the resolution's text.
  // IntegrityError when two rows of one resolution disagree on the initial
  // timestamp or the length, or a stored value does not read back.
  Result<std::vector<StaticGrid>> static_grids(const std::optional<Period>& resolution,
                                               std::optional<OwnerCategory> category);
  // The horizon, interval, count, resolution and initial timestamp of the
  // first forecast row of the given resolution and interval, trying
  // Deterministic, DeterministicSingleTimeSeries, Probabilistic and
  // Scenarios in that order; all unset when no forecast matches.
  Result<ForecastParameters> get_forecast_parameters(const std::optional<Period>& resolution,
                                                     const std::optional<Period>& interval);
  // The distinct resolutions (intervals) stored, ascending by their ISO 8601
  // text, of one type when given (Deterministic covering its views).
  Result<std::vector<Period>> get_resolutions(std::optional<TimeSeriesType> type);
  Result<std::vector<Period>> get_intervals(std::optional<TimeSeriesType> type);

 private:
  Store& store_;
};

}  // namespace kestrava
