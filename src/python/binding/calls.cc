/*
 * Wraps CPython calls that signal failure by a null or negative result, so that callers get an
 * owning Ref or plain value, or an ErrorSet exception.
 */
#include "binding/calls.h"

namespace kestrava::py {

Ref import_module(const char* name) { return check(PyImport_ImportModule(name)); }

Ref attr(PyObject* o, const char* name) { return check(PyObject_GetAttrString(o, name)); }

Ref attr_if_present(PyObject* o, const char* name) {
  PyObject* value = PyObject_GetAttrString(o, name);
  if (value != nullptr) return Ref::steal(value);
  // Other exceptions stay set for the ErrorSet to carry; only a missing attribute becomes an empty
  // Ref.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorSet{};
  PyErr_Clear();
  return {};
}

Ref call_with(PyObject* callable, PyObject* args, PyObject* kwargs) {
  return check(PyObject_Call(callable, args, kwargs));
}

bool is_instance(PyObject* o, PyObject* cls) {
  const int r = PyObject_IsInstance(o, cls);
  check_status(r);
  return r == 1;
}

}  // namespace kestrava::py
