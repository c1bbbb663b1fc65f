// The add requests the store benchmarks share: `series` SingleTimeSeries of
// `steps` hourly f64 values each, one per owner, with distinct contents so
// that every array is stored.
#pragma once

#include <cstring>
#include <vector>

#include "store/add_request.h"

namespace kestrava::bench {

inline std::vector<AddRequest> year_requests(size_t series, size_t steps) {
  std::vector<AddRequest> out;
  out.reserve(series);
  std::vector<double> values(steps);
  for (size_t s = 0; s < series; ++s) {
    for (size_t i = 0; i < steps; ++i) values[i] = static_cast<double>(s * steps + i);
    std::vector<uint8_t> bytes(steps * sizeof(double));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    auto array = TypedArray::make({steps}, std::move(bytes), Dtype::F64);
    if (!array) fatal(array.error());
    SingleTimeSeries one(Instant::at(2030, 1, 1), Period::fixed_millis(3'600'000), steps,
                         std::move(*array), "max_active_power");
    out.push_back(AddRequest{.owner_id = static_cast<int64_t>(s),
                             .owner_type = "ThermalStandard",
                             .owner_category = OwnerCategory::Component,
                             .time_series = std::move(one),
                             .features = {}});
  }
  return out;
}

}  // namespace kestrava::bench
