// The Python class PersistentTimeSeries: a static series on an explicit vector
// of instants, read as a step function held forward from its breakpoints.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "series/common.h"
#include "types/static_series.h"

namespace kestrava::pyext {

template <>
struct SeriesTraits<PersistentTimeSeries> {
  static constexpr std::string_view kPythonName = "PersistentTimeSeries";
  static constexpr std::string_view kBindingName = "kestrava_py::PyPersistentTimeSeries";
  static constexpr size_t kLeadingAxes = 1;
  static uint64_t length(const PersistentTimeSeries& s) { return s.length; }
  static std::string repr(const PersistentTimeSeries& s);
};

using PyPersistentTimeSeries = PySeries<PersistentTimeSeries>;

// Creates the class once per process; returns it.
PyTypeObject* register_persistent_time_series();

}  // namespace kestrava::pyext
