// How a static reader is laid out from catalog rows: the shared grid or the
// window grid the rows are read over, the checks each row must pass against
// that timeline, and the column groups with their buffers sized once.
#include <algorithm>
#include <compare>
#include <limits>

#include <fmt/format.h>

#include "reader/static_reader.h"

namespace kestrava::reader {

namespace {

std::string label(const TimeSeriesMetadata& row) {
  return fmt::format("series '{}' (owner {})", row.name, row.owner_id);
}

std::string debug_length(const std::optional<uint64_t>& length) {
  return length ? fmt::format("Some({})", *length) : std::string("None");
}

// A missing field prints as "?", so a refusal can still describe an incomplete row.
std::string or_unknown(const std::optional<Instant>& t) {
  return t ? build_text(*t) : std::string("?");
}

std::string or_unknown(const std::optional<Period>& p) {
  return p ? p->to_iso8601() : std::string("?");
}

std::unexpected<TimeSeriesError> no_rows(TimeSeriesType type) {
  return invalid("build_static_reader: no {} match the filter", time_series_type::name(type));
}

// Element types in column order: the variant, then a scalar's dtype code, a
// tuple's arity and then its dtype code.
std::strong_ordering element_order(const ElementType& a, const ElementType& b) {
  if (auto c = a.kind() <=> b.kind(); c != 0) return c;
  // The kinds are equal from here on, so testing `a` alone is enough and arity is asked only of
  // two tuples.
  if (a.kind() == ElementType::Kind::Tuple)
    if (auto c = a.arity() <=> b.arity(); c != 0) return c;
  return static_cast<uint8_t>(a.dtype()) <=> static_cast<uint8_t>(b.dtype());
}

// The row's expected length on a non-window timeline.
Result<uint64_t> timeline_extent(const Timeline& timeline, const TimeSeriesMetadata& row,
                                 size_t vector) {
  // A breakpoint row is measured against its own vector, not the merged union: with axes {1, 5}
  // and {1, 3} the union has 3 instants, yet each row must have length 2.
  if (const auto* b = std::get_if<Timeline::Breakpoints>(&timeline.value)) {
    if (vector >= b->vectors.size())
      return integrity("{} references breakpoint vector {}, but the timeline interned only {}",
                       label(row), vector, b->vectors.size());
    return b->vectors[vector].size();
  }
  // On a grid or a timestamp vector one extent holds for all rows, and `vector` is ignored.
  return timeline.length();
}

Status check_timeline_row(const Timeline& timeline, const TimeSeriesMetadata& row, size_t paired) {
  const TimeSeriesType want = timeline.series_type();
  if (row.time_series_type != want)
    return invalid("StaticReader for {} cannot hold {} '{}'", time_series_type::name(want),
                   time_series_type::name(row.time_series_type), row.name);
  KESTRAVA_TRY(const uint64_t extent, timeline_extent(timeline, row, paired));
  // `row.length` is optional, and an empty one equals no extent, so a row without a length is
  // refused here and shown as None.
  if (row.length != extent)
    return invalid(
        "StaticReader requires a uniform timeline; {} has length {} but {} {}. Either build the "
        "reader over a window (a start, plus a length if you want one) to sweep a span the "
        "series share, or filter to one grid with initial_timestamp + length.",
        label(row), debug_length(row.length),
        std::holds_alternative<Timeline::Breakpoints>(timeline.value) ? "its breakpoint vector has"
                                                                      : "the reader timeline has",
        extent);
  return {};
}

// Asks for coverage where check_timeline_row asks for equal length: the series may start before
// the window and run on after it.
Status check_window_row(const Timeline& timeline, const TimeSeriesMetadata& row, size_t offset) {
  const auto* grid = std::get_if<Timeline::Grid>(&timeline.value);
  if (grid == nullptr) return integrity("a reader window applies to a regular grid only");
  if (row.time_series_type != TimeSeriesType::SingleTimeSeries)
    return invalid("StaticReader for {} cannot hold {} '{}'", "SingleTimeSeries",
                   time_series_type::name(row.time_series_type), row.name);
  uint64_t end = 0;
  // The sum is checked for wrap-around because a caller's `len` can be any 64-bit number, and a
  // wrapped end would look small enough to pass. Offset 3 with a window of 4 ends at 7: a row of
  // length 7 passes, one of 6 fails, and a missing length counts as 0.
  if (__builtin_add_overflow(uint64_t{offset}, grid->length, &end) || end > row.length.value_or(0))
    return invalid(
        "{} spans ({}, {}, {}) and does not cover the reader window ({}, {}, {}). Narrow the "
        "filter, or shorten the window.",
        label(row), or_unknown(row.initial_timestamp), or_unknown(row.resolution),
        row.length.value_or(0), build_text(grid->initial), grid->resolution, grid->length);
  return {};
}

}  // namespace

// Needs at least one row, since it reads `rows.front()`; build_groups_inner refuses an empty list
// first. A mix of zoneless series and instants is an error, while a mere difference between
// references falls back to UTC.
Result<std::optional<TimeReference>> common_reference(
    std::span<const TimeSeriesMetadata* const> rows, std::string_view reader_name) {
  const ZoneKinds kinds = first_of_each_zone_kind(rows);
  if (kinds.mixed())
    return invalid(
        "{} requires one spelling for its timestamp axis, and the matched series disagree: '{}' "
        "(owner {}) is zoneless while '{}' (owner {}) records instants. Narrow the filter with "
        "ListFilter::zoneless.",
        reader_name, kinds.zoneless->name, kinds.zoneless->owner_id, kinds.instants->name,
        kinds.instants->owner_id);
  const auto& reference = rows.front()->time_reference;
  for (const TimeSeriesMetadata* row : rows)
    if (row->time_reference != reference) return TimeReference(TimeReference::Utc{});
  return reference;
}

// Element type and shape lead so that columns able to share a buffer end up side by side, which
// the grouping loop in build_groups_inner depends on. The owner only orders columns within a
// group.
bool column_before(const TimeSeriesMetadata& a, const TimeSeriesMetadata& b) {
  if (auto c = element_order(a.element_type, b.element_type); c != 0) return c < 0;
  if (a.element_shape != b.element_shape) return a.element_shape < b.element_shape;
  return owner_before(a, b);
}

// Two rows equal in all four keys compare as not before each other in either direction, so the
// stable sort leaves them in listing order.
bool owner_before(const TimeSeriesMetadata& a, const TimeSeriesMetadata& b) {
  if (a.owner_id != b.owner_id) return a.owner_id < b.owner_id;
  if (a.owner_category != b.owner_category) return a.owner_category < b.owner_category;
  if (a.name != b.name) return a.name < b.name;
  return std::lexicographical_compare_three_way(a.features.begin(), a.features.end(),
                                                b.features.begin(), b.features.end()) < 0;
}

// The first row's grid becomes the reader's, and the first row that differs from it ends the
// build. The rows are only viewed, so the caller can still move them into build_groups.
Result<Timeline> regular_timeline(std::span<const TimeSeriesMetadata> rows) {
  if (rows.empty()) return no_rows(TimeSeriesType::SingleTimeSeries);
  KESTRAVA_TRY(const Grid first, grid_of(rows.front()));
  for (const TimeSeriesMetadata& row : rows) {
    KESTRAVA_TRY(const Grid grid, grid_of(row));
    if (grid != first)
      return invalid(
          "StaticReader requires a uniform grid; {} has grid {} but the reader grid is {}. "
          "Either build the reader over a window (a start, plus a length if you want one) to "
          "sweep a span they share, or filter to one grid with initial_timestamp + length.",
          label(row), describe_grid(grid), describe_grid(first));
  }
  return Timeline{first};
}

// Works in three passes: each row's offset from its own start to the window start, then the window
// length, then whether the window's grid reproduces each series' own timestamps. The rows come
// back paired with their offsets for PairKind::StepOffset.
Result<std::pair<Timeline, std::vector<std::pair<TimeSeriesMetadata, size_t>>>> window_timeline(
    std::vector<TimeSeriesMetadata> rows, const Period& resolution, Instant start, bool zoneless,
    std::optional<uint64_t> len) {
  if (rows.empty()) return no_rows(TimeSeriesType::SingleTimeSeries);
  const TimeRange at{start, start, zoneless};
  std::vector<std::pair<TimeSeriesMetadata, size_t>> paired;
  paired.reserve(rows.size());
  for (TimeSeriesMetadata& row : rows) {
    const std::string name = label(row);
    KESTRAVA_TRY_VOID(at.check_against(row.time_reference, name));
    if (!row.initial_timestamp)
      return integrity("{} is a SingleTimeSeries with no start", name);
    // Whole steps from the series' start to the window's. For an hourly series from 00:00, a
    // window at 03:00 gives 3, while 03:30 lies between steps and is refused.
    auto k = resolution.steps_between(*row.initial_timestamp, start);
    if (!k)
      return invalid(
          "the reader window starts at {}, which is not on the grid of {} ({}, {}, {}). An "
          "anchor must fall at or after a series' start, on one of its own step boundaries.",
          build_text(start), name, build_text(*row.initial_timestamp), resolution,
          row.length.value_or(0));
    paired.emplace_back(std::move(row), static_cast<size_t>(*k));
  }

  uint64_t m = 0;
  if (len) {
    if (*len == 0)
      return invalid("the reader window at {} is empty: {}", build_text(start),
                     "a length of 0 reads nothing");
    // A given length is not compared with the rows here; check_window_row does that when the
    // groups are built.
    m = *len;
  } else {
    m = std::numeric_limits<uint64_t>::max();
    for (const auto& [row, k] : paired) {
      const uint64_t length = row.length.value_or(0);
      // The shortest remainder wins: lengths 10 and 8 with offsets 3 and 0 leave 7 and 8 steps, so
      // the window is 7. The comparison guards the unsigned subtraction, which would wrap to a
      // huge number for a series that ends before the window starts.
      m = std::min(m, length > k ? length - k : 0);
    }
    if (m == 0)
      return invalid("the reader window at {} is empty: {}", build_text(start),
                     "at least one matched series ends there, so there is no step every column "
                     "can serve");
  }

  // Clamped because the count is passed on as a signed number, and a larger `m` would turn
  // negative in the cast.
  const auto count = static_cast<int64_t>(
      std::min<uint64_t>(m, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  // Steps of uneven length can drift once the anchor moves. If month steps from January 31 clamp
  // to February 28, a window anchored there would go on to March 28 where the series has March 31.
  for (const auto& [row, k] : paired)
    if (!resolution.sub_grid_is_anchorable(*row.initial_timestamp, static_cast<int64_t>(k), count))
      return invalid(
          "a reader window over a {} grid cannot be re-anchored at {}: series '{}' (owner {}) "
          "starts at {}, and stepping from the window's own anchor lands on different dates than "
          "stepping from that start. Read the series whole and slice the materialized "
          "timestamps.",
          resolution, build_text(start), row.name, row.owner_id,
          build_text(*row.initial_timestamp));
  return std::pair(Timeline{Timeline::Grid{start, resolution, m}}, std::move(paired));
}

// For grids and timestamp vectors whose rows match the timeline one to one. The paired 0 is a
// filler that is not stored. A breakpoint timeline must go through build_groups_inner instead, or
// each row would be checked against vector 0 and its index lost.
Result<StaticReader> build_groups(Timeline timeline, std::vector<TimeSeriesMetadata> rows) {
  std::vector<std::pair<TimeSeriesMetadata, size_t>> paired;
  paired.reserve(rows.size());
  for (TimeSeriesMetadata& row : rows) paired.emplace_back(std::move(row), 0);
  return build_groups_inner(std::move(timeline), std::move(paired), PairKind::Plain);
}

// Checks all rows first, then sorts them into columns and cuts those into groups. `kind` says what
// the number beside a row means: nothing, an index into the breakpoint vectors, or a step offset.
Result<StaticReader> build_groups_inner(Timeline timeline,
                                        std::vector<std::pair<TimeSeriesMetadata, size_t>> rows,
                                        PairKind kind) {
  // An empty list has to stop here, because common_reference reads the first row.
  if (rows.empty()) return no_rows(timeline.series_type());
  if (timeline.length() == 0)
    return invalid("build_static_reader: the matched series have no timestamps to read");
  for (const auto& [row, paired] : rows) {
    if (kind == PairKind::StepOffset) {
      KESTRAVA_TRY_VOID(check_window_row(timeline, row, paired));
    } else {
      KESTRAVA_TRY_VOID(check_timeline_row(timeline, row, paired));
    }
  }

  std::vector<const TimeSeriesMetadata*> spelled;
  spelled.reserve(rows.size());
  // These point into `rows` and are used before the sort below shifts its elements.
  for (const auto& pair : rows) spelled.push_back(&pair.first);
  KESTRAVA_TRY(auto reference, common_reference(spelled, "StaticReader"));
  StaticReader reader{.groups = {},
                      .cursors = {},
                      .time_reference = std::move(reference),
                      .timeline = std::move(timeline)};

  // Sorting whole pairs keeps each number with its row.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return column_before(a.first, b.first); });
  for (auto& [row, paired] : rows) {
    // Only the last group is compared, which is enough on sorted rows. Unsorted types A, B, A
    // would give three groups instead of two.
    if (reader.groups.empty() || reader.groups.back().element_type != row.element_type ||
        reader.groups.back().element_shape != row.element_shape) {
      StaticGroup& g = reader.groups.emplace_back();
      g.element_type = row.element_type;
      g.element_shape = row.element_shape;
    }
    // The group's vectors run in parallel: position c in `ids`, `data_hashes` and, where filled,
    // `vector_indices` or `offsets` is the same column. Reading and its error messages rely on
    // that, so push to all of them together.
    StaticGroup& g = reader.groups.back();
    if (!row.id) return integrity("a reader column carries no catalog id");
    g.ids.push_back(*row.id);
    g.data_hashes.push_back(row.data_hash);
    if (kind == PairKind::VectorIndex) g.vector_indices.push_back(paired);
    if (kind == PairKind::StepOffset) g.offsets.push_back(paired);
  }

  // Asked of the reader, since the `timeline` parameter has been moved from.
  const bool breakpoints = std::holds_alternative<Timeline::Breakpoints>(reader.timeline.value);
  for (StaticGroup& g : reader.groups) {
    // With no offsets, a read passes an empty `rows` and takes the same index for each column.
    // Offsets {0, 0} are dropped, but {0, 3} stay whole, because a read then needs one entry per
    // column.
    if (std::ranges::all_of(g.offsets, [](size_t o) { return o == 0; })) g.offsets.clear();
    size_t bytes = 0;
    // Room for one row of each column: 3 columns of shape {2} with 8-byte items take 3 * 16 = 48
    // bytes.
    if (__builtin_mul_overflow(g.ids.size(), g.row_bytes(), &bytes))
      return integrity("a reader group of {} columns of element shape {} does not fit in memory",
                       g.ids.size(), fmt::join(g.element_shape, ", "));
    // Only capacity is set aside; the buffer holds no values until static_read succeeds and sets
    // `filled`.
    g.values.reserve(bytes);
    if (breakpoints || !g.offsets.empty()) g.rows.reserve(g.ids.size());
    g.filled = false;
  }
  // One cursor per breakpoint vector, not per column, as columns can share a vector.
  if (breakpoints)
    reader.cursors.reserve(std::get<Timeline::Breakpoints>(reader.timeline.value).vectors.size());
  return reader;
}

}  // namespace kestrava::reader
