// The step hooks of kestrava_testing: Python callables the engine calls at
// the steps where it makes a file, takes or tests a lock, or readies a
// catalog's logs, so that a test can stop a call there, hold it while
// another process acts, or make a step fail as the operating system would.
#pragma once

#include <Python.h>

#include <vector>

namespace kestrava::pyext {

// The hooks' method definitions (no terminating entry).
std::vector<PyMethodDef> step_hook_defs();

}  // namespace kestrava::pyext
