// The probes that keep the Deterministic and DeterministicSingleTimeSeries
// families of one variable apart: does a row of the other type already exist
// under the same owner, name, resolution and features?
#pragma once

#include <optional>
#include <string_view>

#include "error.h"
#include "metadata/metadata_store.h"
#include "types/hash.h"
#include "types/metadata.h"
#include "types/period.h"
#include "types/time_series.h"

namespace kestrava::metadata {

// The identity a family probe looks for; an unset resolution matches only
// rows without one.
struct FamilyKey {
  int64_t owner_id = 0;
  OwnerCategory owner_category = OwnerCategory::Component;
  std::string_view name;
  std::optional<Period> resolution;
  ContentHash features_hash;
  TimeSeriesType time_series_type = TimeSeriesType::Deterministic;
};

// Whether at least one row has exactly this owner, category, type, name,
// resolution and features hash. SQL failures are Sqlite errors.
Result<bool> forecast_family_conflict(MetadataStore& catalog, const FamilyKey& key);

// The same, among the rows whose array is `data_hash`.
Result<bool> forecast_family_conflict_on_array(MetadataStore& catalog, const FamilyKey& key,
                                               const ContentHash& data_hash);

}  // namespace kestrava::metadata
