// The store hooks of kestrava._testing: what a store holds below the public
// methods (the content hash of each row, where an array sits in the array
// file), so the tests can see arrays shared between rows.
#pragma once

#include <Python.h>

#include <vector>

namespace kestrava::pyext {

// The hooks' method definitions (no terminating entry).
std::vector<PyMethodDef> store_hook_defs();

}  // namespace kestrava::pyext
