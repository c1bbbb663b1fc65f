/*
 * Moves values between Python and C++ in both directions. An extraction first tests the object's
 * kind and hands a mismatch to wrong_kind, which builds the TypeError text from the Where; then it
 * reads the value through the C API and turns a failure there into ErrorSet, with the Python error
 * left set. The integer kinds go through index_of, the text kinds through utf8_bytes, and the
 * to_py functions pass each new reference through check. The interpreter lock must be held, as the
 * C API requires.
 */
#include "binding/convert.h"

#include <fmt/format.h>

namespace kestrava::py {

// The three wordings depend on how much of the place is known: function and argument, argument
// alone, or neither. A function without an argument falls to the last one. With owner "Store",
// function "create" and argument "path" the text starts with Store.create() argument 'path' must
// be.
void wrong_kind(const Where& where, std::string_view expected, PyObject* got) {
  const std::string got_name = type_name(got);
  std::string message;
  if (!where.function.empty() && !where.argument.empty()) {
    const std::string function = where.owner.empty()
                                     ? std::string(where.function)
                                     : fmt::format("{}.{}", where.owner, where.function);
    message = fmt::format("{}() argument '{}' must be {}, not {}", function, where.argument,
                          expected, got_name);
  } else if (!where.argument.empty()) {
    message = fmt::format("argument '{}' must be {}, not {}", where.argument, expected, got_name);
  } else {
    message = fmt::format("expected {}, not {}", expected, got_name);
  }
  raise(PyExc_TypeError, message);
}

void out_of_range_integer() {
  raise(PyExc_OverflowError, "out of range integral type conversion attempted");
}

namespace {
// The index protocol takes int, bool and objects with __index__, so a float such as 2.0 is refused
// rather than truncated.
Ref index_of(PyObject* o, const Where& where) {
  if (!PyIndex_Check(o)) wrong_kind(where, "int", o);
  return check(PyNumber_Index(o));
}
}  // namespace

int64_t FromPy<int64_t>::extract(PyObject* o, const Where& where) {
  Ref index = index_of(o, where);
  static_assert(sizeof(long) == 8 || sizeof(long long) == 8);
  if constexpr (sizeof(long) == 8) {
    // PyLong_AsLong keeps the interpreter's "C long" overflow wording.
    const long v = PyLong_AsLong(index.get());
    // -1 is both a legal value and the failure mark, so the error indicator tells the two apart.
    if (v == -1 && PyErr_Occurred() != nullptr) throw ErrorSet{};
    return v;
  } else {
    const long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred() != nullptr) throw ErrorSet{};
    return v;
  }
}

uint64_t FromPy<uint64_t>::extract(PyObject* o, const Where& where) {
  Ref index = index_of(o, where);
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // A negative int fails inside the call above with OverflowError; the largest uint64 shares its
  // value with the failure mark.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) throw ErrorSet{};
  return v;
}

bool FromPy<bool>::extract(PyObject* o, const Where& where) {
  if (!PyBool_Check(o)) wrong_kind(where, "bool", o);
  return o == Py_True;
}

DictArg FromPy<DictArg>::extract(PyObject* o, const Where& where) {
  if (!PyDict_Check(o)) wrong_kind(where, "dict", o);
  return {o};
}

double FromPy<double>::extract(PyObject* o, const Where& where) {
  // Refused here so that the TypeError can name the argument.
  if (PyUnicode_Check(o) || PyBytes_Check(o)) wrong_kind(where, "float", o);
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred() != nullptr) throw ErrorSet{};
  return v;
}

namespace {

// The UTF-8 bytes the str holds (or caches) for as long as it lives.
std::string_view utf8_bytes(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) throw ErrorSet{};
  return std::string_view(data, static_cast<size_t>(size));
}

}  // namespace

std::string FromPy<std::string>::extract(PyObject* o, const Where& where) {
  if (!PyUnicode_Check(o)) wrong_kind(where, "str", o);
  return std::string(utf8_bytes(o));
}

std::string_view FromPy<std::string_view>::extract(PyObject* o, const Where& where) {
  if (!PyUnicode_Check(o)) wrong_kind(where, "str", o);
  return utf8_bytes(o);
}

void str_as_sequence() { raise(PyExc_TypeError, "Can't extract `str` to `Vec`"); }

Py_ssize_t sequence_length(PyObject* o, const Where& where) {
  // A str passes PySequence_Check, so it has to be caught before that test.
  if (PyUnicode_Check(o)) str_as_sequence();
  if (!PySequence_Check(o)) wrong_kind(where, "a sequence", o);
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw ErrorSet{};
  return n;
}

std::string utf8(PyObject* str) { return std::string(utf8_bytes(str)); }

Ref to_py(int64_t v) { return check(PyLong_FromLongLong(v)); }
Ref to_py(uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
Ref to_py(double v) { return check(PyFloat_FromDouble(v)); }
Ref to_py(std::string_view v) {
  return check(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}
Ref message_to_py(std::string_view v) {
  return check(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()),
                                    "backslashreplace"));
}
Ref to_py_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref none() { return Ref::borrow(Py_None); }
Ref not_implemented() { return Ref::borrow(Py_NotImplemented); }

}  // namespace kestrava::py
