// What the six Python series classes share: each is a final class owning one
// engine series value outright, read through properties that hand out new
// objects, with the seven descriptor keywords, decoded_values(), len(),
// repr() and structural equality. A class supplies its names, its number of
// leading axes, its length and its repr through SeriesTraits<V>, and adds
// its constructors and timing properties to series_class_builder<V>().
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "binding/args.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "binding/ref.h"
#include "conversions/arrays.h"
#include "conversions/descriptors.h"
#include "conversions/element_values.h"
#include "conversions/exceptions.h"
#include "error.h"
#include "types/array.h"
#include "types/codec.h"
#include "types/descriptors.h"
#include "types/time_reference.h"

namespace kestrava::pyext {

// Specialised per engine series value:
//   kPythonName, kBindingName            the class and binding names
//   kLeadingAxes                         axes before the element axes
//   static uint64_t length(const V&)     what len() answers
//   static std::string repr(const V&)    the one-line representation
template <class V>
struct SeriesTraits;

// The Python object around one engine series value. Series objects are
// immutable and hold no engine handle, so any thread holding the
// interpreter lock may read them.
template <class V>
struct PySeries {
  static constexpr std::string_view kPythonName = SeriesTraits<V>::kPythonName;
  static constexpr std::string_view kBindingName = SeriesTraits<V>::kBindingName;
  static constexpr bool kThreadBound = false;

  explicit PySeries(V v) : value(std::move(v)) {}
  V value;
};

// The seven descriptor keywords every series constructor ends with, in
// their fixed order, each keyword-only and defaulting to None.
inline constexpr size_t kDescriptorCount = DescriptorArgs::kCount;
inline constexpr std::array<py::Param, kDescriptorCount> kDescriptorParams = {
    py::kwonly("application_data", "None"), py::kwonly("element_type", "None"),
    py::kwonly("units", "None"),            py::kwonly("quantity_kind", "None"),
    py::kwonly("unit_system", "None"),      py::kwonly("component_field", "None"),
    py::kwonly("time_reference", "None"),
};

// A constructor's own parameters followed by the seven descriptor keywords.
template <size_t N>
constexpr std::array<py::Param, N + kDescriptorCount> with_descriptors(
    const std::array<py::Param, N>& own) {
  std::array<py::Param, N + kDescriptorCount> out{};
  for (size_t i = 0; i < N; ++i) out[i] = own[i];
  for (size_t i = 0; i < kDescriptorCount; ++i) out[N + i] = kDescriptorParams[i];
  return out;
}

// Per-step values encoded under the leading dimensions of a series: the
// float64 array [*leading, W] and the element type the values imply. A
// refusal is InvalidParameterError with the codec's whole display text.
std::pair<TypedArray, ElementType> encode_step_values(const DecodedValues& decoded,
                                                      std::span<const size_t> leading);

// The pieces of the representations.
// The array's shape as "[24, 3]" ("[]" for a zero-dimensional array).
std::string shape_text(const TypedArray& array);
// The stored spelling, or "unspecified" when the series records none.
std::string time_reference_text(const std::optional<TimeReference>& reference);

namespace series_detail {

template <class V>
using Py = PySeries<V>;

template <class V>
py::Ref data(const Py<V>& self) {
  return numpy_from_typed(self.value.data);
}
template <class V>
py::Ref name(const Py<V>& self) {
  return py::to_py(self.value.name);
}
template <class V, std::optional<std::string> Descriptors::*Field>
py::Ref optional_text(const Py<V>& self) {
  return py::to_py(self.value.*Field);
}
template <class V>
py::Ref unit_system(const Py<V>& self) {
  const auto& u = self.value.unit_system;
  return u ? py::to_py(unit_system_name(*u)) : py::none();
}
template <class V>
py::Ref element_type(const Py<V>& self) {
  return py::to_py(self.value.element_type.to_string());
}
template <class V>
py::Ref time_reference(const Py<V>& self) {
  const auto& r = self.value.time_reference;
  return r ? py::to_py(r->as_storage_string()) : py::none();
}

template <class V>
inline constexpr py::Signature kDecodedValues{"decoded_values", SeriesTraits<V>::kPythonName,
                                              py::Receiver::Self, {},
    "The per-step values of a composite element type, one per position of the\n"
    "leading axes in row-major order: a list of floats for a tuple, a dict for a\n"
    "linear or quadratic function, a list of {\"x\", \"y\"} points for a\n"
    "piecewise-linear curve, a dict of \"x\" and \"y\" lists for a step curve. None\n"
    "for a scalar element type and for an array that is not float64."};

template <class V>
py::Ref decoded_values(const Py<V>& self, py::Args<kDecodedValues<V>>&) {
  return decoded_or_none(self.value.data, self.value.element_type, SeriesTraits<V>::kLeadingAxes);
}

[[noreturn]] void length_overflow();

template <class V>
Py_ssize_t length(const Py<V>& self) {
  const uint64_t n = SeriesTraits<V>::length(self.value);
  if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) length_overflow();
  return static_cast<Py_ssize_t>(n);
}

template <class V>
py::Ref repr(const Py<V>& self) {
  return py::to_py(SeriesTraits<V>::repr(self.value));
}

// Equal only to an instance of the very same class whose wrapped value is
// equal field by field; anything else, and every ordering, is left to
// Python's fallback through NotImplemented.
template <class V>
py::Ref compare(const Py<V>& self, PyObject* other, int op) {
  const Py<V>* that = py::cast<Py<V>>(other);
  if (that == nullptr || (op != Py_EQ && op != Py_NE)) return py::not_implemented();
  return py::to_py_bool((self.value == that->value) == (op == Py_EQ));
}

}  // namespace series_detail

