// Window planning: horizon and interval in resolution steps, the gap and
// zero-interval rules, and the month-clamping check of calendar grids.
#include "store/transform_plan.h"

#include <fmt/format.h>

#include "store/read_window.h"
#include "types/time_series.h"

namespace kestrava {

namespace {

// Whether `interval` is longer than `horizon`, for periods of one kind only;
// periods of different kinds are not compared.
bool longer_than(const Period& interval, const Period& horizon) {
  // Returning false does not accept the pair. A P1M interval with a P1D horizon over hourly data
  // passes here and is refused later, when the interval cannot be divided into resolution steps.
  if (interval.is_months() != horizon.is_months()) return false;
  if (interval.is_months()) return interval.month_count() > horizon.month_count();
  return interval.span().whole_millis() > horizon.span().whole_millis();
}

// The order of the checks decides which message a grid with several problems gets, and later steps
// rely on earlier ones: the window count subtracts h from n, which is only valid once n >= h is
// established.
Result<GridPlan> plan_grid(const StaticGrid& grid, const Period& horizon, const Period& interval) {
  const Period& r = grid.resolution;
  const auto h_steps = time_series::compute_h(r, horizon);
  if (!h_steps)
    return invalid("horizon {} is not evenly divisible by resolution {}", horizon, r);
  const uint64_t h = *h_steps;
  // A negative length cast directly would wrap to a huge step count. It becomes 0 here, and the
  // next condition still tests the signed length, so it is refused whatever the horizon.
  const auto n = static_cast<uint64_t>(grid.length < 0 ? 0 : grid.length);
  if (grid.length < 0 || n < h)
    return invalid("horizon {} ({} steps) exceeds the SingleTimeSeries length ({}) at resolution {}",
                   horizon, h, grid.length, r);
  if (longer_than(interval, horizon))
    return invalid("interval {} is longer than the horizon {}, which would leave gaps between windows",
                   interval, horizon);
  // These values stand for the zero interval: one window at offset 0, with no step to a next one.
  uint64_t steps = 0;
  uint64_t count = 1;
  if (read_window::is_zero_interval(interval)) {
    if (h != n)
      return invalid(
          "a zero interval derives a single window covering the whole series, but horizon {} ({} "
          "steps) does not span the SingleTimeSeries length ({}) at resolution {}",
          horizon, h, n, r);
  } else {
    const auto s = r.divide_into(interval);
    if (!s)
      return invalid("interval {} must be zero or a positive integer multiple of resolution {}",
                     interval, r);
    steps = *s;
    // A window counts only if it fits whole. With n = 48, h = 24 and steps = 12 the starts are 0,
    // 12 and 24, giving 24 / 12 + 1 = 3. With n = 47 and steps = 24, 23 / 24 is 0, so one window
    // remains and the last 23 steps start none.
    count = (n - h) / steps + 1;
  }
  // Only calendar steps can drift. From January 31, window 1 would start at the end of February
  // and count on from that day, reaching March 29 in a leap year where the source has March 31. A
  // one-step window has no later timestamp to get wrong, so it can pass.
  if (r.is_months()) {
    for (uint64_t w = 0; w < count; ++w) {
      const auto offset = static_cast<int64_t>(w * steps);
      if (!r.sub_grid_is_anchorable(grid.initial_timestamp, offset, static_cast<int64_t>(h)))
        return invalid(
            "cannot derive DeterministicSingleTimeSeries at resolution {}: the source grid steps "
            "from {}, whose day of month is clamped by shorter months, so window {} could not "
            "describe the source's own timestamps -- it would carry their values under different "
            "dates. Anchor the series on a day every month has, or store its instants explicitly "
            "with NonSequentialTimeSeries.",
            r, grid.initial_timestamp, w);
    }
  }
  return GridPlan{interval, count};
}

}  // namespace

Result<TransformPlan> TransformPlan::derive(std::span<const StaticGrid> grids,
                                            const Period& horizon, const Period& interval) {
  TransformPlan plan{horizon, {}};
  for (const StaticGrid& grid : grids) {
    KESTRAVA_TRY(GridPlan g, plan_grid(grid, horizon, interval));
    // The map holds one plan per resolution, so a later grid at the same resolution would replace
    // the earlier plan without an error.
    plan.grids.insert_or_assign(grid.resolution, g);
  }
  return plan;
}

Result<GridPlan> TransformPlan::for_resolution(const Period& resolution) const {
  const auto it = grids.find(resolution);
  // Store asks only for resolutions of rows it has just listed, so a miss means that the grids and
  // the rows disagree, not that the caller passed a bad parameter.
  if (it == grids.end()) return integrity("no static grid was derived for resolution {}", resolution);
  return it->second;
}

}  // namespace kestrava
