/*
 * Converts series kinds to and from their names and codes, and checks the periods, percentiles and
 * indexes that describe a grid or forecast. The lookups answer with an empty optional, while the
 * other helpers return an error carrying a message, re-wrapping whatever Period or the codec
 * reports. Apart from one constant name table there is no state, so the helpers can be called in
 * any order.
 */
#include "types/time_series.h"

#include <array>
#include <cmath>
#include <limits>

namespace kestrava::time_series_type {

namespace {
// Position is the stored code, so the order must follow the enum: index 4 holds "Probabilistic"
// because its code is 4. A new kind needs its name here and a wider bound in from_code.
constexpr std::array<std::string_view, 7> kNames = {
    "SingleTimeSeries", "NonSequentialTimeSeries", "Deterministic",
    "DeterministicSingleTimeSeries", "Probabilistic", "Scenarios",
    "PersistentTimeSeries"};
}

std::string_view name(TimeSeriesType t) { return kNames.at(static_cast<size_t>(t)); }

std::optional<TimeSeriesType> parse(std::string_view text) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == text) return static_cast<TimeSeriesType>(i);
  return std::nullopt;
}

std::optional<TimeSeriesType> from_code(int64_t code) {
  if (code < 0 || code > 6) return std::nullopt;
  return static_cast<TimeSeriesType>(code);
}

}  // namespace kestrava::time_series_type

namespace kestrava::time_series {

Status validate_forecast_periods(const Period& resolution, const Period& horizon,
                                 const Period& interval, uint64_t count) {
  if (!resolution.is_positive()) return invalid("resolution must be strictly positive");
  if (!horizon.is_positive()) return invalid("horizon must be strictly positive");
  // is_positive cannot tell zero from negative, and zero is read differently for month periods and
  // fixed spans.
  const bool zero = interval.is_months() ? interval.month_count() == 0 : interval.span().is_zero();
  // With at most one window the interval separates nothing, so zero passes for count 1 but fails
  // for count 2; a negative interval fails for every count.
  if (!interval.is_positive() && !(zero && count <= 1))
    return invalid(
        "interval must be strictly positive (zero is allowed only for a forecast with at most "
        "one window)");
  return {};
}

Status validate_percentiles(std::span<const double> percentiles) {
  if (percentiles.empty()) return invalid("Probabilistic: percentiles must be non-empty");
  for (double p : percentiles)
    if (!std::isfinite(p)) return invalid("Probabilistic: percentiles must be finite");
  // Starts at 1 to compare each value with its predecessor; {0.1, 0.5, 0.5} fails on the equal
  // pair, and a single percentile passes.
  for (size_t i = 1; i < percentiles.size(); ++i)
    if (!(percentiles[i] > percentiles[i - 1]))
      return invalid("Probabilistic: percentiles must be strictly increasing");
  return {};
}

Result<uint64_t> compute_h(const Period& resolution, const Period& horizon) {
  auto h = resolution.divide_into(horizon);
  if (!h) return invalid("{}", h.error().to_string());
  return *h;
}

Status check_extent(uint64_t index, uint64_t extent, std::string_view axis) {
  if (index >= extent) return invalid("index {} is past the {} extent ({})", index, axis, extent);
  return {};
}

Result<Instant> grid_instant(const Period& step, Instant origin, uint64_t index,
                             std::string_view axis) {
  std::optional<Instant> t;
  // A larger index would turn negative in the cast and step backwards from the origin; leaving t
  // empty reports it like an unrepresentable instant.
  if (index <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    t = step.add_to(origin, static_cast<int64_t>(index));
  if (!t) return invalid("timestamp at index {} on the {} grid is out of range", index, axis);
  return *t;
}

Result<std::pair<TypedArray, ElementType>> encode_with_type(
    const DecodedValues& values, std::span<const size_t> leading_dims) {
  auto array = codec::encode(values, leading_dims);
  if (!array) return invalid("{}", array.error().to_string());
  auto type = codec::element_type_of(values);
  if (!type) return invalid("these values have no element type of their own");
  return std::pair{std::move(*array), *type};
}

}  // namespace kestrava::time_series
