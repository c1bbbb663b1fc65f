// The store's aggregate questions: grouped summaries, counts of rows, arrays
// and owners, and whether it holds anything at all. Each is one or a few
// catalog aggregate queries; none writes or reads the array file.
#include <array>

#include "metadata/filter.h"
#include "metadata/reports.h"
#include "metadata/rows.h"
#include "store/store.h"

namespace kestrava {

namespace {

constexpr std::array kStaticTypes = {TimeSeriesType::SingleTimeSeries,
                                     TimeSeriesType::NonSequentialTimeSeries,
                                     TimeSeriesType::PersistentTimeSeries};
constexpr std::array kForecastTypes = {
    TimeSeriesType::Deterministic, TimeSeriesType::DeterministicSingleTimeSeries,
    TimeSeriesType::Probabilistic, TimeSeriesType::Scenarios};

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

}  // namespace

Result<std::vector<StaticSummaryRow>> Store::static_summary() {
  return grouped_rows<StaticSummaryRow>(
      catalog_.connection(),
      "SELECT owner_type, owner_category, time_series_type, name,\n"
      "                    initial_timestamp, resolution, length, COUNT(*)\n"
      "             FROM time_series_associations\n"
      "             WHERE time_series_type IN ({})\n"
      "             GROUP BY owner_type, owner_category, time_series_type, name,\n"
      "                      initial_timestamp, resolution, length",
      kStaticTypes, [](const sqlite::Statement& stmt, StaticSummaryRow& row) -> Status {
        KESTRAVA_TRY(row.length, stmt.get_opt_i64(6));
        KESTRAVA_TRY(row.count, stmt.get_i64(7));
        return {};
      });
}

Result<std::vector<ForecastSummaryRow>> Store::forecast_summary() {
  return grouped_rows<ForecastSummaryRow>(
      catalog_.connection(),
      "SELECT owner_type, owner_category, time_series_type, name,\n"
      "                    initial_timestamp, resolution, horizon, interval, count, COUNT(*)\n"
      "             FROM time_series_associations\n"
      "             WHERE time_series_type IN ({})\n"
      "             GROUP BY owner_type, owner_category, time_series_type, name,\n"
      "                      initial_timestamp, resolution, horizon, interval, count",
      kForecastTypes, [](const sqlite::Statement& stmt, ForecastSummaryRow& row) -> Status {
        KESTRAVA_TRY(row.horizon, opt_period(stmt, 6));
        KESTRAVA_TRY(row.interval, opt_period(stmt, 7));
        KESTRAVA_TRY(row.window_count, stmt.get_opt_i64(8));
        KESTRAVA_TRY(row.count, stmt.get_i64(9));
        return {};
      });
}

Result<std::vector<std::pair<TimeSeriesType, int64_t>>> Store::counts_by_type() {
  return catalog_.counts_by_type();
}

Result<int64_t> Store::num_distinct_arrays() {
  return single_count(catalog_.connection(),
                      "SELECT COUNT(DISTINCT data_hash) FROM time_series_associations");
}

Result<ArrayReferenceCounts> Store::count_array_references(const ContentHash& hash) {
  KESTRAVA_TRY(sqlite::Statement stmt,
               catalog_.connection().prepare(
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

Result<TimeSeriesCounts> Store::get_time_series_counts() {
  KESTRAVA_TRY(const auto by_type, catalog_.counts_by_type());
  TimeSeriesCounts out;
  for (const auto& [type, count] : by_type)
    (time_series_type::is_forecast(type) ? out.forecast_rows : out.static_rows) += count;
  KESTRAVA_TRY(out.owners, single_count(catalog_.connection(),
                                        "SELECT COUNT(*) FROM\n"
                                        "             (SELECT DISTINCT owner_id, owner_category "
                                        "FROM time_series_associations)"));
  return out;
}

Result<DetailedTimeSeriesCounts> Store::time_series_counts_detailed() {
  DetailedTimeSeriesCounts out;
  KESTRAVA_TRY(out.components, catalog_.count_distinct_owners_in_category(OwnerCategory::Component));
  KESTRAVA_TRY(out.supplemental_attributes,
               catalog_.count_distinct_owners_in_category(OwnerCategory::SupplementalAttribute));
  KESTRAVA_TRY(out.static_arrays, catalog_.count_distinct_arrays_for_types(kStaticTypes));
  KESTRAVA_TRY(out.forecast_arrays, catalog_.count_distinct_arrays_for_types(kForecastTypes));
  return out;
}

Result<bool> Store::is_empty() {
  KESTRAVA_TRY(const bool any_series, catalog_.exists(MetadataFilter{}));
  if (any_series) return false;
  for (const metadata::AssociationTable* table :
       {&metadata::kSupplementalAttributeAssociations, &metadata::kParentChildAssociations}) {
    KESTRAVA_TRY(const bool any_row, catalog_.assoc_has(*table, {}));
    if (any_row) return false;
  }
  if (!catalog_.has_store_attributes()) return true;
  KESTRAVA_TRY(sqlite::Statement stmt,
               catalog_.connection().prepare("SELECT 1 FROM store_attributes LIMIT 1"));
  KESTRAVA_TRY(const bool any_attribute, stmt.step());
  return !any_attribute;
}

}  // namespace kestrava
