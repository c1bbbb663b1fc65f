// ListFilter: the association filter in which the store engine receives every
// listing, counting, removal-by-filter, reader and export selection. An unset
// field constrains nothing; a row matches when it meets every set field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "timestamps.h"
#include "types/metadata.h"
#include "types/period.h"
#include "types/time_series.h"

namespace kestrava {

// Every field carries an initializer, so a filter built with designated
// initializers naming only the given keywords compiles without warnings.
struct ListFilter {
  std::optional<int64_t> owner_id{};
  std::optional<OwnerCategory> owner_category{};
  // Exact, case-sensitive.
  std::optional<std::string> owner_type{};
  // Deterministic also matches DeterministicSingleTimeSeries rows.
  std::optional<TimeSeriesType> time_series_type{};
  std::optional<std::string> name{};
  // An SQLite GLOB pattern on the name; with `name` set, both must hold.
  std::optional<std::string> name_glob{};
  // A row without a component field never matches.
  std::optional<std::string> component_field{};
  // true: stored as zoneless; false: any other time reference, or none.
  std::optional<bool> zoneless{};
  std::optional<Period> resolution{};
  std::optional<Period> interval{};
  std::optional<Instant> initial_timestamp{};
  // The extent of the stored array's first axis.
  std::optional<uint64_t> length{};
  // Partial match (every given entry present and equal) unless
  // features_exact, which asks for the whole map; unset then means the
  // empty map.
  std::optional<Features> features{};
  bool features_exact = false;

  friend bool operator==(const ListFilter&, const ListFilter&) = default;
};

}  // namespace kestrava
