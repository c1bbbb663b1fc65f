// kestrava._testing: a private namespace of hooks through which the Python
// tests reach paths that no public class exercises yet (every engine error
// variant, fatal errors, the argument parser, thread binding and borrows).
#pragma once

#include "binding/ref.h"

namespace kestrava::pyext {

// Builds the hooks module; raises (py::ErrorSet) only when Python fails.
py::Ref make_testing_module();

}  // namespace kestrava::pyext
