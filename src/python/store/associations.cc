// The Store methods over the two association tables: supplemental attributes
// attached to components, and parent/child edges between components. Both
// families share one shape (a pair of (id, type name) endpoints), so each
// method is written once over the family and registered under its names.
#include <fmt/format.h>

#include "associations/classes.h"
#include "binding/calls.h"
#include "catalog_tables/association_tables.h"
#include "conversions/exceptions.h"
#include "store/class.h"

namespace kestrava::pyext {

namespace {

using metadata::ParentChildAssociation;
using metadata::SupplementalAttributeAssociation;

// TypeError "'list' object is not an instance of 'Sequence'"; None is named
// on its own.
[[noreturn]] void not_instance(PyObject* o, std::string_view class_name) {
  // None is one object, so comparing the pointer is enough. Both branches leave by an exception,
  // which the noreturn mark promises and which row_of relies on when it dereferences its cast
  // afterwards.
  if (o == Py_None)
    py::raise(PyExc_TypeError, fmt::format("'None' is not an instance of '{}'", class_name));
  py::raise(PyExc_TypeError,
            fmt::format("'{}' object is not an instance of '{}'", py::type_name(o), class_name));
}

// The items of a sequence argument: a sequence or a collections.abc.Sequence
// (a str never counts, an iterator or a set is refused), read before any
// item is converted.
std::vector<py::Ref> sequence_items(PyObject* o) {
  // A str passes PySequence_Check, so it has to be turned away first. Otherwise
  // component_types="abc" would be read as the three type names "a", "b" and "c".
  if (PyUnicode_Check(o)) py::str_as_sequence();
  // PySequence_Check looks for item access by position and says no to a dict. What fails it gets a
  // second chance through the abstract class, which also accepts types that were merely registered
  // as a Sequence. A set fails both tests.
  if (!PySequence_Check(o)) {
    // The import sits inside the branch, so a list or a tuple does not pay for it.
    py::Ref abc = py::import_module("collections.abc");
    py::Ref sequence = py::attr(abc.get(), "Sequence");
    if (!py::is_instance(o, sequence.get())) not_instance(o, "Sequence");
  }
  // The vector owns a reference to each item, so the items stay alive while they are converted
  // later, even if the caller's list changes in the meantime.
  std::vector<py::Ref> out;
  py::Ref it = py::check(PyObject_GetIter(o));
  while (py::Ref item = py::Ref::steal(PyIter_Next(it.get()))) out.push_back(std::move(item));
  // PyIter_Next gives null both at the end and when the iterator raises, and the pending error is
  // what tells the two apart. Without this test a sequence that fails at its third item would pass
  // for a complete one of two items.
  if (PyErr_Occurred() != nullptr) throw py::ErrorSet{};
  return out;
}

// A type-name keyword: None or omitted give nothing; otherwise a sequence
// of str, each refusal noted with the keyword's name.
template <py::ParamName Name, const py::Signature& Sig>
std::optional<std::vector<std::string>> type_names(const py::Args<Sig>& args) {
  // Nothing given and an empty sequence stay distinct: the first gives nullopt, while [] gives an
  // engaged optional holding an empty vector. The filter hands that difference on to the engine.
  if (!args.template given<Name>()) return std::nullopt;
  return args.template convert<Name>([](PyObject* o) {
    std::vector<std::string> names;
    // The place an item's refusal is reported against, taken from the signature the method was
    // registered with: for list_children that is the method name, the keyword such as
    // parent_types, and the owner Store.
    const py::Where where{Sig.name, Name.view(), Sig.owner};
    // sequence_items has read the whole argument before the first item is extracted, so an
    // iterator that fails late is reported ahead of an early item of the wrong type.
    for (const py::Ref& item : sequence_items(o))
      names.push_back(py::FromPy<std::string>::extract(item.get(), where));
    return names;
  });
}

// The four endpoint keywords of family F, in signature order: first id,
// first types, second id, second types.
template <class F, const py::Signature& Sig>
ParentChildFilter filter_of(const py::Args<Sig>& args) {
  // One filter type serves both families, hence its neutral field names: first is the component or
  // the parent, second the attribute or the child. The fields are filled in signature order, so
  // with a bad component_id and a bad attribute_types in one call the error is about component_id.
  ParentChildFilter f;
  f.first_id = args.template get_opt<F::kFirstId, int64_t>();
  // Only the keyword name is spelled out as a template argument; the signature is deduced from
  // args, so type_names reports errors under the calling method's own name.
  f.first_types = type_names<F::kFirstTypes>(args);
  f.second_id = args.template get_opt<F::kSecondId, int64_t>();
  f.second_types = type_names<F::kSecondTypes>(args);
  return f;
}

// What tells the two families apart: the Python class, the engine row and
// the engine operations.
struct Attachments {
  using Value = PySupplementalAttributeAssociation;
  using Row = SupplementalAttributeAssociation;
  // The name row_of puts in its TypeError when an object of another class is passed.
  static constexpr std::string_view kClassName = SupplementalAttributeNames::kPythonName;
  // These four names have to be spelled as in kAttachmentFilter, because filter_of finds its
  // arguments by them. Renaming a keyword means changing both places.
  static constexpr py::ParamName kFirstId = "component_id";
  static constexpr py::ParamName kFirstTypes = "component_types";
  static constexpr py::ParamName kSecondId = "attribute_id";
  static constexpr py::ParamName kSecondTypes = "attribute_types";
  // The operations are held as pointers to members with deduced types, since they differ in what
  // they take: one row, a vector of rows, a filter, or two ids. The templates below call them as
  // (tables.*F::kAddOne)(...).
  static constexpr auto kAddOne = &AssociationTables::add_supplemental_attribute_association;
  static constexpr auto kAddMany = &AssociationTables::add_supplemental_attribute_associations;
  static constexpr auto kHas = &AssociationTables::has_supplemental_attribute_association;
  static constexpr auto kList = &AssociationTables::list_supplemental_attribute_associations;
  static constexpr auto kRemove = &AssociationTables::remove_supplemental_attribute_associations;
  static constexpr auto kReplace = &AssociationTables::replace_supplemental_attribute_component_id;

