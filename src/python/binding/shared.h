// Sharing classes with a companion extension. The test hooks are an
// extension module of their own, linked from these same sources; instead of
// making twins of the classes and exception classes, they take the ones the
// loaded kestrava module made, so that objects made by either extension
// pass the other's type checks and one exception class is raised by both.
// Both extensions are built from the same sources with the same flags, so a
// class's layout agrees; its instance size is checked all the same.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "binding/ref.h"

namespace kestrava::py {

// From now on, classes and exception classes come from `module` (kept for
// the rest of the process) instead of being created.
void share_classes_of(PyObject* module);

// The attribute `name` of the sharing module, or null when nothing is
// shared. An attribute the module lacks is SystemError.
Ref shared_attribute(std::string_view name);

// The sharing module's class `name`, checked to be a class whose instances
// take `basicsize` bytes (SystemError otherwise); null when nothing is
// shared.
PyTypeObject* shared_class(std::string_view name, size_t basicsize);

}  // namespace kestrava::py
