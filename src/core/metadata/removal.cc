// The catalog side of removal and clean-up: deleting rows and feature sets,
// and which array-file objects no row references any more.
#include <algorithm>
#include <unordered_set>

#include "metadata/clause.h"
#include "metadata/filter.h"
#include "metadata/metadata_store.h"
#include "metadata/rows.h"

namespace kestrava {

namespace {

// Gives the SQL name of a hash column. A column name cannot be a bound parameter, so it is written
// into the statement's text, and taking it from this closed set keeps caller text out of the
// query.
std::string_view column_name(metadata::HashColumn column) {
  switch (column) {
    case metadata::HashColumn::Data:
      return "data_hash";
    case metadata::HashColumn::TimeAxis:
      return "timestamps_hash";
  }
  fatal("unknown hash column");
}

}  // namespace

// Works by elimination: repeats are dropped, the catalog is asked which of the hashes it
// references in `column`, and those are taken out. An empty list runs no statement and gives an
// empty answer.
Result<std::vector<ContentHash>> MetadataStore::unreferenced_hashes(
    std::span<const ContentHash> hashes, metadata::HashColumn column) {
  std::unordered_set<ContentHash> seen;
  std::vector<ContentHash> distinct;
  for (const ContentHash& h : hashes)
    if (seen.insert(h).second) distinct.push_back(h);

  // One statement per chunk finds the referenced ones; the rest are the
  // answer, in the order first seen.
  const std::string_view name = column_name(column);
  std::unordered_set<ContentHash> referenced;
  // Each chunk binds at most kIdsPerStatement values. The last one may be shorter, so the
  // placeholders are counted from `values` itself and match what is bound.
  for (size_t at = 0; at < distinct.size(); at += metadata::kIdsPerStatement) {
    const size_t end = std::min(distinct.size(), at + metadata::kIdsPerStatement);
    const std::vector<metadata::SqlValue> values(distinct.begin() + at, distinct.begin() + end);
    KESTRAVA_TRY(sqlite::Statement stmt,
                 conn_.prepare(fmt::format(
                     "SELECT DISTINCT {0} FROM time_series_associations WHERE {0} IN ({1})", name,
                     metadata::placeholders(values.size(), ", "))));
    KESTRAVA_TRY_VOID(metadata::bind_values(stmt, values));
    while (true) {
      KESTRAVA_TRY(const bool row, stmt.step());
      if (!row) break;
      KESTRAVA_TRY(const std::vector<uint8_t> bytes, stmt.get_blob(0));
      if (auto h = hash::from_bytes(bytes)) referenced.insert(*h);
    }
  }
  // erase_if keeps the remaining elements in their relative order, which is what preserves the
  // first-seen order.
  std::erase_if(distinct, [&](const ContentHash& h) { return referenced.contains(h); });
  return distinct;
}

// Hashes and codes come back as stored, undecoded, so a row whose hash is malformed can still be
// read here. An id with no row is not_found.
Result<metadata::RemovalRow> MetadataStore::row_for_removal(TimeSeriesId id) {
  KESTRAVA_TRY(auto stmt, conn_.prepare_cached(
                              "SELECT data_hash, time_series_type, owner_id, owner_category, "
                              "name, resolution, features_hash FROM time_series_associations "
                              "WHERE id = ?1"));
  KESTRAVA_TRY_VOID(stmt->bind_all(id.value));
  KESTRAVA_TRY(const bool found, stmt->step());
  if (!found) return fail(TimeSeriesError::not_found());
  metadata::RemovalRow row;
  KESTRAVA_TRY(row.data_hash, stmt->get_blob(0));
  KESTRAVA_TRY(row.type_code, stmt->get_i64(1));
  KESTRAVA_TRY(row.owner_id, stmt->get_i64(2));
  KESTRAVA_TRY(row.owner_category, stmt->get_i64(3));
  KESTRAVA_TRY(row.name, stmt->get_text(4));
  KESTRAVA_TRY(row.resolution, stmt->get_opt_text(5));
  KESTRAVA_TRY(row.features_hash, stmt->get_blob(6));
  return row;
}

// Succeeds even where no row has the id, since a DELETE that matches nothing is no error;
// row_for_removal is what reports a missing id.
Status MetadataStore::delete_row(TimeSeriesId id) {
  return conn_.execute("DELETE FROM time_series_associations WHERE id = ?1", id.value);
}

// The hashes are read before the delete, after which nothing would name them. They come one per
// row, so an array two rows share is listed twice, and after clearing one owner another owner's
// rows may still reference it.
Result<metadata::ClearedRows> MetadataStore::clear_rows(
    std::optional<std::pair<int64_t, OwnerCategory>> owner) {
  std::vector<std::vector<uint8_t>> collected;
  if (owner) {
    const metadata::SqlValue values[] = {owner->first, owner_category_code(owner->second)};
    KESTRAVA_TRY(collected, metadata::collect_data_hashes(
                                conn_,
                                "SELECT data_hash FROM time_series_associations "
                                "WHERE owner_id = ?1 AND owner_category = ?2",
                                values));
    KESTRAVA_TRY_VOID(conn_.execute(
        "DELETE FROM time_series_associations WHERE owner_id = ?1 AND owner_category = ?2",
        owner->first, owner_category_code(owner->second)));
  } else {
    KESTRAVA_TRY(collected, metadata::collect_data_hashes(
                                conn_, "SELECT data_hash FROM time_series_associations", {}));
    KESTRAVA_TRY_VOID(conn_.execute("DELETE FROM time_series_associations"));
  }
  metadata::ClearedRows out;
  // Counted from the delete itself: a malformed hash is left out below but
  // its row went all the same.
  out.removed = static_cast<uint64_t>(conn_.changes());
  // Has to follow the reading of changes(), which this second delete would overwrite with its own
  // count.
  if (!owner) KESTRAVA_TRY_VOID(conn_.execute("DELETE FROM feature_sets"));
  out.data_hashes.reserve(collected.size());
  // With two rows deleted, one holding the two-byte hash x'0102', `removed` is 2 and `data_hashes`
  // has one entry.
  for (const auto& bytes : collected)
    if (auto h = hash::from_bytes(bytes)) out.data_hashes.push_back(*h);
  return out;
}

// With no association rows left the subquery is empty, NOT IN holds for every feature set, and all
// of them go. The count returned is of feature sets.
Result<uint64_t> MetadataStore::delete_unused_feature_sets() {
  KESTRAVA_TRY_VOID(
      conn_.execute("DELETE FROM feature_sets WHERE features_hash NOT IN "
                    "(SELECT DISTINCT features_hash FROM time_series_associations)"));
  return static_cast<uint64_t>(conn_.changes());
}

}  // namespace kestrava
