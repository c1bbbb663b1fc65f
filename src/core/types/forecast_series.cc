/*
 * Builds forecast series values and checks that their periods, counts and array shape agree. Each
 * make constructs the value unchecked and hands it to validated, which returns it only if validate
 * succeeds. The validate methods go from cheap facts to derived ones: periods first, then H from
 * the resolution and horizon, then the shape that H and the counts imply. Deterministic also turns
 * a window index into instants, with window_timestamps building on window_start.
 */
#include "types/forecast_series.h"

#include <cmath>
#include <span>

#include <fmt/format.h>

#include "text.h"
#include "types/time_series.h"

namespace kestrava {

namespace {

// The expected shapes put uint64_t values into a vector of size_t, so a narrower size_t could not
// hold every count and the build must stop.
static_assert(sizeof(size_t) >= sizeof(uint64_t),
              "H, count and scenario_count are compared with array dims as they are");

// The shape a forecast array must have: the layout prefix ([H, count],
// [P, H, count], ...) followed by the array's own dims after the prefix.
std::vector<size_t> expected_shape(std::vector<size_t> prefix, const std::vector<size_t>& shape) {
  // Copying the trailing dims from the array itself means that only the prefix can differ: prefix
  // [24, 3] and shape [24, 4, 2] give [24, 3, 2]. A shape no longer than the prefix adds nothing,
  // so one that is too short fails the comparison by its length.
  if (shape.size() > prefix.size())
    prefix.insert(prefix.end(), shape.begin() + static_cast<ptrdiff_t>(prefix.size()),
                  shape.end());
  return prefix;
}

// Builds a forecast and returns it only when it validates.
template <class F>
Result<F> validated(F forecast) {
  // On failure the error leaves here and the forecast, with the array it owns, is destroyed.
  KESTRAVA_TRY_VOID(forecast.validate());
  return forecast;
}

}  // namespace

// The base is initialized before the members, so the dtype is read while the data parameter still
// holds its array; the move into the member comes last.
ForecastSeries::ForecastSeries(Instant initial_timestamp, Period resolution, Period horizon,
                               Period interval, uint64_t count, TypedArray data, std::string name)
    : Descriptors(Descriptors::for_dtype(data.dtype())),
      name(std::move(name)),
      initial_timestamp(initial_timestamp),
      resolution(resolution),
      horizon(horizon),
      interval(interval),
      count(count),
      data(std::move(data)) {}

bool ForecastSeries::same_fields(const ForecastSeries& other) const {
  return descriptors() == other.descriptors() && name == other.name &&
         initial_timestamp == other.initial_timestamp && resolution == other.resolution &&
         horizon == other.horizon && interval == other.interval && count == other.count &&
         data == other.data;
}

Result<Deterministic> Deterministic::make(Instant initial_timestamp, Period resolution,
                                          Period horizon, Period interval, uint64_t count,
                                          TypedArray data, std::string name) {
  return validated(Deterministic(initial_timestamp, resolution, horizon, interval, count,
                                 std::move(data), std::move(name)));
}

Status Deterministic::validate() const {
  KESTRAVA_TRY_VOID(time_series::validate_forecast_periods(resolution, horizon, interval, count));
  KESTRAVA_TRY(const uint64_t h, time_series::compute_h(resolution, horizon));
  const auto& shape = data.shape();
  // Tested before the comparison so that an array without both axes gets a message about its rank.
  if (shape.size() < 2)
    return invalid("Deterministic: shape {} must have at least 2 dims [H, count]",
                   text::list(shape));
  const auto expected = expected_shape({h, count}, shape);
  if (shape != expected)
    return invalid("Deterministic: expected shape {}, got {}", text::list(expected),
                   text::list(shape));
  return {};
}

Result<Instant> Deterministic::window_start(uint64_t j) const {
  // Index j must be below count, so with count 2 only windows 0 and 1 pass.
  KESTRAVA_TRY_VOID(time_series::check_extent(j, count, "forecast window"));
  // Multiplying out from the first instant, not from the previous window, keeps month ends: two
  // months after 31 January is 31 March, though window 1 was clamped to 29 February.
  return time_series::grid_instant(interval, initial_timestamp, j, "forecast window");
}

Result<std::vector<Instant>> Deterministic::window_timestamps(uint64_t j) const {
  KESTRAVA_TRY(const Instant start, window_start(j));
  // The step count comes from the array and not from H, so the two are sure to agree only on a
  // validated forecast.
  const size_t steps = data.leading_length();
  std::vector<Instant> out;
  out.reserve(steps);
  for (size_t i = 0; i < steps; ++i) {
    KESTRAVA_TRY(const Instant t,
                 time_series::grid_instant(resolution, start, i, "forecast horizon"));
    out.push_back(t);
  }
  return out;
}

Result<Probabilistic> Probabilistic::make(Instant initial_timestamp, Period resolution,
                                          Period horizon, Period interval, uint64_t count,
                                          std::vector<double> percentiles, TypedArray data,
                                          std::string name) {
  return validated(Probabilistic(initial_timestamp, resolution, horizon, interval, count,
                                 std::move(percentiles), std::move(data), std::move(name)));
}

Status Probabilistic::validate() const {
  KESTRAVA_TRY_VOID(time_series::validate_forecast_periods(resolution, horizon, interval, count));
  // Runs before H is computed, so bad percentiles are reported even when the horizon does not
  // divide evenly.
  KESTRAVA_TRY_VOID(time_series::validate_percentiles(percentiles));
  KESTRAVA_TRY(const uint64_t h, time_series::compute_h(resolution, horizon));
  const auto& shape = data.shape();
  if (shape.size() < 3)
    return invalid(
        "Probabilistic: shape {} must have at least 3 dims [P, H, count]", text::list(shape));
  const auto expected = expected_shape({percentiles.size(), h, count}, shape);
  if (shape != expected)
    return invalid(
        "Probabilistic: expected shape {} (percentiles={}, H={}, count={}), got {}",
        text::list(expected), percentiles.size(), h, count, text::list(shape));
  return {};
}

Result<Scenarios> Scenarios::make(Instant initial_timestamp, Period resolution,
                                  Period horizon, Period interval, uint64_t count,
                                  uint64_t scenario_count, TypedArray data, std::string name) {
  return validated(Scenarios(initial_timestamp, resolution, horizon, interval, count,
                             scenario_count, std::move(data), std::move(name)));
}

Status Scenarios::validate() const {
  KESTRAVA_TRY_VOID(time_series::validate_forecast_periods(resolution, horizon, interval, count));
  KESTRAVA_TRY(const uint64_t h, time_series::compute_h(resolution, horizon));
  const auto& shape = data.shape();
  // There is no separate rank check: the expected shape has at least three dims, so a shorter
  // array can never equal it.
  const auto expected = expected_shape({scenario_count, h, count}, shape);
  if (shape != expected)
    return invalid(
        "Scenarios: expected shape {} (scenario_count={}, H={}, count={}), got {}",
        text::list(expected), scenario_count, h, count, text::list(shape));
  return {};
}

}  // namespace kestrava
