// The window plan of forecast derivation: how a stored SingleTimeSeries grid
// is re-described as overlapping forecast windows of one horizon issued every
// interval, grid by grid, without touching the array.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "error.h"
#include "metadata/summaries.h"
#include "timestamps.h"
#include "types/period.h"

namespace kestrava {

// The derivation at one resolution: the interval as requested (possibly
// zero) and the number of windows.
struct GridPlan {
  Period interval;
  uint64_t count = 0;
  friend bool operator==(const GridPlan&, const GridPlan&) = default;
};

struct TransformPlan {
  Period horizon;
  std::map<Period, GridPlan> grids;

  // Plans every grid in order; the first grid that cannot carry windows of
  // `horizon` every `interval` refuses the whole plan with InvalidParameter.
  // No grids give an empty plan.
  static Result<TransformPlan> derive(std::span<const StaticGrid> grids, const Period& horizon,
                                      const Period& interval);

  // The plan of resolution `r` (same kind and value); IntegrityError "no
  // static grid was derived for resolution {}" when there is none.
  Result<GridPlan> for_resolution(const Period& resolution) const;

  bool empty() const { return grids.empty(); }
};

}  // namespace kestrava
