// The forecast series values: Deterministic ([H, count, element dims...]),
// Probabilistic ([P, H, count, ...], one slice per percentile) and Scenarios
// ([S, H, count, ...]). Step i of window j sits at [i, j]: the window axis
// follows the step axis.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"
#include "timestamps.h"
#include "types/array.h"
#include "types/descriptors.h"
#include "types/period.h"

namespace kestrava {

// The fields every forecast has: `count` windows issued every `interval`
// from initial_timestamp, each `horizon` long in steps of `resolution`.
struct ForecastSeries : Descriptors {
  std::string name;
  // The issue instant of window 0.
  Instant initial_timestamp;
  Period resolution;
  Period horizon;
  Period interval;
  uint64_t count = 0;
  TypedArray data;

 protected:
  // Holds the fields unchecked; descriptors unset, scalars of data's dtype.
  ForecastSeries(Instant initial_timestamp, Period resolution, Period horizon, Period interval,
                 uint64_t count, TypedArray data, std::string name);
  bool same_fields(const ForecastSeries& other) const;
};

struct Deterministic : ForecastSeries {
  // Holds the fields unchecked; `make` validates.
  Deterministic(Instant initial_timestamp, Period resolution, Period horizon, Period interval,
                uint64_t count, TypedArray data, std::string name)
      : ForecastSeries(initial_timestamp, resolution, horizon, interval, count, std::move(data),
                       std::move(name)) {}

  // The forecast after `validate`, or its message.
  static Result<Deterministic> make(Instant initial_timestamp, Period resolution,
                                    Period horizon, Period interval, uint64_t count,
                                    TypedArray data, std::string name);

  // Periods (validate_forecast_periods), H (compute_h), then the shape
  // [H, count, element dims...]; the first failure's message.
  Status validate() const;

  // The issue instant of window j; InvalidParameter when j is not below
  // count or the instant cannot be represented.
  Result<Instant> window_start(uint64_t j) const;
  // The instants of the steps of window j, one per entry of data's first
  // axis; the errors of window_start, or InvalidParameter for a step whose
  // instant cannot be represented.
  Result<std::vector<Instant>> window_timestamps(uint64_t j) const;

  friend bool operator==(const Deterministic& a, const Deterministic& b) {
    return a.same_fields(b);
  }
};

struct Probabilistic : ForecastSeries {
  // Finite and strictly increasing; any range. P, the array's first axis.
  std::vector<double> percentiles;

  // Holds the fields unchecked; `make` validates.
  Probabilistic(Instant initial_timestamp, Period resolution, Period horizon, Period interval,
                uint64_t count, std::vector<double> percentiles, TypedArray data,
                std::string name)
      : ForecastSeries(initial_timestamp, resolution, horizon, interval, count, std::move(data),
                       std::move(name)),
        percentiles(std::move(percentiles)) {}

  // The forecast after `validate`, or its message.
  static Result<Probabilistic> make(Instant initial_timestamp, Period resolution,
                                    Period horizon, Period interval, uint64_t count,
                                    std::vector<double> percentiles, TypedArray data,
                                    std::string name);

  // Periods, percentiles (non-empty, all finite, strictly increasing), H,
  // then the shape [P, H, count, element dims...]; the first failure's message.
  Status validate() const;

  friend bool operator==(const Probabilistic& a, const Probabilistic& b) {
    return a.same_fields(b) && a.percentiles == b.percentiles;
  }
};

struct Scenarios : ForecastSeries {
  // S, the array's first axis.
  uint64_t scenario_count = 0;

  // Holds the fields unchecked; `make` validates.
  Scenarios(Instant initial_timestamp, Period resolution, Period horizon, Period interval,
            uint64_t count, uint64_t scenario_count, TypedArray data, std::string name)
      : ForecastSeries(initial_timestamp, resolution, horizon, interval, count, std::move(data),
                       std::move(name)),
        scenario_count(scenario_count) {}

  // The forecast after `validate`, or its message.
  static Result<Scenarios> make(Instant initial_timestamp, Period resolution, Period horizon,
                                Period interval, uint64_t count, uint64_t scenario_count,
                                TypedArray data, std::string name);

  // Periods, H, then the shape [S, H, count, element dims...]; an array of
  // fewer than 3 dims simply does not match. The first failure's message.
  Status validate() const;

  friend bool operator==(const Scenarios& a, const Scenarios& b) {
    return a.same_fields(b) && a.scenario_count == b.scenario_count;
  }
};

}  // namespace kestrava
