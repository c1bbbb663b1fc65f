// The module's side of logging: the subscriber installed at import from the
// KESTRAVA_LOG variable, and the module function init_tracing.
#pragma once

#include <Python.h>

namespace kestrava::pyext {

// The variable that holds the filter directives read at import.
inline constexpr const char* kLogVariable = "KESTRAVA_LOG";

// Reads KESTRAVA_LOG leniently (each malformed piece skipped with a line
// "ignoring `{}`: {}" on standard error; "error" when nothing remains) and
// installs the subscriber unless one is installed. Never fails.
void install_logging_from_environment();

// The definition of init_tracing(filter).
PyMethodDef init_tracing_def();

}  // namespace kestrava::pyext
