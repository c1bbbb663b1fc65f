/*
 * Builds the series types that pair a typed array with time and answers which instant or value
 * index belongs to which. A regular series keeps only a start, a step and a length and computes
 * its instants on demand; the explicit ones store their instants, which must increase strictly.
 * The make functions run the shared check before constructing, since the constructors themselves
 * verify nothing.
 */
#include "types/static_series.h"

#include <algorithm>

#include <fmt/format.h>

#include "types/time_series.h"

namespace kestrava {

// The base class is initialised first, so the dtype is read before data is moved into its member.
SingleTimeSeries::SingleTimeSeries(Instant initial_timestamp, Period resolution, uint64_t length,
                                   TypedArray data, std::string name)
    : Descriptors(Descriptors::for_dtype(data.dtype())),
      name(std::move(name)),
      initial_timestamp(initial_timestamp),
      resolution(resolution),
      length(length),
      data(std::move(data)) {}

Result<SingleTimeSeries> SingleTimeSeries::from_timestamps(std::span<const Instant> timestamps,
                                                           TypedArray data,
                                                           std::string name) {
  if (timestamps.size() != data.leading_length())
    return invalid(
        "SingleTimeSeries::from_timestamps: {} timestamps for {} value(s); the vector must have "
        "one entry per time step",
        timestamps.size(), data.leading_length());
  // Inference refuses fewer than two timestamps, so front() below has an element to return.
  KESTRAVA_TRY(const Period resolution, Period::infer(timestamps));
  return SingleTimeSeries(timestamps.front(), resolution, timestamps.size(), std::move(data),
                          std::move(name));
}

Result<Instant> SingleTimeSeries::timestamp_at(uint64_t i) const {
  // Valid indices are 0 to length - 1.
  KESTRAVA_TRY_VOID(time_series::check_extent(i, length, "grid"));
  return time_series::grid_instant(resolution, initial_timestamp, i, "grid");
}

Result<std::vector<Instant>> SingleTimeSeries::timestamps() const {
  std::vector<Instant> out;
  // The stored length is not bounded by the array's; reserve no more than
  // the array can back, so a bogus length cannot ask for the whole memory up
  // front.
  out.reserve(std::min<uint64_t>(length, data.leading_length()));
  // The first instant that cannot be computed ends the call with its error, and those already
  // collected are dropped.
  for (uint64_t i = 0; i < length; ++i) {
    KESTRAVA_TRY(const Instant t, time_series::grid_instant(resolution, initial_timestamp, i,
                                                            "grid"));
    out.push_back(t);
  }
  return out;
}

// The length comes from the member through this->, because the parameter of the same name has been
// moved from by then. The timestamps member must therefore be initialised before length.
ExplicitTimestampsSeries::ExplicitTimestampsSeries(std::vector<Instant> timestamps,
                                                   TypedArray data, std::string name)
    : Descriptors(Descriptors::for_dtype(data.dtype())),
      name(std::move(name)),
      timestamps(std::move(timestamps)),
      length(this->timestamps.size()),
      data(std::move(data)) {}

Status ExplicitTimestampsSeries::check(std::span<const Instant> timestamps,
                                       const TypedArray& data) {
  if (timestamps.size() != data.leading_length())
    return invalid("timestamp count {} does not match data length {}",
                   timestamps.size(), data.leading_length());
  // Searching with greater_equal finds a neighbouring pair that is equal or falling, so duplicates
  // are refused too; an empty or single-entry list has no pair and passes.
  if (std::ranges::adjacent_find(timestamps, std::greater_equal<>()) != timestamps.end())
    return invalid("timestamps must be strictly increasing");
  return {};
}

bool ExplicitTimestampsSeries::same_fields(const ExplicitTimestampsSeries& other) const {
  return descriptors() == other.descriptors() && name == other.name &&
         timestamps == other.timestamps && length == other.length && data == other.data;
}

Result<NonSequentialTimeSeries> NonSequentialTimeSeries::make(std::vector<Instant> timestamps,
                                                              TypedArray data,
                                                              std::string name) {
  KESTRAVA_TRY_VOID(check(timestamps, data));
  return NonSequentialTimeSeries(std::move(timestamps), std::move(data), std::move(name));
}

Result<PersistentTimeSeries> PersistentTimeSeries::make(std::vector<Instant> breakpoints,
                                                        TypedArray data, std::string name) {
  KESTRAVA_TRY_VOID(check(breakpoints, data));
  return PersistentTimeSeries(std::move(breakpoints), std::move(data), std::move(name));
}

Result<size_t> PersistentTimeSeries::index_at(Instant t) const {
  // An empty series is legal, so this comes first: the later message calls front(), which needs a
  // breakpoint.
  if (timestamps.empty())
    return invalid("PersistentTimeSeries '{}' has no breakpoints, so it has no value at {}",
                   name, t);
  // The value at t is that of the latest breakpoint not after t; with breakpoints present, no
  // index means t precedes the first.
  const auto i = timestamps::index_at(timestamps, t);
  if (!i)
    return invalid(
        "PersistentTimeSeries '{}' has no value at {}: it is before the first breakpoint {}, "
        "where a step function is undefined",
        name, t, timestamps.front());
  return *i;
}

}  // namespace kestrava
