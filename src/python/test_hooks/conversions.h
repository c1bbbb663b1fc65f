// The conversion hooks of kestrava_testing: round trips through the value
// conversions that the series and store classes will call, so the Python
// tests reach them before those classes exist.
#pragma once

#include <Python.h>

#include <vector>

namespace kestrava::pyext {

// The hooks' method definitions (no terminating entry).
std::vector<PyMethodDef> conversion_hook_defs();

}  // namespace kestrava::pyext