  // The value belongs to a Python object the caller keeps, so its type names are copied here, not
  // moved. Leaving out the id gives the row its default one, and the id that counts is the one the
  // engine returns.
  static Row row(const AssociationValue& v) {
    return {.component_id = v.first_id,
            .component_type = v.first_type,
            .attribute_id = v.second_id,
            .attribute_type = v.second_type};
  }
  // Takes the row as an rvalue and moves its type names out, so the row must not be read
  // afterwards. The braces follow the order id, first id, first type, second id, second type.
  static py::Ref object(Row&& r) {
    return make_supplemental_attribute_association(
        {r.id, r.component_id, std::move(r.component_type), r.attribute_id,
         std::move(r.attribute_type)});
  }
};

// Has to offer the same member names as Attachments, since the templates below are instantiated
// with either. The parent is the first endpoint and the child the second; swapping them here would
// reverse the direction of edges without a compile error, as both ends have the same types.
struct Edges {
  using Value = PyParentChildAssociation;
  using Row = ParentChildAssociation;
  static constexpr std::string_view kClassName = ParentChildNames::kPythonName;
  // Spelled as in kEdgeFilter, by the same rule as the attachment keywords.
  static constexpr py::ParamName kFirstId = "parent_id";
  static constexpr py::ParamName kFirstTypes = "parent_types";
  static constexpr py::ParamName kSecondId = "child_id";
  static constexpr py::ParamName kSecondTypes = "child_types";
  static constexpr auto kAddOne = &AssociationTables::add_parent_child_association;
  static constexpr auto kAddMany = &AssociationTables::add_parent_child_associations;
  static constexpr auto kHas = &AssociationTables::has_parent_child_association;
  static constexpr auto kList = &AssociationTables::list_parent_child_associations;
  static constexpr auto kRemove = &AssociationTables::remove_parent_child_associations;
  static constexpr auto kReplace = &AssociationTables::replace_parent_child_component_id;

