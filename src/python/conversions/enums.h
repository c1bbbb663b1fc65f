// The enumeration classes OwnerCategory and TimeSeriesType: one object per
// value, comparable with their own class and with integers, unhashable.
// TimeSeriesType's Python values are not the engine's stored codes; the
// member tables below are the mapping.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "binding/convert.h"
#include "binding/ref.h"
#include "types/metadata.h"
#include "types/time_series.h"

namespace kestrava::pyext {

struct OwnerCategoryTraits {
  static constexpr std::string_view kPythonName = "OwnerCategory";
  static constexpr std::string_view kBindingName = "kestrava_py::PyOwnerCategory";
  using Engine = OwnerCategory;
  // Indexed by the Python value.
  static constexpr std::array<std::pair<std::string_view, Engine>, 2> kMembers = {{
      {"Component", OwnerCategory::Component},
      {"SupplementalAttribute", OwnerCategory::SupplementalAttribute},
  }};
};

struct TimeSeriesTypeTraits {
  static constexpr std::string_view kPythonName = "TimeSeriesType";
  static constexpr std::string_view kBindingName = "kestrava_py::PyTimeSeriesType";
  using Engine = TimeSeriesType;
  // Indexed by the Python value; the engine codes follow another order.
  static constexpr std::array<std::pair<std::string_view, Engine>, 7> kMembers = {{
      {"SingleTimeSeries", TimeSeriesType::SingleTimeSeries},
      {"NonSequentialTimeSeries", TimeSeriesType::NonSequentialTimeSeries},
      {"PersistentTimeSeries", TimeSeriesType::PersistentTimeSeries},
      {"Deterministic", TimeSeriesType::Deterministic},
      {"DeterministicSingleTimeSeries", TimeSeriesType::DeterministicSingleTimeSeries},
      {"Probabilistic", TimeSeriesType::Probabilistic},
      {"Scenarios", TimeSeriesType::Scenarios},
  }};
};

// One member object: its Python value.
template <class Traits>
struct PyEnum {
  static constexpr std::string_view kPythonName = Traits::kPythonName;
  static constexpr std::string_view kBindingName = Traits::kBindingName;
  static constexpr bool kThreadBound = false;

  explicit PyEnum(uint8_t v) : value(v) {}
  typename Traits::Engine engine() const { return Traits::kMembers.at(value).second; }

  uint8_t value;
};

using PyOwnerCategory = PyEnum<OwnerCategoryTraits>;
using PyTimeSeriesType = PyEnum<TimeSeriesTypeTraits>;

// Creates the class and its member objects once per process; returns it.
PyTypeObject* register_owner_category();
PyTypeObject* register_time_series_type();

// The member object of an engine value (a new reference to the singleton).
py::Ref owner_category_object(OwnerCategory category);
py::Ref time_series_type_object(TimeSeriesType type);

// The engine type of a TimeSeriesType member; nothing for any other object.
std::optional<TimeSeriesType> engine_time_series_type(PyObject* o);

}  // namespace kestrava::pyext

namespace kestrava::py {

// An owner-category argument accepts only a member of OwnerCategory (not an
// int, not a str): anything else is a TypeError.
template <>
struct FromPy<OwnerCategory> {
  static OwnerCategory extract(PyObject* o, const Where& where);
};

}  // namespace kestrava::py
