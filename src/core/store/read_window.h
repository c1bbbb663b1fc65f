// ReadWindow: the part of one series a read asks for (a start instant and a
// number of timesteps or forecast windows), and the pure grid logic that turns
// a window or a time range into exactly the steps or windows it names, refusing
// every request that cannot be served exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "timestamps.h"
#include "types/array.h"
#include "types/period.h"
#include "types/static_series.h"
#include "types/time_reference.h"
#include "types/time_series_metadata.h"

namespace kestrava {

struct ReadWindow {
  // The first timestep or forecast window to return; unset = the series' first.
  std::optional<Instant> start{};
  // The start was spelled as a wall clock without a zone (meaningful only
  // with a start).
  bool zoneless = false;
  // Timesteps to return; static series only.
  std::optional<uint64_t> len{};
  // Forecast windows to return; forecasts only.
  std::optional<uint64_t> count{};

  // Neither start, len nor count: the whole series.
  bool is_empty() const { return !start && !len && !count; }

  // The range over the row's own grid, window grid or time axis that this
  // window selects: nothing for the empty window (the row is not examined),
  // else [first selected instant, exclusive end). A start off the grid or
  // axis, past the end, or a length past the end is InvalidParameter; a row
  // lacking a column its type needs, or an end that cannot be computed, is
  // IntegrityError.
  Result<std::optional<TimeRange>> resolve(const TimeSeriesMetadata& row) const;

  // The number of steps or windows selected from index `first` (below
  // `total`) by `limit` (all that remain when unset); InvalidParameter for a
  // limit of 0 or one that passes the end. `noun` names the unit.
  static Result<uint64_t> extent(std::optional<uint64_t> limit, uint64_t first, uint64_t total,
                                 std::string_view noun);

  // The Debug form logs show: "ReadWindow { start: Some(...), zoneless: false,
  // len: None, count: Some(2) }".
  std::string debug() const;

  friend bool operator==(const ReadWindow&, const ReadWindow&) = default;
};

// The forecast windows a range selects.
struct WindowSelection {
  uint64_t first = 0;
  // One past the last selected window; equal to `first` (both 0) when none.
  uint64_t end = 0;
  // The issue instant of window `first`.
  Instant issue;

  friend bool operator==(const WindowSelection&, const WindowSelection&) = default;
};

// The windows issued in `range` of a forecast issued every `interval` from
// `initial` (`count` windows); every window without a range. A range start
// at or before `initial` selects from window 0, a later one must be an issue
// instant; a start past the last window is refused rather than answered
// empty. `label` names the series in the re-anchoring refusal.
Result<WindowSelection> resolve_windows(Instant initial, const Period& interval, uint64_t count,
                                        const std::optional<TimeRange>& range,
                                        std::string_view label);

// Refuses (InvalidParameter) a slice of `steps` steps from step `first` of the
// grid origin + k × period that a grid started at the slice's first instant
// would not reproduce, which only day-of-month clamping of a calendar period
// causes. `label` is the series name, `noun` "timestep" or "window".
Status require_anchorable_slice(const Period& period, Instant origin, uint64_t first,
                                uint64_t steps, std::string_view label, std::string_view noun);

namespace read_window {

// "{type} missing {column}" as IntegrityError, for a row that lacks a column
// its series type needs; `owner` names the type (with or without article).
TimeSeriesError missing(std::string_view owner, std::string_view column);

// The column's value, or missing(owner, column).
template <class T>
Result<T> required(const std::optional<T>& value, std::string_view owner,
                   std::string_view column) {
  if (!value) return std::unexpected(missing(owner, column));
  return *value;
}

// The grid of a SingleTimeSeries row; "SingleTimeSeries missing {}" for the
// first of initial_timestamp, resolution and length it lacks.
struct GridColumns {
  Instant initial;
  Period resolution;
  uint64_t length;
};
Result<GridColumns> grid_columns(const TimeSeriesMetadata& row);

// The whole series a SingleTimeSeries row's grid and the array read for it
// make; IntegrityError when the resolution is not positive or the array
// holds another number of steps than the row's length: no add stores such a
// row, and no series could be built from it.
Result<SingleTimeSeries> stored_single(const GridColumns& grid, TypedArray data,
                                       const std::string& name);

// Whether a forecast interval is exactly zero (no months, or a span of no
// seconds and no nanoseconds), which the store allows for a single window.
bool is_zero_interval(const Period& interval);

// How a DeterministicSingleTimeSeries view of `count` windows of `h` steps,
// issued every `interval`, lies on its source's grid of `resolution`: window
// w starts interval_steps × w steps in, and the last window ends `needed`
// steps in ((count - 1) × interval_steps + H, saturating). A single window
// may have the zero interval. The message when the interval is not a whole
// number of resolution steps.
struct ViewSpan {
  uint64_t interval_steps = 0;
  uint64_t needed = 0;
};
Result<ViewSpan> view_span(const Period& resolution, uint64_t h, const Period& interval,
                           uint64_t count);

}  // namespace read_window

}  // namespace kestrava
