// The SQLite layer's failures as engine errors: SQLite's own failures keep its
// message and extended result code; row readers report columns that hold the
// wrong storage class or a value that does not convert.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

struct sqlite3;

namespace kestrava::sqlite {

// The five storage classes a column value can have.
enum class StorageClass { Null, Integer, Real, Text, Blob };

// "null", "integer", "real", "text" or "blob".
std::string_view storage_class_name(StorageClass c);

// The connection's most recent failure as a Sqlite error carrying SQLite's
// message and extended result code; `rc` stands in when `db` is null.
TimeSeriesError last_error(sqlite3* db, int rc);

// Whether `e` is SQLite's refusal of a constraint (any extended code of
// SQLITE_CONSTRAINT).
bool is_constraint_violation(const TimeSeriesError& e);

// Whether `e` is SQLite's failure to open a database or log file (any
// extended code of SQLITE_CANTOPEN: "unable to open database file").
bool is_cant_open(const TimeSeriesError& e);

// Whether `e` is SQLite's refusal to write a database or log it opened
// read-only (SQLITE_READONLY and its extended codes).
bool is_read_only(const TimeSeriesError& e);

// Whether `e` is SQLite's answer that another connection holds the database
// or its log (SQLITE_BUSY and its extended codes: "database is locked").
bool is_busy(const TimeSeriesError& e);

// A column read with the wrong storage class (or NULL where a value is
// required), naming the column's position and name.
TimeSeriesError column_type_error(int position, std::string_view column_name,
                                  StorageClass expected, StorageClass found);

// A column value of the right storage class that does not convert into the
// engine's value; `message` says why.
TimeSeriesError conversion_error(int position, StorageClass read_as,
                                 std::string_view message);

}  // namespace kestrava::sqlite
