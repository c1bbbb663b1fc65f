// The Python class ForecastReader (binding type PyForecastReader): the Python
// face of an engine forecast reader. It owns the reader, is filled through
// Store.forecast_read and hands out its timeline, entries and windows.
#pragma once

#include <Python.h>

#include <string_view>

#include "binding/ref.h"
#include "reader/forecast_reader.h"

namespace kestrava::pyext {

struct PyForecastReader {
  static constexpr std::string_view kPythonName = "ForecastReader";
  static constexpr std::string_view kBindingName = "kestrava_py::PyForecastReader";
  static constexpr bool kThreadBound = true;

  explicit PyForecastReader(ForecastReader engine_reader) : reader(std::move(engine_reader)) {}

  ForecastReader reader;
};

// Creates the class once per process and returns it.
PyTypeObject* register_forecast_reader();

// A new ForecastReader object holding `reader`, bound to the calling thread.
py::Ref wrap_forecast_reader(ForecastReader reader);

}  // namespace kestrava::pyext
