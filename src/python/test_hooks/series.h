// The series hooks of kestrava_testing: series values the constructors
// cannot make, as the store hands them back (no time reference recorded).
#pragma once

#include <Python.h>

#include <vector>

namespace kestrava::pyext {

// The hooks' method definitions (no terminating entry).
std::vector<PyMethodDef> series_hook_defs();

}  // namespace kestrava::pyext
