// The catalog's aggregate queries: the grouped summaries of the static and
// forecast rows, the counts of arrays, owners and references, and the grid
// the SingleTimeSeries of each resolution share, which the static
// consistency check reports and forecast derivation plans its windows on.
#include "metadata/summaries.h"

#include "metadata/filter.h"
#include "metadata/metadata_store.h"
#include "metadata/reports.h"
#include "metadata/rows.h"

namespace kestrava {

namespace {

Result<std::optional<Period>> opt_period(const sqlite::Statement& stmt, int column) {
  KESTRAVA_TRY(const std::optional<std::string> text, stmt.get_opt_text(column));
  if (!text) return std::optional<Period>();
  KESTRAVA_TRY(Period p, metadata::parse_stored_period(*text));
  return std::optional<Period>(p);
}

// Columns 0 to 5 into the fields both summary rows share: owner type,
// category, type, name, initial timestamp, resolution, read and checked in
// column order (the category code before the type code).
template <class Row>
Status read_group_key(const sqlite::Statement& stmt, Row& row) {
  KESTRAVA_TRY(row.owner_type, stmt.get_text(0));
  KESTRAVA_TRY(const int64_t category, stmt.get_i64(1));
  const auto owner_category = owner_category_from_code(category);
  if (!owner_category) return integrity("bad owner_category code {}", category);
  row.owner_category = *owner_category;
  KESTRAVA_TRY(const int64_t code, stmt.get_i64(2));
  const auto type = time_series_type::from_code(code);
  if (!type) return integrity("bad time_series_type code {}", code);
  row.time_series_type = *type;
  KESTRAVA_TRY(row.name, stmt.get_text(3));
  KESTRAVA_TRY(const std::optional<std::string> initial, stmt.get_opt_text(4));
  KESTRAVA_TRY(row.initial_timestamp, metadata::parse_opt_rfc3339(initial));
  KESTRAVA_TRY(row.resolution, opt_period(stmt, 5));
  return {};
}

// Runs a grouping query whose type list is `types`; each row is read by
// read_group_key, then by `read_rest`. The first bad value fails the call.
template <class Row, class ReadRest>
Result<std::vector<Row>> grouped_rows(sqlite::Connection& conn, std::string_view sql_template,
                                      std::span<const TimeSeriesType> types, ReadRest read_rest) {
  // Only the fixed integer codes of the enumeration go into the text.
  KESTRAVA_TRY(sqlite::Statement stmt,
               conn.prepare(fmt::format(fmt::runtime(sql_template), metadata::code_list(types))));
  std::vector<Row> rows;
  while (true) {
    KESTRAVA_TRY(const bool more, stmt.step());
    if (!more) return rows;
    Row row;
    KESTRAVA_TRY_VOID(read_group_key(stmt, row));
    KESTRAVA_TRY_VOID(read_rest(stmt, row));
    rows.push_back(std::move(row));
  }
}

Result<int64_t> single_count(sqlite::Connection& conn, std::string_view sql) {
  KESTRAVA_TRY(sqlite::Statement stmt, conn.prepare(sql));
  KESTRAVA_TRY(const bool row, stmt.step());
  if (!row) fatal("an aggregate query returned no row");
  return stmt.get_i64(0);
}

// "(2024-01-01 00:00:00 UTC, 24)"
std::string pair_text(const StaticGrid& grid) {
  return fmt::format("({}, {})", grid.initial_timestamp, grid.length);
}

}  // namespace

Result<std::vector<StaticSummaryRow>> MetadataStore::static_summary() {
  return grouped_rows<StaticSummaryRow>(
      conn_,
      "SELECT owner_type, owner_category, time_series_type, name,\n"
      "                    initial_timestamp, resolution, length, COUNT(*)\n"
      "             FROM time_series_associations\n"
      "             WHERE time_series_type IN ({})\n"
      "             GROUP BY owner_type, owner_category, time_series_type, name,\n"
      "                      initial_timestamp, resolution, length",
      metadata::kStaticTypes, [](const sqlite::Statement& stmt, StaticSummaryRow& row) -> Status {
        KESTRAVA_TRY(row.length, stmt.get_opt_i64(6));
        KESTRAVA_TRY(row.count, stmt.get_i64(7));
        return {};
      });
}

Result<std::vector<ForecastSummaryRow>> MetadataStore::forecast_summary() {
  return grouped_rows<ForecastSummaryRow>(
      conn_,
      "SELECT owner_type, owner_category, time_series_type, name,\n"
      "                    initial_timestamp, resolution, horizon, interval, count, COUNT(*)\n"
      "             FROM time_series_associations\n"
      "             WHERE time_series_type IN ({})\n"
      "             GROUP BY owner_type, owner_category, time_series_type, name,\n"
      "                      initial_timestamp, resolution, horizon, interval, count",
      metadata::kForecastTypes,
      [](const sqlite::Statement& stmt, ForecastSummaryRow& row) -> Status {
        KESTRAVA_TRY(row.horizon, opt_period(stmt, 6));
        KESTRAVA_TRY(row.interval, opt_period(stmt, 7));
        KESTRAVA_TRY(row.window_count, stmt.get_opt_i64(8));
        KESTRAVA_TRY(row.count, stmt.get_i64(9));
        return {};
      });
}

Result<int64_t> MetadataStore::count_distinct_arrays() {
  return single_count(conn_, "SELECT COUNT(DISTINCT data_hash) FROM time_series_associations");
}

Result<int64_t> MetadataStore::count_distinct_owners() {
  return single_count(conn_,
                      "SELECT COUNT(*) FROM\n"
                      "             (SELECT DISTINCT owner_id, owner_category "
                      "FROM time_series_associations)");
}

Result<ArrayReferenceCounts> MetadataStore::count_array_references(const ContentHash& hash) {
  KESTRAVA_TRY(sqlite::Statement stmt,
               conn_.prepare(
                   "SELECT time_series_type, COUNT(*) FROM time_series_associations\n"
                   "             WHERE data_hash = ?1 GROUP BY time_series_type"));
  KESTRAVA_TRY_VOID(stmt.bind(1, sqlite::Blob{hash.bytes}));
  ArrayReferenceCounts out;
  while (true) {
    KESTRAVA_TRY(const bool row, stmt.step());
    if (!row) return out;
    KESTRAVA_TRY(const int64_t code, stmt.get_i64(0));
    KESTRAVA_TRY(const int64_t count, stmt.get_i64(1));
    if (code == time_series_type::code(TimeSeriesType::SingleTimeSeries)) out.single = count;
    if (code == time_series_type::code(TimeSeriesType::DeterministicSingleTimeSeries))
      out.views = count;
  }
}

Result<std::vector<StaticGrid>> MetadataStore::static_grids(const std::optional<Period>& resolution,
                                                            std::optional<OwnerCategory> category) {
  KESTRAVA_TRY(sqlite::Statement stmt,
               conn_.prepare(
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
    if (!initial) return integrity("bad initial_timestamp: {}", initial.error().text());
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
