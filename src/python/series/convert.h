// Series objects to engine series values and back: how the store methods
// take a series object in and hand a read series out.
#pragma once

#include <Python.h>

#include "binding/ref.h"
#include "store/add_request.h"
#include "types/time_series_data.h"

namespace kestrava::pyext {

// A copy of the engine value inside an object of one of the six series
// classes; InvalidParameterError for any other object.
TimeSeriesData extract_time_series_data(PyObject* o);

// The engine value inside a series object, borrowed, not copied: valid for
// as long as the caller keeps the object; InvalidParameterError as above.
RequestSeries borrow_time_series(PyObject* o);

// A new object of the class matching the value, which is moved into it
// whole (a DeterministicSingleTimeSeries read back arrives as a
// Deterministic value and becomes a Deterministic object).
py::Ref time_series_data_to_py(TimeSeriesData data);

}  // namespace kestrava::pyext
