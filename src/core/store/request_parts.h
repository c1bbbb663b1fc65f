// RequestParts: an add request after validation, split into the catalog row
// to insert and where its array goes; and the strict checks that turn one
// into the other, with the two of them the read path shares.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "storage/backend.h"
#include "storage/pack_key.h"
#include "store/add_request.h"
#include "timestamps.h"
#include "types/hash.h"
#include "types/time_reference.h"
#include "types/time_series.h"
#include "types/time_series_metadata.h"

namespace kestrava {

struct RequestParts {
  // The row to insert, without an id; a series on explicit instants carries
  // its time axis (and that axis's hash).
  TimeSeriesMetadata metadata;
  ArrayLayout layout;
  // The resolution of a regular series or forecast, the time-axis hash of a
  // series on explicit instants.
  PackGroup group;
  // hash::array_hash of the request's array; the array itself stays in the
  // request.
  ContentHash hash;
};

// Checks `request` rule by rule (features, element type, time reference and
// the periods it may carry, array bytes, element dims, then the rules of the
// series type) and builds its parts. The first failing rule is the error;
// nothing is rounded or repaired. A calendar period on a fixed offset passes
// with a warning event.
// `hashes` hashes the arrays of a call of several requests (nothing: the
// array is hashed on its own).
Result<RequestParts> build_request_parts(const AddRequest& request,
                                         hash::CallArrayHashes* hashes = nullptr);

// A period of a series that must agree with its time reference (the grid
// of a regular series, the grid and issue step of a forecast), named by its
// field.
struct NamedPeriod {
  std::string_view field;
  Period period;
};

// Refuses a `field` period of a day or more on a zone (where it would drift
// from the local clock); a calendar period on a fixed offset passes with a
// warning event. `series` names the series in the message.
Status check_period_on_reference(const std::string& series, const NamedPeriod& named,
                                 const TimeReference& reference);

// Refuses a series whose last instant lies outside the years the catalog
// records: step length - 1 of a grid, or the last step of the last of
// `count` forecast windows of `h` steps. Nothing to check when empty.
Status require_recordable_grid_end(std::string_view type_name, const Period& resolution,
                                   Instant initial, uint64_t length);
Status require_recordable_forecast_end(std::string_view type_name, const Period& resolution,
                                       const Period& interval, Instant initial, uint64_t count,
                                       uint64_t h);

// Refuses an instant the catalog cannot record exactly: a leap second or a
// sub-millisecond part. `label` says which instant it is.
Status require_whole_millisecond(std::string_view label, Instant t);

// The texts that differ between the two series on explicit instants.
struct AxisWords {
  std::string_view count_mismatch;
  std::string_view not_increasing;
  std::string_view label;
};
// Those of NonSequentialTimeSeries, or of PersistentTimeSeries for that type.
const AxisWords& axis_words(TimeSeriesType type);

// Refuses a time axis that is not strictly increasing or holds an instant
// require_whole_millisecond refuses.
Status check_axis_instants(std::span<const Instant> axis, const AxisWords& words);

// `t` when the catalog can record it as the initial timestamp of a
// `type_name` series; InvalidParameter for a leap second, a sub-millisecond
// part, or a year outside 0000-9999, in that order.
Result<Instant> require_ms(std::string_view type_name, Instant t);

// Checks that the first `n` dims of a forecast array's `shape` equal
// `prefix` (at least n entries). IntegrityError naming `label` when the
// shape has fewer than n dims or the first differing dim.
Status validate_forecast_shape(std::span<const size_t> shape, std::span<const size_t> prefix,
                               size_t n, std::string_view label);

}  // namespace kestrava
