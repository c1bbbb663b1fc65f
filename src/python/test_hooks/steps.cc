#include "test_hooks/steps.h"

#include <array>
#include <functional>
#include <string_view>

#include "binding/args.h"
#include "binding/calls.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "file_access.h"
#include "file_locks.h"
#include "module/state.h"

namespace kestrava::pyext {

namespace {

// The callables the hooks call, one per kind of step. Owned here and never
// let go at exit: the engine may ask a step after the interpreter is gone.
enum Hook { kMakeStep, kLockStep, kLogStep, kHooks };
std::array<PyObject*, kHooks> g_hooks{};

// Calls the hook `which` with `name`: its answer as an errno (an int;
// anything else is 0). What it raises is printed and counts as 0: nothing
// may unwind through the engine's callers, SQLite's among them. The engine
// runs with the interpreter's lock held, so the hook runs with it too.
int ask(Hook which, std::string_view name) {
  PyObject* hook = g_hooks[which];
  if (hook == nullptr) return 0;
  PyObject* arg = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  PyObject* out = arg ? PyObject_CallFunctionObjArgs(hook, arg, nullptr) : nullptr;
  Py_XDECREF(arg);
  if (out == nullptr) {
    PyErr_Print();
    return 0;
  }
  long err = PyLong_Check(out) ? PyLong_AsLong(out) : 0;
  if (err == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    err = 0;
  }
  Py_DECREF(out);
  return static_cast<int>(err);
}

std::string_view make_step_name(MakeStep step) {
  constexpr std::string_view kNames[] = {"create", "owner", "acl",  "bits",
                                         "lock",   "name",  "link", "unname"};
  return kNames[static_cast<size_t>(step)];
}

std::string_view lock_step_name(locks::LockStep step) {
  constexpr std::string_view kNames[] = {"open",       "make",           "lock",
                                         "file_test",  "file_test_open", "array_file",
                                         "journal",    "unnamed"};
  return kNames[static_cast<size_t>(step)];
}

// Keeps `callable` (None: none) as the hook `which`; whether one is kept.
bool keep(Hook which, PyObject* callable) {
  PyObject* kept = callable == Py_None ? nullptr : callable;
  Py_XINCREF(kept);
  Py_XDECREF(std::exchange(g_hooks[which], kept));
  return kept != nullptr;
}

// The state of the loaded kestrava module, whose copy of the engine runs
// the calls the tests make: its test steps are the ones that count.
const ModuleState& engine() {
  py::Ref kestrava = py::import_module("kestrava");
  const auto* state = static_cast<const ModuleState*>(PyModule_GetState(kestrava.get()));
  if (state == nullptr || state->set_make_steps == nullptr)
    py::raise(PyExc_ImportError, "kestrava was not initialised");
  return *state;
}

// Keeps `callable` as the hook `which` and has `set` install `step`, which
// asks it, in the engine; None takes both away.
template <class Step>
py::Ref install(Hook which, PyObject* callable, void (*set)(std::function<Step>),
                std::function<Step> step) {
  set(keep(which, callable) ? std::move(step) : std::function<Step>());
  return py::none();
}

constexpr py::Param kCallbackParams[] = {py::arg("callback")};

constexpr py::Signature kOnMakeStep{"on_make_step", "", py::Receiver::None, kCallbackParams,
    "Calls callback(step) before each step of making a file (create, owner, acl, bits, lock, "
    "name, link, unname); an int it returns is the errno that step fails with (0: it goes "
    "on). None removes it."};

py::Ref on_make_step(py::Args<kOnMakeStep>& args) {
  return install<int(MakeStep)>(kMakeStep, args.raw<"callback">(), engine().set_make_steps,
                                [](MakeStep step) { return ask(kMakeStep, make_step_name(step)); });
}

constexpr py::Signature kOnLockStep{"on_lock_step", "", py::Receiver::None, kCallbackParams,
    "Calls callback(step) before each lock step (open, make, lock, file_test, file_test_open, "
    "array_file, journal, unnamed: making a file without a name); an int it returns is the "
    "errno that step fails with (0: it goes on). None removes it."};

py::Ref on_lock_step(py::Args<kOnLockStep>& args) {
  return install<int(locks::LockStep)>(
      kLockStep, args.raw<"callback">(), engine().set_lock_steps,
      [](locks::LockStep step) { return ask(kLockStep, lock_step_name(step)); });
}

constexpr py::Signature kOnLogStep{"on_catalog_log_step", "", py::Receiver::None,
    kCallbackParams,
    "Calls callback(stage) at each stage of a connection's work with a catalog's logs: a "
    "writer's alone (the catalog held alone), readied and shared (other connections let in "
    "again), a reader's reading a log (before it opens the log it reads). None removes it."};

py::Ref on_catalog_log_step(py::Args<kOnLogStep>& args) {
  return install<void(std::string_view)>(
      kLogStep, args.raw<"callback">(), engine().set_catalog_log_steps,
      [](std::string_view stage) { (void)ask(kLogStep, stage); });
}

}  // namespace

std::vector<PyMethodDef> step_hook_defs() {
  return {py::function_def<kOnMakeStep, on_make_step>(),
          py::function_def<kOnLockStep, on_lock_step>(),
          py::function_def<kOnLogStep, on_catalog_log_step>()};
}

}  // namespace kestrava::pyext
