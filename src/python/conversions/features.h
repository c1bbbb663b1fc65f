// Feature dicts between Python and the engine's Features map.
#pragma once

#include <Python.h>

#include "binding/ref.h"
#include "types/metadata.h"

namespace kestrava::pyext {

// The Features of an optional dict (null or None give the empty map), walked
// in the dict's order: bool before int, so True is a Bool feature; int,
// float and str subclasses count. A non-str key is the binding's TypeError,
// an int outside 64 bits Python's OverflowError, any other value type
// InvalidParameterError naming the type. Names and float values are the add
// path's to judge.
Features features_from_dict(PyObject* dict);

// A new dict of the map, in its (byte) order.
py::Ref features_to_dict(const Features& features);

}  // namespace kestrava::pyext
