// The catalog's aggregate answers about a store as a whole: grouped
// summaries of the static and forecast rows, how many rows reference an
// array, and the one grid the SingleTimeSeries of each resolution share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "timestamps.h"
#include "types/metadata.h"
#include "types/period.h"
#include "types/time_series.h"

namespace kestrava {

namespace metadata {

// The static and the forecast series types, as the summaries and counts
// split them.
inline constexpr std::array kStaticTypes = {TimeSeriesType::SingleTimeSeries,
                                            TimeSeriesType::NonSequentialTimeSeries,
                                            TimeSeriesType::PersistentTimeSeries};
inline constexpr std::array kForecastTypes = {
    TimeSeriesType::Deterministic, TimeSeriesType::DeterministicSingleTimeSeries,
    TimeSeriesType::Probabilistic, TimeSeriesType::Scenarios};

}  // namespace metadata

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

// The grid every SingleTimeSeries of one resolution shares.
struct StaticGrid {
  Period resolution;
  Instant initial_timestamp;
  int64_t length = 0;
  friend bool operator==(const StaticGrid&, const StaticGrid&) = default;
};

}  // namespace kestrava
