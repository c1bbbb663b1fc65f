// The aggregate answers a store gives about itself as a whole: the catalog's
// summaries and grids (metadata/summaries.h) and the counts of rows, arrays
// and owners built from several catalog aggregates; no array is read.
#pragma once

#include <cstdint>

#include "metadata/summaries.h"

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

}  // namespace kestrava
