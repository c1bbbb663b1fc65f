// The catalog's store_attributes table: free-form key/value texts stamped on
// a store as a whole. A catalog written before the table existed, opened
// read-only, has no table and so no attributes.
#include "metadata/metadata_store.h"

namespace kestrava {

// An empty optional means either no table or no row for `key`; a stored empty text comes back as a
// present, empty string.
Result<std::optional<std::string>> MetadataStore::store_attribute(std::string_view key) {
  if (!has_store_attributes_) return std::optional<std::string>{};
  KESTRAVA_TRY(sqlite::Statement stmt,
               conn_.prepare("SELECT value FROM store_attributes WHERE key = ?1"));
  KESTRAVA_TRY_VOID(stmt.bind_all(key));
  KESTRAVA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>{};
  KESTRAVA_TRY(std::string value, stmt.get_text(0));
  return std::optional<std::string>(std::move(value));
}

Result<std::map<std::string, std::string>> MetadataStore::store_attributes() {
  std::map<std::string, std::string> out;
  if (!has_store_attributes_) return out;
  KESTRAVA_TRY(auto stmt,
               conn_.prepare_cached("SELECT key, value FROM store_attributes ORDER BY key"));
  // Steps until no row is left; the first failed step or read drops what was gathered and returns
  // the error.
  while (true) {
    KESTRAVA_TRY(const bool row, stmt->step());
    if (!row) break;
    KESTRAVA_TRY(std::string key, stmt->get_text(0));
    KESTRAVA_TRY(std::string value, stmt->get_text(1));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

// Stops at the first row found, so the step's own answer is the result and nothing is counted.
Result<bool> MetadataStore::any_store_attribute() {
  if (!has_store_attributes_) return false;
  KESTRAVA_TRY(sqlite::Statement stmt, conn_.prepare("SELECT 1 FROM store_attributes LIMIT 1"));
  return stmt.step();
}

// The upsert needs a unique `key`: putting ("a", "1") and then ("a", "2") leaves one row holding
// "2". Unlike the reads, it needs the table to exist.
Status MetadataStore::put_store_attribute(std::string_view key, std::string_view value) {
  return conn_.execute(
      "INSERT INTO store_attributes (key, value) VALUES (?1, ?2)\n"
      "             ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value);
}

Result<bool> MetadataStore::delete_store_attribute(std::string_view key) {
  KESTRAVA_TRY_VOID(conn_.execute("DELETE FROM store_attributes WHERE key = ?1", key));
  // Read straight after the DELETE, before another statement changes the count; an absent key
  // gives false, not an error.
  return conn_.changes() > 0;
}

}  // namespace kestrava
