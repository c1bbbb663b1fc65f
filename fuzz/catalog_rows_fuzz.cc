// Catalog rows as a damaged or foreign catalog file could hold them: every
// column of an association row and of a feature row takes a value of any
// storage class and content, and the row parsers answer with a row or an
// error, never anything else.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "metadata/rows.h"
#include "metadata/sqlite/connection.h"

namespace {

using kestrava::sqlite::Blob;
using kestrava::sqlite::Connection;
using kestrava::sqlite::Statement;

Connection& connection() {
  static Connection conn =
      *Connection::open(":memory:", kestrava::sqlite::OpenMode::ReadWriteCreate, false);
  return conn;
}

// "SELECT ?1, ?2, ..., ?n".
std::string select_of(int n) {
  std::string sql = "SELECT ";
  for (int i = 1; i <= n; ++i) sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
  return sql;
}

// Binds ?1..?n from the input, each a NULL, an integer, a real, a text or a
// blob. Integers favour small values, which is what ids and counts hold.
bool bind_row(FuzzedDataProvider& in, Statement& stmt, int n) {
  for (int i = 1; i <= n; ++i) {
    bool ok = true;
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: ok = stmt.bind(i, std::nullopt).has_value(); break;
      case 1: ok = stmt.bind(i, in.ConsumeIntegral<int64_t>()).has_value(); break;
      case 2: ok = stmt.bind(i, in.ConsumeIntegralInRange<int64_t>(-2, 40)).has_value(); break;
      case 3: ok = stmt.bind(i, in.ConsumeFloatingPoint<double>()).has_value(); break;
      case 4: ok = stmt.bind(i, in.ConsumeRandomLengthString(96)).has_value(); break;
      case 5: {
        const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 40));
        ok = stmt.bind(i, Blob{bytes}).has_value();
        break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool feature_row = in.ConsumeBool();
  const int columns = feature_row ? 7 : 24;
  auto stmt = connection().prepare(select_of(columns));
  if (!stmt || !bind_row(in, *stmt, columns)) return 0;
  auto ready = stmt->step();
  if (!ready || !*ready) return 0;
  if (feature_row) {
    (void)kestrava::metadata::parse_feature_row(*stmt);
  } else {
    (void)kestrava::metadata::parse_meta_row(*stmt);
  }
  return 0;
}
