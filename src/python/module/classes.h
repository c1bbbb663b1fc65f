// The classes of the kestrava module in the order the module adds them.
#pragma once

#include <Python.h>

#include <span>

namespace kestrava::pyext {

// An entry without a registration is a class still to be written; it is
// skipped.
struct ClassEntry {
  const char* name;
  PyTypeObject* (*register_class)();
};

std::span<const ClassEntry> module_classes();

}  // namespace kestrava::pyext
