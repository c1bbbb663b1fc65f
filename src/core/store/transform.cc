// Forecast derivation: SingleTimeSeries rows re-described as
// DeterministicSingleTimeSeries views over the same arrays. Only catalog rows
// are written; the arrays are shared as they are.
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "log/log.h"
#include "metadata/filter.h"
#include "store/read_window.h"
#include "store/shared_set_cache.h"
#include "store/store.h"
#include "store/transform_plan.h"

namespace kestrava {

namespace {

// What tells one variable's forecasts apart: owner, name, resolution and
// features. The interval is added for the key of a view.
using SeriesFamily =
    std::tuple<int64_t, OwnerCategory, std::string, std::optional<std::string>, ContentHash>;
using ViewKey = std::pair<SeriesFamily, std::optional<std::string>>;

// The key holds resolution as ISO text and features as a hash, the form in which the catalog lists
// identities. A family built from a full metadata row has to convert both the same way, or lookups
// would miss.
SeriesFamily family_of(const metadata::AssociationIdentity& id) {
  return {id.owner_id, id.owner_category, id.name, id.resolution, id.features_hash};
}

std::string horizon_text(const std::optional<Period>& horizon) {
  return horizon ? horizon->to_iso8601() : "-";
}

}  // namespace

// Everything that can refuse the request runs before the one write: the grids are planned, the
// sources, existing views and stored forecasts are read, and the new rows are collected in memory.
// A conflict at the last source therefore leaves no rows from the earlier ones. The result counts
// inserted rows, so sources whose view already exists are not in it.
Result<uint64_t> Store::transform_single_time_series(const Period& horizon,
                                                     const Period& interval,
                                                     std::optional<OwnerCategory> category,
                                                     const std::optional<Period>& resolution) {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "transform_single_time_series",
                {"horizon", horizon.to_iso8601()}, {"interval", interval.to_iso8601()});
  KESTRAVA_TRY_VOID(check_open_for_writes());
  KESTRAVA_TRY(const std::vector<StaticGrid> grids, catalog_.static_grids(resolution, category));
  KESTRAVA_TRY(const TransformPlan plan, TransformPlan::derive(grids, horizon, interval));
  // This return comes before begin_catalog_write, so a call with nothing to derive succeeds even
  // inside a transaction that SQLite has already rolled back.
  if (plan.empty()) return 0;

  // Category and resolution must match the arguments given to static_grids above; a source listed
  // here without a planned grid would end in an integrity error from for_resolution.
  MetadataFilter filter{.where = {.owner_category = category,
                                  .time_series_type = TimeSeriesType::SingleTimeSeries,
                                  .resolution = resolution},
                        .exact_type = true};
  KESTRAVA_TRY(std::vector<TimeSeriesMetadata> sources, catalog_.list(filter, backend_.get()));

  KESTRAVA_TRY(const auto view_rows,
               catalog_.list_identities(TimeSeriesType::DeterministicSingleTimeSeries));
  // The horizon is kept as the value, not in the key, so that a repeated request can be told from
  // a conflicting one at the same interval.
  std::map<ViewKey, std::optional<Period>> views;
  for (const auto& [identity, view_horizon] : view_rows)
    views.emplace(ViewKey{family_of(identity), identity.interval}, view_horizon);
  KESTRAVA_TRY(const auto stored_rows, catalog_.list_identities(TimeSeriesType::Deterministic));
  // No interval is part of this key: a stored Deterministic blocks its family at every interval.
  std::set<SeriesFamily> stored;
  for (const auto& entry : stored_rows) stored.insert(family_of(entry.first));

  std::vector<TimeSeriesMetadata> derived;
  for (TimeSeriesMetadata& row : sources) {
    std::optional<std::string> resolution_text;
    if (row.resolution) resolution_text = row.resolution->to_iso8601();
    SeriesFamily family{row.owner_id, row.owner_category, row.name, resolution_text,
                        hash::features_hash(row.features)};
    if (stored.contains(family))
      return invalid(
          "cannot derive DeterministicSingleTimeSeries for '{}': a Deterministic forecast of the "
          "same series already exists; they are mutually exclusive",
          row.name);
    KESTRAVA_TRY(const Period row_resolution,
                 read_window::required(row.resolution, "transform_single_time_series",
                                       "resolution"));
    KESTRAVA_TRY(const GridPlan grid, plan.for_resolution(row_resolution));
    const auto existing = views.find(ViewKey{family, grid.interval.to_iso8601()});
    if (existing != views.end()) {
      // The same horizon means the view is already there, which makes a rerun return 0. A view row
      // without a horizon never compares equal and is refused, shown as a dash.
      if (existing->second == horizon) continue;
      return invalid(
          "cannot derive DeterministicSingleTimeSeries for '{}' at interval {}: a view with "
          "horizon {} already exists (requested {}); remove it first or transform at a "
          "different interval",
          row.name, grid.interval, horizon_text(existing->second), horizon);
    }
    // The source row itself becomes the view row, so owner, name, features and data hash carry
    // over unchanged. Only the id must go, since it belongs to the source's own catalog row.
    row.id.reset();
    row.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
    row.horizon = horizon;
    row.interval = grid.interval;
    row.count = grid.count;
    derived.push_back(std::move(row));
  }
  KESTRAVA_TRY(const std::vector<TimeSeriesId> ids, write_catalog(derived));
  return ids.size();
}

Result<std::vector<TimeSeriesId>> Store::write_catalog(std::span<const TimeSeriesMetadata> rows) {
  // An early return from a failed insert leaves the savepoint uncommitted, which undoes the rows
  // inserted before it while a surrounding transaction stays open.
  KESTRAVA_TRY(sqlite::Savepoint savepoint, begin_catalog_write());
  SharedSetCache cache;
  std::vector<TimeSeriesId> ids;
  ids.reserve(rows.size());
  for (const TimeSeriesMetadata& row : rows) {
    KESTRAVA_TRY(const TimeSeriesId id, catalog_.insert_row(row, cache.feature_hashes));
    ids.push_back(id);
  }
  KESTRAVA_TRY_VOID(savepoint.commit());
  return ids;
}

}  // namespace kestrava
