// Building a series value from its catalog row: fetching the row's array
// (pending arrays first), cutting it to a range, and deriving the windows of
// a DeterministicSingleTimeSeries view from its base array.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "log/log.h"
#include "store/read_window.h"
#include "store/request_parts.h"
#include "store/store.h"
#include "text.h"
#include "types/time_series.h"

namespace kestrava {

namespace {

using read_window::required;

// A built series value as the one sum type reads return.
template <class T>
Result<TimeSeriesData> as_data(Result<T> r) {
  // The error moves through unchanged, so a caller that has already turned it into an integrity
  // error keeps that kind.
  if (!r) return std::unexpected(std::move(r).error());
  return TimeSeriesData(std::move(*r));
}

// H, the number of steps in one forecast window: a horizon of 24 hours at a resolution of 1 hour
// gives 24. Both periods come from the catalog row, so a failure to divide them is reported as an
// integrity error, not as a bad argument.
Result<uint64_t> stored_h(const Period& resolution, const Period& horizon) {
  return as_integrity_error(time_series::compute_h(resolution, horizon));
}

// Checked product of sizes; an overflow is a stored shape no array can have.
Result<size_t> mul(size_t a, size_t b) {
  size_t out;
  // The builtin returns true on overflow and leaves the wrapped product in `out`, which is
  // therefore returned only when it is false.
  if (__builtin_mul_overflow(a, b, &out)) return integrity("array size overflow");
  return out;
}

// Matters where size_t is 32 bits wide: there a stored count of 2^32 + 1 would otherwise be cut to
// 1 and select the wrong data. With a 64-bit size_t the test cannot fail.
Result<size_t> to_size(uint64_t v) {
  if (v > SIZE_MAX) return integrity("array size overflow");
  return static_cast<size_t>(v);
}

// Empty when n does not fit the signed step count `add_to` takes; casting such an n would turn it
// negative and step backwards from the origin.
std::optional<Instant> add_steps(const Period& p, Instant origin, uint64_t n) {
  if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return p.add_to(origin, static_cast<int64_t>(n));
}

// Windows first..end (end excluded) along `axis` of the forecast array of
// `hash`, whose whole shape is `shape`; the whole array in one read when
// that selects every window.
Result<TypedArray> read_windows(const ReadThrough& arrays, const ContentHash& hash, Dtype dtype,
                                std::span<const size_t> shape, size_t axis, size_t first,
                                size_t end) {
  // Must come before the next test, which indexes `shape` with `axis`.
  if (axis >= shape.size())
    return integrity("count axis {} out of bounds for shape {}", axis, text::list(shape));
  if (first == 0 && end == shape[axis]) return arrays.get_array(hash, dtype);
  // The sizes are unsigned, so a reversed pair would make `end - first` wrap to a huge count.
  // Equal bounds pass and give an axis of length 0.
  if (end < first) fatal("a forecast window read was asked for a negative window count");
  std::vector<size_t> out_shape(shape.begin(), shape.end());
  // Only the window axis shrinks: windows 2..5 of shape [24, 10, 3] along axis 1 give [24, 3, 3].
  out_shape[axis] = end - first;
  std::vector<uint8_t> bytes;
  KESTRAVA_TRY_VOID(arrays.read_window_block_into(hash, dtype, axis, first, end - first, bytes));
  return as_integrity_error(TypedArray::make(std::move(out_shape), std::move(bytes), dtype));
}

// The series type name as messages spell it.
std::string_view type_name(const TimeSeriesMetadata& row) {
  return time_series_type::name(row.time_series_type);
}

// Each series type has its own builder below; they share the array reads
// through the write buffer and the row accessors.
class Materializer {
 public:
  // The row and the range are kept by reference, so both must outlive this object.
  // `materialize_array` builds it and calls `build` in one expression, while its own arguments are
  // still alive.
  Materializer(ReadThrough arrays, const TimeSeriesMetadata& row,
               const std::optional<TimeRange>& range)
      : arrays_(arrays), row_(row), range_(range), dtype_(row.element_type.dtype()) {}

