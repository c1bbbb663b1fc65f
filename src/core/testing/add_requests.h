// Builders of series values and add requests for the tests of the add path:
// arrays with distinct contents, hourly grids, and a request on one owner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/add_request.h"
#include "testing/arrays.h"

namespace kestrava::testing {

inline const Instant kSeriesStart = Instant::at(2024, 1, 1);
inline constexpr int64_t kHourMs = 3'600'000;

// An f64 array of `shape` holding offset, offset + 1, ...; different offsets
// give arrays of different content.
inline TypedArray ramp(std::vector<size_t> shape, double offset = 0) {
  size_t n = 1;
  for (size_t d : shape) n *= d;
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = offset + static_cast<double>(i);
  return f64_array(std::move(shape), std::move(v));
}

// `n` instants one hour apart from kSeriesStart.
inline std::vector<Instant> hours(size_t n) {
  std::vector<Instant> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(*kSeriesStart.plus_millis(kHourMs * static_cast<int64_t>(i)));
  return out;
}

// `steps` values from kSeriesStart, one per `resolution`.
inline SingleTimeSeries single_series(std::string name = "load",
                                      Period resolution = Period::fixed_millis(kHourMs),
                                      uint64_t steps = 24, double offset = 0) {
  return SingleTimeSeries(kSeriesStart, resolution, steps, ramp({steps}, offset),
                          std::move(name));
}

// A forecast of `count` windows of four hourly steps, issued every `interval`.
inline Deterministic deterministic_series(std::string name = "fc",
                                          Period resolution = Period::fixed_millis(kHourMs),
                                          Period interval = Period::fixed_millis(kHourMs),
                                          uint64_t count = 2, double offset = 0) {
  return Deterministic(kSeriesStart, resolution, Period::fixed_millis(4 * kHourMs), interval,
                       count, ramp({4, count}, offset), std::move(name));
}

// The request that attaches `series` to component 7 of type "Generator".
inline AddRequest add_request(TimeSeriesData series, Features features = {},
                              int64_t owner_id = 7) {
  return AddRequest{.owner_id = owner_id,
                    .owner_type = "Generator",
                    .owner_category = OwnerCategory::Component,
                    .time_series = std::move(series),
                    .features = std::move(features)};
}

}  // namespace kestrava::testing
