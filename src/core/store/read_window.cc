/*
 * Turns a request for part of a time series into a half-open range of instants, and a range over a
 * forecast into window indexes. ReadWindow::resolve picks one of three resolvers by series type;
 * each finds the index of the start, checks it against the stored total, lets extent settle how
 * many items are taken and computes the exclusive end. resolve_windows goes the other way, from a
 * range back to indexes, and passes a non-empty selection through require_anchorable_slice. Bad
 * requests return invalid, damaged rows and unrepresentable ends return integrity, and fatal marks
 * broken internal assumptions. No state is kept between calls.
 */
#include "store/read_window.h"

#include <algorithm>

#include <fmt/format.h>

#include "text.h"
#include "types/time_series.h"

namespace kestrava {

namespace {

constexpr std::string_view kAlignForecastStart =
    "forecast start_time must align to a window boundary (initial_timestamp + k·interval)";

// Grid indexes come from signed period arithmetic; a negative one would be a
// broken grid routine, never a caller's value.
uint64_t as_index(int64_t k) {
  if (k < 0) fatal("grid arithmetic returned a negative step index");
  return static_cast<uint64_t>(k);
}

// Step counts go back into signed period arithmetic; a count beyond its
// range has no representable instant.
std::optional<int64_t> as_steps(uint64_t n) {
  if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(n);
}

// Empty both when n does not fit the signed range and when the resulting instant cannot be
// represented, so callers need a single overflow check.
std::optional<Instant> add_steps(const Period& p, Instant origin, uint64_t n) {
  const auto k = as_steps(n);
  if (!k) return std::nullopt;
  return p.add_to(origin, *k);
}

template <class T>
std::string debug_opt(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The zoneless flag of a resolved range: the window's own when it gave a
// start, else the row's, so a window without a start always passes the
// spelling check downstream.
TimeRange make_range(const ReadWindow& w, const TimeSeriesMetadata& row, Instant start,
                     Instant end) {
  return TimeRange{start, end, w.start ? w.zoneless : row.is_zoneless()};
}

// Works by arithmetic on the grid. With an hourly resolution from 00:00, length 24, a start of
// 03:00 and len 2, the index is 3, two steps are taken and the range is [03:00, 05:00).
Result<std::optional<TimeRange>> resolve_single(const ReadWindow& w,
                                                const TimeSeriesMetadata& row) {
  if (w.count)
    return invalid(
        "count selects forecast windows and does not apply to a SingleTimeSeries; use len");
  KESTRAVA_TRY(const read_window::GridColumns grid, read_window::grid_columns(row));
  const auto& [initial, resolution, length] = grid;
  const Instant start = w.start.value_or(initial);
  // A start that is off the grid leaves here as the error of steps_between. A negative count would
  // be fatal in as_index, so this relies on steps_between refusing a start before the initial
  // instant.
  KESTRAVA_TRY(const int64_t k, resolution.steps_between(initial, start));
  const uint64_t first = as_index(k);
  // Must come before extent, which treats an index at or past the total as fatal. With 24 steps
  // stored, index 23 passes and 24 is refused; a length of 0 refuses even the default start.
  if (first >= length)
    return invalid(
        "start_time is past the last timestep (resolves to index {}, but only {} step(s) are "
        "stored)",
        first, length);
  KESTRAVA_TRY(const uint64_t n, ReadWindow::extent(w.len, first, length, "timesteps"));
  const auto end = add_steps(resolution, start, n);
  if (!end) return integrity("window end timestamp overflow");
  return make_range(w, row, start, *end);
}

Result<std::optional<TimeRange>> resolve_forecast(const ReadWindow& w,
                                                  const TimeSeriesMetadata& row) {
  const std::string label =
      fmt::format("a {}", time_series_type::name(row.time_series_type));
  if (w.len)
    return invalid(
        "len selects timesteps and does not apply to {}, whose windows are selected by count",
        label);
  KESTRAVA_TRY(const Instant initial,
               read_window::required(row.initial_timestamp, label, "initial_timestamp"));
  KESTRAVA_TRY(const Period interval, read_window::required(row.interval, label, "interval"));
  KESTRAVA_TRY(const uint64_t count, read_window::required(row.count, label, "count"));
  const Instant start = w.start.value_or(initial);
  // A zero interval puts no distance between windows, so a start cannot be converted to an index
  // by counting steps. The initial instant is then the one start accepted, at index 0.
  const bool zero = read_window::is_zero_interval(interval);
  uint64_t first = 0;
  if (zero) {
    if (start != initial) return invalid("{}", kAlignForecastStart);
  } else {
    KESTRAVA_TRY(const int64_t k, interval.steps_between(initial, start));
    first = as_index(k);
  }
  if (first >= count)
    return invalid(
        "start_time is past the last window (resolves to window index {}, but only {} window(s) "
        "are stored)",
        first, count);
  KESTRAVA_TRY(const uint64_t n, ReadWindow::extent(w.count, first, count, "windows"));
  // Adding steps of a zero interval would give an end equal to the start, an empty range. One
  // millisecond more keeps the window inside, since resolve_windows selects it when the range end
  // is after the initial instant.
  const auto end = zero ? start.plus_millis(1) : add_steps(interval, start, n);
  if (!end) return integrity("window end timestamp overflow");
  return make_range(w, row, start, *end);
}

// There is no period to count with, so the start is looked up among the stored instants and the
// end is taken from them too. The lookup is a binary search and needs the axis in ascending order.
Result<std::optional<TimeRange>> resolve_explicit(const ReadWindow& w,
                                                  const TimeSeriesMetadata& row) {
  const bool persistent = row.time_series_type == TimeSeriesType::PersistentTimeSeries;
  const std::string_view type = time_series_type::name(row.time_series_type);
  const std::string_view noun = persistent ? "breakpoints" : "timestamps";
  if (w.count)
    return invalid("count selects forecast windows and does not apply to a {}; use len", type);
  if (!row.timestamps) return std::unexpected(read_window::missing(type, noun));
  const std::vector<Instant>& axis = *row.timestamps;
  if (axis.empty()) return invalid("cannot select a window of an empty {}", type);
  const Instant target = w.start.value_or(axis.front());
  const auto at = std::lower_bound(axis.begin(), axis.end(), target);
  // lower_bound gives the first instant not before the target, which may be a later one, so
  // equality is checked before the position is used.
  if (at == axis.end() || *at != target)
    return invalid("start_time {} is not one of this {}' {}{}", target, type, noun,
                   persistent ? ". Read it by time range to begin at the breakpoint in force at "
                                "an arbitrary instant"
                              : "");
  const auto first = static_cast<uint64_t>(at - axis.begin());
  KESTRAVA_TRY(const uint64_t n, ReadWindow::extent(w.len, first, axis.size(), noun));
  std::optional<Instant> end;
  // The exclusive end is the first instant not selected. On an axis of 10:00, 10:07 and 10:30 with
  // start 10:07, len 1 ends at 10:30; len 2 reaches the end of the axis, where one millisecond
  // past 10:30 keeps the last instant included. extent bounds n by what remains, so first + n
  // cannot exceed the axis size.
  if (first + n < axis.size())
    end = axis[first + n];
  else
    end = axis.back().plus_millis(1);
  if (!end) return integrity("window end timestamp overflow");
  return make_range(w, row, target, *end);
}

}  // namespace

namespace read_window {

TimeSeriesError missing(std::string_view owner, std::string_view column) {
  return TimeSeriesError::integrity(fmt::format("{} missing {}", owner, column));
}

Result<GridColumns> grid_columns(const TimeSeriesMetadata& row) {
  constexpr std::string_view kType = "SingleTimeSeries";
  KESTRAVA_TRY(const Instant initial, required(row.initial_timestamp, kType, "initial_timestamp"));
  KESTRAVA_TRY(const Period resolution, required(row.resolution, kType, "resolution"));
  KESTRAVA_TRY(const uint64_t length, required(row.length, kType, "length"));
  return GridColumns{initial, resolution, length};
}

// Both checks read the grid and the array before the array is moved into the series, so that order
// must stay.
Result<SingleTimeSeries> stored_single(const GridColumns& grid, TypedArray data,
                                       const std::string& name) {
  if (!grid.resolution.is_positive())
    return integrity("SingleTimeSeries {} has resolution {} in the catalog, which is not positive; "
                     "the catalog is damaged",
                     text::quoted(name), grid.resolution.to_iso8601());
  if (data.leading_length() != grid.length)
    return integrity("SingleTimeSeries {} has length {} in the catalog but its array holds {} "
                     "steps; the catalog is damaged",
                     text::quoted(name), grid.length, data.leading_length());
  return SingleTimeSeries(grid.initial, grid.resolution, grid.length, std::move(data), name);
}

bool is_zero_interval(const Period& interval) {
  // A period is either a number of months or a fixed span, so just the matching part is read.
  return interval.is_months() ? interval.month_count() == 0 : interval.span().is_zero();
}

Result<ViewSpan> view_span(const Period& resolution, uint64_t h, const Period& interval,
                           uint64_t count) {
  ViewSpan span{.interval_steps = 0, .needed = h};
  // A single window with a zero interval skips the division and keeps 0 interval steps, so it
  // needs exactly h steps. With more windows a zero interval goes to divide_into like any other.
  if (!(count == 1 && is_zero_interval(interval))) {
    auto steps = resolution.divide_into(interval);
    if (!steps)
      return invalid("interval ({}) is not an integer multiple of resolution ({})",
                     interval, resolution);
    span.interval_steps = *steps;
  }
  // With no windows, count - 1 would wrap around, so needed stays at h. For an hourly resolution,
  // a 6-hour interval, h = 24 and 4 windows, interval_steps is 6, the spread is 18 and needed is
  // 42.
  if (count > 0) {
    uint64_t spread;
    // The built-ins can leave a wrapped value, or the first one can stop the second from running,
    // so needed is overwritten with the maximum. A wrapped, small number would make the view look
    // as if it fitted a short source.
    if (__builtin_mul_overflow(span.interval_steps, count - 1, &spread) ||
        __builtin_add_overflow(spread, h, &span.needed))
      span.needed = UINT64_MAX;
  }
  return span;
}

}  // namespace read_window

Result<std::optional<TimeRange>> ReadWindow::resolve(const TimeSeriesMetadata& row) const {
  if (is_empty()) return std::optional<TimeRange>();
  switch (row.time_series_type) {
    case TimeSeriesType::SingleTimeSeries:
      return resolve_single(*this, row);
    case TimeSeriesType::Deterministic:
    case TimeSeriesType::DeterministicSingleTimeSeries:
    case TimeSeriesType::Probabilistic:
    case TimeSeriesType::Scenarios:
      return resolve_forecast(*this, row);
    case TimeSeriesType::NonSequentialTimeSeries:
    case TimeSeriesType::PersistentTimeSeries:
      return resolve_explicit(*this, row);
  }
  fatal("a catalog row carries a series type outside the enumeration");
}

Result<uint64_t> ReadWindow::extent(std::optional<uint64_t> limit, uint64_t first,
                                    uint64_t total, std::string_view noun) {
  if (first >= total) fatal("a window extent was asked from an index past the stored end");
  const uint64_t remaining = total - first;
  const uint64_t f = limit.value_or(remaining);
  if (f == 0) return invalid("requested 0 {}; a read selects at least one", noun);
  // Comparing with what remains avoids the sum first + f, which could overflow for a huge limit.
  // With a total of 10 and first 7, a limit of 3 is accepted and 4 is refused.
  if (remaining < f)
    return invalid("requested {} {} from index {}, past the end of the {} stored", f, noun, first,
                   total);
  return f;
}

std::string ReadWindow::debug() const {
  // Converted to optional text first so that debug_opt can print it like the other fields. The
  // instant is written in the Z style even for a zoneless start, which is why the flag is printed
  // separately.
  const std::optional<std::string> start_text =
      start ? std::optional(timestamps::to_rfc3339(*start, timestamps::OffsetStyle::Z))
            : std::nullopt;
  return fmt::format("ReadWindow {{ start: {}, zoneless: {}, len: {}, count: {} }}",
                     debug_opt(start_text), zoneless, debug_opt(len), debug_opt(count));
}

Result<WindowSelection> resolve_windows(Instant initial, const Period& interval, uint64_t count,
                                        const std::optional<TimeRange>& range,
                                        std::string_view label) {
  if (!range) return WindowSelection{0, count, initial};
  // An equal start and end is let through and yields an empty selection, provided the start itself
  // is accepted.
  if (range->end < range->start) return invalid("end < start");
  if (read_window::is_zero_interval(interval) && count == 1) {
    // One window, issued at `initial`: a later start cannot align to it.
    if (range->start > initial) return invalid("{}", kAlignForecastStart);
    return WindowSelection{0, range->end > initial ? 1u : 0u, initial};
  }
  if (!interval.is_positive()) return invalid("forecast interval must be positive");

  uint64_t first = 0;
  // A start at or before the initial instant leaves first at 0, so steps_between is asked about
  // later instants only.
  if (range->start > initial) {
    auto k = interval.steps_between(initial, range->start);
    if (!k) return invalid("{}", kAlignForecastStart);
    first = as_index(*k);
  }
  if (first >= count)
    return invalid(
        "forecast start_time is past the last window (resolves to window index {}, but only {} "
        "window(s) are stored)",
        first, count);

  // The first window issued at or after the range end: issue instants grow
  // with the index, so a binary search over [first, count) finds it.
  uint64_t lo = first;
  uint64_t hi = count;
  // For daily windows from 1 January, count 10 and the range [3 January, 6 January), first is 2.
  // The search probes index 6, then 4, then 5, and stops at 5, so windows 2, 3 and 4 are selected.
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const auto issued = add_steps(interval, initial, mid);
    // mid is below count, so an overflow here means the row claims a window whose issue instant
    // cannot exist; it is reported as damage, not as a bad request.
    if (!issued) return integrity("window timestamp overflow");
    if (*issued >= range->end)
      hi = mid;
    else
      lo = mid + 1;
  }
  const uint64_t end = lo;
  // An empty selection has no slice to re-anchor, so it skips the check.
  if (end > first)
    KESTRAVA_TRY_VOID(
        require_anchorable_slice(interval, initial, first, end - first, label, "window"));
  // Counted from the initial instant and not copied from the range start, which may lie before the
  // first window.
  const auto issue = add_steps(interval, initial, first);
  if (!issue) return integrity("window timestamp overflow");
  if (end > first) return WindowSelection{first, end, *issue};
  return WindowSelection{0, 0, *issue};
}

Status require_anchorable_slice(const Period& period, Instant origin, uint64_t first,
                                uint64_t steps, std::string_view label, std::string_view noun) {
  const auto a = as_steps(first);
  const auto n = as_steps(steps);
  // Counts beyond the signed range have no instants to compare; the grid
  // arithmetic below treats them as it treats an overflowing anchor.
  if (!a || !n || period.sub_grid_is_anchorable(origin, *a, *n)) return {};

  std::string detail;
  const auto anchor = period.add_to(origin, *a);
  if (steps >= 2 && anchor) {
    // Starts at 1 because both grids agree on the anchor itself, and stops at the first
    // difference. With a monthly period from 31 January and first = 1 in a common year, the anchor
    // is 28 February; for i = 1 the series stores 31 March while the re-anchored grid gives 28
    // March.
    for (int64_t i = 1; i < *n; ++i) {
      int64_t stored_index;
      if (__builtin_add_overflow(*a, i, &stored_index)) break;
      const auto stored = period.add_to(origin, stored_index);
      const auto reanchored = period.add_to(*anchor, i);
      // Instants are compared when both can be represented. If no differing pair is found, detail
      // stays empty and the slice is still refused.
      if (stored && reanchored && *stored != *reanchored) {
        detail = fmt::format(" Re-anchored at {} it would report {} where the series stores {}.",
                             *anchor, *reanchored, *stored);
        break;
      }
    }
  }
  return invalid(
      "series {}: a {} slice starting at {} {} cannot be expressed as a grid of its own. The "
      "stored grid steps from {}, whose day of month is clamped by shorter months, so the slice "
      "does not begin on a day that regenerates it.{} Read the series whole and slice the "
      "materialized timestamps, or store an explicit instant per value with "
      "NonSequentialTimeSeries.",
      text::quoted(label), period.to_iso8601(), noun, first, origin, detail);
}

}  // namespace kestrava
