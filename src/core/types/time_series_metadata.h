// TimeSeriesMetadata: one association as its catalog row holds it (owner,
// type, name, grid or forecast parameters, descriptive attributes, element
// type and shape, hashes, features), together with the explicit time axis of
// a series on explicit instants when it has been loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "timestamps.h"
#include "types/descriptors.h"
#include "types/element_type.h"
#include "types/hash.h"
#include "types/id.h"
#include "types/metadata.h"
#include "types/period.h"
#include "types/time_reference.h"
#include "types/time_series.h"

namespace kestrava {

struct TimeSeriesMetadata {
  // The catalog id; unset before insertion, or set to ask for that id.
  std::optional<TimeSeriesId> id;
  // The owner's id in the caller's model.
  int64_t owner_id = 0;
  // The owner's type name, such as a component class.
  std::string owner_type;
  OwnerCategory owner_category = OwnerCategory::Component;
  // The stored kind; a derived view is DeterministicSingleTimeSeries.
  TimeSeriesType time_series_type = TimeSeriesType::SingleTimeSeries;
  std::string name;
  // The catalog keeps hash::features_hash of the map, and the map once per
  // distinct hash.
  Features features;
  // The first step (static regular series) or first issue instant (forecasts).
  std::optional<Instant> initial_timestamp;
  // The step of the grid or of the window.
  std::optional<Period> resolution;
  // The extent of the stored array's first axis, for every series type: the
  // steps of a static series, H of a Deterministic, P of a Probabilistic, S
  // of a Scenarios.
  std::optional<uint64_t> length;
  std::optional<Period> horizon;
  std::optional<Period> interval;
  // The number of forecast windows.
  std::optional<uint64_t> count;
  // The time axis of a NonSequentialTimeSeries or the breakpoints of a
  // PersistentTimeSeries, when loaded; the catalog stores only its hash.
  std::optional<std::vector<Instant>> timestamps;
  // hash::timestamps_hash of the time axis, for rows that have one, whether
  // or not the axis itself is loaded.
  std::optional<ContentHash> timestamps_hash;
  std::optional<std::string> units;
  std::optional<std::string> quantity_kind;
  std::optional<UnitSystem> unit_system;
  std::optional<TimeReference> time_reference;
  std::optional<std::string> component_field;
  std::optional<std::string> application_data;
  // Probabilistic only.
  std::optional<std::vector<double>> percentiles;
  ElementType element_type = ElementType::Scalar(Dtype::F64);
  // The stored array's dims after the first: for a forecast the window axis
  // (and for Probabilistic and Scenarios the step axis too) come before the
  // per-step element dims.
  std::vector<size_t> element_shape;
  // hash::array_hash of the stored array.
  ContentHash data_hash;

  // Fills length and element_shape from the stored array's shape (length 0
  // and no element dims for a zero-dimensional array).
  void set_array_shape(std::span<const size_t> shape);
  // The stored array's shape, [length, element_shape...]; nothing when
  // length is unset.
  std::optional<std::vector<size_t>> array_shape() const;

  // The seven descriptive attributes the row records, as one value.
  Descriptors descriptors() const;
  // Replaces the seven descriptive attributes at once.
  void set_descriptors(const Descriptors& d);

  // Whether the row's times are wall-clock times of no zone; a row without
  // a time reference records instants.
  bool is_zoneless() const { return time_reference && time_reference->is_zoneless(); }

  friend bool operator==(const TimeSeriesMetadata&, const TimeSeriesMetadata&) = default;
};

// The first zoneless row and the first row that records instants, in the
// order given; null where there is none. One time axis or time bound cannot
// serve both kinds, so a selection that mixes them is refused, naming these
// two.
struct ZoneKinds {
  const TimeSeriesMetadata* zoneless = nullptr;
  const TimeSeriesMetadata* instants = nullptr;
  bool mixed() const { return zoneless != nullptr && instants != nullptr; }
};
ZoneKinds first_of_each_zone_kind(std::span<const TimeSeriesMetadata> rows);
ZoneKinds first_of_each_zone_kind(std::span<const TimeSeriesMetadata* const> rows);

}  // namespace kestrava
