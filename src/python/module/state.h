// The kestrava module's state: the process-wide objects of the module's own
// copy of the binding layer and the engine. A companion extension (the test
// hooks) links a copy of its own, with statics of its own; it takes these
// from the loaded module so that both raise one fatal error class and log
// through one subscriber.
#pragma once

#include <Python.h>

#include "log/subscriber.h"

namespace kestrava::pyext {

struct ModuleState {
  PyObject* fatal_error_class = nullptr;
  const log::Subscriber* log_subscriber = nullptr;
};

}  // namespace kestrava::pyext
