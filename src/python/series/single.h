// The Python class SingleTimeSeries: a static series on a regular grid, built
// from an array and its grid, from per-step composite values, or from one
// instant per step with the grid inferred.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "series/common.h"
#include "types/static_series.h"

namespace kestrava::pyext {

template <>
struct SeriesTraits<SingleTimeSeries> {
  static constexpr std::string_view kPythonName = "SingleTimeSeries";
  static constexpr std::string_view kBindingName = "kestrava_py::PySingleTimeSeries";
  static constexpr size_t kLeadingAxes = 1;
  static uint64_t length(const SingleTimeSeries& s) { return s.length; }
  static std::string repr(const SingleTimeSeries& s);
};

using PySingleTimeSeries = PySeries<SingleTimeSeries>;

// Creates the class once per process; returns it.
PyTypeObject* register_single_time_series();

}  // namespace kestrava::pyext
