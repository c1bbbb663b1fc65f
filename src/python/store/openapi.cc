// The Store methods that carry association rows in and out as JSON
// documents of the wire contract: time-series rows selected by the listing
// keywords, and supplemental-attribute links.
#include "conversions/exceptions.h"
#include "conversions/listing.h"
#include "openapi/export_rows.h"
#include "openapi/import_rows.h"
#include "store/class.h"

namespace kestrava::pyext {

namespace {

// The parameters are the shared kListKeywordParams, the same set remove_by_filter takes, so a
// filter tried out here selects by the same keywords there.
constexpr py::Signature kExportTs{"export_time_series_associations_openapi", "Store",
                                  py::Receiver::Self, kListKeywordParams,
    "The associations the filter keywords select (see list_metadata; none selects\n"
    "every one) as one JSON document of the exchange's wire contract: a compact\n"
    "array of row objects, sorted. The rows name arrays, they do not hold them.\n"
    "PersistentTimeSeries have no wire form and are left out.\n"
    "\n"
    "Returns: the document (str).\n"
    "Raises:\n"
    "  InvalidParameterError: time_series_type names PersistentTimeSeries."};

// The keywords become a ListFilter before the engine store is asked for, so a bad keyword is
// reported before any row is looked at. Const on `self` goes with the Shared access the method is
// registered with.
py::Ref export_time_series(const PyStore& self, py::Args<kExportTs>& args) {
  const ListFilter filter = build_list_filter(ListKeywords::from_args(args));
  Store& store = self.engine();
  return py::to_py(unwrap(openapi::export_ts_rows(store, filter)));
}

// Both imports share this list, and both fetch the argument by the name "json". Renaming it here
// means changing the two get calls as well.
constexpr py::Param kJsonParams[] = {py::arg("json")};
constexpr py::Signature kImportTs{"import_time_series_associations_openapi", "Store",
                                  py::Receiver::Self, kJsonParams,
    "Checks every row of a JSON document made by\n"
    "export_time_series_associations_openapi, then writes them all or none. The\n"
    "arrays and time axes the rows name must already be in this store's array\n"
    "file (a copy of the exporting store's, opened with open_without_catalog).\n"
    "\n"
    "Arguments:\n"
    "  json: the document (str).\n"
    "Returns: the number of rows written.\n"
    "Raises:\n"
    "  StorageError: the text is not a JSON array.\n"
    "  InvalidParameterError: a row breaks the wire contract, names an array the\n"
    "    store lacks or does not fit it."};

// The checks on the rows are left to import_ts_rows. This function only lends it the text and
// turns the row count into a Python int.
py::Ref import_time_series(PyStore& self, py::Args<kImportTs>& args) {
  // The document is read where it lies in the str: a copy would double the
  // memory a large one costs.
  const auto text = args.get<"json", std::string_view>();
  // `text` points into the caller's str, so it is good for this call only and must not be kept by
  // anything that lives longer.
  Store& store = self.engine();
  return py::to_py(unwrap(openapi::import_ts_rows(store, text)));
}

constexpr py::Signature kExportSa{"export_supplemental_attribute_associations_openapi", "Store",
                                  py::Receiver::Self, {},
    "Every supplemental-attribute attachment as one JSON document (str), sorted\n"
    "by component id, then attribute id."};

// The signature has no parameters, so the argument pack stays unnamed. There is no filter either:
// the engine call gets the store alone and covers every attachment.
py::Ref export_supplemental(const PyStore& self, py::Args<kExportSa>&) {
  Store& store = self.engine();
  return py::to_py(unwrap(openapi::export_supplemental_attribute_rows(store)));
}

constexpr py::Signature kImportSa{"import_supplemental_attribute_associations_openapi", "Store",
                                  py::Receiver::Self, kJsonParams,
    "Checks every attachment of a JSON document made by\n"
    "export_supplemental_attribute_associations_openapi, then adds them all or\n"
    "none.\n"
    "\n"
    "Arguments:\n"
    "  json: the document (str).\n"
    "Returns: the number of attachments added.\n"
    "Raises:\n"
    "  StorageError: the text is not a JSON array.\n"
    "  InvalidParameterError: an attachment breaks the wire contract.\n"
    "  DuplicateAssociationError: an attachment is already there."};

// Works as import_time_series does, with the text again a view of the caller's str, but it hands
// the rows to the supplemental-attribute importer.
py::Ref import_supplemental(PyStore& self, py::Args<kImportSa>& args) {
  const auto text = args.get<"json", std::string_view>();
  Store& store = self.engine();
  return py::to_py(unwrap(openapi::import_supplemental_attribute_rows(store, text)));
}

}  // namespace

// Exports take the store Shared and imports take it Exclusive, which matches the const and
// non-const PyStore& of the functions. A method that starts writing must change both.
void add_openapi_methods(StoreClass& cls) {
  using py::Access;
  // Each entry ties a signature to the function whose Args type is built on it.
  cls.method<kExportTs, Access::Shared, &export_time_series>()
      .method<kImportTs, Access::Exclusive, &import_time_series>()
      .method<kExportSa, Access::Shared, &export_supplemental>()
      .method<kImportSa, Access::Exclusive, &import_supplemental>();
}

}  // namespace kestrava::pyext
