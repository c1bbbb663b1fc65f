// TimeSeriesError: the engine's one error enumeration, and the Result alias and
// propagation macros every fallible engine operation uses.
#pragma once

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace kestrava {

class TimeSeriesError {
 public:
  // The variants in their fixed order; the order is also their number.
  enum class Kind : uint8_t {
    NotFound,
    OwnerMismatch,
    DuplicateTimeSeries,
    DuplicateAssociation,
    DuplicateAssociationId,
    InvalidParameter,
    IntegrityError,
    IncompatibleFormat,
    CatalogMigrationRequired,
    CatalogTooNew,
    MismatchedArtifact,
    StoreExists,
    StoreInUse,
    ReadOnlyStore,
    ConnectionError,
    Io,
    Sqlite,
    Serde,
  };
  static constexpr int kVariantCount = 18;

  static TimeSeriesError not_found();
  static TimeSeriesError owner_mismatch(int64_t id, int64_t expected_id,
                                        std::string_view expected_category,
                                        int64_t actual_id,
                                        std::string_view actual_category);
  static TimeSeriesError duplicate_time_series();
  static TimeSeriesError duplicate_association(std::string text);
  static TimeSeriesError duplicate_association_id(int64_t id);
  static TimeSeriesError invalid_parameter(std::string text);
  static TimeSeriesError integrity(std::string text);
  static TimeSeriesError incompatible_format(std::string found,
                                             std::string expected);
  static TimeSeriesError catalog_migration_required(int64_t found,
                                                    int64_t expected);
  static TimeSeriesError catalog_too_new(int64_t found, int64_t expected);
  static TimeSeriesError mismatched_artifact(std::string h5,
                                             std::string sqlite);
  static TimeSeriesError store_exists(std::string path);
  static TimeSeriesError store_in_use(std::string path);
  static TimeSeriesError read_only_store();
  static TimeSeriesError connection(std::string text);
  // The wrapping variants keep the wrapped error's own text and code: an
  // errno value for Io, SQLite's extended result code for Sqlite, 0 for Serde.
  static TimeSeriesError io(std::string text, int code = 0);
  static TimeSeriesError sqlite(std::string text, int code = 0);
  static TimeSeriesError serde(std::string text);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // The user-facing display: the variant's text with its payload inserted.
  std::string to_string() const;
  // The display without the variant's prefix, for the variants whose payload
  // is one text ("x" for InvalidParameter("x")); the whole display otherwise.
  std::string payload_text() const;
  // A debugging print naming the variant and its fields.
  std::string debug() const;
  static std::string_view kind_name(Kind k);

  // Payload fields; which are meaningful depends on the variant.
  const std::string& text() const { return text_; }  // one-text payloads
  const std::string& path() const { return text_; }  // StoreExists, StoreInUse
  int64_t id() const { return a_; }  // OwnerMismatch, DuplicateAssociationId
  int64_t expected_id() const { return b_; }
  int64_t actual_id() const { return c_; }
  const std::string& expected_category() const { return s1_; }
  const std::string& actual_category() const { return s2_; }
  // IncompatibleFormat: found/expected versions; MismatchedArtifact: h5/sqlite.
  const std::string& found_text() const { return s1_; }
  const std::string& expected_text() const { return s2_; }
  const std::string& h5() const { return s1_; }
  const std::string& sqlite_stamp() const { return s2_; }
  // CatalogMigrationRequired, CatalogTooNew.
  int64_t found_revision() const { return a_; }
  int64_t expected_revision() const { return b_; }
  // Io: errno; Sqlite: extended result code.
  int code() const { return static_cast<int>(a_); }

  friend bool operator==(const TimeSeriesError&,
                         const TimeSeriesError&) = default;

 private:
  explicit TimeSeriesError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;
  std::string s1_;
  std::string s2_;
  int64_t a_ = 0;
  int64_t b_ = 0;
  int64_t c_ = 0;
};

template <class T>
using Result = std::expected<T, TimeSeriesError>;
using Status = std::expected<void, TimeSeriesError>;

// The value constructors and validators of the data model report a message
// text; where the refusal crosses into the engine's errors,
// as_invalid_parameter or as_integrity_error gives it the kind that fits.
template <class T>
using MsgResult = std::expected<T, std::string>;

inline std::unexpected<TimeSeriesError> fail(TimeSeriesError e) {
  return std::unexpected(std::move(e));
}
inline std::unexpected<std::string> fail_msg(std::string m) {
  return std::unexpected(std::move(m));
}
template <class... Args>
std::unexpected<TimeSeriesError> invalid(fmt::format_string<Args...> f,
                                         Args&&... args) {
  return std::unexpected(TimeSeriesError::invalid_parameter(
      fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
std::unexpected<TimeSeriesError> integrity(fmt::format_string<Args...> f,
                                           Args&&... args) {
  return std::unexpected(TimeSeriesError::integrity(
      fmt::format(f, std::forward<Args>(args)...)));
}

namespace error_detail {
template <class T>
Result<T> with_kind(MsgResult<T>&& r, TimeSeriesError (*kind)(std::string)) {
  if (!r) return std::unexpected(kind(std::move(r).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}
}  // namespace error_detail

// A data-model refusal of a caller's value: the message as InvalidParameter.
template <class T>
Result<T> as_invalid_parameter(MsgResult<T> r) {
  return error_detail::with_kind(std::move(r), &TimeSeriesError::invalid_parameter);
}

// A data-model refusal of a stored value (the catalog or the array file
// contradicts itself): the message as IntegrityError.
template <class T>
Result<T> as_integrity_error(MsgResult<T> r) {
  return error_detail::with_kind(std::move(r), &TimeSeriesError::integrity);
}

// A broken internal invariant. It is thrown, not returned: the operation
// cannot continue, and the Python layer turns it into an exception.
class FatalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};
[[noreturn]] void fatal(std::string message);

}  // namespace kestrava

template <>
struct fmt::formatter<kestrava::TimeSeriesError> : formatter<std::string_view> {
  auto format(const kestrava::TimeSeriesError& e, format_context& ctx) const {
    return formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

#define KESTRAVA_CONCAT_INNER(a, b) a##b
#define KESTRAVA_CONCAT(a, b) KESTRAVA_CONCAT_INNER(a, b)

// KESTRAVA_TRY(auto x, expr): evaluates expr (an std::expected); on error
// returns the error from the enclosing function, else binds the value. Each
// use names its temporary apart (__COUNTER__), so two on one line, or in one
// macro expansion, do not collide.
#define KESTRAVA_TRY(decl, expr) \
  KESTRAVA_TRY_IMPL(decl, expr, KESTRAVA_CONCAT(kestrava_try_, __COUNTER__))
#define KESTRAVA_TRY_IMPL(decl, expr, tmp)                 \
  auto tmp = (expr);                                       \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)

// KESTRAVA_TRY_VOID(expr): evaluates expr; on error returns it.
#define KESTRAVA_TRY_VOID(expr) \
  KESTRAVA_TRY_VOID_IMPL(expr, KESTRAVA_CONCAT(kestrava_try_void_, __COUNTER__))
#define KESTRAVA_TRY_VOID_IMPL(expr, tmp)                       \
  do {                                                          \
    auto tmp = (expr);                                          \
    if (!tmp) return std::unexpected(std::move(tmp).error());   \
  } while (0)
