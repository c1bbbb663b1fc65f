// Catalog rows as a damaged or foreign catalog file could hold them. Each
// column of an association row or a feature row starts from a value a sound
// catalog holds there; the input keeps it, or puts in its place a fuzzed
// value of the column's own storage class, a NULL, or a value of any class.
// An input that runs out keeps every later column, so the row parsers are
// reached with rows that differ from a sound one in a column or two. They
// answer with a row, an Sqlite error or (for text that is not UTF-8) an
// IntegrityError, never anything else.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "metadata/rows.h"
#include "metadata/sqlite/connection.h"

namespace {

using kestrava::TimeSeriesError;
using kestrava::fuzz::require;
using kestrava::sqlite::Blob;
using kestrava::sqlite::Connection;
using kestrava::sqlite::Statement;

Connection& connection() {
  static Connection conn =
      *Connection::open(":memory:", kestrava::sqlite::OpenMode::ReadWriteCreate, false);
  return conn;
}

// "SELECT ?1, ?2, ..., ?n".
std::string select_of(size_t n) {
  std::string sql = "SELECT ";
  for (size_t i = 1; i <= n; ++i) sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
  return sql;
}

const std::vector<uint8_t> kHash(32, 0xab);

// std::monostate stands for NULL.
using Value = std::variant<std::monostate, int64_t, double, std::string, std::vector<uint8_t>>;

// The association row of a sound catalog, in the parser's column order.
const std::vector<Value> kMetaRow = {
    kHash,                                 // features_hash
    int64_t{42},                           // owner_id
    std::string("Generator"),              // owner_type
    int64_t{0},                            // owner_category
    int64_t{4},                            // time_series_type
    std::string("max_active_power"),       // name
    kHash,                                 // data_hash
    std::string("2024-01-01T00:00:00Z"),   // initial_timestamp
    std::string("PT1H"),                   // resolution
    int64_t{24},                           // length
    std::string("PT24H"),                  // horizon
    std::string("PT1H"),                   // interval
    int64_t{2},                            // count
    kHash,                                 // timestamps_hash
    std::string("MW"),                     // units
    std::string("power"),                  // quantity_kind
    std::string("natural_units"),          // unit_system
    std::string("Europe/Berlin"),          // time_reference
    std::string("max_active_power"),       // component_field
    std::string("[0.1,0.5,0.9]"),          // percentiles_json
    std::string("f64"),                    // element_type
    std::string("[2,3]"),                  // element_shape
    std::string("{\"source\":\"model\"}"),  // application_data
    int64_t{7},                            // id
};

// A feature row of each value kind.
std::vector<Value> feature_row(const std::string& kind) {
  return {kHash, std::string("scenario"), kind, int64_t{2030}, 0.5, int64_t{1},
          std::string("high")};
}

Value any_value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return std::monostate{};
    case 1: return in.ConsumeIntegral<int64_t>();
    case 2: return in.ConsumeIntegralInRange<int64_t>(-2, 40);
    case 3: return in.ConsumeFloatingPoint<double>();
    case 4: return in.ConsumeRandomLengthString(96);
    default: return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 40));
  }
}

// A fuzzed value of the same storage class as `sound`.
Value same_class(FuzzedDataProvider& in, const Value& sound) {
  switch (sound.index()) {
    case 1: return in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(-2, 40)
                                    : in.ConsumeIntegral<int64_t>();
    case 2: return in.ConsumeFloatingPoint<double>();
    case 3: return in.ConsumeRandomLengthString(128);
    case 4: return in.ConsumeBytes<uint8_t>(in.ConsumeBool() ? 32 : in.ConsumeIntegralInRange<size_t>(0, 40));
    default: return std::monostate{};
  }
}

bool bind_value(Statement& stmt, int i, const Value& v) {
  struct Binder {
    Statement& stmt;
    int i;
    bool operator()(std::monostate) const { return stmt.bind(i, std::nullopt).has_value(); }
    bool operator()(int64_t x) const { return stmt.bind(i, x).has_value(); }
    bool operator()(double x) const { return stmt.bind(i, x).has_value(); }
    bool operator()(const std::string& x) const { return stmt.bind(i, x).has_value(); }
    bool operator()(const std::vector<uint8_t>& x) const {
      return stmt.bind(i, Blob{x}).has_value();
    }
  };
  return std::visit(Binder{stmt, i}, v);
}

void refused_as_stored_row(const TimeSeriesError& error, const char* property) {
  const bool expected = error.is(TimeSeriesError::Kind::Sqlite) ||
                        error.is(TimeSeriesError::Kind::IntegrityError);
  if (!expected) std::fprintf(stderr, "refused with: %s\n", error.to_string().c_str());
  require(expected, property);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const kKinds[] = {"int", "float", "bool", "str"};
  const int which = in.ConsumeIntegralInRange<int>(0, 4);
  const std::vector<Value> sound = which == 0 ? kMetaRow : feature_row(kKinds[which - 1]);
  auto stmt = connection().prepare(select_of(sound.size()));
  require(stmt.has_value(), "the select prepares");
  for (size_t i = 0; i < sound.size(); ++i) {
    Value v;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: v = sound[i]; break;
      case 1: v = same_class(in, sound[i]); break;
      case 2: v = std::monostate{}; break;
      default: v = any_value(in); break;
    }
    require(bind_value(*stmt, static_cast<int>(i) + 1, v), "a value binds");
  }
  auto ready = stmt->step();
  require(ready.has_value() && *ready, "the select gives its row");
  if (which == 0) {
    auto row = kestrava::metadata::parse_meta_row(*stmt);
    if (!row) refused_as_stored_row(row.error(), "a refused association row is a stored row's error");
  } else {
    auto row = kestrava::metadata::parse_feature_row(*stmt);
    if (!row) refused_as_stored_row(row.error(), "a refused feature row is a stored row's error");
  }
  return 0;
}
