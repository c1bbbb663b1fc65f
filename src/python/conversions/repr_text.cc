/*
 * Writes text as a double-quoted literal, escaping quotes, backslashes and characters Python does
 * not count as printable. The input is decoded to a Python str first, so the loop handles whole
 * code points rather than bytes, and kept characters are encoded back to UTF-8.
 */
#include "conversions/repr_text.h"

#include <Python.h>

#include <fmt/format.h>

#include "binding/errors.h"
#include "binding/ref.h"

namespace kestrava::pyext {

namespace {

bool printable(Py_UCS4 c) {
  // ASCII is settled without calling Python: space through 0x7e pass, controls and 0x7f do not.
  if (c < 0x80) return c >= 0x20 && c < 0x7f;
  py::Ref one = py::check(PyUnicode_FromOrdinal(static_cast<int>(c)));
  py::Ref answer = py::check(PyObject_CallMethod(one.get(), "isprintable", nullptr));
  return answer.get() == Py_True;
}

// U+00E9 becomes 0xc3 0xa9, for example. Surrogates do not arrive here, because the UTF-8 decoding
// replaces them.
void append_utf8(std::string& out, Py_UCS4 c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  py::Ref str = py::check(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  const Py_ssize_t n = PyUnicode_GetLength(str.get());
  if (n < 0) throw py::ErrorSet{};
  std::string out = "\"";
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_ReadChar(str.get(), i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (printable(c)) {
          append_utf8(out, c);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kestrava::pyext
