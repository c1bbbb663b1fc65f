// Conversions between Python objects and C++ values: FromPy<T> extracts an
// argument of a declared kind (refusing other kinds with TypeError), to_py
// makes new Python objects.
#pragma once

#include <Python.h>

#include <concepts>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/errors.h"
#include "binding/ref.h"

namespace kestrava::py {

// Where a value is being extracted, for the wording of a refusal.
struct Where {
  std::string_view function;  // "create", or empty
  std::string_view argument;  // "path", or empty
  std::string_view owner = {};  // "Store" for a method, else empty
};

// Raises TypeError "{function}() argument '{argument}' must be {expected},
// not {type}" (shorter when the place is unknown).
[[noreturn]] void wrong_kind(const Where& where, std::string_view expected, PyObject* got);

// The primary template is left undefined: a kind without a specialisation
// is a compile error, not a silent conversion.
template <class T>
struct FromPy;

template <>
struct FromPy<int64_t> {
  // An int, bool or any object the index protocol accepts; out of range is
  // the interpreter's own OverflowError.
  static int64_t extract(PyObject* o, const Where& where);
};

template <>
struct FromPy<uint64_t> {
  static uint64_t extract(PyObject* o, const Where& where);
};

// Narrower integers: read as 64-bit first, then OverflowError "out of range
// integral type conversion attempted" outside the target's range.
[[noreturn]] void out_of_range_integer();

template <std::integral T>
  requires(!std::same_as<T, int64_t> && !std::same_as<T, uint64_t> && !std::same_as<T, bool>)
struct FromPy<T> {
  static T extract(PyObject* o, const Where& where) {
    const int64_t v = FromPy<int64_t>::extract(o, where);
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      out_of_range_integer();
    }
    return static_cast<T>(v);
  }
};

template <>
struct FromPy<bool> {
  // Only True and False.
  static bool extract(PyObject* o, const Where& where);
};

template <>
struct FromPy<double> {
  // A float, or anything float() accepts without parsing text.
  static double extract(PyObject* o, const Where& where);
};

template <>
struct FromPy<std::string> {
  // Only str; its UTF-8 bytes (a lone surrogate is the codec's error).
  static std::string extract(PyObject* o, const Where& where);
};

template <>
struct FromPy<std::string_view> {
  // Only str; a view of its UTF-8 bytes, without a copy: valid while the str
  // lives, as an argument does for the whole call (a lone surrogate is the
  // codec's error).
  static std::string_view extract(PyObject* o, const Where& where);
};

// A dict argument: a dict or a dict subclass, borrowed from the call. Only
// its kind is checked here; the caller converts its items.
struct DictArg {
  PyObject* object;
};

template <>
struct FromPy<DictArg> {
  static DictArg extract(PyObject* o, const Where& where);
};

// A sequence argument: any Python sequence except a str, which is refused
// with TypeError "Can't extract `str` to `Vec`" (a text is a sequence of
// characters, never of items); each item is extracted as T in order.
[[noreturn]] void str_as_sequence();
// The length of a sequence argument after those checks.
Py_ssize_t sequence_length(PyObject* o, const Where& where);

template <class T>
struct FromPy<std::vector<T>> {
  static std::vector<T> extract(PyObject* o, const Where& where) {
    const Py_ssize_t n = sequence_length(o, where);
    std::vector<T> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = check(PySequence_GetItem(o, i));
      out.push_back(FromPy<T>::extract(item.get(), where));
    }
    return out;
  }
};

// The UTF-8 text of a str, without the kind check (the caller made it).
std::string utf8(PyObject* str);

Ref to_py(int64_t v);
Ref to_py(uint64_t v);
Ref to_py(double v);
Ref to_py(std::string_view v);
// A message as a str: bytes that are not UTF-8 (a message may quote a path
// or what a damaged file holds) are shown backslash-escaped, never refused.
Ref message_to_py(std::string_view v);
Ref to_py_bool(bool v);
Ref none();
Ref not_implemented();
// A new list holding make(item) (a Ref) for each item, in order.
template <class Range, class F>
Ref list_of(Range&& items, F&& make) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  Py_ssize_t i = 0;
  for (auto&& item : items) {
    Ref value = make(std::forward<decltype(item)>(item));
    PyList_SetItem(list.get(), i++, value.release());
  }
  return list;
}
template <class T>
Ref to_py(const std::optional<T>& v) {
  return v ? to_py(*v) : none();
}

}  // namespace kestrava::py
