// The Store methods that select association rows by the listing keywords:
// the matching rows as metadata dicts, an existence probe, and the distinct
// names or owner types of the matching rows.
#include "exceptions.h"
#include "convert_listing.h"
#include "convert_metadata.h"
#include "store_class.h"

namespace kestrava::pyext {

namespace {

// The four signatures share one parameter list, so a single positional reader fits them all and a
// keyword added to that list reaches each method.
constexpr py::Signature kListMetadata{"list_metadata", "Store", py::Receiver::Self,
                                      kListKeywordParams,
    "The associations the filter keywords select (see help(Store)), one\n"
    "metadata dict each, in the catalog's order; no keyword selects every\n"
    "association. \"timestamps\" is None in each (get_metadata_by_id has it)."};
constexpr py::Signature kHasAny{"has_any_time_series", "Store", py::Receiver::Self,
                                kListKeywordParams,
    "Whether any association matches the filter keywords (see help(Store)).\n"
    "Builds no row, so it is cheap in a loop."};
constexpr py::Signature kListNames{"list_names", "Store", py::Receiver::Self, kListKeywordParams,
    "The distinct names of the associations the filter keywords select (see\n"
    "help(Store)), sorted."};
constexpr py::Signature kListOwnerTypes{"list_owner_types", "Store", py::Receiver::Self,
                                        kListKeywordParams,
    "The distinct owner types of the associations the filter keywords select\n"
    "(see help(Store)), sorted."};

// Every keyword read and converted before the closed check.
template <const py::Signature& Sig>
ListFilter filter_of(const py::Args<Sig>& args) {
  // Both steps run in one expression, so the raw Python pointers in the temporary ListKeywords are
  // used up while `args` is still alive. The returned filter holds converted values.
  return build_list_filter(ListKeywords::from_args(args));
}

py::Ref text_list(const std::vector<std::string>& texts) {
  return py::list_of(texts, [](const std::string& t) { return py::to_py(std::string_view(t)); });
}

// The engine returns all matching rows before the first dict is built, so memory grows with the
// number of matches. If one row fails to convert, the whole call raises.
py::Ref list_metadata(const PyStore& self, py::Args<kListMetadata>& args) {
  const ListFilter filter = filter_of(args);
  Store& store = self.engine();
  return py::list_of(unwrap(store.list_metadata(filter)), metadata_to_dict);
}

// False means that nothing matched; a failed query raises through unwrap and is never reported as
// False.
py::Ref has_any_time_series(const PyStore& self, py::Args<kHasAny>& args) {
  const ListFilter filter = filter_of(args);
  Store& store = self.engine();
  return py::to_py_bool(unwrap(store.has_any_time_series(filter)));
}

// The filter is not const here because it is moved into the engine call, so it must not be read
// afterwards. With owner_id=7 alone, only that field is set and the names of all series of owner 7
// are selected.
py::Ref list_names(const PyStore& self, py::Args<kListNames>& args) {
  ListFilter filter = filter_of(args);
  Store& store = self.engine();
  // Neither sorting nor removal of duplicates happens here; the texts are passed on in the order
  // the engine gives.
  return text_list(unwrap(store.list_names(std::move(filter))));
}

py::Ref list_owner_types(const PyStore& self, py::Args<kListOwnerTypes>& args) {
  ListFilter filter = filter_of(args);
  Store& store = self.engine();
  return text_list(unwrap(store.list_owner_types(std::move(filter))));
}

}  // namespace

// All four are registered as Shared, matching their const PyStore& parameter: they query the store
// and change nothing in it.
void add_listing_methods(StoreClass& cls) {
  using py::Access;
  cls.method<kListMetadata, Access::Shared, &list_metadata>()
      .method<kHasAny, Access::Shared, &has_any_time_series>()
      .method<kListNames, Access::Shared, &list_names>()
      .method<kListOwnerTypes, Access::Shared, &list_owner_types>();
}

}  // namespace kestrava::pyext
