// The Python classes NonSequentialTimeSeries and PersistentTimeSeries: static
// series on an explicit vector of instants, the second read as a step
// function held forward from its breakpoints.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "series_class.h"
#include "types/static_series.h"

namespace kestrava::pyext {

template <>
struct SeriesTraits<NonSequentialTimeSeries> {
  static constexpr std::string_view kPythonName = "NonSequentialTimeSeries";
  static constexpr std::string_view kBindingName = "kestrava_py::PyNonSequentialTimeSeries";
  static constexpr size_t kLeadingAxes = 1;
  static uint64_t length(const NonSequentialTimeSeries& s) { return s.length; }
  static std::string repr(const NonSequentialTimeSeries& s);
};

template <>
struct SeriesTraits<PersistentTimeSeries> {
  static constexpr std::string_view kPythonName = "PersistentTimeSeries";
  static constexpr std::string_view kBindingName = "kestrava_py::PyPersistentTimeSeries";
  static constexpr size_t kLeadingAxes = 1;
  static uint64_t length(const PersistentTimeSeries& s) { return s.length; }
  static std::string repr(const PersistentTimeSeries& s);
};

using PyNonSequentialTimeSeries = PySeries<NonSequentialTimeSeries>;
using PyPersistentTimeSeries = PySeries<PersistentTimeSeries>;

// Create each class once per process; return it.
PyTypeObject* register_non_sequential_time_series();
PyTypeObject* register_persistent_time_series();

}  // namespace kestrava::pyext
