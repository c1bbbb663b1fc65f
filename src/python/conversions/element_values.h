// The Python face of the element-value codec: per-step Python values (lists,
// dicts of coefficients, curves) to and from DecodedValues, the inference
// behind the series classes' from_values, and the module functions
// decode_element_values and encode_element_values.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "binding/ref.h"
#include "types/array.h"
#include "types/codec.h"
#include "types/element_type.h"

namespace kestrava::pyext {

// The per-step values of `array` read as `element_type` after `leading`
// leading axes, as a new Python list (tuples as lists of floats, functions as
// dicts, curves as lists of point dicts or a dict of two lists); None for
// scalars and non-f64 arrays. The codec's refusals pass through map_err.
py::Ref decoded_or_none(const TypedArray& array, const ElementType& element_type,
                        size_t leading);

// The Python list of decoded step values (None for Raw), in the forms
// decoded_or_none describes.
py::Ref decoded_to_py(const DecodedValues& decoded);

// The Python step values (a list) converted for `kind`. A scalar kind is
// refused; the first Python error of a lookup, conversion or iteration ends
// the conversion. Arities and fits are the codec's to check.
DecodedValues py_to_decoded(PyObject* list, ElementType::Kind kind);

// The per-step values of a from_values constructor, their kind inferred from
// the first row that decides it; a declared element type is an assertion that
// decides only where the rows decide nothing. InvalidParameterError for
// scalars, plain numbers, undecidable rows and a disagreeing declaration.
DecodedValues from_values_payload(PyObject* values, const std::optional<std::string>& declared);

// The two module functions.
PyMethodDef decode_element_values_def();
PyMethodDef encode_element_values_def();

}  // namespace kestrava::pyext
