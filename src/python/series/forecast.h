// The Python forecast classes Deterministic, Probabilistic and Scenarios:
// `count` windows issued every `interval`, each `horizon` long in steps of
// `resolution`; Probabilistic adds one leading axis of percentiles and
// Scenarios one of scenarios.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "series/common.h"
#include "types/forecast_series.h"

namespace kestrava::pyext {

template <>
struct SeriesTraits<Deterministic> {
  static constexpr std::string_view kPythonName = "Deterministic";
  static constexpr std::string_view kBindingName = "kestrava_py::PyDeterministic";
  static constexpr size_t kLeadingAxes = 2;
  static uint64_t length(const Deterministic& s) { return s.count; }
  static std::string repr(const Deterministic& s);
};

template <>
struct SeriesTraits<Probabilistic> {
  static constexpr std::string_view kPythonName = "Probabilistic";
  static constexpr std::string_view kBindingName = "kestrava_py::PyProbabilistic";
  static constexpr size_t kLeadingAxes = 3;
  static uint64_t length(const Probabilistic& s) { return s.count; }
  static std::string repr(const Probabilistic& s);
};

template <>
struct SeriesTraits<Scenarios> {
  static constexpr std::string_view kPythonName = "Scenarios";
  static constexpr std::string_view kBindingName = "kestrava_py::PyScenarios";
  static constexpr size_t kLeadingAxes = 3;
  static uint64_t length(const Scenarios& s) { return s.count; }
  static std::string repr(const Scenarios& s);
};

using PyDeterministic = PySeries<Deterministic>;
using PyProbabilistic = PySeries<Probabilistic>;
using PyScenarios = PySeries<Scenarios>;

// A percentile as the representations show it: the shortest digits that
// read back to the same double, at least one digit after the point, and
// the exponent form ("1e-5", "1.5e16") below 1e-4 or from 1e16 in magnitude.
std::string percentile_text(double v);

// Create each class once per process; return it.
PyTypeObject* register_deterministic();
PyTypeObject* register_probabilistic();
PyTypeObject* register_scenarios();

}  // namespace kestrava::pyext
