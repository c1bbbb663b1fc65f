// build_forecast_reader and the layout beneath it: which rows a
// forecast reader takes, the window timeline they must share, where each
// row's windows lie in its array and which rows share one slot.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "log/log.h"
#include "metadata/filter.h"
#include "reader/forecast_reader.h"
#include "reader/static_reader.h"
#include "store/read_window.h"
#include "store/store.h"
#include "text.h"

namespace kestrava {

// Turns a catalog filter into a ForecastReader whose slots are planned and sized but hold no
// values until forecast_read fills them. The filter is checked first, then the matching rows are
// listed, paired with their array shapes and sorted, and the first row's timeline becomes the one
// that each row must equal. For each row entry_layout gives a window shape and a read plan, which
// decide whether the row joins an existing slot or opens a new one. Entries name their slot by
// index, so slots must keep their order once entries exist. The first failed check ends the build
// with its error.
size_t WindowSlot::window_bytes() const {
  size_t n = 1;
  for (size_t d : window_dims) n *= d;
  // At least one item is counted even when a dimension is 0. Dims {24} of f64 give 24 × 8 = 192
  // bytes.
  return std::max<size_t>(1, n) * dtype::item_size(storage_dtype());
}

Result<Instant> ForecastReader::issue_time(uint64_t index) const {
  if (index >= timeline.count)
    return invalid("forecast window {} is past the reader's {} windows", index, timeline.count);
  // With an initial time of 00:00 and an interval of 12 h, index 2 is 00:00 on the next day.
  const auto t = timeline.interval.add_to(timeline.initial, static_cast<int64_t>(index));
  if (!t) return invalid("issue time of forecast window {} is not representable", index);
  return *t;
}

namespace reader {

namespace {

std::string describe(const WindowTimeline& t) {
  return fmt::format("({}, {}, {}, {})", build_text(t.initial), t.resolution.debug(),
                     t.interval.debug(), t.count);
}

// The product of `dims`, or the largest size on overflow.
size_t saturating_product(std::span<const size_t> dims, size_t start) {
  size_t n = start;
  for (size_t d : dims)
    if (__builtin_mul_overflow(n, d, &n)) return std::numeric_limits<size_t>::max();
  return n;
}

// Plans a view's windows as row ranges of the underlying series. The plan is counted in rows, so
// both the interval and the horizon are turned into multiples of the resolution here.
Result<std::pair<std::vector<size_t>, WindowRead>> view_layout(const TimeSeriesMetadata& row,
                                                               std::span<const size_t> shape,
                                                               uint64_t count) {
  const std::string owner = fmt::format("DeterministicSingleTimeSeries '{}'", row.name);
  KESTRAVA_TRY(const Period resolution, read_window::required(row.resolution, owner, "resolution"));
  KESTRAVA_TRY(const Period horizon, read_window::required(row.horizon, owner, "horizon"));
  KESTRAVA_TRY(const Period interval, read_window::required(row.interval, owner, "interval"));
  // The periods come from a stored row and not from the caller, so a horizon that cannot be
  // counted in steps is an integrity error.
  KESTRAVA_TRY(const uint64_t h, as_integrity_error(time_series::compute_h(resolution, horizon)));
  uint64_t steps = 0;
  // A lone window never advances, so its zero interval is accepted with steps left at 0. With any
  // other count the interval has to pass the division below.
  if (!(count == 1 && read_window::is_zero_interval(interval))) {
    const auto s = resolution.divide_into(interval);
    if (!s)
      return integrity(
          "DeterministicSingleTimeSeries '{}' interval ({}) is not a multiple of resolution ({})",
          row.name, interval, resolution);
    steps = *s;
  }
  const uint64_t length = shape.empty() ? 0 : shape[0];
  // The 128-bit type keeps the product of two 64-bit values plus h from wrapping past the length
  // check, and the test for 0 keeps count - 1 from wrapping. Steps of 12, a count of 3 and an h of
  // 24 need 12 × 2 + 24 = 48 rows: the last window's start plus one full window.
  const unsigned __int128 needed =
      static_cast<unsigned __int128>(steps) * (count == 0 ? 0 : count - 1) + h;
  if (needed > length)
    return integrity(
        "DeterministicSingleTimeSeries '{}' needs {} underlying steps ((count-1)·interval_steps + "
        "H) but the array has {}",
        row.name, static_cast<uint64_t>(needed), length);
  // The horizon takes the place of the time axis and the element axes follow: shape {48, 2} with
  // an h of 24 gives {24, 2}.
  std::vector<size_t> dims{static_cast<size_t>(h)};
  if (!shape.empty()) dims.insert(dims.end(), shape.begin() + 1, shape.end());
  return std::pair{std::move(dims), WindowRead{WindowRead::Strided{steps, h}}};
}

// How many consecutive windows one block read of a dense array fetches:
// about kForecastBlockBytes of windows, at least one, at most the axis.
size_t windows_per_block(const WindowRead& read, std::span<const size_t> shape, Dtype dtype) {
  const auto* axis = std::get_if<WindowRead::Axis>(&read.value);
  // A strided plan has no block, and an axis must be in range before its length is looked up; an
  // empty axis also answers 1, which keeps the minimum of one window.
  if (axis == nullptr || axis->axis >= shape.size() || shape[axis->axis] == 0) return 1;
  size_t window = dtype::item_size(dtype);
  for (size_t d = 0; d < shape.size(); ++d)
    if (d != axis->axis && __builtin_mul_overflow(window, shape[d], &window)) {
      // A window too large to count becomes the largest size, so the budget divided by it is 0 and
      // the block falls back to a single window.
      window = std::numeric_limits<size_t>::max();
      break;
    }
  // The inner max prevents a division by zero when another dimension is 0. For 48 steps of 8 bytes
  // a window is 384 bytes, and 1048576 / 384 gives 2730 windows.
  return std::min(shape[axis->axis], std::max<size_t>(1, kForecastBlockBytes / std::max<size_t>(1, window)));
}

}  // namespace

Result<WindowTimeline> forecast_timeline(const TimeSeriesMetadata& row) {
  const std::string_view type = time_series_type::name(row.time_series_type);
  KESTRAVA_TRY(const Instant initial,
               read_window::required(row.initial_timestamp, type, "initial_timestamp"));
  KESTRAVA_TRY(const Period resolution, read_window::required(row.resolution, type, "resolution"));
  KESTRAVA_TRY(const Period interval, read_window::required(row.interval, type, "interval"));
  KESTRAVA_TRY(const uint64_t count, read_window::required(row.count, type, "count"));
  return WindowTimeline{initial, resolution, interval, count};
}

Result<std::pair<std::vector<size_t>, WindowRead>> entry_layout(const TimeSeriesMetadata& row,
                                                                std::span<const size_t> shape,
                                                                uint64_t count) {
  // Views leave before the axis lookup because their array is a plain series without a count axis.
  // They need only enough rows, while a dense array must match the count exactly.
  if (row.time_series_type == TimeSeriesType::DeterministicSingleTimeSeries)
    return view_layout(row, shape, count);
  const auto axis = time_series_type::window_axis(row.time_series_type);
  if (!axis)
    return invalid(
        "ForecastReader handles dense forecast types and DeterministicSingleTimeSeries; got {}",
        time_series_type::name(row.time_series_type));
  // This range check has to come before the axis is used as an index below.
  if (*axis >= shape.size())
    return integrity("forecast '{}' stored shape {} has no count axis {}", row.name,
                     text::list(shape), *axis);
  if (shape[*axis] != count)
    return integrity("forecast '{}' window count {} disagrees with stored axis length {}",
                     row.name, count, shape[*axis]);
  std::vector<size_t> dims(shape.begin(), shape.end());
  // What is left is the shape of one window: {3, 24, 5, 2} with count axis 2 becomes {3, 24, 2}.
  dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(*axis));
  return std::pair{std::move(dims), WindowRead{WindowRead::Axis{*axis}}};
}

// Slots are numbered by first appearance in the rows, and entry i belongs to row i, so the
// caller's sort order carries over to the reader.
Result<std::pair<std::vector<ForecastEntry>, std::vector<WindowSlot>>> build_forecast_entries(
    std::span<const std::pair<TimeSeriesMetadata, std::vector<size_t>>> rows,
    const WindowTimeline& timeline, TimeSeriesType type) {
  std::vector<ForecastEntry> entries;
  std::vector<WindowSlot> slots;
  entries.reserve(rows.size());
  for (const auto& [row, shape] : rows) {
    // Only a Deterministic reader takes rows of a second type; a reader built for the view type
    // accepts views through plain equality.
    const bool view_of_stored = type == TimeSeriesType::Deterministic &&
                                row.time_series_type ==
                                    TimeSeriesType::DeterministicSingleTimeSeries;
    if (row.time_series_type != type && !view_of_stored)
      return integrity("ForecastReader for {} cannot hold {} '{}'", time_series_type::name(type),
                       time_series_type::name(row.time_series_type), row.name);
    KESTRAVA_TRY(const WindowTimeline own, forecast_timeline(row));
    // Equality covers all four fields, so from here timeline.count is also the row's own count and
    // can be used for its layout.
    if (own != timeline)
      return invalid(
          "ForecastReader requires a uniform window timeline; forecast '{}' (owner {}) has "
          "timeline {} but the reader timeline is {}",
          row.name, row.owner_id, describe(own), describe(timeline));
    KESTRAVA_TRY(auto layout, entry_layout(row, shape, timeline.count));
    auto& [dims, read] = layout;
    if (!row.id) return integrity("a reader entry carries no catalog id");

    // The element type belongs to the key because it sets the storage dtype and so the size of a
    // window. The window dims need no comparison: the shape is looked up by hash, so equal hash
    // and plan give equal dims.
    const auto same_key = [&](const WindowSlot& s) {
      return s.data_hash == row.data_hash && s.read == read && s.element_type == row.element_type;
    };
    auto found = std::find_if(slots.begin(), slots.end(), same_key);
    if (found == slots.end()) {
      WindowSlot slot{.read = read,
                      .cached_block = std::nullopt,
                      .window_dims = std::move(dims),
                      .block = {},
                      .values = {},
                      .element_type = row.element_type,
                      .data_hash = row.data_hash,
                      .count = timeline.count,
                      .windows_per_block = 1,
                      .filled = false};
      slot.windows_per_block = windows_per_block(read, shape, slot.storage_dtype());
      // Reserving sets capacity only; values stays empty and filled stays false until the first
      // read.
      slot.values.reserve(slot.window_bytes());
      if (std::holds_alternative<WindowRead::Axis>(read.value))
        slot.block.reserve(saturating_product(slot.window_dims, slot.windows_per_block) *
                           dtype::item_size(slot.storage_dtype()));
      slots.push_back(std::move(slot));
      // push_back may move the slots and invalidate found, so it is taken again from the new end.
      found = slots.end() - 1;
    }
    // An index stays valid while slots grows, where a pointer would not.
    entries.push_back(ForecastEntry{*row.id, static_cast<size_t>(found - slots.begin())});
  }
  return std::pair{std::move(entries), std::move(slots)};
}

}  // namespace reader

