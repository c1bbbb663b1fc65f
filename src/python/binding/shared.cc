/*
 * Holds one process-wide reference to the module whose classes are reused and looks names up on
 * it. share_classes_of has to run before the lookups that depend on it, since until then
 * shared_attribute and shared_class return null. shared_class also compares instance sizes before
 * handing the class out.
 */
#include "binding/shared.h"

#include <string>

#include <fmt/format.h>

#include "binding/errors.h"

namespace kestrava::py {

namespace {
PyObject* g_source = nullptr;
}  // namespace

void share_classes_of(PyObject* module) {
  Py_INCREF(module);
  PyObject* old = g_source;
  g_source = module;
  Py_XDECREF(old);
}

Ref shared_attribute(std::string_view name) {
  if (g_source == nullptr) return {};
  const std::string key(name);
  Ref value = Ref::steal(PyObject_GetAttrString(g_source, key.c_str()));
  if (!value) {
    // The AttributeError is dropped so that a SystemError naming the attribute takes its place.
    PyErr_Clear();
    raise(PyExc_SystemError, fmt::format("the shared module has no attribute '{}'", name));
  }
  return value;
}

PyTypeObject* shared_class(std::string_view name, size_t basicsize) {
  Ref cls = shared_attribute(name);
  if (!cls) return nullptr;
  if (!PyType_Check(cls.get())) {
    raise(PyExc_SystemError, fmt::format("the shared attribute '{}' is not a class", name));
  }
  Ref size = check(PyObject_GetAttrString(cls.get(), "__basicsize__"));
  const size_t actual = PyLong_AsSize_t(size.get());
  if (actual == static_cast<size_t>(-1) && PyErr_Occurred()) throw ErrorSet{};
  if (actual != basicsize) {
    raise(PyExc_SystemError,
          fmt::format("the shared class '{}' has instances of {} bytes, this build's of {}: the "
                      "two extensions were built from different sources",
                      name, actual, basicsize));
  }
  // The caller receives a new reference and has to release or keep it.
  return reinterpret_cast<PyTypeObject*>(cls.release());
}

}  // namespace kestrava::py
