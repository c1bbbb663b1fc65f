// The timeline of a static reader: its extent, its instants by position, and
// the grid arithmetic that places an instant on a grid.
#include "reader/static_reader.h"

#include <algorithm>
#include <limits>

#include "store/read_window.h"

namespace kestrava {

namespace {

// Joins several lambdas into one callable for std::visit, which picks the overload matching the
// alternative held. An alternative that no lambda accepts fails to compile, so a new timeline form
// has to be handled in each visit below.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

// For breakpoints this counts the merged instants, the steps of a sweep, and not the length of any
// one column. The lambdas spell out `uint64_t` because std::visit needs one return type from all
// of them.
uint64_t Timeline::length() const {
  return std::visit(Overload{[](const Grid& g) { return g.length; },
                             [](const Timestamps& t) -> uint64_t { return t.instants.size(); },
                             [](const Breakpoints& b) -> uint64_t { return b.merged.size(); }},
                    value);
}

// The alternative held decides the type, and check_timeline_row holds each row against it.
TimeSeriesType Timeline::series_type() const {
  return std::visit(
      Overload{[](const Grid&) { return TimeSeriesType::SingleTimeSeries; },
               [](const Timestamps&) { return TimeSeriesType::NonSequentialTimeSeries; },
               [](const Breakpoints&) { return TimeSeriesType::PersistentTimeSeries; }},
      value);
}

std::optional<Instant> Timeline::first() const {
  return std::visit(Overload{[](const Grid& g) -> std::optional<Instant> {
                               // A grid has an `initial` even with no steps, so emptiness must be
                               // read from its length.
                               if (g.length == 0) return std::nullopt;
                               return g.initial;
                             },
                             [](const Timestamps& t) -> std::optional<Instant> {
                               if (t.instants.empty()) return std::nullopt;
                               return t.instants.front();
                             },
                             [](const Breakpoints& b) -> std::optional<Instant> {
                               if (b.merged.empty()) return std::nullopt;
                               return b.merged.front();
                             }},
                    value);
}

// Bytes of one row of one column: shape {2, 3} with 8-byte items gives 48. An empty shape is a
// scalar and counts as one item. A zero dimension also counts as one, so the result does not drop
// to 0 because of the shape.
size_t StaticGroup::row_bytes() const {
  size_t n = 1;
  for (size_t d : element_shape) n *= d;
  return std::max<size_t>(1, n) * dtype::item_size(storage_dtype());
}

// Turns a position into its instant, the reverse of index_on_grid for grids. A grid computes it by
// stepping from its start; the other two forms look it up, breakpoints in the merged union.
Result<Instant> StaticReader::timestamp_at(uint64_t index) const {
  if (const auto* grid = std::get_if<Timeline::Grid>(&timeline.value)) {
    if (index >= grid->length)
      return invalid("index {} is past the {} extent ({})", index, "grid", grid->length);
    std::optional<Instant> t;
    // `add_to` is given a signed count, so an index above that range skips the call. `t` then
    // stays empty and gets the same refusal as a step that has no result.
    if (index <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      t = grid->resolution.add_to(grid->initial, static_cast<int64_t>(index));
    if (!t) return invalid("timestamp at index {} on the {} grid is out of range", index, "grid");
    return *t;
  }
  const std::vector<Instant>& instants =
      std::holds_alternative<Timeline::Timestamps>(timeline.value)
          ? std::get<Timeline::Timestamps>(timeline.value).instants
          : std::get<Timeline::Breakpoints>(timeline.value).merged;
  if (index >= instants.size())
    return invalid("index {} is past the timeline extent ({})", index, instants.size());
  return instants[index];
}

size_t StaticReader::column_count() const {
  size_t n = 0;
  for (const StaticGroup& g : groups) n += g.ids.size();
  return n;
}

namespace reader {

// The type is checked before the grid columns are read, and a failure in reading them is handed to
// the caller.
Result<Grid> grid_of(const TimeSeriesMetadata& row) {
  if (row.time_series_type != TimeSeriesType::SingleTimeSeries)
    return invalid("StaticReader handles SingleTimeSeries only; got {}",
                   time_series_type::name(row.time_series_type));
  KESTRAVA_TRY(const read_window::GridColumns grid, read_window::grid_columns(row));
  return Grid{grid.initial, grid.resolution, grid.length};
}

std::string build_text(Instant t) {
  return timestamps::to_rfc3339(t, timestamps::OffsetStyle::Z, timestamps::SecondsStyle::Whole);
}

std::string describe_grid(const Grid& grid) {
  return fmt::format("({}, {}, {})", build_text(grid.initial), grid.resolution, grid.length);
}

// On an hourly grid of length 24 from 00:00, 05:00 is index 5, while 00:00 the next day is index
// 24 and refused as past the extent.
Result<uint64_t> index_on_grid(Instant initial, const Period& period, uint64_t length, Instant t,
                               std::string_view label) {
  // A single point may carry a zero period, which gives no step to count by, so only the exact
  // initial instant matches.
  if (length == 1 && read_window::is_zero_interval(period)) {
    if (t != initial)
      return invalid("timestamp {} is off the single-point {} grid at {}", t, label, initial);
    return 0;
  }
  KESTRAVA_TRY(const int64_t k, period.steps_between(initial, t));
  // If the count were negative, the cast would make it a huge number that the extent check below
  // turns away.
  const auto index = static_cast<uint64_t>(k);
  if (index >= length)
    return invalid("timestamp {} (index {}) is past the {} extent ({})", t, index, label, length);
  return index;
}

}  // namespace reader

namespace store {

// The input vectors need not be sorted or distinct. No vectors, or only empty ones, give an empty
// result, which build_groups_inner refuses as a timeline of length 0.
std::vector<Instant> merge_breakpoints(std::span<const std::vector<Instant>> vectors) {
  std::vector<Instant> out;
  size_t total = 0;
  for (const auto& v : vectors) total += v.size();
  out.reserve(total);
  for (const auto& v : vectors) out.insert(out.end(), v.begin(), v.end());
  // Sorting has to come first because std::unique drops only neighbouring duplicates: {1, 5} and
  // {1, 3} become {1, 1, 3, 5}, then {1, 3, 5}.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace store

}  // namespace kestrava