  Result<TimeSeriesData> build() {
    // There is no default label, so a compiler can warn when an enumerator is added without a
    // case. A value outside the enumeration falls through to the fatal call.
    switch (row_.time_series_type) {
      case TimeSeriesType::SingleTimeSeries:
        return single();
      case TimeSeriesType::NonSequentialTimeSeries:
      case TimeSeriesType::PersistentTimeSeries:
        return explicit_axis();
      case TimeSeriesType::Deterministic:
      case TimeSeriesType::Probabilistic:
      case TimeSeriesType::Scenarios:
        return forecast();
      case TimeSeriesType::DeterministicSingleTimeSeries:
        return derived_view();
    }
    fatal("a catalog row carries a series type outside the enumeration");
  }

 private:
  // Dereferences `range_`, so call it only where a range is set. A range whose start equals its
  // end passes. The forecast builders do not use it; they hand the range to `resolve_windows`.
  Status check_order() const {
    if (range_->end < range_->start) return invalid("end < start");
    return {};
  }

  // The columns every forecast row needs, tested in this order.
  struct ForecastColumns {
    Instant initial;
    Period resolution;
    Period horizon;
    Period interval;
    // Windows in the whole stored forecast, before a range cuts it.
    uint64_t count;
  };
  Result<ForecastColumns> forecast_columns() const {
    const auto t = type_name(row_);
    KESTRAVA_TRY(const Instant initial, required(row_.initial_timestamp, t, "initial_timestamp"));
    KESTRAVA_TRY(const Period resolution, required(row_.resolution, t, "resolution"));
    KESTRAVA_TRY(const Period horizon, required(row_.horizon, t, "horizon"));
    KESTRAVA_TRY(const Period interval, required(row_.interval, t, "interval"));
    KESTRAVA_TRY(const uint64_t count, required(row_.count, t, "count"));
    return ForecastColumns{initial, resolution, horizon, interval, count};
  }

  // The shape of the stored array without reading it.
  Result<std::vector<size_t>> stored_shape() const {
    return arrays_.array_shape(row_.data_hash);
  }

  // Without a range the whole array is returned. With one, the range becomes step numbers s..e (e
  // excluded), those rows are read, and the initial timestamp moves to step s.
  Result<TimeSeriesData> single() {
    KESTRAVA_TRY(const read_window::GridColumns grid, read_window::grid_columns(row_));
    const auto& [initial, resolution, length] = grid;
    if (!range_) {
      KESTRAVA_TRY(TypedArray data, arrays_.get_array(row_.data_hash, dtype_));
      return read_window::stored_single(grid, std::move(data), row_.name);
    }
    KESTRAVA_TRY_VOID(check_order());
    if (!resolution.is_positive()) return invalid("resolution must be positive");
    // Keep every step whose span meets the range: a start inside a step keeps
    // that step, and so does an end inside one.
    const auto floor = static_cast<uint64_t>(resolution.floor_steps(initial, range_->start));
    const auto ceil = static_cast<uint64_t>(resolution.ceil_steps(initial, range_->end));
    // With hourly steps from 00:00, length 10 and a range of 02:30 to 05:15, floor is 2 and ceil
    // is 6, so steps 2 to 5 are kept and the result starts at 02:00.
    const uint64_t s = std::min(length, floor);
    // The outer max keeps `e - s` from wrapping: a range beyond a series of length 10, with floor
    // 12 and ceil 14, gives s = e = 10 and no steps.
    const uint64_t e = std::max(std::min(length, ceil), s);
    KESTRAVA_TRY_VOID(require_anchorable_slice(resolution, initial, s, e - s, row_.name,
                                               "timestep"));
    KESTRAVA_TRY(const size_t start, to_size(s));
    KESTRAVA_TRY(const size_t end, to_size(e));
    KESTRAVA_TRY(TypedArray data, arrays_.get_slice(row_.data_hash, dtype_, start, end));
    const auto sliced_initial = add_steps(resolution, initial, s);
    // s is at most the stored length, so an instant that cannot be represented points at the row
    // and not at the range.
    if (!sliced_initial) return integrity("sliced initial overflow");
    return SingleTimeSeries(*sliced_initial, resolution, e - s, std::move(data), row_.name);
  }