Result<ForecastReader> build_forecast_reader(Store& store, ListFilter filter) {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "build_forecast_reader");
  if (!filter.time_series_type)
    return invalid("build_forecast_reader requires a forecast time_series_type in the filter");
  // The type is copied out here because the filter is moved into the catalog query below.
  const TimeSeriesType type = *filter.time_series_type;
  if (!time_series_type::is_forecast(type))
    return invalid(
        "build_forecast_reader handles forecast types "
        "(Deterministic/DeterministicSingleTimeSeries/Probabilistic/Scenarios); got {}",
        time_series_type::name(type));
  if (!filter.resolution)
    return invalid(
        "build_forecast_reader requires a resolution filter (one resolution per reader)");

  KESTRAVA_TRY(std::vector<TimeSeriesMetadata> listed,
               store.catalog().list(MetadataFilter{.where = std::move(filter)}, &store.backend()));
  std::vector<std::pair<TimeSeriesMetadata, std::vector<size_t>>> rows;
  rows.reserve(listed.size());
  for (TimeSeriesMetadata& row : listed) {
    // The shape is fetched before the row is moved from, since the lookup needs its hash.
    KESTRAVA_TRY(std::vector<size_t> shape, store.arrays().array_shape(row.data_hash));
    rows.emplace_back(std::move(row), std::move(shape));
  }
  // This also protects rows.front() below.
  if (rows.empty()) return invalid("build_forecast_reader: no forecasts match the filter");
  // The sort must precede the choice of the reference timeline and the numbering of slots, since
  // both follow row order. Being stable, it leaves rows that compare equal in listing order.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return reader::owner_before(a.first, b.first);
  });

  // These pointers reach into rows, so rows may not be sorted or grown while they are in use.
  std::vector<const TimeSeriesMetadata*> spelled;
  spelled.reserve(rows.size());
  for (const auto& pair : rows) spelled.push_back(&pair.first);
  KESTRAVA_TRY(auto reference, reader::common_reference(spelled, "ForecastReader"));
  // The first row in entry order sets the timeline, so a mismatch is reported against a later row.
  KESTRAVA_TRY(const WindowTimeline timeline, reader::forecast_timeline(rows.front().first));
  KESTRAVA_TRY(auto built, reader::build_forecast_entries(rows, timeline, type));
  return ForecastReader{.slots = std::move(built.second),
                        .entries = std::move(built.first),
                        .time_reference = std::move(reference),
                        .timeline = timeline,
                        .time_series_type = type};
}

}  // namespace kestrava
