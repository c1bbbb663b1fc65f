// build_static_reader_over: which rows a static reader takes and over
// which timeline, by the series type the filter names.
#include "log/log.h"
#include "metadata/filter.h"
#include "reader/static_reader.h"
#include "store/store.h"

namespace kestrava {

namespace {

// Three refusals, run before the catalog is queried. A window with nothing set passes for each
// type. What gets through carries no `count`, and for a type other than SingleTimeSeries it
// carries no `start` or `len` either.
Status check_window(TimeSeriesType type, const ReadWindow& window) {
  if (window.count)
    return invalid(
        "build_static_reader_over: `count` counts forecast windows; a static reader's extent is "
        "`len`, a number of timesteps");
  if (window.start && type != TimeSeriesType::SingleTimeSeries)
    return invalid(
        "build_static_reader_over takes no window for {}: its timeline is the timestamp vector "
        "the series carry, not a grid to re-anchor. Build the reader and start the sweep where "
        "you mean to.",
        time_series_type::name(type));
  // This also catches a length given for the irregular types: their start was refused above, so a
  // `len` on them has no start beside it.
  if (window.len && !window.start)
    return invalid(
        "build_static_reader_over: a reader window needs a start. A length alone does not say "
        "where to begin, and on series that disagree about their grid there is no start to "
        "infer");
  return {};
}

}  // namespace

// Settles the type, vets the window, then lets each case list its rows and produce the one
// timeline they are read over. The cases differ in the number paired with a row: none, an offset
// into the series, or the index of its breakpoint vector.
Result<StaticReader> build_static_reader_over(Store& store, ListFilter filter,
                                              const ReadWindow& window) {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "build_static_reader",
                {"window", window.debug()});
  // The default goes into the filter itself, a by-value copy, so the catalog query below carries
  // the type too and the caller's filter stays as it was.
  if (!filter.time_series_type) filter.time_series_type = TimeSeriesType::SingleTimeSeries;
  const TimeSeriesType type = *filter.time_series_type;
  // The irregular cases below do not look at `window`, so without this call a start passed for
  // them would be dropped silently.
  KESTRAVA_TRY_VOID(check_window(type, window));

  switch (type) {
    case TimeSeriesType::SingleTimeSeries: {
      if (!filter.resolution)
        return invalid(
            "build_static_reader requires a resolution filter for SingleTimeSeries (one "
            "resolution per reader)");
      const Period resolution = *filter.resolution;
      KESTRAVA_TRY(std::vector<TimeSeriesMetadata> rows,
                   store.catalog().list(MetadataFilter{.where = filter}, &store.backend()));
      // With no start, the rows must agree on one grid. With a start they may begin at different
      // instants, as long as each covers the window.
      if (!window.start) {
        KESTRAVA_TRY(Timeline timeline, reader::regular_timeline(rows));
        return reader::build_groups(std::move(timeline), std::move(rows));
      }
      // On an hourly resolution with a start of 03:00 and `len` 4, a series starting at 00:00 is
      // paired with offset 3 and must hold at least 7 steps.
      KESTRAVA_TRY(auto planned, reader::window_timeline(std::move(rows), resolution, *window.start,
                                                         window.zoneless, window.len));
      return reader::build_groups_inner(std::move(planned.first), std::move(planned.second),
                                        PairKind::StepOffset);
    }
    case TimeSeriesType::NonSequentialTimeSeries: {
      if (filter.resolution)
        return invalid(
            "build_static_reader takes no resolution filter for NonSequentialTimeSeries: an "
            "irregular series has none, so the filter would match nothing. Its timeline is the "
            "timestamp vector its cohort shares.");
      KESTRAVA_TRY(metadata::TimelineCohorts cohorts,
                   store.catalog().list_timeline_cohorts(MetadataFilter{.where = filter}));
      // This has to come before `front()` is taken on the hashes below.
      if (cohorts.timestamps_hashes.empty())
        return invalid("build_static_reader: no NonSequentialTimeSeries match the filter");
      // Distinct vectors are counted, not rows: five series sharing one hash pass, two series on
      // two hashes do not.
      if (cohorts.timestamps_hashes.size() > 1)
        return invalid(
            "StaticReader requires a uniform timeline; the {} matched NonSequentialTimeSeries lie "
            "on {} different timestamp vectors. Narrow the filter (by name, owner, or features) "
            "to one of them.",
            cohorts.rows.size(), cohorts.timestamps_hashes.size());
      KESTRAVA_TRY(
          std::vector<Instant> instants,
          store.catalog().timestamps_for_hash(cohorts.timestamps_hashes.front(), store.backend()));
      return reader::build_groups(Timeline{Timeline::Timestamps{std::move(instants)}},
                                  std::move(cohorts.rows));
    }
    case TimeSeriesType::PersistentTimeSeries: {
      if (filter.resolution)
        return invalid(
            "build_static_reader takes no resolution filter for PersistentTimeSeries: a step "
            "function has none, so the filter would match nothing. Its timeline is the union of "
            "its columns' breakpoints.");
      KESTRAVA_TRY(
          metadata::TimelineRows listed,
          store.catalog().list_timeline_rows(MetadataFilter{.where = filter}, store.backend()));
      if (listed.rows.empty())
        return invalid("build_static_reader: no PersistentTimeSeries match the filter");
      // Merge before the axes are moved into the timeline. Both are kept: the union gives the
      // instants to sweep, the separate axes tell where each column stands. Axes {1, 5} and {1, 3}
      // merge to {1, 3, 5}, and at 3 the first column still reads its row 0.
      std::vector<Instant> merged = store::merge_breakpoints(listed.axes);
      return reader::build_groups_inner(
          Timeline{Timeline::Breakpoints{std::move(listed.axes), std::move(merged)}},
          std::move(listed.rows), PairKind::VectorIndex);
    }
    default:
      return invalid(
          "build_static_reader handles the static types (SingleTimeSeries / "
          "NonSequentialTimeSeries / PersistentTimeSeries); got {}",
          time_series_type::name(type));
  }
}

}  // namespace kestrava
