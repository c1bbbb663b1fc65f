// How binding code ends a call with a Python exception, and the bridge that
// turns C++ exceptions into Python ones at the boundary.
#pragma once

#include <Python.h>

#include <string_view>

#include "binding/ref.h"

namespace kestrava::py {

// Thrown once a Python exception is set; the boundary returns the failure
// value and leaves the exception to the interpreter.
struct ErrorSet {};

// Throws ErrorSet; for use right after a C-API call that reported failure.
[[noreturn]] void throw_error_set();

// Sets `type` with the one-argument message and throws ErrorSet.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// Takes a new reference from a C-API call; null means a Python error is set.
Ref check(PyObject* o);
// Throws ErrorSet when a C-API call returned -1 with a Python error set.
void check_status(int status);

// The class of the fatal internal error: derived from BaseException, not
// Exception, so ordinary handlers do not swallow a broken invariant. It is
// not an attribute of the module. Created once per process.
PyObject* fatal_error_class();
// Makes `cls` the fatal internal error's class from now on: a companion
// extension raises the class of the module it shares classes with
// (binding/shared.h).
void share_fatal_error_class(PyObject* cls);

// Adds the note to the Python exception that is currently set (through its
// add_note method); the exception stays set.
void add_note(std::string_view note);

// The name of an object's type ("int", "Store"), for messages.
std::string type_name(PyObject* o);

// Sets the Python exception that the C++ exception being handled stands
// for: MemoryError for std::bad_alloc, the fatal internal error for
// kestrava::FatalError and anything else. Call only inside a catch block.
void set_from_current_exception() noexcept;

// Runs `f` and turns any exception it throws into a Python exception and the
// `failure` value, as every entry point from Python must.
template <class R, class F>
R guarded(R failure, F&& f) noexcept {
  try {
    return f();
  } catch (const ErrorSet&) {
    return failure;
  } catch (...) {
    set_from_current_exception();
    return failure;
  }
}

// guarded for entry points that return an object (null on failure).
template <class F>
PyObject* guard(F&& f) noexcept {
  return guarded<PyObject*>(nullptr, [&] { return f().release(); });
}

}  // namespace kestrava::py
