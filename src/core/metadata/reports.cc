/*
 * Answers questions about the catalog's association rows with SELECT statements and turns the
 * stored codes, texts and blobs into typed values. Most queries follow one path: prepare, bind,
 * step until no row is left, decode, with a failure at any step returned at once. Malformed values
 * are treated in three ways: some listings fail with an integrity error, the referenced-hash
 * reports collect a problem text and go on, and the count by type passes over codes it does not
 * know. The timeline listings start from a shared filtered listing, and the one that needs the
 * timestamp vectors loads them from the storage backend through the store's cache.
 */
#include "metadata/reports.h"

#include <unordered_map>

#include "metadata/metadata_store.h"
#include "metadata/row_readers.h"
#include "metadata/rows.h"
#include "text.h"

namespace kestrava {
namespace metadata {

// The result is written into the query text by distinct_periods, where a column name cannot be
// bound as a parameter.
std::string_view period_column_name(PeriodColumn column) {
  switch (column) {
    case PeriodColumn::Resolution:
      return "resolution";
    case PeriodColumn::Interval:
      return "interval";
  }
  fatal("unknown period column");
}

// Collects the first result column of `sql`, one entry per row, repeats included. The byte length
// is not checked here: clear_rows depends on getting malformed hashes too and drops them itself.
Result<std::vector<std::vector<uint8_t>>> collect_data_hashes(sqlite::Connection& conn,
                                                              std::string_view sql,
                                                              std::span<const SqlValue> values) {
  KESTRAVA_TRY(sqlite::Statement stmt, conn.prepare(sql));
  KESTRAVA_TRY_VOID(bind_values(stmt, values));
  std::vector<std::vector<uint8_t>> out;
  while (true) {
    KESTRAVA_TRY(const bool row, stmt.step());
    if (!row) return out;
    KESTRAVA_TRY(std::vector<uint8_t> bytes, stmt.get_blob(0));
    out.push_back(std::move(bytes));
  }
}

// The text comes from the catalog and not from a caller, so one that does not parse is an
// integrity error that quotes it.
Result<Period> parse_stored_period(const std::string& text) {
  auto period = Period::from_iso8601(text);
  if (!period) return integrity("bad period '{}' in catalog: {}", text, period.error().to_string());
  return *period;
}

}  // namespace metadata

namespace {

// A single-value aggregate.
Result<int64_t> read_count(sqlite::Statement& stmt) {
  // COUNT without GROUP BY gives exactly one row even over an empty table, with the value 0. No
  // row at all would therefore be a programming error, not a state of the data, hence fatal.
  KESTRAVA_TRY(const bool row, stmt.step());
  if (!row) fatal("an aggregate query returned no row");
  return stmt.get_i64(0);
}

// How a problem text names a stored value's storage class.
std::string_view class_phrase(sqlite::StorageClass c) {
  switch (c) {
    case sqlite::StorageClass::Integer: return "an integer";
    case sqlite::StorageClass::Real: return "a real";
    case sqlite::StorageClass::Text: return "text";
    case sqlite::StorageClass::Null: return "NULL";
    case sqlite::StorageClass::Blob: return "a blob";
  }
  return "?";
}

// The hash stored in `column` of the row `stmt` is on, or nothing with a
// problem text in `problems` when it is not a 32-byte blob.
Result<std::optional<ContentHash>> stored_hash(const sqlite::Statement& stmt, int column,
                                               std::string_view name,
                                               std::vector<std::string>& problems) {
  // The class is checked before the bytes are read, so a value of the wrong type is described by
  // its type. A text of 32 characters is refused as well. A malformed value is not an error of
  // this function: the error result is left for a failed read of the statement.
  const sqlite::StorageClass stored = stmt.column_class(column);
  if (stored != sqlite::StorageClass::Blob) {
    problems.push_back(fmt::format("malformed catalog row: {} is {}, expected a 32-byte blob",
                                   name, class_phrase(stored)));
    return std::optional<ContentHash>();
  }
  KESTRAVA_TRY(const std::vector<uint8_t> bytes, stmt.get_blob(column));
  auto hash = hash::from_bytes(bytes);
  // For instance, a timestamps_hash of x'0102' adds "malformed catalog row: timestamps_hash is 2
  // bytes, expected 32", and the empty optional is returned.
  if (!hash)
    problems.push_back(fmt::format("malformed catalog row: {} is {} bytes, expected 32", name,
                                   bytes.size()));
  return hash;
}

}  // namespace

// A type without rows has no entry, and the order is that of the stored codes. Since unknown codes
// are passed over, the counts may add up to less than the number of rows.
Result<std::vector<std::pair<TimeSeriesType, int64_t>>> MetadataStore::counts_by_type() {
  KESTRAVA_TRY(sqlite::Statement stmt,
               conn_.prepare("SELECT time_series_type, COUNT(*) FROM time_series_associations "
                             "GROUP BY time_series_type ORDER BY time_series_type"));
  std::vector<std::pair<TimeSeriesType, int64_t>> out;
  while (true) {
    KESTRAVA_TRY(const bool row, stmt.step());
    if (!row) return out;
    KESTRAVA_TRY(const int64_t code, stmt.get_i64(0));
    KESTRAVA_TRY(const int64_t count, stmt.get_i64(1));
    // A code another tool wrote is not this build's to count.
    if (auto type = time_series_type::from_code(code)) out.emplace_back(*type, count);
  }
}

// Runs in two passes: the rows are first copied out as stored, then decoded and checked. One bad
// category code, hash or horizon fails the whole listing, so a caller never gets a partial one.
Result<std::vector<std::pair<metadata::AssociationIdentity, std::optional<Period>>>>
MetadataStore::list_identities(TimeSeriesType type) {
  struct Raw {
    int64_t owner_id;
    int64_t category;
    std::string name;
    std::optional<std::string> resolution;
    std::optional<std::string> interval;
    std::vector<uint8_t> features_hash;
    std::optional<std::string> horizon;
  };
  std::vector<Raw> raws;
  {
    // The enclosing block ends the statement handle's life once the rows are copied, before the
    // decoding and its early returns.
    KESTRAVA_TRY(sqlite::CachedStatement stmt,
                 conn_.prepare_cached(
                     "SELECT owner_id, owner_category, name, resolution, interval, features_hash, "
                     "horizon FROM time_series_associations WHERE time_series_type = ?1"));
    KESTRAVA_TRY_VOID(stmt->bind(1, time_series_type::code(type)));
    while (true) {
      KESTRAVA_TRY(const bool row, stmt->step());
      if (!row) break;
      Raw r;
      KESTRAVA_TRY(r.owner_id, stmt->get_i64(0));
      KESTRAVA_TRY(r.category, stmt->get_i64(1));
      KESTRAVA_TRY(r.name, stmt->get_text(2));
      KESTRAVA_TRY(r.resolution, stmt->get_opt_text(3));
      KESTRAVA_TRY(r.interval, stmt->get_opt_text(4));
      KESTRAVA_TRY(r.features_hash, stmt->get_blob(5));
      KESTRAVA_TRY(r.horizon, stmt->get_opt_text(6));
      raws.push_back(std::move(r));
    }
  }
  std::vector<std::pair<metadata::AssociationIdentity, std::optional<Period>>> out;
  out.reserve(raws.size());
  for (Raw& r : raws) {
    const auto category = owner_category_from_code(r.category);
    if (!category) return integrity("bad owner_category code {}", r.category);
    const auto features_hash = hash::from_bytes(r.features_hash);
    if (!features_hash) return integrity("features_hash is not 32 bytes");
    std::optional<Period> horizon;
    // A NULL horizon stays empty. Only the horizon is parsed: resolution and interval go into the
    // identity as the text stored in the catalog.
    if (r.horizon) {
      KESTRAVA_TRY(horizon, metadata::parse_stored_period(*r.horizon));
    }
    out.emplace_back(metadata::AssociationIdentity{r.owner_id, *category, std::move(r.name),
                                                   std::move(r.resolution),
                                                   std::move(r.interval), *features_hash},
                     std::move(horizon));
  }
  return out;
}

// DISTINCT and the sort work on the stored text, not on the length of the period. "PT15M"
// therefore comes before "PT5M", because '1' sorts before '5', and two spellings of one duration
// are two entries.
Result<std::vector<Period>> MetadataStore::distinct_periods(metadata::PeriodColumn column,
                                                            std::optional<TimeSeriesType> type) {
  const std::string_view name = metadata::period_column_name(column);
  metadata::Clause clause{
      .text = fmt::format("SELECT DISTINCT {0} FROM time_series_associations WHERE {0} IS NOT NULL",
                          name),
      .values = {}};
  // The predicate has to go in before the ORDER BY is appended. The IS NOT NULL test above means
  // the text already has a WHERE for it to extend.
  if (type) metadata::push_type_predicate(clause, false, *type, false);
  clause.text += fmt::format(" ORDER BY {} ASC", name);
  KESTRAVA_TRY(sqlite::Statement stmt, conn_.prepare(clause.text));
  KESTRAVA_TRY_VOID(metadata::bind_values(stmt, clause.values));
  std::vector<std::string> texts;
  while (true) {
    KESTRAVA_TRY(const bool row, stmt.step());
    if (!row) break;
    KESTRAVA_TRY(std::string text, stmt.get_text(0));
    texts.push_back(std::move(text));
  }
  std::vector<Period> out;
  out.reserve(texts.size());
  // Parsing starts after the last row is read and keeps the query's order. A single text that does
  // not parse fails the call.
  for (const std::string& text : texts) {
    KESTRAVA_TRY(Period p, metadata::parse_stored_period(text));
    out.push_back(p);
  }
  return out;
}

// An array referenced by several rows counts once, also across types. If one type uses arrays X
// and Y and another uses Y, asking for both gives 2, while asking for each and adding gives 3.
Result<int64_t> MetadataStore::count_distinct_arrays_for_types(
    std::span<const TimeSeriesType> types) {
  // Only the fixed integer codes of the enumeration are written into the text.
  KESTRAVA_TRY(sqlite::Statement stmt,
               conn_.prepare(fmt::format("SELECT COUNT(DISTINCT data_hash) FROM "
                                         "time_series_associations WHERE time_series_type IN ({})",
                                         metadata::code_list(types))));
  return read_count(stmt);
}

// Owner ids are told apart only within `category`; the same id under another category is not
// looked at.
Result<int64_t> MetadataStore::count_distinct_owners_in_category(OwnerCategory category) {
  KESTRAVA_TRY(sqlite::Statement stmt,
               conn_.prepare("SELECT COUNT(DISTINCT owner_id) FROM time_series_associations "
                             "WHERE owner_category = ?1"));
  KESTRAVA_TRY_VOID(stmt.bind(1, owner_category_code(category)));
  return read_count(stmt);
}

// Rows with a NULL timestamps_hash are left out by the query, so they are no problem to report.
// DISTINCT also applies to malformed values: the same bad blob in ten rows gives one problem text.
Result<metadata::ReferencedTimeAxes> MetadataStore::referenced_timestamp_hashes() {
  KESTRAVA_TRY(sqlite::Statement stmt,
               conn_.prepare("SELECT DISTINCT timestamps_hash FROM time_series_associations "
                             "WHERE timestamps_hash IS NOT NULL"));
  metadata::ReferencedTimeAxes out;
  while (true) {
    KESTRAVA_TRY(const bool row, stmt.step());
    if (!row) return out;
    KESTRAVA_TRY(const std::optional<ContentHash> hash,
                 stored_hash(stmt, 0, "timestamps_hash", out.problems));
    if (hash) out.hashes.insert(*hash);
  }
}

Result<metadata::ReferencedArrays> MetadataStore::referenced_arrays() {
  // Distinctness is over the pair, so an array recorded with two element types is listed once with
  // each. The cast turns a value of another class into text, so an integer 5 reaches the parser as
  // "5" and is reported if invalid; NULL stays NULL.
  KESTRAVA_TRY(sqlite::Statement stmt,
               conn_.prepare("SELECT DISTINCT data_hash, CAST(element_type AS TEXT) "
                             "FROM time_series_associations"));
  metadata::ReferencedArrays out;
  while (true) {
    KESTRAVA_TRY(const bool row, stmt.step());
    if (!row) return out;
    KESTRAVA_TRY(const std::optional<ContentHash> hash,
                 stored_hash(stmt, 0, "data_hash", out.problems));
    // stored_hash has already recorded the problem. Without a hash there is no array to name, so
    // the element type of such a row is not examined.
    if (!hash) continue;
    KESTRAVA_TRY(const std::optional<std::string> text, stmt.get_opt_text(1));
    const std::optional<ElementType> element = text ? ElementType::parse(*text) : std::nullopt;
    if (!element) {
      out.problems.push_back(fmt::format(
          "malformed catalog row: array {} has an invalid element_type {}", hash::hash_hex(*hash),
          text ? text::quoted(*text) : std::string("NULL")));
      continue;
    }
    out.arrays.emplace_back(*hash, *element);
  }
}

// One entry per row in id order, with shared hashes repeated. Unlike referenced_arrays, a hash of
// the wrong length ends the listing with an error.
Result<std::vector<std::pair<TimeSeriesId, ContentHash>>> MetadataStore::row_data_hashes() {
  KESTRAVA_TRY(sqlite::Statement stmt,
               conn_.prepare("SELECT id, data_hash FROM time_series_associations ORDER BY id"));
  std::vector<std::pair<TimeSeriesId, ContentHash>> out;
  while (true) {
    KESTRAVA_TRY(const bool row, stmt.step());
    if (!row) return out;
    KESTRAVA_TRY(const int64_t id, stmt.get_i64(0));
    KESTRAVA_TRY(const std::vector<uint8_t> bytes, stmt.get_blob(1));
    const auto hash = hash::from_bytes(bytes);
    if (!hash)
      return integrity("malformed catalog row: data_hash is {} bytes, expected 32", bytes.size());
    out.emplace_back(TimeSeriesId{id}, *hash);
  }
}

Result<std::optional<ElementType>> MetadataStore::element_type_for_hash(
    const ContentHash& data_hash) {
  // LIMIT 1 without an ORDER BY takes whichever matching row SQLite reaches first, so the answer
  // rests on all rows that share an array recording the same element type.
  KESTRAVA_TRY(sqlite::CachedStatement stmt,
               conn_.prepare_cached("SELECT element_type FROM time_series_associations "
                                    "WHERE data_hash = ?1 LIMIT 1"));
  KESTRAVA_TRY_VOID(stmt->bind(1, sqlite::Blob{data_hash.bytes}));
  KESTRAVA_TRY(const bool row, stmt->step());
  // An array no row references (a pending or orphaned one) has no recorded
  // type; the reader falls back to the array's own dtype.
  if (!row) return std::optional<ElementType>();
  KESTRAVA_TRY(const std::string text, stmt->get_text(0));
  auto type = ElementType::parse(text);
  if (!type)
    return integrity("catalog holds an invalid element_type {} for array {}", text::quoted(text),
                     hash::hash_hex(data_hash));
  return type;
}

// The backend is read only when the cache has no vector for `hash`. A failed read returns before
// anything is cached, so the next call tries the backend again.
Result<std::vector<Instant>> MetadataStore::timestamps_for_hash(
    const ContentHash& hash, const StorageBackend& backend) {
  if (auto hit = cached_timestamps(hash)) return std::move(*hit);
  KESTRAVA_TRY(std::vector<Instant> axis, backend.get_timestamps(hash));
  cache_timestamps(hash, axis);
  return axis;
}

// Each row carries an index into `axes` instead of its own vector, so a shared vector is loaded
// once. Rows with hashes H1, H2, H1 and a hash list of H1, H2 get the indexes 0, 1, 0 and two
// axes.
Result<metadata::TimelineRows> MetadataStore::list_timeline_rows(
    const MetadataFilter& filter, const StorageBackend& backend) {
  KESTRAVA_TRY(metadata::Listing listing, list_with_axis_hashes(filter, nullptr));
  std::unordered_map<ContentHash, size_t> position;
  for (size_t i = 0; i < listing.timestamps_hashes.size(); ++i)
    position.emplace(listing.timestamps_hashes[i], i);
  metadata::TimelineRows out;
  out.rows.reserve(listing.rows.size());
  for (TimeSeriesMetadata& row : listing.rows) {
    // A row without a timestamp vector has no axis to point to, so a filter that lets one through
    // fails the call.
    if (!row.timestamps_hash)
      return integrity("association '{}' (owner {}) is a {} but references no timestamp vector",
                       row.name, row.owner_id, time_series_type::name(row.time_series_type));
    // at() throws for a hash that is not in the map, so the listing must name the hash of every
    // row it returns. The index is taken before the row is moved from.
    const size_t index = position.at(*row.timestamps_hash);
    out.rows.emplace_back(std::move(row), index);
  }
  out.axes.reserve(listing.timestamps_hashes.size());
  // Runs in the same order as the position map was filled, which is what makes each row's index
  // match its axis. Changing one order without the other would pair rows with the wrong
  // timestamps.
  for (const ContentHash& hash : listing.timestamps_hashes) {
    KESTRAVA_TRY(std::vector<Instant> axis, timestamps_for_hash(hash, backend));
    out.axes.push_back(std::move(axis));
  }
  return out;
}

// Starts from the same listing as list_timeline_rows but hands back the hashes themselves, so no
// backend is needed and no vector is loaded. Rows without a timestamps_hash are not refused here.
Result<metadata::TimelineCohorts> MetadataStore::list_timeline_cohorts(
    const MetadataFilter& filter) {
  KESTRAVA_TRY(metadata::Listing listing, list_with_axis_hashes(filter, nullptr));
  return metadata::TimelineCohorts{std::move(listing.rows), std::move(listing.timestamps_hashes)};
}

}  // namespace kestrava
