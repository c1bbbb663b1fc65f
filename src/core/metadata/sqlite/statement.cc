/*
 * Wraps one prepared statement through its cycle: bind parameters, step through rows, read
 * columns, then reset for another use. Parameters count from 1 and columns from 0. The getters
 * check the stored class before reading, because SQLite would otherwise convert silently, and they
 * return copies that outlive the row.
 */
#include "metadata/sqlite/statement.h"

#include <sqlite3.h>

#include "text.h"

namespace kestrava::sqlite {
namespace {

// A nullable read: NULL is nothing, any other value goes through `get`.
template <class T>
Result<std::optional<T>> optional_of(const Statement& stmt, int i,
                                     Result<T> (Statement::*get)(int) const) {
  // Tested first, because the plain getter would refuse NULL as the wrong class.
  if (stmt.column_class(i) == StorageClass::Null) return std::optional<T>();
  KESTRAVA_TRY(T value, (stmt.*get)(i));
  return std::optional<T>(std::move(value));
}

}  // namespace

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test, self-assignment would finalize the statement and then keep the dead
  // pointer.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

// Finalizing a null pointer does nothing, so a moved-from statement needs no test.
Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  // The database handle is looked up from the statement, so no connection has to be kept beside
  // it.
  return fail(last_error(sqlite3_db_handle(stmt_), rc));
}

Status Statement::bind(int index, std::nullopt_t) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

Status Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_i64(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind(int index, std::string_view text) {
  // The bytes are bound as they are: a path or name that is not valid UTF-8
  // must reach SQLite unchanged, not with replacement characters.
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, Blob blob) {
  // A null data pointer would bind NULL, so an empty blob is a zero blob.
  if (blob.bytes.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so the caller's buffer
  // need not live until the step.
  return check_bind(sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(),
                                        SQLITE_TRANSIENT));
}

// True means a row is ready for the getters, false that the statement has finished; its columns
// can be read only after true.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(last_error(sqlite3_db_handle(stmt_), rc));
}

// Steps until done rather than once, since a statement that returns rows has not finished at its
// first one. It does not reset the statement, which must happen before new values are bound.
Status Statement::run() {
  for (;;) {
    KESTRAVA_TRY(const bool row, step());
    if (!row) return {};
  }
}

void Statement::reset() {
  // The result is ignored: it only repeats the failure of the last step, which step() already
  // returned.
  sqlite3_reset(stmt_);
  // A reset keeps the bindings; without this call, a parameter left unbound in the next use would
  // silently take its old value.
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

StorageClass Statement::column_class(int i) const {
  // Must run before a value is read in another type, because the reported type is undefined after
  // a conversion.
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return StorageClass::Integer;
    case SQLITE_FLOAT:
      return StorageClass::Real;
    case SQLITE_TEXT:
      return StorageClass::Text;
    case SQLITE_BLOB:
      return StorageClass::Blob;
    default:
      return StorageClass::Null;
  }
}

Status Statement::expect_class(int i, StorageClass expected) const {
  const StorageClass found = column_class(i);
  if (found == expected) return {};
  // SQLite can hold a whole number as an integer where a real is wanted, so get_f64 reads a stored
  // 3 as 3.0. The reverse is refused: get_i64 fails on 3.5.
  if (expected == StorageClass::Real && found == StorageClass::Integer) return {};
  const char* name = sqlite3_column_name(stmt_, i);
  return fail(column_type_error(i, name != nullptr ? name : "?", expected, found));
}

Result<int64_t> Statement::get_i64(int i) const {
  KESTRAVA_TRY_VOID(expect_class(i, StorageClass::Integer));
  return sqlite3_column_int64(stmt_, i);
}

Result<std::optional<int64_t>> Statement::get_opt_i64(int i) const {
  return optional_of(*this, i, &Statement::get_i64);
}

Result<double> Statement::get_f64(int i) const {
  KESTRAVA_TRY_VOID(expect_class(i, StorageClass::Real));
  return sqlite3_column_double(stmt_, i);
}

Result<std::optional<double>> Statement::get_opt_f64(int i) const {
  return optional_of(*this, i, &Statement::get_f64);
}

Result<std::string> Statement::get_text(int i) const {
  KESTRAVA_TRY_VOID(expect_class(i, StorageClass::Text));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // Asked for after the text, so the length is that of the UTF-8 form. Using it rather than a
  // terminator keeps NUL bytes inside the text.
  const int n = sqlite3_column_bytes(stmt_, i);
  std::string text = p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
  // SQLite hands back whatever bytes were stored as text; everything above
  // this layer relies on text being UTF-8.
  if (!text::is_utf8(text)) {
    const char* name = sqlite3_column_name(stmt_, i);
    // The name is null or empty for a database without a file, which the message then calls "in
    // memory".
    const char* file = sqlite3_db_filename(sqlite3_db_handle(stmt_), "main");
    return integrity(
        "the catalog {} holds text that is not UTF-8 in column {} ({}); the file is damaged or "
        "was written by another program",
        file != nullptr && *file != '\0' ? file : "in memory", i, name != nullptr ? name : "?");
  }
  return text;
}

Result<std::optional<std::string>> Statement::get_opt_text(int i) const {
  return optional_of(*this, i, &Statement::get_text);
}

Result<std::vector<uint8_t>> Statement::get_blob(int i) const {
  KESTRAVA_TRY_VOID(expect_class(i, StorageClass::Blob));
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  // SQLite returns a null pointer for a zero-length blob; NULL itself was already refused by the
  // class check.
  if (p == nullptr) return std::vector<uint8_t>();
  return std::vector<uint8_t>(p, p + n);
}

// Keeps NULL and empty apart: NULL gives no value, a zero-length blob an empty vector.
Result<std::optional<std::vector<uint8_t>>> Statement::get_opt_blob(int i) const {
  return optional_of(*this, i, &Statement::get_blob);
}

}  // namespace kestrava::sqlite
