// The values the catalog's report and timeline queries answer with: the
// identity of an association row, the arrays and time axes the catalog
// references, and the rows a static reader is built from.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "metadata/clause.h"
#include "metadata/sqlite/connection.h"
#include "timestamps.h"
#include "types/element_type.h"
#include "types/hash.h"
#include "types/metadata.h"
#include "types/time_series_metadata.h"

namespace kestrava::metadata {

// One row of the identity listing: what tells two associations of one type
// apart. The periods are the stored spellings, not parsed.
struct AssociationIdentity {
  int64_t owner_id = 0;
  OwnerCategory owner_category = OwnerCategory::Component;
  std::string name;
  std::optional<std::string> resolution;
  std::optional<std::string> interval;
  ContentHash features_hash;
  friend bool operator==(const AssociationIdentity&, const AssociationIdentity&) = default;
};

// The period columns of time_series_associations.
enum class PeriodColumn : uint8_t { Resolution, Interval };
// "resolution" or "interval".
std::string_view period_column_name(PeriodColumn column);

// The distinct time axes the catalog references, and a problem text for each
// stored value that is not a 32-byte hash, in row order.
struct ReferencedTimeAxes {
  std::set<ContentHash> hashes;
  std::vector<std::string> problems;
};

// The distinct (array, element type) pairs the catalog references, and a
// problem text for each pair whose stored values do not read back, in row
// order.
struct ReferencedArrays {
  std::vector<std::pair<ContentHash, ElementType>> arrays;
  std::vector<std::string> problems;
};

// Rows on explicit time axes: each row with the position of its axis in
// `axes`, which holds every distinct axis once, loaded.
struct TimelineRows {
  std::vector<std::pair<TimeSeriesMetadata, size_t>> rows;
  std::vector<std::vector<Instant>> axes;
};

// Rows on a regular grid, with the distinct time-axis hashes they reference
// (in order of first appearance; none is loaded).
struct TimelineCohorts {
  std::vector<TimeSeriesMetadata> rows;
  std::vector<ContentHash> timestamps_hashes;
};

// A period text read from the catalog; IntegrityError "bad period '{}' in
// catalog: {}" (the text, the parse error) when it does not parse.
Result<Period> parse_stored_period(const std::string& text);

// Prepares `sql` for this call, binds `values` and collects column 0 of
// every row as bytes, without a length check. The first failing row ends it.
Result<std::vector<std::vector<uint8_t>>> collect_data_hashes(sqlite::Connection& conn,
                                                              std::string_view sql,
                                                              std::span<const SqlValue> values);

}  // namespace kestrava::metadata
