/*
 * Carries failures across the line between C++ and Python. Inside C++, a failed C-API call or
 * raise leaves the Python error set and throws ErrorSet; at the boundary, guarded hands other C++
 * exceptions to set_from_current_exception, which picks the Python exception for them. The fatal
 * error's class sits in one process-wide pointer that is filled on first use or replaced by
 * share_fatal_error_class.
 */
#include "binding/errors.h"

#include <new>
#include <string>

#include <fmt/format.h>

#include "binding/convert.h"
#include "error.h"

namespace kestrava::py {

void throw_error_set() { throw ErrorSet{}; }

void raise(PyObject* type, std::string_view message) {
  // A message may quote bytes read from a damaged file; they are shown
  // escaped rather than let a UnicodeDecodeError replace the error itself.
  Ref text = message_to_py(message);
  PyErr_SetObject(type, text.get());
  throw ErrorSet{};
}

Ref check(PyObject* o) {
  if (o == nullptr) throw ErrorSet{};
  return Ref::steal(o);
}

void check_status(int status) {
  if (status < 0) throw ErrorSet{};
}

namespace {
PyObject* g_fatal_error_class = nullptr;
}  // namespace

PyObject* fatal_error_class() {
  if (g_fatal_error_class == nullptr) {
    g_fatal_error_class = PyErr_NewException("kestrava_runtime.FatalInternalError",
                                             PyExc_BaseException, nullptr);
  }
  return g_fatal_error_class;
}

void share_fatal_error_class(PyObject* cls) {
  // The new reference is taken before the old one is dropped, so passing the class already held
  // does no harm.
  Py_INCREF(cls);
  PyObject* old = g_fatal_error_class;
  g_fatal_error_class = cls;
  Py_XDECREF(old);
}

namespace {
void set_fatal(const char* message) {
  PyObject* cls = fatal_error_class();
  if (cls == nullptr) {
    PyErr_Clear();
    cls = PyExc_SystemError;
  }
  PyErr_SetString(cls, message);
}
}  // namespace

void add_note(std::string_view note) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching clears the error indicator, which lets the calls below run; PyErr_Restore later takes
  // the three references back.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Ref text = Ref::steal(
        PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
    Ref result;
    if (text) result = Ref::steal(PyObject_CallMethod(value, "add_note", "O", text.get()));
    // A note that cannot be added must not replace the error it describes.
    if (!result) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

std::string type_name(PyObject* o) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
  // The name goes into error messages, so a failure here is swallowed instead of replacing the
  // error being built.
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<size_t>(size));
}

void set_from_current_exception() noexcept {
  try {
    // The bare throw rethrows the exception in flight so the handlers can sort it by type;
    // std::bad_alloc comes before std::exception, its base.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const kestrava::FatalError& e) {
    set_fatal(e.what());
  } catch (const std::exception& e) {
    set_fatal(fmt::format("internal error: {}", e.what()).c_str());
  } catch (...) {
    set_fatal("internal error: unknown C++ exception");
  }
}

}  // namespace kestrava::py
