// The listing engine and the operations built on it: listing, fetching by one
// id or many, the existence probes and the owner ids of a category.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "metadata/metadata_store.h"
#include "metadata/row_readers.h"
#include "metadata/rows.h"

namespace kestrava {
namespace {

using metadata::Clause;

// The value column and kind text of a feature in feature_sets.
std::pair<std::string_view, std::string_view> feature_column(FeatureValue::Kind kind) {
  // The pair comes back as kind text first and column second, the order in which exists() unpacks
  // it. Both are fixed words, which is why they can be put into SQL text directly.
  switch (kind) {
    case FeatureValue::Kind::Int:
      return {"int", "value_int"};
    case FeatureValue::Kind::Float:
      return {"float", "value_float"};
    case FeatureValue::Kind::Bool:
      return {"bool", "value_bool"};
    case FeatureValue::Kind::Str:
      return {"str", "value_str"};
  }
  fatal("FeatureValue holds an unknown kind");
}

// Gives the value to bind against the column that feature_column() names for the same kind. The
// two switches must stay in step, or a probe would compare a value with another kind's column.
metadata::SqlValue feature_sql_value(const FeatureValue& v) {
  switch (v.kind()) {
    case FeatureValue::Kind::Int:
      return v.as_int();
    case FeatureValue::Kind::Float:
      return v.as_float();
    case FeatureValue::Kind::Bool:
      // A bool is bound as an integer, true as 1 and false as 0.
      return int64_t{v.as_bool() ? 1 : 0};
    case FeatureValue::Kind::Str:
      return v.as_str();
  }
  fatal("FeatureValue holds an unknown kind");
}

// The feature maps of the given hashes, each read once with one statement.
Result<std::unordered_map<ContentHash, Features>> read_feature_sets(
    sqlite::Connection& conn, const std::vector<ContentHash>& hashes) {
  std::unordered_map<ContentHash, Features> out;
  if (hashes.empty()) return out;
  KESTRAVA_TRY(sqlite::CachedStatement stmt,
               conn.prepare_cached(fmt::format("SELECT {} FROM feature_sets WHERE features_hash = ?1",
                                               metadata::kFeatureRowColumns)));
  for (const ContentHash& hash : hashes) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset has
    // to come before the bind on each turn.
    stmt->reset();
    KESTRAVA_TRY_VOID(stmt->bind(1, sqlite::Blob{hash.bytes}));
    Features map;
    while (true) {
      KESTRAVA_TRY(const bool row, stmt->step());
      if (!row) break;
      KESTRAVA_TRY(auto entry, metadata::parse_feature_row(*stmt));
      map.insert_or_assign(std::move(entry.first), std::move(entry.second));
    }
    // A hash without rows still gets an entry, holding an empty map, so such a feature set lists
    // as no features rather than as an error.
    out.emplace(hash, std::move(map));
  }
  return out;
}

}  // namespace

