// The kestrava module's state: the process-wide objects of the module's own
// copy of the binding layer and the engine. A companion extension (the test
// hooks) links a copy of its own, with statics of its own; it takes these
// from the loaded module so that both raise one fatal error class and log
// through one subscriber, and sets the test steps of the module's own copy
// of the engine, the one its calls run.
#pragma once

#include <Python.h>

#include <functional>
#include <string_view>

#include "file_access.h"
#include "file_locks.h"
#include "log/subscriber.h"

namespace kestrava::pyext {

struct ModuleState {
  PyObject* fatal_error_class = nullptr;
  const log::Subscriber* log_subscriber = nullptr;
  // The engine's test steps (set_make_steps, locks::set_lock_steps,
  // set_catalog_log_steps) in this module's copy.
  void (*set_make_steps)(std::function<int(MakeStep)>) = nullptr;
  void (*set_lock_steps)(std::function<int(locks::LockStep)>) = nullptr;
  void (*set_catalog_log_steps)(std::function<void(std::string_view)>) = nullptr;
};

}  // namespace kestrava::pyext
