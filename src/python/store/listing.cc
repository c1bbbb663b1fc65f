// The Store methods that select association rows by the listing keywords:
// the matching rows as metadata dicts, an existence probe, and the distinct
// names or owner types of the matching rows.
#include "conversions/exceptions.h"
#include "conversions/listing.h"
#include "conversions/metadata.h"
#include "store/class.h"

namespace kestrava::pyext {

namespace {

// The signature object is also a template argument: Args<kListMetadata> types the handler's
// arguments and method<kListMetadata, ...> registers it. The four signatures here share
// kListKeywordParams, which is what lets filter_of serve them all. The docs of the other three
// point to this text, so a change to a filter keyword has to be described here.
constexpr py::Signature kListMetadata{"list_metadata", "Store", py::Receiver::Self,
                                      kListKeywordParams,
    "The associations the filter keywords select, one metadata dict each, in\n"
    "the catalog's order.\n"
    "\n"
    "Filter keywords (the other methods that take them point here); each one\n"
    "given narrows the selection, and none given selects every association:\n"
    "  owner_id: int; owner_category: an OwnerCategory; owner_type: str.\n"
    "  time_series_type: a TimeSeriesType or its name; Deterministic also\n"
    "    selects the views derived by transform_single_time_series.\n"
    "  name: the exact name; name_glob: a GLOB pattern such as \"load_*\".\n"
    "  component_field: str.\n"
    "  zoneless: True selects the series of wall-clock times, False the others.\n"
    "  resolution, interval: ISO 8601 duration text (\"PT1H\") or a timedelta.\n"
    "  initial_timestamp: a datetime, compared as an instant.\n"
    "  length: the length of the stored array's first axis (int).\n"
    "  features: a dict; each given feature must be present with an equal value\n"
    "    of the same kind (1, 1.0 and True differ).\n"
    "  features_exact: True: the whole feature set must equal features (or be\n"
    "    empty when features is not given).\n"
    "\n"
    "Returns: a list of metadata dicts, each with the keys owner_id, owner_type,\n"
    "  owner_category, time_series_type, name, data_hash (the array's SHA-256,\n"
    "  64 hexadecimal digits), id, initial_timestamp (text), length,\n"
    "  resolution, horizon, interval (ISO 8601 texts), count, percentiles,\n"
    "  element_type, element_shape, timestamps, features, units, quantity_kind,\n"
    "  unit_system, time_reference, component_field and application_data; a\n"
    "  key that does not apply holds None. \"timestamps\" is None here\n"
    "  (get_metadata_by_id fills it in).\n"
    "Raises:\n"
    "  InvalidParameterError: a keyword value the store refuses (an unknown\n"
    "    type name, malformed period text).\n"
    "  TypeError: a keyword of the wrong kind (the note names it)."};
// Takes the same keywords as list_metadata, so a caller can probe with a filter and then list with
// it unchanged.
constexpr py::Signature kHasAny{"has_any_time_series", "Store", py::Receiver::Self,
                                kListKeywordParams,
    "Whether any association matches the filter keywords (see list_metadata).\n"
    "Builds no row, so it is cheap in a loop."};
constexpr py::Signature kListNames{"list_names", "Store", py::Receiver::Self, kListKeywordParams,
    "The distinct names of the associations the filter keywords select (see\n"
    "list_metadata), sorted."};
constexpr py::Signature kListOwnerTypes{"list_owner_types", "Store", py::Receiver::Self,
                                        kListKeywordParams,
    "The distinct owner types of the associations the filter keywords select\n"
    "(see list_metadata), sorted."};

// Every keyword read and converted before the closed check.
template <const py::Signature& Sig>
ListFilter filter_of(const py::Args<Sig>& args) {
  // from_args gathers the keywords whichever of the four signatures they came through, and
  // build_list_filter turns them into the engine's filter. A keyword that fails to convert ends
  // the call here, before the handler has touched the store.
  return build_list_filter(ListKeywords::from_args(args));
}

// Shared by the two methods that return plain strings. Nothing is sorted or made distinct here, so
// the order and uniqueness the docs promise must already hold in the vector.
py::Ref text_list(const std::vector<std::string>& texts) {
  return py::list_of(texts, [](const std::string& t) { return py::to_py(std::string_view(t)); });
}

py::Ref list_metadata(const PyStore& self, py::Args<kListMetadata>& args) {
  // Must stay ahead of engine(), which is where a closed store is noticed: with a bad keyword on a
  // closed store, the caller hears about the keyword.
  const ListFilter filter = filter_of(args);
  Store& store = self.engine();
  // unwrap takes the rows out of the engine's result or raises its error, so the list is only
  // started once the query has succeeded. metadata_to_dict also serves the lookups by id, which
  // keeps the keys the same in each.
  return py::list_of(unwrap(store.list_metadata(filter)), metadata_to_dict);
}

py::Ref has_any_time_series(const PyStore& self, py::Args<kHasAny>& args) {
  const ListFilter filter = filter_of(args);
  Store& store = self.engine();
  // The answer is a plain bool: a filter that selects nothing gives False, while a failed query
  // raises in unwrap.
  return py::to_py_bool(unwrap(store.has_any_time_series(filter)));
}

py::Ref list_names(const PyStore& self, py::Args<kListNames>& args) {
  // Not const, unlike the filter in list_metadata, because it is moved into the engine call below.
  ListFilter filter = filter_of(args);
  Store& store = self.engine();
  // The filter is given up to the engine here and must not be read afterwards. The names become
  // Python strings in the order the engine returned them.
  return text_list(unwrap(store.list_names(std::move(filter))));
}

py::Ref list_owner_types(const PyStore& self, py::Args<kListOwnerTypes>& args) {
  // Left non-const for the move below, as in list_names.
  ListFilter filter = filter_of(args);
  Store& store = self.engine();
  return text_list(unwrap(store.list_owner_types(std::move(filter))));
}

}  // namespace

// Ties each signature to its handler; the signature named here must be the one in the handler's
// Args parameter. The four handlers only read, take the store as const PyStore& and are registered
// as Shared. One that changed the store would need Access::Exclusive, as compact has.
void add_listing_methods(StoreClass& cls) {
  using py::Access;
  cls.method<kListMetadata, Access::Shared, &list_metadata>()
      .method<kHasAny, Access::Shared, &has_any_time_series>()
      .method<kListNames, Access::Shared, &list_names>()
      .method<kListOwnerTypes, Access::Shared, &list_owner_types>();
}

}  // namespace kestrava::pyext
