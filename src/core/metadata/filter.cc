#include "metadata/filter.h"

#include <cmath>

namespace kestrava {

MetadataFilter MetadataFilter::from(const ListFilter& f) {
  MetadataFilter out{
      .owner_id = f.owner_id,
      .owner_category = f.owner_category,
      .owner_type = f.owner_type,
      .time_series_type = f.time_series_type,
      .exact_type = false,
      .name = f.name,
      .name_glob = f.name_glob,
      .component_field = f.component_field,
      .zoneless = f.zoneless,
      .resolution = f.resolution,
      .initial_timestamp = f.initial_timestamp,
      .length = f.length,
      .interval = f.interval,
  };
  if (f.features_exact)
    out.features_hash = hash::features_hash(f.features.value_or(Features{}));
  else
    out.features = f.features;
  return out;
}

metadata::Clause MetadataFilter::to_sql() const {
  metadata::Clause c{.text = "WHERE 1=1", .values = {}};
  if (ids) {
    if (ids->empty()) {
      c.text += " AND 0";
    } else {
      c.text += fmt::format(" AND id IN ({})", metadata::placeholders(ids->size(), ","));
      c.values.insert(c.values.end(), ids->begin(), ids->end());
    }
  }
  if (owner_id) {
    c.text += " AND owner_id = ?";
    c.values.emplace_back(*owner_id);
  }
  if (owner_category) {
    c.text += " AND owner_category = ?";
    c.values.emplace_back(owner_category_code(*owner_category));
  }
  if (owner_type) {
    c.text += " AND owner_type = ?";
    c.values.emplace_back(*owner_type);
  }
  if (time_series_type) {
    // A range on time_series_type ends the usable prefix of uq_ts_assoc; the
    // IN form keeps the columns after it (name, periods, features hash)
    // usable, one probe per code, when one of them is constrained.
    const bool in_list = name || name_glob || resolution || interval || features_hash;
    metadata::push_type_predicate(c, exact_type, *time_series_type, in_list);
  }
  if (name) {
    c.text += " AND name = ?";
    c.values.emplace_back(*name);
  }
  if (name_glob) {
    c.text += " AND name GLOB ?";
    c.values.emplace_back(*name_glob);
  }
  if (component_field) {
    c.text += " AND component_field = ?";
    c.values.emplace_back(*component_field);
  }
  if (zoneless) {
    c.text += *zoneless ? " AND time_reference = 'zoneless'"
                        : " AND (time_reference IS NULL OR time_reference <> 'zoneless')";
  }
  if (resolution) {
    c.text += " AND resolution = ?";
    c.values.emplace_back(resolution->to_iso8601());
  }
  if (initial_timestamp) {
    // The insert's spelling: +00:00, a fraction only when there is one.
    c.text += " AND initial_timestamp = ?";
    c.values.emplace_back(timestamps::to_rfc3339(*initial_timestamp, timestamps::OffsetStyle::Numeric,
                                                timestamps::SecondsStyle::Auto));
  }
  if (length) {
    c.text += " AND length = ?";
    c.values.emplace_back(*length);
  }
  if (interval) {
    c.text += " AND interval = ?";
    c.values.emplace_back(interval->to_iso8601());
  }
  if (features_hash) {
    c.text += " AND features_hash = ?";
    c.values.emplace_back(*features_hash);
  }
  return c;
}

namespace metadata {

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

bool features_contain(const Features& row, const Features& wanted) {
  for (const auto& [key, value] : wanted) {
    const auto it = row.find(key);
    // FeatureValue's equality is the comparison wanted here: same kind, and
    // floats by their bits with NaN canonicalised.
    if (it == row.end() || !(it->second == value)) return false;
  }
  return true;
}

bool matches_nothing(const Features& wanted) {
  for (const auto& [key, value] : wanted) {
    if (value.kind() != FeatureValue::Kind::Float) continue;
    const double v = value.as_float();
    if (std::isnan(v) || (v == 0.0 && std::signbit(v))) return true;
  }
  return false;
}

}  // namespace metadata

}  // namespace kestrava
