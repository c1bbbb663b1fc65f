/*
 * Builds the two enumeration classes from their traits tables and hands out their member objects.
 * A member's Python value is its index in kMembers, and g_members keeps one object per index for
 * the process. Registration fills that table, and member_object registers on demand when it meets
 * an empty entry, so turning an engine value into Python does not depend on the class having been
 * registered first. The way back reads the engine value from the member object itself.
 */
#include "conversions/enums.h"

#include <fmt/format.h>

#include "binding/class.h"

namespace kestrava::pyext {

namespace {

// Strong references, indexed like kMembers; a null entry means that member has not been registered
// yet.
template <class Traits>
std::array<PyObject*, Traits::kMembers.size()> g_members{};

template <class Traits>
py::Ref repr(const PyEnum<Traits>& self) {
  return py::to_py(
      fmt::format("{}.{}", Traits::kPythonName, Traits::kMembers.at(self.value).first));
}

template <class Traits>
py::Ref to_int(const PyEnum<Traits>& self) {
  return py::to_py(static_cast<int64_t>(self.value));
}

// Equality with the same class or with anything the index protocol turns
// into an integer; orderings and other classes are NotImplemented, so < raises
// TypeError and members of different enumerations are never equal.
template <class Traits>
py::Ref compare(const PyEnum<Traits>& self, PyObject* other, int op) {
  // Python's six comparison codes run from Py_LT (0) to Py_GE (5).
  if (op < Py_LT || op > Py_GE) return py::not_implemented();
  py::Ref other_value;
  if (const auto* member = py::cast<PyEnum<Traits>>(other)) {
    other_value = py::to_py(static_cast<int64_t>(member->value));
  } else {
    // A str or a float has no index and fails here; the pending exception must be cleared, because
    // NotImplemented is returned as an ordinary result.
    other_value = py::Ref::steal(PyNumber_Index(other));
    if (!other_value) {
      PyErr_Clear();
      return py::not_implemented();
    }
  }
  if (op != Py_EQ && op != Py_NE) return py::not_implemented();
  // Both sides are Python ints by now, so an index beyond 64 bits simply compares unequal instead
  // of overflowing.
  py::Ref mine = py::to_py(static_cast<int64_t>(self.value));
  return py::check(PyObject_RichCompare(mine.get(), other_value.get(), op));
}

template <class Traits>
PyTypeObject* register_enum() {
  using T = PyEnum<Traits>;
  PyTypeObject* type = py::ClassBuilder<T>()
                           .template repr<py::Access::Free, &repr<Traits>>()
                           .template to_int<py::Access::Free, &to_int<Traits>>()
                           .template richcompare<py::Access::Free, &compare<Traits>>()
                           .build();
  auto& members = g_members<Traits>;
  for (size_t i = 0; i < members.size(); ++i) {
    // Filled entries are kept, so a repeated call never replaces a member object already handed
    // out.
    if (members[i] != nullptr) continue;
    const std::string name(Traits::kMembers[i].first);
    // A shared class (binding/shared.h) comes with its members.
    py::Ref existing =
        py::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name.c_str()));
    if (existing && py::cast<T>(existing.get()) != nullptr) {
      members[i] = existing.release();
      continue;
    }
    // Either the lookup failed and left an exception pending, or the attribute is some other
    // object; a pending error must not leak into the calls below.
    PyErr_Clear();
    py::Ref member = py::make<T>(static_cast<uint8_t>(i));
    py::check_status(
        PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name.c_str(), member.get()));
    members[i] = member.release();  // the one object of this value, for the process
  }
  return type;
}

template <class Traits>
py::Ref member_object(typename Traits::Engine engine) {
  for (size_t i = 0; i < Traits::kMembers.size(); ++i) {
    // Searched by engine value, since the index is the Python value: Deterministic is found at
    // index 3, whatever its engine code.
    if (Traits::kMembers[i].second != engine) continue;
    if (g_members<Traits>[i] == nullptr) register_enum<Traits>();
    return py::Ref::borrow(g_members<Traits>[i]);
  }
  py::raise(PyExc_SystemError, "engine value without a Python member");
}

}  // namespace

PyTypeObject* register_owner_category() { return register_enum<OwnerCategoryTraits>(); }
PyTypeObject* register_time_series_type() { return register_enum<TimeSeriesTypeTraits>(); }

py::Ref owner_category_object(OwnerCategory category) {
  return member_object<OwnerCategoryTraits>(category);
}
py::Ref time_series_type_object(TimeSeriesType type) {
  return member_object<TimeSeriesTypeTraits>(type);
}

std::optional<TimeSeriesType> engine_time_series_type(PyObject* o) {
  if (const auto* member = py::cast<PyTimeSeriesType>(o)) return member->engine();
  return std::nullopt;
}

}  // namespace kestrava::pyext

namespace kestrava::py {

OwnerCategory FromPy<OwnerCategory>::extract(PyObject* o, const Where& where) {
  if (const auto* member = cast<pyext::PyOwnerCategory>(o)) return member->engine();
  wrong_kind(where, "OwnerCategory", o);
}

}  // namespace kestrava::py
