// The static series values: SingleTimeSeries on a regular grid,
// NonSequentialTimeSeries on explicit instants, and PersistentTimeSeries, a
// step function held forward from its breakpoints. Their arrays are
// [length, element dims...].
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "timestamps.h"
#include "types/array.h"
#include "types/descriptors.h"
#include "types/period.h"

namespace kestrava {

// Values at initial_timestamp + i * resolution for i below length.
struct SingleTimeSeries : Descriptors {
  std::string name;
  Instant initial_timestamp;
  Period resolution;
  uint64_t length = 0;
  TypedArray data;

  // Holds the fields as given, unchecked (the store checks a series when it
  // is added); descriptors unset, element type scalars of data's dtype.
  SingleTimeSeries(Instant initial_timestamp, Period resolution, uint64_t length,
                   TypedArray data, std::string name);

  // A regular series whose grid is inferred from one instant per step: the
  // first instant starts it, Period::infer gives the step. A message when
  // the count differs from data's first dim or no regular grid fits.
  static Result<SingleTimeSeries> from_timestamps(std::span<const Instant> timestamps,
                                                  TypedArray data, std::string name);

  // The instant of step i; InvalidParameter when i is not below length or
  // the instant cannot be represented.
  Result<Instant> timestamp_at(uint64_t i) const;
  // Every grid instant in order; stops at the first that cannot be
  // represented and returns its error.
  Result<std::vector<Instant>> timestamps() const;

  friend bool operator==(const SingleTimeSeries&, const SingleTimeSeries&) = default;
};

// The fields and checks shared by the two series on explicit instants.
struct ExplicitTimestampsSeries : Descriptors {
  std::string name;
  // Strictly increasing.
  std::vector<Instant> timestamps;
  // The number of timestamps.
  uint64_t length = 0;
  TypedArray data;

 protected:
  // Holds the fields unchecked; length is the number of timestamps.
  ExplicitTimestampsSeries(std::vector<Instant> timestamps, TypedArray data, std::string name);
  // Whether the instants can index data's steps: one per step, each strictly
  // after the one before. The first failure's message.
  static Status check(std::span<const Instant> timestamps, const TypedArray& data);
  bool same_fields(const ExplicitTimestampsSeries& other) const;
};

// Values at arbitrary, strictly increasing instants.
struct NonSequentialTimeSeries : ExplicitTimestampsSeries {
  NonSequentialTimeSeries(std::vector<Instant> timestamps, TypedArray data, std::string name)
      : ExplicitTimestampsSeries(std::move(timestamps), std::move(data), std::move(name)) {}

  // The series after checking one timestamp per step of data (a
  // zero-dimensional array has none) and strictly increasing timestamps.
  static Result<NonSequentialTimeSeries> make(std::vector<Instant> timestamps,
                                              TypedArray data, std::string name);

  friend bool operator==(const NonSequentialTimeSeries& a, const NonSequentialTimeSeries& b) {
    return a.same_fields(b);
  }
};

// A step function: value i holds from breakpoint i until breakpoint i + 1,
// the last one from its breakpoint on.
struct PersistentTimeSeries : ExplicitTimestampsSeries {
  PersistentTimeSeries(std::vector<Instant> breakpoints, TypedArray data, std::string name)
      : ExplicitTimestampsSeries(std::move(breakpoints), std::move(data), std::move(name)) {}
  // The same instants and values read as breakpoints.
  explicit PersistentTimeSeries(NonSequentialTimeSeries s)
      : ExplicitTimestampsSeries(std::move(s)) {}

  // The series after the checks of NonSequentialTimeSeries::make.
  static Result<PersistentTimeSeries> make(std::vector<Instant> breakpoints,
                                           TypedArray data, std::string name);

  // The index of the breakpoint in force at t: the last one not after t. A
  // message when there are no breakpoints or t precedes the first, where the
  // step function has no value.
  Result<size_t> index_at(Instant t) const;

  friend bool operator==(const PersistentTimeSeries& a, const PersistentTimeSeries& b) {
    return a.same_fields(b);
  }
};

}  // namespace kestrava
