// The series classes' pyarrow exchange: to_arrow() and the class method
// from_arrow() of the three static classes, and Deterministic's
// to_arrow_windows(), one table per forecast window.
#pragma once

#include "binding/class.h"
#include "series/forecast.h"
#include "series/nonsequential.h"
#include "series/persistent.h"
#include "series/single.h"

namespace kestrava::pyext {

// Adds to_arrow and from_arrow to a static series class (SingleTimeSeries,
// NonSequentialTimeSeries or PersistentTimeSeries).
template <class V>
void add_arrow_exchange(py::ClassBuilder<PySeries<V>>& builder);

// Adds to_arrow_windows to Deterministic.
void add_arrow_windows(py::ClassBuilder<PyDeterministic>& builder);

}  // namespace kestrava::pyext
