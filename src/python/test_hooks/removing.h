// Hooks of kestrava_testing for the removal tests: catalog rows that no
// public method writes yet.
#pragma once

#include <Python.h>

#include <vector>

namespace kestrava::pyext {

// The removal hooks' method table entries.
std::vector<PyMethodDef> removing_hook_defs();

}  // namespace kestrava::pyext
