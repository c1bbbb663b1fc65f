// StoreAttributes: free-form key/value texts stamped on a store as a whole,
// kept in the catalog's store_attributes table. A view on one Store.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "store/store.h"

namespace kestrava {

class StoreAttributes {
 public:
  explicit StoreAttributes(Store& store) : store_(store) {}

  // The value recorded under `key`, or nothing; no key is refused here. A
  // catalog without the attributes table answers nothing.
  Result<std::optional<std::string>> get_store_attribute(std::string_view key);
  // Every attribute, ordered by key; empty when the table is missing.
  Result<std::map<std::string, std::string>> list_store_attributes();
  // Records `value` under `key`, replacing any value there. InvalidParameter
  // for an empty key or one under the reserved "kestrava." prefix (checked
  // before anything else, so even a read-only store reports the key);
  // ReadOnlyStore on a read-only catalog.
  Status set_store_attribute(std::string_view key, std::string_view value);
  // Deletes `key` under the key rule of set_store_attribute; whether it was
  // there (an absent key is no error).
  Result<bool> remove_store_attribute(std::string_view key);

 private:
  Store& store_;
};

}  // namespace kestrava