  Result<TimeSeriesData> explicit_axis() {
    const bool persistent = row_.time_series_type == TimeSeriesType::PersistentTimeSeries;
    const auto t = type_name(row_);
    const std::string_view noun = persistent ? "breakpoints" : "timestamps";
    if (!row_.timestamps) return std::unexpected(read_window::missing(t, noun));
    KESTRAVA_TRY(const uint64_t length, required(row_.length, t, "length"));
    const std::vector<Instant>& axis = *row_.timestamps;
    // Positions found in the axis are used below as row numbers of the stored array. This compares
    // the row's own two columns; the array's shape is not consulted here.
    if (axis.size() != length)
      return integrity("{} has {} {} but length {}", t, axis.size(), noun, length);

    std::vector<Instant> instants;
    TypedArray data;
    if (!range_) {
      KESTRAVA_TRY(data, arrays_.get_array(row_.data_hash, dtype_));
      instants = axis;
    } else {
      KESTRAVA_TRY_VOID(check_order());
      // A binary search, so it relies on the row's instants being in ascending order.
      const auto lower = [&](Instant x) {
        return static_cast<size_t>(std::lower_bound(axis.begin(), axis.end(), x) - axis.begin());
      };
      size_t first = lower(range_->start);
      // The end is exclusive: for instants 10, 20, 30 and the range 20..30, first is 1 and end is
      // 2, which keeps 20 alone.
      const size_t end = lower(range_->end);
      // With breakpoints 10, 20, 30 and the range 25..40, the search gives 2, but the value set at
      // 20 still holds at 25, so first becomes 1. That breakpoint keeps its own instant, 20. An
      // empty range skips this and selects nothing.
      if (persistent && range_->start != range_->end) {
        // The breakpoint in force at the start, which may lie before it.
        const auto in_force = timestamps::index_at(axis, range_->start);
        if (!in_force)
          return invalid(
              "PersistentTimeSeries {} on owner {} has no value at the range start {}: it is "
              "before the first breakpoint {}, where a step function is undefined",
              text::quoted(row_.name), row_.owner_id, range_->start,
              axis.empty() ? std::string("<none>") : axis.front().to_string());
        first = *in_force;
      }
      // The same bounds cut the instants and the array rows, so instant i still belongs to row i.
      instants.assign(axis.begin() + static_cast<ptrdiff_t>(first),
                      axis.begin() + static_cast<ptrdiff_t>(end));
      KESTRAVA_TRY(data, arrays_.get_slice(row_.data_hash, dtype_, first, end));
    }
    KESTRAVA_TRY(NonSequentialTimeSeries series,
                 as_integrity_error(NonSequentialTimeSeries::make(std::move(instants),
                                                                  std::move(data), row_.name)));
    if (persistent) return PersistentTimeSeries(std::move(series));
    return series;
  }

