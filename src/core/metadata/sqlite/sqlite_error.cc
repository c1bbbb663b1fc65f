/*
 * Builds the errors that the connection and statement code return, and sorts them by SQLite result
 * code. Codes are kept in extended form, so the tests compare only the low byte, which holds the
 * primary code.
 */
#include "metadata/sqlite/sqlite_error.h"

#include <sqlite3.h>

namespace kestrava::sqlite {

std::string_view storage_class_name(StorageClass c) {
  switch (c) {
    case StorageClass::Null:
      return "null";
    case StorageClass::Integer:
      return "integer";
    case StorageClass::Real:
      return "real";
    case StorageClass::Text:
      return "text";
    case StorageClass::Blob:
      return "blob";
  }
  // The switch has no default; only a value outside the enumeration gets here.
  fatal("unknown storage class");
}

// Call it right after the failure, since a later call on the same handle can replace the code and
// message.
TimeSeriesError last_error(sqlite3* db, int rc) {
  if (db == nullptr) return TimeSeriesError::sqlite(sqlite3_errstr(rc), rc);
  // Where the handle records no error, the caller's rc is kept so that the result never carries
  // SQLITE_OK in place of a failure code.
  const int code = sqlite3_extended_errcode(db);
  return TimeSeriesError::sqlite(sqlite3_errmsg(db), code != SQLITE_OK ? code : rc);
}

bool is_constraint_violation(const TimeSeriesError& e) {
  // SQLITE_CONSTRAINT_UNIQUE is 2067, or 8 * 256 + 19, and masks to 19, SQLITE_CONSTRAINT.
  return (e.code() & 0xff) == SQLITE_CONSTRAINT;
}

bool is_cant_open(const TimeSeriesError& e) {
  return e.is(TimeSeriesError::Kind::Sqlite) && (e.code() & 0xff) == SQLITE_CANTOPEN;
}

bool is_read_only(const TimeSeriesError& e) {
  return e.is(TimeSeriesError::Kind::Sqlite) && (e.code() & 0xff) == SQLITE_READONLY;
}

bool is_busy(const TimeSeriesError& e) {
  return e.is(TimeSeriesError::Kind::Sqlite) && (e.code() & 0xff) == SQLITE_BUSY;
}

TimeSeriesError column_type_error(int position, std::string_view column_name,
                                  StorageClass expected, StorageClass found) {
  // "an integer", "a text".
  const auto article = [](StorageClass c) { return c == StorageClass::Integer ? "an" : "a"; };
  // An integer in column 2, "name", read as text gives "column 2 (name) holds an integer value
  // where a text value is required".
  return TimeSeriesError::sqlite(
      fmt::format("column {} ({}) holds {} {} value where {} {} value is required", position,
                  column_name, article(found), storage_class_name(found), article(expected),
                  storage_class_name(expected)),
      SQLITE_MISMATCH);
}

TimeSeriesError conversion_error(int position, StorageClass read_as,
                                 std::string_view message) {
  return TimeSeriesError::sqlite(
      fmt::format("conversion of column {} ({}) failed: {}", position,
                  storage_class_name(read_as), message),
      SQLITE_MISMATCH);
}

}  // namespace kestrava::sqlite