// The docstring paragraph on the seven descriptor keywords, shared by the
// from_* class methods of every series class; the properties of the same
// names say what each one takes.
inline constexpr std::string_view kDescriptorKeywordsDoc =
    "  application_data, element_type, units, quantity_kind, unit_system,\n"
    "  component_field, time_reference: the descriptor keywords, keyword-only,\n"
    "    each a str or None, kept with the series and in the store's catalog;\n"
    "    the property of the same name says what each one holds. An unknown\n"
    "    element_type or unit_system, or a malformed time_reference, raises\n"
    "    InvalidParameterError.\n";
// The same for a from_values, whose element_type is checked against the
// values it encodes.
inline constexpr std::string_view kValuesElementTypeDoc =
    "    Given to from_values, element_type must agree with the values.\n";
inline constexpr std::string_view kFromValuesDescriptorsDoc =
    py::kJoined<kDescriptorKeywordsDoc, kValuesElementTypeDoc>;

// What the data property says after a class's own layout: what the
// constructor's data argument accepts and what reading it gives.
inline constexpr std::string_view kDataDoc =
    "\n"
    "\n"
    "The constructor's data argument takes this layout, in a numpy array of\n"
    "dtype float64, float32, int64, int32, int16, int8, uint64, uint32,\n"
    "uint16, uint8 or bool, and copies it. Read back, data is a new array of\n"
    "the stored dtype and shape on every access: changing it never changes the\n"
    "series, which is immutable. Two series are equal when they are of one\n"
    "class and every field, these values included, is equal.";

// A class builder holding everything the six classes share; the caller adds
// its constructor, class methods and timing properties, then builds.
// `data_layout` opens the data property's docstring (the array's shape and
// what each position holds); `doc` is the class docstring's body after the
// constructor's text signature.
template <class V>
py::ClassBuilder<PySeries<V>> series_class_builder(std::string_view data_layout,
                                                   std::string_view doc = {}) {
  namespace d = series_detail;
  constexpr auto A = py::Access::Free;
  using D = Descriptors;
  py::ClassBuilder<PySeries<V>> b(doc);
  b.template property<A, &d::data<V>>("data", std::string(data_layout) + std::string(kDataDoc))
      .template property<A, &d::name<V>>(
          "name", "The series' name (str), such as \"max_active_power\".")
      .template property<A, &d::optional_text<V, &D::units>>(
          "units", "The values' units (str), such as \"MW\", or None.")
      .template property<A, &d::optional_text<V, &D::quantity_kind>>(
          "quantity_kind", "What the values measure (str), such as \"power\", or None.")
      .template property<A, &d::unit_system<V>>(
          "unit_system", "\"natural_units\", \"component_base\" or None.")
      .template property<A, &d::optional_text<V, &D::component_field>>(
          "component_field", "The field of the owner the values belong to (str), or None.")
      .template property<A, &d::element_type<V>>(
          "element_type",
          "What one step holds, as canonical text: a dtype name (\"f64\", \"f32\",\n"
          "\"i64\", \"i32\", \"bool\", ...), \"tuple(n,dtype)\", \"linear_function\",\n"
          "\"quadratic_function\", \"piecewise_linear\" or \"piecewise_step\". Given as\n"
          "a keyword, it replaces what the data imply; the store checks it against\n"
          "the array when the series is added.")
      .template property<A, &d::time_reference<V>>(
          "time_reference",
          "How the instants read back: \"utc\", \"zoneless\", an offset such as\n"
          "\"-07:00\" or an IANA zone name; None when the series records none.\n"
          "Given as a keyword, it replaces the spelling of the given datetimes,\n"
          "which is the default (a naive datetime is zoneless); a zone name this\n"
          "interpreter's tz database lacks is kept, with a UserWarning.")
      .template property<A, &d::optional_text<V, &D::application_data>>(
          "application_data", "Free text for the application's own use (str), or None.")
      .template method<d::kDecodedValues<V>, A, &d::decoded_values<V>>()
      .template length<A, &d::length<V>>()
      .template repr<A, &d::repr<V>>()
      .template richcompare<A, &d::compare<V>>();
  return b;
}

}  // namespace kestrava::pyext