  // The stored shape is checked against the catalog columns before any array data is read; then
  // the range is resolved to windows and those are read along the window axis.
  Result<TimeSeriesData> forecast() {
    KESTRAVA_TRY(const std::vector<size_t> shape, stored_shape());
    const auto t = type_name(row_);
    KESTRAVA_TRY(const ForecastColumns c, forecast_columns());
    const auto& [initial, resolution, horizon, interval, count] = c;
    std::vector<double> percentiles;
    if (row_.time_series_type == TimeSeriesType::Probabilistic) {
      KESTRAVA_TRY(percentiles, required(row_.percentiles, t, "percentiles"));
    }
    KESTRAVA_TRY(const uint64_t h, stored_h(resolution, horizon));

    KESTRAVA_TRY(const size_t h_size, to_size(h));
    KESTRAVA_TRY(const size_t count_size, to_size(count));
    // The window axis follows the step axis: [H, count] or [P|S, H, count].
    std::vector<size_t> prefix;
    uint64_t scenarios = 0;
    switch (row_.time_series_type) {
      case TimeSeriesType::Deterministic:
        prefix = {h_size, count_size};
        break;
      case TimeSeriesType::Probabilistic:
        prefix = {percentiles.size(), h_size, count_size};
        break;
      default:  // Scenarios
        if (shape.size() < 3)
          return integrity("Scenarios: stored shape {} must have at least 3 dims",
                           text::list(shape));
        // No catalog column is read for the scenario count; it is taken from the array itself. The
        // shape check below therefore really tests H and count for this type.
        scenarios = shape[0];
        prefix = {shape[0], h_size, count_size};
        break;
    }
    const size_t axis = prefix.size() - 1;
    // Dimensions after the prefix belong to the element: with H = 24 and count = 365, a
    // Deterministic array of 3-value elements is [24, 365, 3] and its window axis is 1.
    KESTRAVA_TRY_VOID(validate_forecast_shape(shape, prefix, prefix.size(), t));

    KESTRAVA_TRY(const WindowSelection sel,
                 resolve_windows(initial, interval, count, range_, row_.name));
    KESTRAVA_TRY(TypedArray data,
                 read_windows(arrays_, row_.data_hash, dtype_, shape, axis,
                              static_cast<size_t>(sel.first), static_cast<size_t>(sel.end)));
    // The result carries the number of windows kept and `sel.issue` as its start, in place of the
    // row's count and initial timestamp.
    const uint64_t n = sel.end - sel.first;
    switch (row_.time_series_type) {
      case TimeSeriesType::Deterministic:
        return as_data(as_integrity_error(Deterministic::make(
            sel.issue, resolution, horizon, interval, n, std::move(data), row_.name)));
      case TimeSeriesType::Probabilistic:
        return as_data(as_integrity_error(
            Probabilistic::make(sel.issue, resolution, horizon, interval, n,
                                std::move(percentiles), std::move(data), row_.name)));
      default:
        return as_data(as_integrity_error(Scenarios::make(
            sel.issue, resolution, horizon, interval, n, scenarios, std::move(data), row_.name)));
    }
  }

