// The aggregate answers a store gives about itself as a whole: grouped
// summaries of the static and forecast rows, counts of rows, arrays and
// owners, and the one grid the SingleTimeSeries of each resolution share.
// Each comes from catalog aggregate queries; no array is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "timestamps.h"
#include "types/metadata.h"
#include "types/period.h"
#include "types/time_series.h"

namespace kestrava {

// One group of static rows (SingleTimeSeries, NonSequentialTimeSeries,
// PersistentTimeSeries) sharing owner type, category, type, name and grid.
struct StaticSummaryRow {
  std::string owner_type;
  OwnerCategory owner_category = OwnerCategory::Component;
  TimeSeriesType time_series_type = TimeSeriesType::SingleTimeSeries;
  std::string name;
  std::optional<timestamps::OffsetDateTime> initial_timestamp;
  std::optional<Period> resolution;
  std::optional<int64_t> length;
  int64_t count = 0;  // rows in the group
};

// One group of forecast rows sharing owner type, category, type, name and
// window configuration.
struct ForecastSummaryRow {
  std::string owner_type;
  OwnerCategory owner_category = OwnerCategory::Component;
  TimeSeriesType time_series_type = TimeSeriesType::Deterministic;
  std::string name;
  std::optional<timestamps::OffsetDateTime> initial_timestamp;
  std::optional<Period> resolution;
  std::optional<Period> horizon;
  std::optional<Period> interval;
  std::optional<int64_t> window_count;  // the rows' stored windows per forecast
  int64_t count = 0;                    // rows in the group
};

// How many rows reference one array, of the two types that share arrays.
struct ArrayReferenceCounts {
  int64_t single = 0;  // SingleTimeSeries rows
  int64_t views = 0;   // DeterministicSingleTimeSeries rows
  friend bool operator==(const ArrayReferenceCounts&, const ArrayReferenceCounts&) = default;
};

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

// The grid every SingleTimeSeries of one resolution shares.
struct StaticGrid {
  Period resolution;
  Instant initial_timestamp;
  int64_t length = 0;
  friend bool operator==(const StaticGrid&, const StaticGrid&) = default;
};

}  // namespace kestrava
