// AddRequest: one series to attach to an owner, as the add path receives it.
// Everything descriptive comes from the series value itself; the request adds
// only the owner and the features that tell the series apart.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "types/metadata.h"
#include "types/time_series_data.h"

namespace kestrava {

struct AddRequest {
  int64_t owner_id = 0;
  std::string owner_type;
  OwnerCategory owner_category = OwnerCategory::Component;
  TimeSeriesData time_series;
  Features features;

  // The request with `f` in place of its features.
  AddRequest with_features(Features f) && {
    features = std::move(f);
    return std::move(*this);
  }
};

}  // namespace kestrava
