// The association value classes SupplementalAttributeAssociation and
// ParentChildAssociation: immutable (id, first id and type, second id and
// type) values that compare, hash and print over the four fields, id aside.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binding/args.h"
#include "binding/ref.h"

namespace kestrava::pyext {

// One association as the Python classes hold it; the catalog's rows carry
// the same fields.
struct AssociationValue {
  std::optional<int64_t> id;  // the catalog row's id; none before the catalog saw it
  int64_t first_id = 0;
  std::string first_type;
  int64_t second_id = 0;
  std::string second_type;

  // Equal first ids, byte-equal first types, and the same for the second.
  bool same_fields(const AssociationValue& other) const {
    return first_id == other.first_id && first_type == other.first_type &&
           second_id == other.second_id && second_type == other.second_type;
  }
};

// SipHash-1-3 with zero keys over: first id (8 bytes little-endian), first
// type's UTF-8 bytes and 0xFF, second id, second type and 0xFF; read as a
// signed value, -1 becoming -2. The id takes no part.
int64_t association_hash(const AssociationValue& value);

struct SupplementalAttributeNames {
  static constexpr std::string_view kPythonName = "SupplementalAttributeAssociation";
  static constexpr std::string_view kBindingName = "kestrava_py::PySupplementalAttributeAssociation";
  static constexpr std::array<std::string_view, 4> kFields = {"component_id", "component_type",
                                                              "attribute_id", "attribute_type"};
  static constexpr py::Param kParams[] = {py::arg(kFields[0]), py::arg(kFields[1]),
                                          py::arg(kFields[2]), py::arg(kFields[3])};
  static constexpr std::string_view kDoc =
      "One attachment of a supplemental attribute to a component.\n\n"
      "The catalog identifies an association by its pair of ids (component_id,\n"
      "attribute_id); the type names are filtering aids outside that identity.\n"
      "Equality and hashing are structural over the four fields; the catalog id\n"
      "is left out.";
  // What each field holds, as the properties describe it.
  static constexpr std::array<std::string_view, 4> kFieldDocs = {
      "The component's id (int).", "The component's type name (str).",
      "The supplemental attribute's id (int).", "The attribute's type name (str)."};
};

struct ParentChildNames {
  static constexpr std::string_view kPythonName = "ParentChildAssociation";
  static constexpr std::string_view kBindingName = "kestrava_py::PyParentChildAssociation";
  static constexpr std::array<std::string_view, 4> kFields = {"parent_id", "parent_type",
                                                              "child_id", "child_type"};
  static constexpr py::Param kParams[] = {py::arg(kFields[0]), py::arg(kFields[1]),
                                          py::arg(kFields[2]), py::arg(kFields[3])};
  static constexpr std::string_view kDoc =
      "One directed edge from a parent component to a child component.\n\n"
      "The catalog identifies an edge by the ordered pair (parent_id, child_id),\n"
      "so the reversed pair is a different edge; the type names are filtering\n"
      "aids outside that identity. Equality and hashing are structural over the\n"
      "four fields; the catalog id is left out.";
  static constexpr std::array<std::string_view, 4> kFieldDocs = {
      "The parent component's id (int).", "The parent component's type name (str).",
      "The child component's id (int).", "The child component's type name (str)."};
};

template <class Names>
struct PyAssociation {
  static constexpr std::string_view kPythonName = Names::kPythonName;
  static constexpr std::string_view kBindingName = Names::kBindingName;
  static constexpr bool kThreadBound = false;

  explicit PyAssociation(AssociationValue v) : value(std::move(v)) {}
  AssociationValue value;
};

using PySupplementalAttributeAssociation = PyAssociation<SupplementalAttributeNames>;
using PyParentChildAssociation = PyAssociation<ParentChildNames>;

// Creates the class once per process; returns it.
PyTypeObject* register_supplemental_attribute_association();
PyTypeObject* register_parent_child_association();

// A new Python value holding `value`, id included (rows read from the catalog).
py::Ref make_supplemental_attribute_association(AssociationValue value);
py::Ref make_parent_child_association(AssociationValue value);

}  // namespace kestrava::pyext
