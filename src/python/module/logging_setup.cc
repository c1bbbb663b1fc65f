#include "module/logging_setup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "binding/args.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "log/filter.h"
#include "log/subscriber.h"

namespace kestrava::pyext {

namespace {

// The variable's text, or empty when it is unset or not valid UTF-8.
std::string variable_text() {
  const char* raw = std::getenv(kLogVariable);
  if (raw == nullptr) return {};
  const size_t size = std::strlen(raw);
  PyObject* decoded = PyUnicode_DecodeUTF8(raw, static_cast<Py_ssize_t>(size), "strict");
  if (decoded == nullptr) {
    PyErr_Clear();
    return {};
  }
  Py_DECREF(decoded);
  return std::string(raw, size);
}

constexpr py::Param kInitTracingParams[] = {py::arg("filter")};
constexpr std::string_view kInitTracingDoc =
    "Set up the logging subscriber with a filter of directives.\n\n"
    "`filter` is a directive string: a level (\"debug\"), a target and a level\n"
    "(\"kestrava_core=debug\"), or several joined by commas\n"
    "(\"warn,kestrava_core=trace\"). Levels are off, error, warn, info, debug and\n"
    "trace, or 0 to 5.\n\n"
    "The subscriber is set up at most once per process, and importing kestrava\n"
    "already sets it up from the KESTRAVA_LOG variable (errors only when the\n"
    "variable is unset), so a later call changes nothing; it still checks\n"
    "`filter` and raises ValueError for a malformed directive.";
constexpr py::Signature kInitTracing{"init_tracing", "", py::Receiver::None, kInitTracingParams,
                                     kInitTracingDoc};

py::Ref init_tracing(py::Args<kInitTracing>& args) {
  const std::string text = args.get<"filter", std::string>();
  auto filter = log::Filter::parse(text);
  if (!filter) py::raise(PyExc_ValueError, filter.error());
  // Refused when a subscriber is installed already, which the import does:
  // the call validates the text and leaves the active filter alone.
  log::install(log::Subscriber::to_stdout(std::move(*filter)));
  return py::none();
}


}  // namespace

void install_logging_from_environment() {
  const std::string text = variable_text();
  auto filter = log::Filter::parse_lenient(text, [](std::string_view piece, std::string_view error) {
    fmt::print(stderr, "ignoring `{}`: {}\n", piece, error);
    std::fflush(stderr);
  });
  try {
    log::install(log::Subscriber::to_stdout(std::move(filter)));
  } catch (...) {
    // Logging is never a reason to fail the import.
  }
}

PyMethodDef init_tracing_def() {
  return py::function_def<kInitTracing, init_tracing>();
}

}  // namespace kestrava::pyext
