// The rule that keeps a forecast's stored and derived forms apart: one
// variable holds either Deterministic rows or DeterministicSingleTimeSeries
// rows, never both.
#pragma once

#include <string_view>

#include "error.h"
#include "metadata/metadata_store.h"
#include "types/time_series_metadata.h"

namespace kestrava {

// Refuses `row` when it is a Deterministic (or DeterministicSingleTimeSeries)
// and the catalog already holds the other type under the same owner, owner
// category, name, resolution and features: InvalidParameter "cannot {word}
// ...; they are mutually exclusive". Every other type passes; probe errors
// pass unchanged.
Status check_forecast_family_free(MetadataStore& catalog, const TimeSeriesMetadata& row,
                                  std::string_view word);

}  // namespace kestrava
