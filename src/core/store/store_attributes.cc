// Store attributes: free-form key/value texts stamped on a store as a whole,
// kept in the catalog's store_attributes table.
#include <fmt/format.h>

#include "store/store.h"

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

Result<std::optional<std::string>> Store::get_store_attribute(std::string_view key) {
  // A catalog written before the table existed, opened read-only, has no
  // table and so no attributes.
  if (!catalog_.has_store_attributes()) return std::optional<std::string>{};
  KESTRAVA_TRY(sqlite::Statement stmt,
               catalog_.connection().prepare("SELECT value FROM store_attributes WHERE key = ?1"));
  KESTRAVA_TRY_VOID(stmt.bind_all(key));
  KESTRAVA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>{};
  KESTRAVA_TRY(std::string value, stmt.get_text(0));
  return std::optional<std::string>(std::move(value));
}

Result<std::map<std::string, std::string>> Store::list_store_attributes() {
  std::map<std::string, std::string> out;
  if (!catalog_.has_store_attributes()) return out;
  KESTRAVA_TRY(auto stmt, catalog_.connection().prepare_cached(
                              "SELECT key, value FROM store_attributes ORDER BY key"));
  while (true) {
    KESTRAVA_TRY(const bool row, stmt->step());
    if (!row) break;
    KESTRAVA_TRY(std::string key, stmt->get_text(0));
    KESTRAVA_TRY(std::string value, stmt->get_text(1));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

Status Store::set_store_attribute(std::string_view key, std::string_view value) {
  KESTRAVA_TRY_VOID(check_writable_key(key));
  KESTRAVA_TRY_VOID(check_not_rolled_back());
  KESTRAVA_TRY(sqlite::Savepoint sp, catalog_.savepoint());
  KESTRAVA_TRY_VOID(catalog_.connection().execute(
      "INSERT INTO store_attributes (key, value) VALUES (?1, ?2)\n"
      "             ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value));
  return sp.commit();
}

Result<bool> Store::remove_store_attribute(std::string_view key) {
  KESTRAVA_TRY_VOID(check_writable_key(key));
  KESTRAVA_TRY_VOID(check_not_rolled_back());
  KESTRAVA_TRY(sqlite::Savepoint sp, catalog_.savepoint());
  sqlite::Connection& conn = catalog_.connection();
  KESTRAVA_TRY_VOID(conn.execute("DELETE FROM store_attributes WHERE key = ?1", key));
  const bool removed = conn.changes() > 0;
  KESTRAVA_TRY_VOID(sp.commit());
  return removed;
}

}  // namespace kestrava
