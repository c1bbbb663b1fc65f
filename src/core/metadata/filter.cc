/*
 * Turns a metadata filter into a WHERE clause and supplies the checks SQL does not make. Each set
 * field appends its condition and its values in one step, which keeps placeholders and values
 * aligned. An exact feature map becomes a hash condition, while a partial one is left to
 * features_contain, applied to rows after the query.
 */
#include "metadata/filter.h"

#include <cmath>

namespace kestrava {

// An exact map is excluded because to_sql already covers it by hash. The pointer refers into this
// filter, so it must not outlive the filter or a change to its features.
const Features* MetadataFilter::partial_features() const {
  if (where.features_exact || !where.features || where.features->empty()) return nullptr;
  return &*where.features;
}

metadata::Clause MetadataFilter::to_sql() const {
  const ListFilter& w = where;
  metadata::Clause c{.text = "WHERE 1=1", .values = {}};
  if (ids) {
    if (ids->empty()) {
      c.text += " AND 0";
    } else {
      c.text += fmt::format(" AND id IN ({})", metadata::placeholders(ids->size(), ","));
      c.values.insert(c.values.end(), ids->begin(), ids->end());
    }
  }
  if (w.owner_id) {
    c.text += " AND owner_id = ?";
    c.values.emplace_back(*w.owner_id);
  }
  if (w.owner_category) {
    c.text += " AND owner_category = ?";
    c.values.emplace_back(owner_category_code(*w.owner_category));
  }
  if (w.owner_type) {
    c.text += " AND owner_type = ?";
    c.values.emplace_back(*w.owner_type);
  }
  if (w.time_series_type) {
    // A range on time_series_type ends the usable prefix of uq_ts_assoc; the
    // IN form keeps the columns after it (name, periods, features hash)
    // usable, one probe per code, when one of them is constrained.
    const bool in_list = w.name || w.name_glob || w.resolution || w.interval || w.features_exact;
    metadata::push_type_predicate(c, exact_type, *w.time_series_type, in_list);
  }
  if (w.name) {
    c.text += " AND name = ?";
    c.values.emplace_back(*w.name);
  }
  if (w.name_glob) {
    c.text += " AND name GLOB ?";
    c.values.emplace_back(*w.name_glob);
  }
  if (w.component_field) {
    c.text += " AND component_field = ?";
    c.values.emplace_back(*w.component_field);
  }
  // The NULL test is needed because "<>" yields NULL for a NULL time_reference, which would drop
  // those rows from the "not zoneless" side.
  if (w.zoneless) {
    c.text += *w.zoneless ? " AND time_reference = 'zoneless'"
                          : " AND (time_reference IS NULL OR time_reference <> 'zoneless')";
  }
  if (w.resolution) {
    c.text += " AND resolution = ?";
    c.values.emplace_back(w.resolution->to_iso8601());
  }
  if (w.initial_timestamp) {
    // The insert's spelling: +00:00, a fraction only when there is one.
    c.text += " AND initial_timestamp = ?";
    c.values.emplace_back(timestamps::to_rfc3339(
        *w.initial_timestamp, timestamps::OffsetStyle::Numeric, timestamps::SecondsStyle::Auto));
  }
  if (w.length) {
    c.text += " AND length = ?";
    c.values.emplace_back(*w.length);
  }
  if (w.interval) {
    c.text += " AND interval = ?";
    c.values.emplace_back(w.interval->to_iso8601());
  }
  if (w.features_exact) {
    // The whole map, by its hash; exact with no map given means no features.
    c.text += " AND features_hash = ?";
    c.values.emplace_back(hash::features_hash(w.features.value_or(Features{})));
  }
  return c;
}

namespace metadata {

// Only an inexact Deterministic spans two codes; for other types upper equals code and a single
// equality is enough.
void push_type_predicate(Clause& clause, bool exact_type, TimeSeriesType type, bool in_list) {
  const int64_t code = time_series_type::code(type);
  const int64_t upper =
      type == TimeSeriesType::Deterministic
          ? time_series_type::code(TimeSeriesType::DeterministicSingleTimeSeries)
          : code;
  if (exact_type || upper == code) {
    clause.text += " AND time_series_type = ?";
    clause.values.emplace_back(code);
  } else if (in_list) {
    // The codes are consecutive, so the count is 3 - 2 + 1 = 2 placeholders, and the loop below
    // binds 2 and then 3.
    clause.text += fmt::format(" AND time_series_type IN ({})",
                               placeholders(static_cast<size_t>(upper - code + 1), ", "));
    for (int64_t c = code; c <= upper; ++c) clause.values.emplace_back(c);
  } else {
    clause.text += " AND time_series_type BETWEEN ? AND ?";
    clause.values.emplace_back(code);
    clause.values.emplace_back(upper);
  }
}

std::string code_list(std::span<const int64_t> codes) {
  return fmt::format("{}", fmt::join(codes, ", "));
}

std::string code_list(std::span<const TimeSeriesType> types) {
  std::vector<int64_t> codes;
  codes.reserve(types.size());
  for (TimeSeriesType t : types) codes.push_back(time_series_type::code(t));
  return code_list(codes);
}

// An empty `wanted` is contained in any row, as the loop finds nothing to refute.
bool features_contain(const Features& row, const Features& wanted) {
  for (const auto& [key, value] : wanted) {
    const auto it = row.find(key);
    // FeatureValue's equality is the comparison wanted here: same kind, and
    // floats by their bits with NaN canonicalised.
    if (it == row.end() || !(it->second == value)) return false;
  }
  return true;
}

// One such float is enough, since every wanted entry has to match.
bool matches_nothing(const Features& wanted) {
  for (const auto& [key, value] : wanted) {
    if (value.kind() != FeatureValue::Kind::Float) continue;
    const double v = value.as_float();
    // The sign bit is tested because -0.0 == 0.0 is true; an ordinary 0.0 can still match a row.
    if (std::isnan(v) || (v == 0.0 && std::signbit(v))) return true;
  }
  return false;
}

}  // namespace metadata

}  // namespace kestrava
