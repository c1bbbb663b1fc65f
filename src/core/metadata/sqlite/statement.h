// Statement: one prepared SQLite statement with positional (?N) parameters and
// typed column reads. Every caller value reaches SQL through a bound parameter.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "metadata/sqlite/sqlite_error.h"

struct sqlite3_stmt;

namespace kestrava::sqlite {

// SQLite's SQLITE_RANGE, kept here so this header need not include sqlite3.h.
inline constexpr int kSqliteRange = 25;

// Bytes bound as a BLOB (a plain byte span would be ambiguous with text).
struct Blob {
  std::span<const uint8_t> bytes;
};

class Statement {
 public:
  Statement() = default;
  // Takes ownership of a prepared statement; finalizes it when dropped.
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter ?index (counted from 1). An unsigned value above the
  // signed 64-bit range fails as SQLITE_RANGE rather than wrapping.
  Status bind(int index, std::nullopt_t);
  Status bind(int index, double value);
  Status bind(int index, std::string_view text);
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind(int index, Blob blob);
  template <std::integral T>
  Status bind(int index, T value);
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status;
    ((status = status ? bind(++index, args) : status), ...);
    return status;
  }

  // Runs one step: true when a row is ready to read, false when done.
  Result<bool> step();
  // Steps until done, discarding any rows.
  Status run();
  // Rewinds the statement and clears its bindings so it can run again.
  void reset();

  // Typed reads of the current row's column `i` (counted from 0). A value of
  // another storage class, or NULL where a value is required, is a column-type
  // error; an integer read as a double converts. Text that is not UTF-8 is
  // IntegrityError naming the file and the column.
  int column_count() const;
  StorageClass column_class(int i) const;
  Result<int64_t> get_i64(int i) const;
  Result<std::optional<int64_t>> get_opt_i64(int i) const;
  Result<double> get_f64(int i) const;
  Result<std::optional<double>> get_opt_f64(int i) const;
  Result<std::string> get_text(int i) const;
  Result<std::optional<std::string>> get_opt_text(int i) const;
  Result<std::vector<uint8_t>> get_blob(int i) const;
  Result<std::optional<std::vector<uint8_t>>> get_opt_blob(int i) const;

  bool valid() const { return stmt_ != nullptr; }
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Status bind_i64(int index, int64_t value);
  Status check_bind(int rc) const;
  Status expect_class(int i, StorageClass expected) const;
  sqlite3_stmt* stmt_ = nullptr;
};

template <std::integral T>
Status Statement::bind(int index, T value) {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
    if (value > static_cast<T>(INT64_MAX))
      return fail(TimeSeriesError::sqlite(
          fmt::format("integer {} does not fit in a signed 64-bit parameter", value),
          kSqliteRange));
  }
  return bind_i64(index, static_cast<int64_t>(value));
}

}  // namespace kestrava::sqlite
