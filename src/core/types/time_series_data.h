// TimeSeriesData: one series value of any of the six value types. A
// DeterministicSingleTimeSeries row has no value of its own; it reads back
// as a Deterministic.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "types/array.h"
#include "types/descriptors.h"
#include "types/forecast_series.h"
#include "types/static_series.h"

namespace kestrava {

struct TimeSeriesData {
  // The alternatives in their fixed order; the index is not a stored code
  // (TimeSeriesType numbers the stored kinds differently).
  using Variant = std::variant<SingleTimeSeries, NonSequentialTimeSeries, Deterministic,
                               Probabilistic, Scenarios, PersistentTimeSeries>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  TimeSeriesData(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  Variant value;

  // The seven descriptive attributes of whichever value is held.
  const Descriptors& descriptors() const;
  // Replaces all seven descriptive attributes of whichever value is held.
  void set_descriptors(Descriptors descriptors);
  const std::string& name() const;
  const TypedArray& data() const;

  friend bool operator==(const TimeSeriesData&, const TimeSeriesData&) = default;
};

}  // namespace kestrava
