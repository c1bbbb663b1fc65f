/*
 * Fills a catalog through plain SQL and turns a failed Status or Result into a std::runtime_error
 * that names the step, so broken setup stops a test at once. insert_row hashes the feature map a
 * single time and uses that hash as the link between the feature_sets rows and the association
 * row. Time axes are kept in a memory backend instead of the catalog.
 */
#include "testing/association_rows.h"

#include <stdexcept>

namespace kestrava::testing {
namespace {

void must(const Status& s, const char* what) {
  if (!s) throw std::runtime_error(std::string(what) + ": " + s.error().to_string());
}

}  // namespace

MetadataStore memory_catalog() {
  auto store = MetadataStore::open_in_memory();
  if (!store) throw std::runtime_error("open in-memory catalog: " + store.error().to_string());
  return std::move(*store);
}

int64_t insert_row(sqlite::Connection& conn, const RowSpec& r) {
  const ContentHash features = hash::features_hash(r.features);
  if (r.write_feature_rows) {
    for (const auto& [key, value] : r.features) {
      // One of the four value variables is set per feature and the others bind as NULL: an int
      // feature of 5 gives kind 'int', value_int 5 and three NULL columns.
      std::optional<int64_t> i, b;
      std::optional<double> f;
      std::optional<std::string> s;
      std::string kind;
      switch (value.kind()) {
        case FeatureValue::Kind::Int:
          kind = "int", i = value.as_int();
          break;
        case FeatureValue::Kind::Float:
          kind = "float", f = value.as_float();
          break;
        case FeatureValue::Kind::Bool:
          kind = "bool", b = value.as_bool() ? 1 : 0;
          break;
        case FeatureValue::Kind::Str:
          kind = "str", s = value.as_str();
          break;
      }
      // OR IGNORE lets several associations share one feature set: the second insert of the same
      // features finds its keys present and goes on.
      must(conn.execute("INSERT OR IGNORE INTO feature_sets (features_hash, key, value_kind, "
                        "value_int, value_float, value_bool, value_str) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                        sqlite::Blob{features.bytes}, key, kind, i, f, b, s),
           "insert feature row");
    }
  }
  std::optional<sqlite::Blob> ts;
  if (r.timestamps_hash) ts = sqlite::Blob{r.timestamps_hash->bytes};
  must(conn.execute(
           "INSERT INTO time_series_associations (owner_id, owner_type, owner_category, "
           "time_series_type, name, initial_timestamp, resolution, length, horizon, interval, "
           "time_reference, component_field, timestamps_hash, element_type, data_hash, "
           "features_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
           "?15, ?16)",
           r.owner_id, r.owner_type, r.owner_category, r.type, r.name, r.initial_timestamp,
           r.resolution, r.length, r.horizon, r.interval, r.time_reference, r.component_field, ts,
           r.element_type, sqlite::Blob{r.data_hash.bytes}, sqlite::Blob{features.bytes}),
       "insert association row");
  // Must directly follow the association insert, because the feature inserts above move the
  // connection's last rowid too.
  return conn.last_insert_rowid();
}

ContentHash hash_of(uint8_t byte) {
  ContentHash h;
  h.bytes.fill(byte);
  return h;
}

// Writes to the memory backend itself, not through the wrapper, so a failure armed on the wrapper
// cannot hit the setup.
void TimeAxes::put(const ContentHash& hash, const std::vector<Instant>& axis) {
  auto stored = memory.put_timestamps(hash, axis);
  if (!stored) throw std::runtime_error("put time axis: " + stored.error().to_string());
}

}  // namespace kestrava::testing
