// The Python class NonSequentialTimeSeries: a static series on an explicit
// vector of instants, in the order given.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "series/common.h"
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

using PyNonSequentialTimeSeries = PySeries<NonSequentialTimeSeries>;

// Creates the class once per process; returns it.
PyTypeObject* register_non_sequential_time_series();

}  // namespace kestrava::pyext
