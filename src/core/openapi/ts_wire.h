// The time-series row of the wire contract as both directions share it:
// which members each wire type declares, how a row's element shape is
// spelled on the wire, and the conversions of features, periods and
// instants between catalog values and JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"
#include "timestamps.h"
#include "types/metadata.h"
#include "types/period.h"
#include "types/time_series.h"
#include "types/time_series_metadata.h"

namespace kestrava::openapi {

// How many axes lead the per-step element dims in a row's catalog element
// shape (its stored array's axes after the first), which the wire
// "element_shape" leaves out: the window axis of a Deterministic ([H,
// count, ...]), the step and window axes of a Probabilistic or Scenarios
// ([P|S, H, count, ...]), none for the static types. A
// DeterministicSingleTimeSeries stores no array of its own: its row holds
// its source's shape, [steps, element dims...], so none for it either.
std::size_t wire_leading_axes(TimeSeriesType type);

// Whether the schema document of wire type `type` declares `member`.
bool declares(TimeSeriesType type, std::string_view member);

// One member per feature, in name order: Int as an integer, Float as a
// number, Bool as a boolean, Str as a string. Floats must be finite.
nlohmann::json features_to_plain(const Features& features);

// The features of a JSON object: an integer that fits a signed 64-bit
// integer is Int, a larger one and any other number Float, a boolean Bool,
// a string Str. Another value is InvalidParameter "feature {} is {}, but a
// feature value must be an int, float, bool, or string".
Result<Features> features_from_plain(const nlohmann::json& object);

// The period of an ISO 8601 duration; InvalidParameter "{member} {text} is
// not an ISO-8601 duration: {error}" otherwise.
Result<Period> parse_period(std::string_view text, std::string_view member);

// Adds "resolution", "horizon" and "interval" (ISO 8601) and "count" to a
// forecast row's object, each only when the row has it.
void insert_forecast_fields(nlohmann::json& object, const TimeSeriesMetadata& row);

// An instant as the wire writes it: RFC 3339 in UTC with "Z", whole
// seconds, and three fraction digits only when there are milliseconds.
std::string wire_instant(Instant t);

}  // namespace kestrava::openapi
