// The grid the SingleTimeSeries of each resolution share: what the static
// consistency check reports and what forecast derivation plans its windows on.
#include "metadata/reports.h"
#include "store/store.h"

namespace kestrava {

namespace {

// "(2024-01-01 00:00:00 UTC, 24)"
std::string pair_text(const StaticGrid& grid) {
  return fmt::format("({}, {})", grid.initial_timestamp, grid.length);
}

}  // namespace

Result<std::vector<StaticGrid>> Store::static_grids(const std::optional<Period>& resolution,
                                                    std::optional<OwnerCategory> category) {
  KESTRAVA_TRY(sqlite::Statement stmt,
               catalog_.connection().prepare(
                   "SELECT DISTINCT resolution, initial_timestamp, length\n"
                   "FROM time_series_associations\n"
                   "WHERE time_series_type = ?1 AND (?2 IS NULL OR resolution = ?2)\n"
                   "AND (?3 IS NULL OR owner_category = ?3)\n"
                   "ORDER BY resolution"));
  std::optional<std::string> resolution_text;
  if (resolution) resolution_text = resolution->to_iso8601();
  std::optional<int64_t> category_code;
  if (category) category_code = owner_category_code(*category);
  KESTRAVA_TRY_VOID(stmt.bind_all(time_series_type::code(TimeSeriesType::SingleTimeSeries),
                                  resolution_text, category_code));
  std::vector<StaticGrid> grids;
  while (true) {
    KESTRAVA_TRY(const bool row, stmt.step());
    if (!row) return grids;
    // A SingleTimeSeries row always carries its grid; a NULL here is a
    // column-type error of the row reader.
    KESTRAVA_TRY(const std::string resolution_stored, stmt.get_text(0));
    KESTRAVA_TRY(const Period period, metadata::parse_stored_period(resolution_stored));
    KESTRAVA_TRY(const std::string initial_text, stmt.get_text(1));
    const auto initial = timestamps::parse_rfc3339(initial_text);
    if (!initial) return integrity("bad initial_timestamp: {}", initial.error());
    KESTRAVA_TRY(const int64_t length, stmt.get_i64(2));
    StaticGrid grid{.resolution = period, .initial_timestamp = *initial, .length = length};
    // Rows come ordered by the stored text, so a second grid of one
    // resolution follows the first directly.
    if (!grids.empty() && grids.back().resolution == grid.resolution) {
      return integrity(
          "SingleTimeSeries at resolution {} have more than one (initial_timestamp, length) "
          "pair: {} vs {}",
          resolution_stored, pair_text(grids.back()), pair_text(grid));
    }
    grids.push_back(grid);
  }
}

}  // namespace kestrava
