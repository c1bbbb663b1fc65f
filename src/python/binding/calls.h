// Reaching into Python objects from C++: module imports, attributes and
// calls, each handing back a new reference or throwing ErrorSet with the
// Python exception set.
#pragma once

#include <Python.h>

#include "binding/errors.h"
#include "binding/ref.h"

namespace kestrava::py {

// The module `name`, through the interpreter's import machinery (and so its
// module cache).
Ref import_module(const char* name);

// The attribute `name` of `o`.
Ref attr(PyObject* o, const char* name);

// The attribute `name` of `o`, or an empty Ref when reading it raised
// AttributeError (which is cleared); any other exception propagates.
Ref attr_if_present(PyObject* o, const char* name);

// o.name(args...) with positional arguments only.
template <class... A>
Ref call_method(PyObject* o, const char* name, A*... args) {
  Ref method = attr(o, name);
  return check(PyObject_CallFunctionObjArgs(method.get(), static_cast<PyObject*>(args)...,
                                            static_cast<PyObject*>(nullptr)));
}

// callable(args...) with positional arguments only.
template <class... A>
Ref call(PyObject* callable, A*... args) {
  return check(PyObject_CallFunctionObjArgs(callable, static_cast<PyObject*>(args)...,
                                            static_cast<PyObject*>(nullptr)));
}

// callable(*args, **kwargs); `kwargs` may be null.
Ref call_with(PyObject* callable, PyObject* args, PyObject* kwargs);

// A tuple of the objects, each referenced anew.
template <class... A>
Ref tuple_of(A*... items) {
  return check(PyTuple_Pack(sizeof...(A), static_cast<PyObject*>(items)...));
}

// A tuple of the referenced objects.
template <class... R>
Ref tuple_of_refs(const R&... items) {
  return tuple_of(items.get()...);
}

// isinstance(o, cls), subclasses counted.
bool is_instance(PyObject* o, PyObject* cls);

}  // namespace kestrava::py
