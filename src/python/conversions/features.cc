/*
 * Converts feature dicts entry by entry, choosing the FeatureValue kind from the Python type on
 * the way in and the Python type from the kind on the way out. The first entry that cannot be
 * converted throws, so the caller never receives a partial map.
 */
#include "conversions/features.h"

#include <string>

#include <fmt/format.h>

#include "binding/convert.h"
#include "conversions/exceptions.h"

namespace kestrava::pyext {

namespace {

FeatureValue feature_value(PyObject* value) {
  // Must precede the int test: bool is a subclass of int, so PyLong_Check would accept True as
  // well.
  if (PyBool_Check(value)) return FeatureValue::Bool(value == Py_True);
  if (PyLong_Check(value)) {
    const long long v = PyLong_AsLongLong(value);
    // -1 is also a legal value, so only a pending exception marks a failure.
    if (v == -1 && PyErr_Occurred() != nullptr) throw py::ErrorSet{};
    return FeatureValue::Int(v);
  }
  if (PyFloat_Check(value)) {
    const double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred() != nullptr) throw py::ErrorSet{};
    return FeatureValue::Float(v);
  }
  if (PyUnicode_Check(value)) return FeatureValue::Str(py::utf8(value));
  InvalidParameterError::new_err(
      fmt::format("feature values must be int, float, bool, or str; got {}",
                  py::type_name(value)))
      .raise();
}

}  // namespace

Features features_from_dict(PyObject* dict) {
  Features out;
  if (dict == nullptr || dict == Py_None) return out;
  if (!PyDict_Check(dict)) py::wrong_kind(py::Where{{}, "features"}, "dict", dict);
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // Held while converting: a str subclass's hooks could change the dict.
    py::Ref held_key = py::Ref::borrow(key);
    py::Ref held_value = py::Ref::borrow(value);
    std::string name = py::FromPy<std::string>::extract(key, py::Where{});
    // Distinct dict keys can yield the same name, for example a str subclass with its own hash;
    // the later entry then wins.
    out.insert_or_assign(std::move(name), feature_value(value));
  }
  return out;
}

py::Ref features_to_dict(const Features& features) {
  py::Ref dict = py::check(PyDict_New());
  for (const auto& [name, value] : features) {
    py::Ref v;
    switch (value.kind()) {
      case FeatureValue::Kind::Int: v = py::to_py(value.as_int()); break;
      case FeatureValue::Kind::Float: v = py::to_py(value.as_float()); break;
      case FeatureValue::Kind::Bool: v = py::to_py_bool(value.as_bool()); break;
      case FeatureValue::Kind::Str: v = py::to_py(std::string_view(value.as_str())); break;
    }
    py::Ref k = py::to_py(std::string_view(name));
    // PyDict_SetItem takes its own references, so k and v can be dropped after each turn.
    py::check_status(PyDict_SetItem(dict.get(), k.get(), v.get()));
  }
  return dict;
}

}  // namespace kestrava::pyext
