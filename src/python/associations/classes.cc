/*
 * Exposes two association classes to Python from one template, Binding, whose Names parameter
 * supplies the class name, field names and docs. Values enter through the Python constructor,
 * which leaves the catalog id unset, or through the make functions, which keep it. Equality and
 * hashing both read the same four fields and ignore the id; they must stay in step, because Python
 * requires equal objects to hash equally.
 */
#include "associations/classes.h"

#include <vector>

#include <fmt/format.h>

#include "associations/siphash.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "conversions/repr_text.h"

namespace kestrava::pyext {

namespace {

void append_le64(std::vector<uint8_t>& out, int64_t v) {
  // Shifting an unsigned value takes the bytes lowest first whatever the host's byte order: 258
  // becomes 02 01 and six zero bytes.
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

void append_text(std::vector<uint8_t>& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
  // The byte 0xff never occurs in valid UTF-8, so it marks the end of the text without ambiguity
  // and no length is needed.
  out.push_back(0xff);
}

template <class Names>
struct Binding {
  using T = PyAssociation<Names>;
  static constexpr py::Signature kNew{Names::kPythonName, "", py::Receiver::None, Names::kParams};

  static T construct(py::Args<kNew>& args) {
    // Positions in kFields carry the meaning: 0 and 1 are the first id and type, 2 and 3 the
    // second. Reordering a Names table would swap the values.
    constexpr const auto& f = Names::kFields;
    AssociationValue v;
    v.first_id = args.template get<f[0], int64_t>();
    v.first_type = args.template get<f[1], std::string>();
    v.second_id = args.template get<f[2], int64_t>();
    v.second_type = args.template get<f[3], std::string>();
    return T(std::move(v));
  }

  static py::Ref id(const T& self) { return py::to_py(self.value.id); }
  static py::Ref first_id(const T& self) { return py::to_py(self.value.first_id); }
  static py::Ref first_type(const T& self) { return py::to_py(self.value.first_type); }
  static py::Ref second_id(const T& self) { return py::to_py(self.value.second_id); }
  static py::Ref second_type(const T& self) { return py::to_py(self.value.second_type); }

  static py::Ref compare(const T& self, PyObject* other, int op) {
    const T* that = py::cast<T>(other);
    // For ordering operators or a foreign type, NotImplemented lets Python try the other operand
    // or its default handling.
    if (that == nullptr || (op != Py_EQ && op != Py_NE)) return py::not_implemented();
    // One comparison serves both operators: for differing values under Py_NE, false == false
    // yields true.
    return py::to_py_bool(self.value.same_fields(that->value) == (op == Py_EQ));
  }

  static Py_hash_t hash(const T& self) {
    return static_cast<Py_hash_t>(association_hash(self.value));
  }

  // Prints the constructor's four parameters in order; the id is omitted, as the constructor does
  // not accept one.
  static py::Ref repr(const T& self) {
    const auto& v = self.value;
    const auto& f = Names::kFields;
    return py::to_py(fmt::format("{}({}={}, {}={}, {}={}, {}={})", Names::kPythonName, f[0],
                                 v.first_id, f[1], debug_quoted(v.first_type), f[2], v.second_id,
                                 f[3], debug_quoted(v.second_type)));
  }

  static PyTypeObject* register_class() {
    constexpr auto A = py::Access::Free;
    const auto& f = Names::kFields;
    return py::ClassBuilder<T>(Names::kDoc)
        .template constructor<kNew, &construct>()
        .template property<A, &id>(
            "id",
            "The catalog row's id, or None for a value that has not been through the\n"
            "catalog. It takes no part in equality or hashing, so a row read back\n"
            "compares equal to the value that wrote it.")
        .template property<A, &first_id>(f[0], Names::kFieldDocs[0])
        .template property<A, &first_type>(f[1], Names::kFieldDocs[1])
        .template property<A, &second_id>(f[2], Names::kFieldDocs[2])
        .template property<A, &second_type>(f[3], Names::kFieldDocs[3])
        .template richcompare<A, &compare>()
        .template hash<A, &hash>()
        .template repr<A, &repr>()
        .build();
  }

  static py::Ref make(AssociationValue value) {
    // Runs first so that the class exists before an instance is made, even if the caller never
    // registered it.
    register_class();
    return py::make<T>(std::move(value));
  }
};

}  // namespace

int64_t association_hash(const AssociationValue& value) {
  std::vector<uint8_t> bytes;
  // The 18 covers two 8-byte ids and two end markers, so the buffer does not regrow.
  bytes.reserve(value.first_type.size() + value.second_type.size() + 18);
  append_le64(bytes, value.first_id);
  append_text(bytes, value.first_type);
  append_le64(bytes, value.second_id);
  append_text(bytes, value.second_type);
  const auto h = static_cast<int64_t>(siphash13(0, 0, bytes));
  // CPython reserves -1 as the error result of a hash function, so a real hash must not take that
  // value.
  return h == -1 ? -2 : h;
}

PyTypeObject* register_supplemental_attribute_association() {
  return Binding<SupplementalAttributeNames>::register_class();
}
PyTypeObject* register_parent_child_association() {
  return Binding<ParentChildNames>::register_class();
}

py::Ref make_supplemental_attribute_association(AssociationValue value) {
  return Binding<SupplementalAttributeNames>::make(std::move(value));
}
py::Ref make_parent_child_association(AssociationValue value) {
  return Binding<ParentChildNames>::make(std::move(value));
}

}  // namespace kestrava::pyext
