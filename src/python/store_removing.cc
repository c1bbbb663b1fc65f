// The Store methods that retire association rows: by the listing keywords,
// by id (optionally guarded by the owner) and all of one owner's or the whole
// store's. Each removes every row it selects or none.
#include <fmt/format.h>

#include "enums.h"
#include "exceptions.h"
#include "convert_listing.h"
#include "store_class.h"

namespace kestrava::pyext {

namespace {

// The owner_id and owner_category arguments: both or neither, else
// InvalidParameterError naming the method.
template <const py::Signature& Sig>
std::optional<std::pair<int64_t, OwnerCategory>> owner_pair(const py::Args<Sig>& args) {
  // The name comes from the signature, so the message fits whichever method was called:
  // remove_by_ids with only owner_id=7 says "remove_by_ids requires both owner_id and
  // owner_category, or neither".
  const std::string_view method = Sig.name;
  const auto owner_id = args.template get_opt<"owner_id", int64_t>();
  const auto category = args.template get_opt<"owner_category", OwnerCategory>();
  // The comparison is true exactly when one of the two is given. Since raise() does not come back,
  // both are present or both absent below, and testing owner_id alone is enough to make reading
  // `category` valid.
  if (owner_id.has_value() != category.has_value())
    InvalidParameterError::new_err(
        fmt::format("{} requires both owner_id and owner_category, or neither", method))
        .raise();
  if (!owner_id) return std::nullopt;
  return std::pair{*owner_id, *category};
}

constexpr py::Signature kRemoveByFilter{"remove_by_filter", "Store", py::Receiver::Self,
                                        kListKeywordParams};

py::Ref remove_by_filter(PyStore& self, py::Args<kRemoveByFilter>& args) {
  // Built as the time-series export builds its filter, so the same keywords mean the same
  // selection in both methods.
  const ListFilter filter = build_list_filter(ListKeywords::from_args(args));
  return py::to_py(unwrap(self.engine().remove_by_filter(filter)));
}

constexpr py::Param kRemoveByIdsParams[] = {py::arg("ids"), py::kwonly("owner_id", "None"),
                                            py::kwonly("owner_category", "None")};
constexpr py::Signature kRemoveByIds{"remove_by_ids", "Store", py::Receiver::Self,
                                     kRemoveByIdsParams};

py::Ref remove_by_ids(PyStore& self, py::Args<kRemoveByIds>& args) {
  // The ids are converted and the owner pair is checked before the engine is reached, so a bad
  // element or half an owner pair leaves the store untouched.
  const auto raw = args.get<"ids", std::vector<int64_t>>();
  const auto owner = owner_pair(args);
  std::vector<TimeSeriesId> ids;
  ids.reserve(raw.size());
  // This only wraps the numbers. Repeated or unknown ids are passed along as they came and are the
  // engine's to deal with.
  for (const int64_t id : raw) ids.push_back(TimeSeriesId{id});
  Store& store = self.engine();
  // With an owner, the guard travels in the same engine call as the removal, so no separate lookup
  // comes between checking who owns the rows and removing them.
  const uint64_t removed = owner
                               ? unwrap(store.remove_by_ids_for_owner(ids, owner->first,
                                                                      owner->second))
                               : unwrap(store.remove_by_ids(ids));
  return py::to_py(removed);
}

// Both are keyword-only, so a bare clear_time_series(7) is not accepted as a request for one
// owner.
constexpr py::Param kClearParams[] = {py::kwonly("owner_id", "None"),
                                      py::kwonly("owner_category", "None")};
constexpr py::Signature kClear{"clear_time_series", "Store", py::Receiver::Self, kClearParams};

py::Ref clear_time_series(PyStore& self, py::Args<kClear>& args) {
  // An empty pair means the whole store. That makes the refusal in owner_pair essential here: if a
  // lone owner_id were treated as no owner, the call would clear every owner's associations.
  const auto owner = owner_pair(args);
  return py::to_py(unwrap(self.engine().clear_time_series(owner)));
}

}  // namespace

// All three are Exclusive because each one removes rows.
void add_removing_methods(StoreClass& cls) {
  using py::Access;
  cls.method<kRemoveByFilter, Access::Exclusive, &remove_by_filter>(
         "Removes every association the filter keywords select (all of them when none\n"
         "is given), all or nothing; returns how many were removed. Arrays no remaining\n"
         "association references are deleted: at once outside a transaction, at the\n"
         "outermost commit inside one.")
      .method<kRemoveByIds, Access::Exclusive, &remove_by_ids>(
          "Removes the associations of `ids` (a repeated id once), all or nothing;\n"
          "returns how many were removed. Given owner_id and owner_category, an\n"
          "association of another owner is refused. A SingleTimeSeries that backs a\n"
          "derived forecast goes only together with it.")
      .method<kClear, Access::Exclusive, &clear_time_series>(
          "Removes every association of one owner (owner_id and owner_category), or of\n"
          "the whole store together with its feature sets; returns how many were\n"
          "removed. Time axes no association references any more are deleted too.");
}

}  // namespace kestrava::pyext