  // Window w of the view starts interval_steps × w steps into the base
  // series and holds H consecutive steps; the windows overlap when the
  // interval is shorter than the horizon, so each is copied out on its own.
  Result<TimeSeriesData> derived_view() {
    KESTRAVA_TRY(const std::vector<size_t> base_shape, stored_shape());
    // A shape without dimensions counts as length 0; the remaining dimensions, if there are any,
    // describe one element.
    const size_t total = base_shape.empty() ? 0 : base_shape[0];
    const std::vector<size_t> element_dims(base_shape.empty() ? base_shape.begin()
                                                               : base_shape.begin() + 1,
                                           base_shape.end());
    KESTRAVA_TRY(const ForecastColumns c, forecast_columns());
    const auto& [initial, resolution, horizon, interval, count] = c;
    KESTRAVA_TRY(const uint64_t h, stored_h(resolution, horizon));

    // With H = 24, an interval of 12 steps and 3 windows, the view needs (3 - 1) * 12 + 24 = 48
    // base steps.
    auto span = read_window::view_span(resolution, h, interval, count);
    if (!span) return integrity("DeterministicSingleTimeSeries: {}", span.error().text());
    const auto [interval_steps, needed] = *span;
    if (needed > total)
      return integrity(
          "DeterministicSingleTimeSeries: (count-1)*interval_steps+H = {} exceeds total_len = {}",
          needed, total);

    KESTRAVA_TRY(const WindowSelection sel,
                 resolve_windows(initial, interval, count, range_, row_.name));
    // Every index below is at most `needed`, which fits the stored length.
    const size_t n = static_cast<size_t>(sel.end - sel.first);
    const size_t is = static_cast<size_t>(interval_steps);
    const size_t hs = static_cast<size_t>(h);
    const size_t slice_start = static_cast<size_t>(sel.first) * is;
    // For windows 1 and 2 of that view, the slice is steps 12 to 48. An empty selection is handled
    // apart, since `sel.end - 1` would wrap at 0 and H rows would be added for a window that is
    // not there.
    const size_t slice_end =
        sel.first == sel.end ? slice_start : static_cast<size_t>(sel.end - 1) * is + hs;
    // One read covers all selected windows, including any steps that lie between them when the
    // interval is longer than the horizon.
    KESTRAVA_TRY(const TypedArray rows,
                 arrays_.get_slice(row_.data_hash, dtype_, slice_start, slice_end));

    std::vector<size_t> shape{hs, n};
    shape.insert(shape.end(), element_dims.begin(), element_dims.end());
    size_t element_bytes = dtype::item_size(dtype_);
    for (size_t d : element_dims) {
      KESTRAVA_TRY(element_bytes, mul(element_bytes, d));
    }
    // Overlapping windows repeat base steps, so the output can be larger than the slice: the 36
    // rows above become 24 * 2 = 48. The stored length therefore does not bound this product.
    KESTRAVA_TRY(const size_t row_bytes, mul(hs, n));
    KESTRAVA_TRY(const size_t total_bytes, mul(row_bytes, element_bytes));
    std::vector<uint8_t> bytes(total_bytes, 0);
    const uint8_t* src = rows.bytes().data();
    // Guards the copy below, whose furthest read ends at this many bytes. Zero windows need none,
    // and are tested first because `n - 1` would wrap.
    if (rows.bytes().size() < (n == 0 ? 0 : ((n - 1) * is + hs) * element_bytes))
      return integrity("DeterministicSingleTimeSeries: base slice holds {} bytes, too few for "
                       "{} windows",
                       rows.bytes().size(), n);
    // Turns consecutive base rows into [H, n] order, where the windows of one step lie side by
    // side. With n = 2 and an interval of 12 steps, step 3 of window 1 goes from slice row 15 to
    // output element 3 * 2 + 1 = 7.
    for (size_t w = 0; w < n; ++w)
      for (size_t s = 0; s < hs; ++s)
        std::memcpy(bytes.data() + (s * n + w) * element_bytes,
                    src + (w * is + s) * element_bytes, element_bytes);
    KESTRAVA_TRY(TypedArray data,
                 as_integrity_error(TypedArray::make(std::move(shape), std::move(bytes), dtype_)));
    return as_data(as_integrity_error(Deterministic::make(sel.issue, resolution, horizon,
                                                          interval, n, std::move(data),
                                                          row_.name)));
  }

  const ReadThrough arrays_;
  const TimeSeriesMetadata& row_;
  const std::optional<TimeRange>& range_;
  const Dtype dtype_;
};

}  // namespace

Result<TimeSeriesData> Store::materialize_array(const TimeSeriesMetadata& row,
                                                const std::optional<TimeRange>& range) const {
  KESTRAVA_DEBUG(log::target::kStore, "metadata loaded",
                 {"ts_type", time_series_type::name(row.time_series_type)});
  // Comes before any builder compares the range with the row's instants, so a range that does not
  // suit the row's time reference is refused without reading the array.
  if (range)
    KESTRAVA_TRY_VOID(range->check_against(
        row.time_reference, fmt::format("{} on owner {}", text::quoted(row.name), row.owner_id)));
  return Materializer(arrays(), row, range).build();
}

}  // namespace kestrava
