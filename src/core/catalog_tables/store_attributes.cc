// Store attributes: free-form key/value texts stamped on a store as a whole,
// kept in the catalog's store_attributes table.
#include "catalog_tables/store_attributes.h"

namespace kestrava {

namespace {

constexpr std::string_view kReservedPrefix = "kestrava.";

// Keys under the reserved prefix are kept free for keys the system may
// define later; reads apply no rule, so such a key can still be looked up.
Status check_writable_key(std::string_view key) {
  if (key.empty()) return invalid("store attribute key must not be empty");
  if (key.starts_with(kReservedPrefix))
    return invalid("store attribute key '{}' uses the reserved '{}' prefix", key,
                   kReservedPrefix);
  return {};
}

}  // namespace

Result<std::optional<std::string>> StoreAttributes::get_store_attribute(std::string_view key) {
  return store_.catalog().store_attribute(key);
}

Result<std::map<std::string, std::string>> StoreAttributes::list_store_attributes() {
  return store_.catalog().store_attributes();
}

Status StoreAttributes::set_store_attribute(std::string_view key, std::string_view value) {
  KESTRAVA_TRY_VOID(check_writable_key(key));
  KESTRAVA_TRY(sqlite::Savepoint sp, store_.begin_catalog_write());
  KESTRAVA_TRY_VOID(store_.catalog().put_store_attribute(key, value));
  return sp.commit();
}

Result<bool> StoreAttributes::remove_store_attribute(std::string_view key) {
  KESTRAVA_TRY_VOID(check_writable_key(key));
  KESTRAVA_TRY(sqlite::Savepoint sp, store_.begin_catalog_write());
  KESTRAVA_TRY(const bool removed, store_.catalog().delete_store_attribute(key));
  KESTRAVA_TRY_VOID(sp.commit());
  return removed;
}

}  // namespace kestrava
