// numpy arrays in and out of the engine's TypedArray, and element-type texts
// given by Python callers. Arrays always cross as copies of little-endian,
// row-major element bytes: neither side ever holds a view into the other.
#pragma once

#include <Python.h>

#include <span>
#include <string_view>

#include "binding/convert.h"
#include "binding/ref.h"
#include "types/array.h"
#include "types/element_type.h"

namespace kestrava::pyext {

// A new numpy array (shape, dtype and values of `array`) that owns its
// memory and is writable; a zero-dimensional shape gives a 0-d array.
py::Ref numpy_from_typed(const TypedArray& array);

// numpy_from_typed of the array of `shape`, `dtype` and `bytes`, which the
// caller has checked agree (TypedArray::make would take them), copied once.
py::Ref numpy_from_bytes(std::span<const size_t> shape, Dtype dtype,
                         std::span<const uint8_t> bytes);

// The elements of anything that behaves as a numpy array (shape, dtype,
// astype), in row-major order whatever its byte order or memory layout.
// InvalidParameterError for a dtype outside the eleven; exceptions raised
// by the object's own attributes and methods propagate. The object is never
// modified.
TypedArray typed_array_from_numpy(PyObject* o);

// An argument that must be an array: one with numpy's shape, dtype and
// astype. Only the kind is checked here; typed_array_from_numpy converts.
struct ArrayArg {
  PyObject* object;
};

}  // namespace kestrava::pyext

namespace kestrava::py {

// The binding's TypeError naming the argument for an object that is no
// array (a list, None, a str, bytes, a number).
template <>
struct FromPy<pyext::ArrayArg> {
  static pyext::ArrayArg extract(PyObject* o, const Where& where);
};

}  // namespace kestrava::py

namespace kestrava::pyext {

// The element type of a canonical text; InvalidParameterError carrying the
// engine error's whole display text ("invalid parameter: unknown
// element_type ...") otherwise.
ElementType parse_element_type(std::string_view text);

}  // namespace kestrava::pyext