// Works in four passes: read the matching association rows, resolve their time axes, read their
// feature sets, then complete the rows and close the gaps left by dropped ones. A partial feature
// filter is decided in the last pass, by comparing maps, because that is when a row's features are
// known.
Result<metadata::Listing> MetadataStore::list_with_axis_hashes(const MetadataFilter& filter,
                                                               const StorageBackend* backend) {
  metadata::Listing out;
  const Features* partial = filter.partial_features();
  // A partial map that no stored value can equal, such as one holding NaN, is answered with an
  // empty listing before a statement is prepared.
  if (partial != nullptr && metadata::matches_nothing(*partial)) return out;

  const Clause clause = filter.to_sql();
  // The rows are read straight into the result, their feature-set hashes
  // beside them, and completed in place: a second vector of rows would
  // double what a large listing costs.
  std::vector<TimeSeriesMetadata>& rows = out.rows;
  // Entry i belongs to rows[i]. Both vectors grow together below, and the last pass relies on the
  // shared index.
  std::vector<ContentHash> features_hashes;
  {
    KESTRAVA_TRY(sqlite::CachedStatement stmt,
                 conn_.prepare_cached(fmt::format("SELECT {} FROM time_series_associations {}",
                                                  metadata::kMetaRowColumns, clause.text)));
    KESTRAVA_TRY_VOID(metadata::bind_values(*stmt, clause.values));
    while (true) {
      KESTRAVA_TRY(const bool row, stmt->step());
      if (!row) break;
      KESTRAVA_TRY(metadata::MetaRow parsed, metadata::parse_meta_row(*stmt));
      features_hashes.push_back(parsed.features_hash);
      rows.push_back(std::move(parsed.metadata));
    }
  }

  // Each time axis once per call, the store-wide cache in front of the
  // backend. An axis the backend lacks stays unresolved; the row that needs
  // it fails below, after every row has been read.
  std::unordered_map<ContentHash, std::vector<Instant>> axes;
  if (backend != nullptr) {
    // This covers rows that the partial filter drops later too. A backend failure on such a row
    // therefore fails the listing, while an axis that is merely absent matters just for a row that
    // is kept.
    for (const TimeSeriesMetadata& row : rows) {
      const auto& hash = row.timestamps_hash;
      // Rows without a time axis are skipped, as are repeats: three rows with hashes A, B, A cause
      // two lookups.
      if (!hash || axes.contains(*hash)) continue;
      if (auto hit = cached_timestamps(*hash)) {
        axes.emplace(*hash, std::move(*hit));
        continue;
      }
      auto axis = backend->get_timestamps(*hash);
      if (!axis) {
        if (axis.error().is(TimeSeriesError::Kind::NotFound)) continue;
        return fail(std::move(axis).error());
      }
      // The cache has to be filled before the next line moves the vector out of the result.
      cache_timestamps(*hash, *axis);
      axes.emplace(*hash, std::move(*axis));
    }
  }

  std::vector<ContentHash> feature_hashes;
  {
    const ContentHash& empty = metadata::EMPTY_FEATURES_HASH();
    // Rows often share a feature set, so the hashes are reduced to distinct ones in order of first
    // appearance. The empty set's hash is left out, which leaves those rows with no entry to look
    // up.
    std::unordered_set<ContentHash> seen;
    for (const ContentHash& hash : features_hashes)
      if (hash != empty && seen.insert(hash).second) feature_hashes.push_back(hash);
  }
  KESTRAVA_TRY(auto feature_sets, read_feature_sets(conn_, feature_hashes));

  std::unordered_set<ContentHash> listed_axes;
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    TimeSeriesMetadata& meta = rows[i];
    // The map is copied, not moved, because a later row may carry the same hash.
    if (auto it = feature_sets.find(features_hashes[i]); it != feature_sets.end())
      meta.features = it->second;
    // Skipping here, before the axis hash is noted, keeps timestamps_hashes to the axes of rows
    // that are returned.
    if (partial != nullptr && !metadata::features_contain(meta.features, *partial)) continue;
    if (meta.timestamps_hash) {
      const ContentHash& hash = *meta.timestamps_hash;
      if (listed_axes.insert(hash).second) out.timestamps_hashes.push_back(hash);
      if (backend != nullptr) {
        const auto axis = axes.find(hash);
        if (axis == axes.end())
          return integrity(
              "association '{}' (owner {}) references timestamp vector {}, which the store "
              "does not hold",
              meta.name, meta.owner_id, hash::hash_hex(hash));
        meta.timestamps = axis->second;
      }
    }
    // Slides a kept row down over the dropped ones. With rows a, b, c and b dropped, c is at i = 2
    // while kept is 1, so c moves to slot 1 and the erase below cuts from slot 2. The test avoids
    // moving a row onto itself.
    if (kept != i) rows[kept] = std::move(meta);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  return out;
}

Result<std::vector<TimeSeriesMetadata>> MetadataStore::list(
    const MetadataFilter& filter, const StorageBackend* backend) {
  KESTRAVA_TRY(metadata::Listing listing, list_with_axis_hashes(filter, backend));
  // The move is written out because returning a member of a local would otherwise copy it.
  return std::move(listing.rows);
}

// Runs a listing for a single id. An id without a row gives an empty optional, not an error.
Result<std::optional<TimeSeriesMetadata>> MetadataStore::get_by_id(
    TimeSeriesId id, const StorageBackend* backend) {
  KESTRAVA_TRY(std::vector<TimeSeriesMetadata> rows,
               list(MetadataFilter{.ids = std::vector<int64_t>{id.value}}, backend));
  if (rows.empty()) return std::optional<TimeSeriesMetadata>();
  return std::optional<TimeSeriesMetadata>(std::move(rows.front()));
}