  static Row row(const AssociationValue& v) {
    // An association with first_id 7 and second_id 9 becomes the edge from parent 7 to child 9.
    return {.parent_id = v.first_id,
            .parent_type = v.first_type,
            .child_id = v.second_id,
            .child_type = v.second_type};
  }
  static py::Ref object(Row&& r) {
    return make_parent_child_association(
        {r.id, r.parent_id, std::move(r.parent_type), r.child_id, std::move(r.child_type)});
  }
};

// The engine row of one association object; the object's own id is not
// carried over.
template <class F>
typename F::Row row_of(PyObject* o) {
  // The cast answers a wrong class with null, so the message is made here and can name the class
  // this family expects. An int passed as an attachment gives "'int' object is not an instance of"
  // followed by that class name.
  const auto* value = py::cast<typename F::Value>(o);
  if (value == nullptr) not_instance(o, F::kClassName);
  return F::row(value->value);
}

// Keeps the order of the vector, which add_many relies on to return row ids in input order. An
// empty vector gives an empty list.
py::Ref id_list(const std::vector<int64_t>& ids) {
  return py::list_of(ids, [](int64_t id) { return py::to_py(id); });
}

template <class F, const py::Signature& Sig>
py::Ref add_one(PyStore& self, py::Args<Sig>& args) {
  // Converted before self.engine() is called, so a wrong object on a closed store is reported as a
  // TypeError and not as "store is closed".
  auto row = args.template convert<"association">(row_of<F>);
  AssociationTables tables(self.engine());
  // The row is a local that is not needed again, so its strings are moved into the call. An engine
  // failure, such as a duplicate pair, leaves through unwrap as a Python exception.
  return py::to_py(unwrap((tables.*F::kAddOne)(std::move(row))));
}

template <class F, const py::Signature& Sig>
py::Ref add_many(PyStore& self, py::Args<Sig>& args) {
  // Every item is converted before the closed check and before any write.
  const auto rows = args.template convert<"associations">([](PyObject* o) {
    std::vector<typename F::Row> out;
    // The first item of the wrong class ends the conversion by an exception. Of three associations
    // whose second is wrong, none has reached the engine at that point.
    for (const py::Ref& item : sequence_items(o)) out.push_back(row_of<F>(item.get()));
    return out;
  });
  AssociationTables tables(self.engine());
  // All rows go to the engine in a single call, which is what lets it accept or refuse them
  // together. Looping over kAddOne here would leave the earlier rows behind when a later one
  // fails. An empty sequence takes the same path with no rows.
  return id_list(unwrap((tables.*F::kAddMany)(rows)));
}

template <class F, const py::Signature& Sig>
py::Ref has(const PyStore& self, py::Args<Sig>& args) {
  // The filter is complete before the engine is asked for, as in the other filter methods, so bad
  // keywords are reported even on a closed store.
  const ParentChildFilter filter = filter_of<F>(args);
  AssociationTables tables(self.engine());
  return py::to_py_bool(unwrap((tables.*F::kHas)(filter)));
}

template <class F, const py::Signature& Sig>
py::Ref list(const PyStore& self, py::Args<Sig>& args) {
  const ParentChildFilter filter = filter_of<F>(args);
  AssociationTables tables(self.engine());
  // The rows come back as a temporary vector that nobody else reads. The lambda therefore takes
  // them by mutable reference and lets F::object move the type names out instead of copying them.
  return py::list_of(unwrap((tables.*F::kList)(filter)),
                     [](typename F::Row& r) { return F::object(std::move(r)); });
}

template <class F, const py::Signature& Sig>
py::Ref remove(PyStore& self, py::Args<Sig>& args) {
  // The filter goes to the engine as it stands, with no special case for an empty one. A call
  // without keywords thus selects the family's whole table for deletion.
  const ParentChildFilter filter = filter_of<F>(args);
  AssociationTables tables(self.engine());
  return py::to_py(unwrap((tables.*F::kRemove)(filter)));
}

template <class F, const py::Signature& Sig>
py::Ref replace(PyStore& self, py::Args<Sig>& args) {
  // Both ids are required and are read in signature order. Equal ids are not singled out here but
  // passed on like others.
  const auto old_id = args.template get<"old_id", int64_t>();
  const auto new_id = args.template get<"new_id", int64_t>();
  AssociationTables tables(self.engine());
  return py::to_py(unwrap((tables.*F::kReplace)(old_id, new_id)));
}

// A read of family F's filter that gives ids: list_parents, list_children
// and their attachment namesakes.
template <class F, auto Op, const py::Signature& Sig>
py::Ref filter_ids(const PyStore& self, py::Args<Sig>& args) {
  // F supplies the keywords and Op the engine read, and the two must belong to the same family.
  // The compiler cannot tell, since both families share ParentChildFilter: pairing Edges with an
  // attachment read would compile and query the wrong table.
  const ParentChildFilter filter = filter_of<F>(args);
  AssociationTables tables(self.engine());
  return id_list(unwrap((tables.*Op)(filter)));
}

// A read of family F's filter that gives a count.
template <class F, auto Op, const py::Signature& Sig>
py::Ref filter_count(const PyStore& self, py::Args<Sig>& args) {
  // As in filter_ids, Op has to be an operation over the table that F's keywords describe.
  const ParentChildFilter filter = filter_of<F>(args);
  AssociationTables tables(self.engine());
  return py::to_py(unwrap((tables.*Op)(filter)));
}

// The parameter lists are named constants at namespace scope because sig takes them as a span,
// which does not own its elements; they have to outlive the signatures built from them.
constexpr py::Param kAssociationParams[] = {py::arg("association")};
constexpr py::Param kAssociationsParams[] = {py::arg("associations")};
constexpr py::Param kReplaceParams[] = {py::arg("old_id"), py::arg("new_id")};
// Keyword-only, so that two ids or two type lists cannot be swapped by position. The default is
// given as text, and filter_of turns an omitted keyword or None into an empty optional.
constexpr py::Param kAttachmentFilter[] = {
    py::kwonly("component_id", "None"), py::kwonly("component_types", "None"),
    py::kwonly("attribute_id", "None"), py::kwonly("attribute_types", "None")};
// Same layout as kAttachmentFilter, id before types and first endpoint before second, which is the
// order filter_of reads them in.
constexpr py::Param kEdgeFilter[] = {
    py::kwonly("parent_id", "None"), py::kwonly("parent_types", "None"),
    py::kwonly("child_id", "None"), py::kwonly("child_types", "None")};

// Fills in what the signatures of both families have in common: the owner "Store" and a call on an
// instance. It is constexpr because the signatures serve as template arguments, by reference, and
// must exist at compile time.
constexpr py::Signature sig(std::string_view name, std::span<const py::Param> params,
                            std::string_view doc) {
  return {name, "Store", py::Receiver::Self, params, doc};
}

constexpr py::Signature kAttachOne = sig(
    "add_supplemental_attribute_association", kAssociationParams,
    "Attaches a supplemental attribute to a component.\n"
    "\n"
    "Arguments:\n"
    "  association: a SupplementalAttributeAssociation.\n"
    "Returns: the new attachment's row id.\n"
    "Raises:\n"
    "  DuplicateAssociationError: that attribute is already attached to that\n"
    "    component (whatever the type names).");
constexpr py::Signature kAttachMany = sig(
    "add_supplemental_attribute_associations", kAssociationsParams,
    "Attaches every SupplementalAttributeAssociation of `associations` (a list or\n"
    "tuple), all or nothing.\n"
    "\n"
    "Returns: the new row ids, in input order.\n"
    "Raises:\n"
    "  DuplicateAssociationError: a pair already attached, or given twice.");
constexpr py::Signature kAttachHas = sig(
    "has_supplemental_attribute_association", kAttachmentFilter,
    "Whether any attachment matches the attachment keywords (see\n"
    "list_supplemental_attribute_associations).");
// The docstrings of the other attachment methods refer to this one by name for the meaning of the
// keywords, so a renamed method or keyword has to be followed through all of them.
constexpr py::Signature kAttachList = sig(
    "list_supplemental_attribute_associations", kAttachmentFilter,
    "The attachments the attachment keywords select, as\n"
    "SupplementalAttributeAssociation objects carrying their row ids, in the\n"
    "order they were added.\n"
    "\n"
    "Attachment keywords (the other methods that take them point here); each\n"
    "one given narrows the selection, and none given selects every attachment:\n"
    "  component_id, attribute_id: int.\n"
    "  component_types, attribute_types: a sequence of type names (str), any\n"
    "    of which matches.");
constexpr py::Signature kAttributeIds = sig(
    "list_supplemental_attribute_ids", kAttachmentFilter,
    "The distinct attribute ids (ascending) of the attachments the attachment\n"
    "keywords select (see list_supplemental_attribute_associations).");
constexpr py::Signature kComponentIds = sig(
    "list_components_with_attributes", kAttachmentFilter,
    "The distinct component ids (ascending) of the attachments the attachment\n"
    "keywords select (see list_supplemental_attribute_associations).");
constexpr py::Signature kAttachRemove = sig(
    "remove_supplemental_attribute_associations", kAttachmentFilter,
    "Removes the attachments the attachment keywords select (see\n"
    "list_supplemental_attribute_associations; every one when none is given).\n"
    "Returns how many were removed.");
constexpr py::Signature kAttachCount = sig(
    "count_supplemental_attribute_associations", kAttachmentFilter,
    "The number of attachments the attachment keywords select (see\n"
    "list_supplemental_attribute_associations).");
constexpr py::Signature kAttributeCount = sig(
    "count_supplemental_attributes", kAttachmentFilter,
    "The number of distinct attributes among the attachments the attachment\n"
    "keywords select (see list_supplemental_attribute_associations).");
constexpr py::Signature kComponentCount = sig(
    "count_components_with_attributes", kAttachmentFilter,
    "The number of distinct components among the attachments the attachment\n"
    "keywords select (see list_supplemental_attribute_associations).");
constexpr py::Signature kAttachReplace = sig(
    "replace_supplemental_attribute_component_id", kReplaceParams,
    "Moves every attachment of component old_id to component new_id (ints),\n"
    "taking the component type new_id already carries, all or nothing.\n"
    "\n"
    "Returns: the number of attachments moved.\n"
    "Raises:\n"
    "  DuplicateAssociationError: new_id already carries one of the attributes.");
// The empty braces make an empty parameter span: the method takes nothing but self, and its
// handler leaves its args unnamed.
constexpr py::Signature kAttachSummary = sig(
    "supplemental_attribute_summary", {},
    "The attachments counted by type: a list of dicts of component_type,\n"
    "attribute_type and count, one per pair of type names.");
constexpr py::Signature kAttachByType = sig(
    "supplemental_attribute_counts_by_type", {},
    "The attachments counted by attribute type: a list of (attribute type,\n"
    "count) tuples, ascending by type.");

constexpr py::Signature kEdgeOne = sig(
    "add_parent_child_association", kAssociationParams,
    "Records an edge from a parent component to a child component.\n"
    "\n"
    "Arguments:\n"
    "  association: a ParentChildAssociation.\n"
    "Returns: the new edge's row id.\n"
    "Raises:\n"
    "  DuplicateAssociationError: that (parent_id, child_id) pair is already\n"
    "    recorded (whatever the type names).");
constexpr py::Signature kEdgeMany = sig(
    "add_parent_child_associations", kAssociationsParams,
    "Records every ParentChildAssociation of `associations` (a list or tuple),\n"
    "all or nothing.\n"
    "\n"
    "Returns: the new row ids, in input order.\n"
    "Raises:\n"
    "  DuplicateAssociationError: a pair already recorded, or given twice.");
constexpr py::Signature kEdgeHas = sig(
    "has_parent_child_association", kEdgeFilter,
    "Whether any edge matches the edge keywords (see\n"
    "list_parent_child_associations).");
constexpr py::Signature kEdgeList = sig(
    "list_parent_child_associations", kEdgeFilter,
    "The edges the edge keywords select, as ParentChildAssociation objects\n"
    "carrying their row ids, in the order they were added.\n"
    "\n"
    "Edge keywords (the other methods that take them point here); each one\n"
    "given narrows the selection, and none given selects every edge:\n"
    "  parent_id, child_id: int.\n"
    "  parent_types, child_types: a sequence of type names (str), any of which\n"
    "    matches.");
// Takes the full edge filter, as list_parents does, so children can be narrowed by child_id or
// child_types as well as by their parents.
constexpr py::Signature kChildren = sig(
    "list_children", kEdgeFilter,
    "The distinct child ids (ascending) of the edges the edge keywords select\n"
    "(see list_parent_child_associations).");
constexpr py::Signature kParents = sig(
    "list_parents", kEdgeFilter,
    "The distinct parent ids (ascending) of the edges the edge keywords select\n"
    "(see list_parent_child_associations).");
constexpr py::Signature kEdgeRemove = sig(
    "remove_parent_child_associations", kEdgeFilter,
    "Removes the edges the edge keywords select (see\n"
    "list_parent_child_associations; every one when none is given). Returns how\n"
    "many were removed.");
constexpr py::Signature kEdgeCount = sig(
    "count_parent_child_associations", kEdgeFilter,
    "The number of edges the edge keywords select (see\n"
    "list_parent_child_associations).");
constexpr py::Signature kEdgeReplace = sig(
    "replace_parent_child_component_id", kReplaceParams,
    "Rewrites every end (parent or child) equal to component old_id to new_id\n"
    "(ints), taking the type name new_id already carries, all or nothing.\n"
    "\n"
    "Returns: the number of edges changed.\n"
    "Raises:\n"
    "  DuplicateAssociationError: the rewrite would duplicate an edge.");

// Written outside the templates because only the attachments have a summary. The temporary
// AssociationTables lives to the end of the return statement, so it outlasts the conversion of the
// rows.
py::Ref supplemental_attribute_summary(const PyStore& self, py::Args<kAttachSummary>&) {
  return py::list_of(unwrap(AssociationTables(self.engine()).supplemental_attribute_summary()),
                     [](const metadata::SupplementalAttributeSummaryRow& r) {
                       py::Ref d = py::check(PyDict_New());
                       // The three values are held in Refs because PyDict_SetItemString takes its
                       // own reference and does not steal the caller's. Each Ref then drops its
                       // own when the lambda ends, also when a later step throws.
                       py::Ref component = py::to_py(std::string_view(r.component_type));
                       py::Ref attribute = py::to_py(std::string_view(r.attribute_type));
                       py::Ref n = py::to_py(r.count);
                       // A failed insertion is reported by a status and not by an exception, so
                       // each one is checked; otherwise a dict lacking a key could be returned
                       // with a Python error still pending.
                       py::check_status(
                           PyDict_SetItemString(d.get(), "component_type", component.get()));
                       py::check_status(
                           PyDict_SetItemString(d.get(), "attribute_type", attribute.get()));
                       py::check_status(PyDict_SetItemString(d.get(), "count", n.get()));
                       return d;
                     });
}

py::Ref supplemental_attribute_counts_by_type(const PyStore& self, py::Args<kAttachByType>&) {
  return py::list_of(
      unwrap(AssociationTables(self.engine()).supplemental_attribute_counts_by_type()),
      [](const std::pair<std::string, int64_t>& entry) {
        // The order inside the tuple is part of the method's contract: the type first, then its
        // count. The order of the list is the one the engine gave.
        py::Ref type = py::to_py(std::string_view(entry.first));
        py::Ref n = py::to_py(entry.second);
        return py::tuple_of_refs(type, n);
      });
}

}  // namespace

void add_association_methods(StoreClass& cls) {
  using py::Access;
  // Each signature is named twice, for the registration and for the handler's template, and the
  // two must agree, since the handler looks up its arguments and reports errors by it. Handlers
  // that write take a PyStore& and are registered Exclusive; reads take a const PyStore& and are
  // Shared. The const does not protect the engine, because engine() is const yet returns a mutable
  // Store, so the Access value is what keeps a write apart from reads.
  cls.method<kAttachOne, Access::Exclusive, &add_one<Attachments, kAttachOne>>()
      .method<kAttachMany, Access::Exclusive, &add_many<Attachments, kAttachMany>>()
      .method<kAttachHas, Access::Shared, &has<Attachments, kAttachHas>>()
      .method<kAttachList, Access::Shared, &list<Attachments, kAttachList>>()
      .method<kAttributeIds, Access::Shared,
              &filter_ids<Attachments, &AssociationTables::list_supplemental_attribute_ids,
                          kAttributeIds>>()
      .method<kComponentIds, Access::Shared,
              &filter_ids<Attachments, &AssociationTables::list_components_with_attributes,
                          kComponentIds>>()
      .method<kAttachRemove, Access::Exclusive, &remove<Attachments, kAttachRemove>>()
      .method<
          kAttachCount, Access::Shared,
          &filter_count<Attachments, &AssociationTables::count_supplemental_attribute_associations,
                        kAttachCount>>()
      .method<kAttributeCount, Access::Shared,
              &filter_count<Attachments, &AssociationTables::count_supplemental_attributes,
                            kAttributeCount>>()
      .method<kComponentCount, Access::Shared,
              &filter_count<Attachments, &AssociationTables::count_components_with_attributes,
                            kComponentCount>>()
      .method<kAttachReplace, Access::Exclusive, &replace<Attachments, kAttachReplace>>()
      .method<kAttachSummary, Access::Shared, &supplemental_attribute_summary>()
      .method<kAttachByType, Access::Shared, &supplemental_attribute_counts_by_type>()
      .method<kEdgeOne, Access::Exclusive, &add_one<Edges, kEdgeOne>>()
      .method<kEdgeMany, Access::Exclusive, &add_many<Edges, kEdgeMany>>()
      .method<kEdgeHas, Access::Shared, &has<Edges, kEdgeHas>>()
      .method<kEdgeList, Access::Shared, &list<Edges, kEdgeList>>()
      .method<kChildren, Access::Shared,
              &filter_ids<Edges, &AssociationTables::list_children, kChildren>>()
      .method<kParents, Access::Shared,
              &filter_ids<Edges, &AssociationTables::list_parents, kParents>>()
      .method<kEdgeRemove, Access::Exclusive, &remove<Edges, kEdgeRemove>>()
      .method<
          kEdgeCount, Access::Shared,
          &filter_count<Edges, &AssociationTables::count_parent_child_associations, kEdgeCount>>()
      .method<kEdgeReplace, Access::Exclusive, &replace<Edges, kEdgeReplace>>();
}

}  // namespace kestrava::pyext
