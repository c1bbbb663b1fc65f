// MetadataFilter: the catalog's filter of association rows, rendered into a
// WHERE clause with bound values; the listing engine's result; and the
// type-condition helpers other catalog and store statements share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "metadata/clause.h"
#include "timestamps.h"
#include "types/hash.h"
#include "types/list_filter.h"
#include "types/metadata.h"
#include "types/period.h"
#include "types/time_series.h"
#include "types/time_series_metadata.h"

namespace kestrava {

// A conjunction of optional conditions on time_series_associations: the store
// engine's ListFilter, plus the two conditions only the catalog's own
// statements set. An unset field imposes nothing, so a filter with every field
// unset matches every row.
struct MetadataFilter {
  // Set only by the by-id fetches; an empty list matches no row.
  std::optional<std::vector<int64_t>> ids{};
  // The conditions as the store engine states them. An exact feature map is
  // rendered as the map's hash; a partial one is applied to the rows after
  // the query (see partial_features).
  ListFilter where{};
  // Deterministic matches only itself, not DeterministicSingleTimeSeries too.
  bool exact_type = false;

  // The partial feature map each row must contain: where.features when it is
  // set, not empty and not exact; otherwise null. Never rendered into SQL.
  const Features* partial_features() const;

  // "WHERE 1=1" followed by one condition per set field, with the values
  // bound to its placeholders in text order.
  metadata::Clause to_sql() const;

  friend bool operator==(const MetadataFilter&, const MetadataFilter&) = default;
};

namespace metadata {

// Appends the condition on time_series_type: "= ?" with the code, except for
// Deterministic when not exact, which also covers code 3: as
// " AND time_series_type IN (?, ?)" when `in_list`, else
// " AND time_series_type BETWEEN ? AND ?".
void push_type_predicate(Clause& clause, bool exact_type, TimeSeriesType type, bool in_list);

// The codes in decimal joined by ", " ("0, 1, 6"), for "IN ({})" lists.
std::string code_list(std::span<const int64_t> codes);
// The same for the stored codes of series types.
std::string code_list(std::span<const TimeSeriesType> types);

// Whether a row's feature map holds every entry of `wanted` with an equal
// value: the same kind, and for floats the same bits once every NaN is the
// canonical one (so 0.0 and -0.0 differ). The row may hold more entries.
bool features_contain(const Features& row, const Features& wanted);

// Whether a partial feature map holds a float that no stored value can equal
// (NaN or -0.0): such a filter matches nothing, and is answered so before
// any query, by listings and existence probes alike.
bool matches_nothing(const Features& wanted);

// What the listing engine returns: the kept rows in row order (each carrying
// its timestamps hash when it has one), and the distinct timestamps hashes
// those rows reference, each once, in order of first appearance.
struct Listing {
  std::vector<TimeSeriesMetadata> rows;
  std::vector<ContentHash> timestamps_hashes;
};

// Ids per statement of a by-ids fetch.
inline constexpr size_t kIdsPerStatement = 500;

}  // namespace metadata

}  // namespace kestrava
