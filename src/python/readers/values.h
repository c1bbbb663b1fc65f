// What the two reader classes share: handing out a buffer of the last read as
// a fresh numpy array, and filling the dicts they describe themselves with.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "binding/ref.h"
#include "types/array.h"

namespace kestrava::pyext {

// A new numpy array of `shape` and `dtype` holding `values` when `filled`,
// else no bytes, which the length check refuses with InvalidParameterError
// (naming 0 bytes) unless the shape holds no elements at all.
py::Ref last_read_array(std::vector<size_t> shape, Dtype dtype, const std::vector<uint8_t>& values,
                        bool filled);

// dict[key] = value.
void set_item(PyObject* dict, const char* key, py::Ref value);

}  // namespace kestrava::pyext
