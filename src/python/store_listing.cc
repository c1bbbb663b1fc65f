// The Store methods that select association rows by the listing keywords:
// the matching rows as metadata dicts, an existence probe, and the distinct
// names or owner types of the matching rows.
#include "exceptions.h"
#include "convert_listing.h"
#include "convert_metadata.h"
#include "store_class.h"

namespace kestrava::pyext {

namespace {

constexpr py::Signature kListMetadata{"list_metadata", "Store", py::Receiver::Self,
                                      kListKeywordParams};
constexpr py::Signature kHasAny{"has_any_time_series", "Store", py::Receiver::Self,
                                kListKeywordParams};
constexpr py::Signature kListNames{"list_names", "Store", py::Receiver::Self, kListKeywordParams};
constexpr py::Signature kListOwnerTypes{"list_owner_types", "Store", py::Receiver::Self,
                                        kListKeywordParams};

// Every keyword read and converted before the closed check.
template <const py::Signature& Sig>
ListFilter filter_of(const py::Args<Sig>& args) {
  return build_list_filter(ListKeywords::from_args(args));
}

py::Ref text_list(const std::vector<std::string>& texts) {
  return py::list_of(texts, [](const std::string& t) { return py::to_py(std::string_view(t)); });
}

py::Ref list_metadata(const PyStore& self, py::Args<kListMetadata>& args) {
  const ListFilter filter = filter_of(args);
  Store& store = self.engine();
  return py::list_of(unwrap(store.list_metadata(filter)), metadata_to_dict);
}

py::Ref has_any_time_series(const PyStore& self, py::Args<kHasAny>& args) {
  const ListFilter filter = filter_of(args);
  Store& store = self.engine();
  return py::to_py_bool(unwrap(store.has_any_time_series(filter)));
}

py::Ref list_names(const PyStore& self, py::Args<kListNames>& args) {
  ListFilter filter = filter_of(args);
  Store& store = self.engine();
  return text_list(unwrap(store.list_names(std::move(filter))));
}

py::Ref list_owner_types(const PyStore& self, py::Args<kListOwnerTypes>& args) {
  ListFilter filter = filter_of(args);
  Store& store = self.engine();
  return text_list(unwrap(store.list_owner_types(std::move(filter))));
}

}  // namespace

void add_listing_methods(StoreClass& cls) {
  using py::Access;
  cls.method<kListMetadata, Access::Shared, &list_metadata>(
         "The rows the keywords select, one metadata dict each (24 keys, timestamps\n"
         "None), in the catalog's order. No keyword selects every row.")
      .method<kHasAny, Access::Shared, &has_any_time_series>(
          "Whether any row matches the keywords; builds no row.")
      .method<kListNames, Access::Shared, &list_names>(
          "The distinct names of the matching rows, sorted.")
      .method<kListOwnerTypes, Access::Shared, &list_owner_types>(
          "The distinct owner types of the matching rows, sorted.");
}

}  // namespace kestrava::pyext
