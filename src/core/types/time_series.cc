#include "types/time_series.h"

#include <array>

namespace kestrava::time_series_type {

namespace {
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

MsgResult<std::pair<TypedArray, ElementType>> encode_with_type(
    const DecodedValues& values, std::span<const size_t> leading_dims) {
  auto array = codec::encode(values, leading_dims);
  if (!array) return fail_msg(array.error().to_string());
  auto type = codec::element_type_of(values);
  if (!type) return fail_msg("these values have no element type of their own");
  return std::pair{std::move(*array), *type};
}

}  // namespace kestrava::time_series