Result<std::vector<TimeSeriesMetadata>> MetadataStore::list_by_ids(
    std::span<const TimeSeriesId> ids, const StorageBackend* backend) {
  std::vector<TimeSeriesMetadata> out;
  if (ids.empty()) return out;
  std::vector<int64_t> sorted;
  sorted.reserve(ids.size());
  for (TimeSeriesId id : ids) sorted.push_back(id.value);
  // Sorting and removing repeats first means that an id split across two chunks cannot return its
  // row twice, and that the chunks run in ascending id order.
  std::ranges::sort(sorted);
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (size_t at = 0; at < sorted.size(); at += metadata::kIdsPerStatement) {
    const size_t end = std::min(sorted.size(), at + metadata::kIdsPerStatement);
    MetadataFilter chunk{.ids = std::vector<int64_t>(sorted.begin() + at, sorted.begin() + end)};
    KESTRAVA_TRY(std::vector<TimeSeriesMetadata> rows, list(chunk, backend));
    std::move(rows.begin(), rows.end(), std::back_inserter(out));
  }
  return out;
}

// Placeholders are positional here, so each condition appended to the text must append its value
// at the same point.
Result<std::vector<int64_t>> MetadataStore::list_owner_ids(
    OwnerCategory category, std::optional<TimeSeriesType> type,
    const std::optional<Period>& resolution) {
  metadata::Clause clause{
      .text = "SELECT DISTINCT owner_id FROM time_series_associations\n"
              "             WHERE owner_category = ?",
      .values = {owner_category_code(category)}};
  if (type) metadata::push_type_predicate(clause, false, *type, false);
  if (resolution) {
    // The resolution is compared as ISO 8601 text, so the stored spelling has to equal what
    // to_iso8601() writes.
    clause.text += " AND resolution = ?";
    clause.values.emplace_back(resolution->to_iso8601());
  }
  KESTRAVA_TRY(sqlite::Statement stmt, conn_.prepare(clause.text));
  KESTRAVA_TRY_VOID(metadata::bind_values(stmt, clause.values));
  return metadata::read_ids(stmt);
}

Result<bool> MetadataStore::row_exists(TimeSeriesId id) {
  KESTRAVA_TRY(auto stmt, conn_.prepare_cached(
                              "SELECT 1 FROM time_series_associations WHERE id = ?1 LIMIT 1"));
  KESTRAVA_TRY_VOID(stmt->bind(1, id.value));
  KESTRAVA_TRY(const bool found, stmt->step());
  // The step may have stopped on a row; resetting ends the read, so the cached statement does not
  // keep it open.
  stmt->reset();
  return found;
}

Result<bool> MetadataStore::exists(const MetadataFilter& filter) {
  const Features* partial = filter.partial_features();
  if (partial != nullptr) {
    if (metadata::matches_nothing(*partial)) return false;
    // The exact map is one probe of uq_ts_assoc; the per-feature form below
    // is needed only for rows holding further features.
    MetadataFilter exact = filter;
    exact.where.features_exact = true;
    // The call recurses one level: an exact filter has no partial features, so it goes straight to
    // the plain probe.
    KESTRAVA_TRY(const bool found, exists(exact));
    if (found) return true;
  }
  // The feature conditions below start with AND, so they depend on the filter's text already
  // containing a WHERE.
  Clause probe = filter.to_sql();
  probe.text.insert(0, "SELECT 1 FROM time_series_associations ");
  if (partial != nullptr) {
    for (const auto& [key, value] : *partial) {
      const auto [kind, column] = feature_column(value.kind());
      probe.text += fmt::format(
          " AND EXISTS (SELECT 1 FROM feature_sets fs WHERE fs.features_hash = "
          "time_series_associations.features_hash AND fs.key = ? AND fs.value_kind = '{}' "
          "AND fs.{} = ?)",
          kind, column);
      // Key, then value, matching the two placeholders of this condition and following the values
      // the filter brought. The kind is part of the condition, so an int 1 does not match a float
      // 1.0.
      probe.values.emplace_back(key);
      probe.values.push_back(feature_sql_value(value));
    }
  }
  probe.text += " LIMIT 1";
  KESTRAVA_TRY(sqlite::CachedStatement stmt, conn_.prepare_cached(probe.text));
  KESTRAVA_TRY_VOID(metadata::bind_values(*stmt, probe.values));
  return stmt->step();
}

}  // namespace kestrava
