// Moving every series of one owner to another owner id: one catalog update,
// since arrays, time axes and feature sets are shared by content.
#include <fmt/format.h>

#include "store/store.h"

namespace kestrava {

namespace {

// A code that names no known type becomes an integrity error, since it came from the catalog and
// not from the caller.
Result<TimeSeriesType> stored_type(int64_t code) {
  const auto type = time_series_type::from_code(code);
  if (!type) return integrity("unknown time_series_type {}", code);
  return *type;
}

// Looks for a series that would land in a family holding the other kind of forecast. No clash
// means the move may go on; otherwise the two stored codes are decoded to name both types in the
// message.
Status check_no_family_conflict(MetadataStore& catalog, int64_t old_owner, int64_t new_owner,
                                OwnerCategory category) {
  KESTRAVA_TRY(const auto clash, catalog.owner_move_clash(old_owner, new_owner, category));
  if (!clash) return {};
  KESTRAVA_TRY(const TimeSeriesType moving, stored_type(clash->moving_type_code));
  KESTRAVA_TRY(const TimeSeriesType existing, stored_type(clash->existing_type_code));
  return invalid(
      "cannot move owner {} to {}: '{}' would put a {} and a {} in the same series family; they "
      "are mutually exclusive",
      old_owner, new_owner, clash->name, time_series_type::name(moving),
      time_series_type::name(existing));
}

}  // namespace

Result<uint64_t> Store::replace_owner(int64_t old_owner, int64_t new_owner,
                                      OwnerCategory category) {
  // The savepoint opens before the check, so check and update belong to one catalog write. An
  // error on the way returns before the commit, and no row is moved.
  KESTRAVA_TRY(sqlite::Savepoint sp, begin_catalog_write());
  KESTRAVA_TRY_VOID(check_no_family_conflict(catalog_, old_owner, new_owner, category));
  KESTRAVA_TRY(const int64_t changed, catalog_.move_owner(old_owner, new_owner, category));
  KESTRAVA_TRY_VOID(sp.commit());
  return static_cast<uint64_t>(changed);
}

}  // namespace kestrava
