// The Store methods that retire association rows: by the listing keywords,
// by id (optionally guarded by the owner) and all of one owner's or the whole
// store's. Each removes every row it selects or none.
#include <fmt/format.h>

#include "conversions/enums.h"
#include "conversions/exceptions.h"
#include "conversions/listing.h"
#include "store/class.h"

namespace kestrava::pyext {

namespace {

// The owner_id and owner_category arguments: both or neither, else
// InvalidParameterError naming the method.
template <const py::Signature& Sig>
std::optional<std::pair<int64_t, OwnerCategory>> owner_pair(const py::Args<Sig>& args) {
  // The signature is a template argument, so the error names the method that was called:
  // remove_by_ids or clear_time_series.
  const std::string_view method = Sig.name;
  // The type of `args` depends on Sig, so the `template` keyword is needed for the compiler to
  // read the angle brackets as template arguments.
  const auto owner_id = args.template get_opt<"owner_id", int64_t>();
  const auto category = args.template get_opt<"owner_category", OwnerCategory>();
  if (owner_id.has_value() != category.has_value())
    InvalidParameterError::new_err(
        fmt::format("{} requires both owner_id and owner_category, or neither", method))
        .raise();
  // An empty result has a different weight for each caller. In remove_by_ids it only drops the
  // owner check, while in clear_time_series it widens the removal to the whole store. That is why
  // half a pair must raise above and never end up here.
  if (!owner_id) return std::nullopt;
  return std::pair{*owner_id, *category};
}

constexpr py::Signature kRemoveByFilter{"remove_by_filter", "Store", py::Receiver::Self,
                                        kListKeywordParams,
    "Removes every association the filter keywords select (see list_metadata; all\n"
    "of them when none is given), all or nothing. Arrays no remaining\n"
    "association references are deleted: at once outside a transaction, at the\n"
    "outermost commit inside one.\n"
    "\n"
    "Returns: the number of associations removed.\n"
    "Raises:\n"
    "  InvalidParameterError: a selected SingleTimeSeries backs a derived view\n"
    "    that is not selected too."};

// With no keyword given the filter selects every association, so a bare remove_by_filter() empties
// the store of them. Nothing here asks for confirmation.
py::Ref remove_by_filter(PyStore& self, py::Args<kRemoveByFilter>& args) {
  const ListFilter filter = build_list_filter(ListKeywords::from_args(args));
  return py::to_py(unwrap(self.engine().remove_by_filter(filter)));
}

constexpr py::Param kRemoveByIdsParams[] = {py::arg("ids"), py::kwonly("owner_id", "None"),
                                            py::kwonly("owner_category", "None")};
constexpr py::Signature kRemoveByIds{"remove_by_ids", "Store", py::Receiver::Self,
                                     kRemoveByIdsParams,
    "Removes the associations of `ids` (a sequence of int; a repeated id counts\n"
    "once), all or nothing.\n"
    "\n"
    "Arguments:\n"
    "  ids: the association ids.\n"
    "  owner_id, owner_category: given together, the owner every association\n"
    "    must belong to.\n"
    "Returns: the number of associations removed.\n"
    "Raises:\n"
    "  NotFoundError: an id that no association has.\n"
    "  OwnerMismatchError: an association of another owner.\n"
    "  InvalidParameterError: a SingleTimeSeries that backs a derived view not\n"
    "    removed with it; only one of owner_id and owner_category."};

// Converts the ids and checks the owner pair before the engine store is fetched, so an argument
// error leaves the store untouched.
py::Ref remove_by_ids(PyStore& self, py::Args<kRemoveByIds>& args) {
  const auto raw = args.get<"ids", std::vector<int64_t>>();
  const auto owner = owner_pair(args);
  std::vector<TimeSeriesId> ids;
  ids.reserve(raw.size());
  // Repeated ids are passed on as they come. The engine counts them once, so for [4, 4, 9] the
  // result is 2 and not 3.
  for (const int64_t id : raw) ids.push_back(TimeSeriesId{id});
  Store& store = self.engine();
  // The owner check belongs to the engine call, where it is part of the same all-or-nothing step.
  // Checking the owner in a separate call beforehand would not give that.
  const uint64_t removed = owner
                               ? unwrap(store.remove_by_ids_for_owner(ids, owner->first,
                                                                      owner->second))
                               : unwrap(store.remove_by_ids(ids));
  return py::to_py(removed);
}

constexpr py::Param kClearParams[] = {py::kwonly("owner_id", "None"),
                                      py::kwonly("owner_category", "None")};
constexpr py::Signature kClear{"clear_time_series", "Store", py::Receiver::Self, kClearParams,
    "Removes every association of one owner (owner_id and owner_category given\n"
    "together), or, with neither, of the whole store together with its feature\n"
    "sets. Time axes no association references any more are deleted too.\n"
    "\n"
    "Returns: the number of associations removed.\n"
    "Raises:\n"
    "  InvalidParameterError: only one of owner_id and owner_category."};

// The optional pair goes to the engine as it is: a value clears one owner, and an empty one clears
// everything. Any change to owner_pair that returns empty more often would therefore delete more.
py::Ref clear_time_series(PyStore& self, py::Args<kClear>& args) {
  const auto owner = owner_pair(args);
  return py::to_py(unwrap(self.engine().clear_time_series(owner)));
}

}  // namespace

// These methods change the store, so each takes a non-const PyStore& and is registered Exclusive,
// which keeps Shared readers out while rows are being removed.
void add_removing_methods(StoreClass& cls) {
  using py::Access;
  cls.method<kRemoveByFilter, Access::Exclusive, &remove_by_filter>()
      .method<kRemoveByIds, Access::Exclusive, &remove_by_ids>()
      .method<kClear, Access::Exclusive, &clear_time_series>();
}

}  // namespace kestrava::pyext
