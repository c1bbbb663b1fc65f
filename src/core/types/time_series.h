// The series types with their stored codes, and the series helpers that do
// not need a series value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "error.h"
#include "timestamps.h"
#include "types/array.h"
#include "types/codec.h"
#include "types/element_type.h"
#include "types/period.h"

namespace kestrava {

// The kind of a series; the value is the stored code. Codes 0, 1 and 6 are
// the static types, 2 to 5 the forecasts.
enum class TimeSeriesType : uint8_t {
  SingleTimeSeries = 0,
  NonSequentialTimeSeries = 1,
  Deterministic = 2,
  DeterministicSingleTimeSeries = 3,
  Probabilistic = 4,
  Scenarios = 5,
  PersistentTimeSeries = 6,
};

namespace time_series_type {
inline constexpr TimeSeriesType kAll[] = {
    TimeSeriesType::SingleTimeSeries,      TimeSeriesType::NonSequentialTimeSeries,
    TimeSeriesType::Deterministic,         TimeSeriesType::DeterministicSingleTimeSeries,
    TimeSeriesType::Probabilistic,         TimeSeriesType::Scenarios,
    TimeSeriesType::PersistentTimeSeries};

// The variant's name, "SingleTimeSeries" and so on.
std::string_view name(TimeSeriesType t);
// The type whose name equals the text exactly; nothing otherwise.
std::optional<TimeSeriesType> parse(std::string_view text);
inline int64_t code(TimeSeriesType t) { return static_cast<int64_t>(t); }
// The type of a stored code; nothing outside 0 to 6.
std::optional<TimeSeriesType> from_code(int64_t code);
inline bool is_forecast(TimeSeriesType t) {
  const auto c = code(t);
  return c >= 2 && c <= 5;
}
// The axis along which the stored array of a forecast counts its windows:
// [H, count, element dims...] for Deterministic, [P or S, H, count, ...]
// for Probabilistic and Scenarios. Nothing for the other types; a
// DeterministicSingleTimeSeries stores no array of its own, its row holds
// its source's.
inline std::optional<size_t> window_axis(TimeSeriesType t) {
  switch (t) {
    case TimeSeriesType::Deterministic:
      return 1;
    case TimeSeriesType::Probabilistic:
    case TimeSeriesType::Scenarios:
      return 2;
    default:
      return std::nullopt;
  }
}
// The axes of the stored array ahead of the per-step element dims: up to a
// forecast's window axis, else the time axis alone. A view stores nothing of
// its own: its array is its source's.
inline size_t layout_axes(TimeSeriesType t) { return window_axis(t).value_or(0) + 1; }
}  // namespace time_series_type

namespace time_series {

// Checks the periods of a forecast, in this order: resolution and horizon
// strictly positive (Period::is_positive), interval strictly positive or,
// for at most one window, exactly zero. The first failure's message.
Status validate_forecast_periods(const Period& resolution, const Period& horizon,
                                 const Period& interval, uint64_t count);

// Checks the percentiles of a Probabilistic: non-empty, all finite, strictly
// increasing, in that order; the first failure's message.
Status validate_percentiles(std::span<const double> percentiles);

// H, the number of resolution steps in one forecast window (horizon divided
// by resolution); a refusal is the display text of Period::divide_into's
// error, "invalid parameter: " included.
Result<uint64_t> compute_h(const Period& resolution, const Period& horizon);

// Refuses an index at or past the extent of a grid axis: "index 10 is past
// the grid extent (10)". `axis` names the axis ("grid", "forecast window").
Status check_extent(uint64_t index, uint64_t extent, std::string_view axis);

// The instant `index` steps of `step` after `origin`; InvalidParameter
// naming the index and the axis when it cannot be represented. Every grid
// instant is computed from the origin, so month steps clamp only once.
Result<Instant> grid_instant(const Period& step, Instant origin, uint64_t index,
                             std::string_view axis);

// Encodes per-step values for a series built from them: the array together
// with the element type the values imply, or the display text of the
// codec's error ("invalid parameter: ...").
Result<std::pair<TypedArray, ElementType>> encode_with_type(
    const DecodedValues& values, std::span<const size_t> leading_dims);

}  // namespace time_series

}  // namespace kestrava
