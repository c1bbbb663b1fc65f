// The Store methods that carry association rows in and out as JSON
// documents of the wire contract: time-series rows selected by the listing
// keywords, and supplemental-attribute links.
#include "convert_listing.h"
#include "exceptions.h"
#include "openapi/export_rows.h"
#include "openapi/import_rows.h"
#include "store_class.h"

namespace kestrava::pyext {

namespace {

// The keyword list is the one remove_by_filter also uses, so a keyword added to it shows up in
// both signatures.
constexpr py::Signature kExportTs{"export_time_series_associations_openapi", "Store",
                                  py::Receiver::Self, kListKeywordParams};

py::Ref export_time_series(const PyStore& self, py::Args<kExportTs>& args) {
  // The filter is complete before the engine is asked for, so a keyword that cannot be converted
  // fails without the store having been read.
  const ListFilter filter = build_list_filter(ListKeywords::from_args(args));
  // The const on `self` does not reach the engine: engine() still hands out a mutable Store. What
  // keeps this method a reader is that it calls only an export function, and that is what its
  // Shared registration relies on.
  Store& store = self.engine();
  return py::to_py(unwrap(openapi::export_ts_rows(store, filter)));
}

constexpr py::Param kJsonParams[] = {py::arg("json")};
constexpr py::Signature kImportTs{"import_time_series_associations_openapi", "Store",
                                  py::Receiver::Self, kJsonParams};

py::Ref import_time_series(PyStore& self, py::Args<kImportTs>& args) {
  // The document is read where it lies in the str: a copy would double the
  // memory a large one costs.
  const auto text = args.get<"json", std::string_view>();
  // `text` is a view into the caller's str, not a copy. It is good only while the arguments hold
  // that str, so nothing that outlives this call may keep the view.
  Store& store = self.engine();
  return py::to_py(unwrap(openapi::import_ts_rows(store, text)));
}

constexpr py::Signature kExportSa{"export_supplemental_attribute_associations_openapi", "Store",
                                  py::Receiver::Self};

// Takes no keywords, unlike the time-series export: the links are written out as a whole, with no
// filter to narrow them.
py::Ref export_supplemental(const PyStore& self, py::Args<kExportSa>&) {
  Store& store = self.engine();
  return py::to_py(unwrap(openapi::export_supplemental_attribute_rows(store)));
}

constexpr py::Signature kImportSa{"import_supplemental_attribute_associations_openapi", "Store",
                                  py::Receiver::Self, kJsonParams};

py::Ref import_supplemental(PyStore& self, py::Args<kImportSa>& args) {
  // Borrowed from the str in the same way as in import_time_series, with the same limit on how
  // long the view may be kept.
  const auto text = args.get<"json", std::string_view>();
  Store& store = self.engine();
  return py::to_py(unwrap(openapi::import_supplemental_attribute_rows(store, text)));
}

}  // namespace

// The two exports are Shared and the two imports Exclusive, since an import adds rows. A handler
// that starts to write must have its mode changed here as well.
void add_openapi_methods(StoreClass& cls) {
  using py::Access;
  cls.method<kExportTs, Access::Shared, &export_time_series>(
         "The rows the keywords select as one JSON document of the OpenAPI wire\n"
         "contract (a compact array of row objects, sorted). PersistentTimeSeries\n"
         "rows have no wire form: they are left out, and naming that type is an\n"
         "error. No keyword selects every row.")
      .method<kImportTs, Access::Exclusive, &import_time_series>(
          "Checks every row of the JSON document against the wire contract, then\n"
          "writes them all, or none, as rows of arrays this store's array file\n"
          "already holds; returns the number written.")
      .method<kExportSa, Access::Shared, &export_supplemental>(
          "Every supplemental-attribute link as one JSON document, sorted by\n"
          "component id, then attribute id.")
      .method<kImportSa, Access::Exclusive, &import_supplemental>(
          "Checks every link of the JSON document, then adds them all, or none;\n"
          "returns the number added.");
}

}  // namespace kestrava::pyext
