// TimeSeriesError: the engine's one error type, a kind with its typed details,
// and the Result alias and propagation macros every fallible engine operation
// uses.
#pragma once

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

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

  // The typed details a kind carries beside its text. A kind whose payload
  // is one text (or a store's path) carries none.
  //
  // OwnerMismatch: association `id` belongs to another owner than expected.
  struct AssociationOwners {
    int64_t id = 0;
    int64_t expected_id = 0;
    std::string expected_category;
    int64_t actual_id = 0;
    std::string actual_category;
    friend bool operator==(const AssociationOwners&, const AssociationOwners&) = default;
  };
  // DuplicateAssociationId: the explicit id already in use.
  struct AssociationId {
    int64_t id = 0;
    friend bool operator==(const AssociationId&, const AssociationId&) = default;
  };
  // IncompatibleFormat: the array file's on-disk format and the one this
  // build reads.
  struct FormatVersions {
    std::string found;
    std::string expected;
    friend bool operator==(const FormatVersions&, const FormatVersions&) = default;
  };
  // CatalogMigrationRequired, CatalogTooNew: the catalog's revision and the
  // one this build writes.
  struct CatalogRevisions {
    int64_t found = 0;
    int64_t expected = 0;
    friend bool operator==(const CatalogRevisions&, const CatalogRevisions&) = default;
  };
  // MismatchedArtifact: the generation stamps the two files carry.
  struct ArtifactStamps {
    std::string h5;
    std::string sqlite;
    friend bool operator==(const ArtifactStamps&, const ArtifactStamps&) = default;
  };
  // Io: the errno value; Sqlite: SQLite's extended result code (0 for none).
  struct SystemCode {
    int code = 0;
    friend bool operator==(const SystemCode&, const SystemCode&) = default;
  };
  // StoreExists: the store is another process's, which made it or is
  // making it at the same moment as the refused call, or has it open.
  struct AnotherProcess {
    friend bool operator==(const AnotherProcess&, const AnotherProcess&) = default;
  };
  // StoreExists: what is at the path is no store with its catalog (a file
  // without a catalog beside it that a create cannot take): `found` says
  // what it is, and what would replace it.
  struct FoundThere {
    std::string found;
    friend bool operator==(const FoundThere&, const FoundThere&) = default;
  };
  using Detail = std::variant<std::monostate, AssociationOwners, AssociationId, FormatVersions,
                              CatalogRevisions, ArtifactStamps, SystemCode, AnotherProcess,
                              FoundThere>;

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
  // StoreExists for a store at `path` that another process made or is
  // making there at the same moment as the refused call, or has open: its
  // text says so, and advises no replacing create.
  static TimeSeriesError store_of_another_process(std::string path);
  // StoreExists for what is at `path` without being a store with its
  // catalog: its text is `found`, which says what it is and what would
  // replace it.
  static TimeSeriesError found_at_store_path(std::string path, std::string found);
  static TimeSeriesError store_in_use(std::string path);
  static TimeSeriesError read_only_store();
  static TimeSeriesError connection(std::string text);
  // The wrapping variants keep the wrapped error's own text and code: an
  // errno value for Io, SQLite's extended result code for Sqlite, 0 for Serde.
  static TimeSeriesError io(std::string text, int code = 0);
  // Io (EPERM) for a write in a process forked from process `owner`, which
  // opened the store: the inherited handle never writes, and the text says
  // how the child gets one that does.
  static TimeSeriesError forked_writer(int64_t owner);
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

  // The typed details; std::monostate for the kinds that carry none.
  const Detail& detail() const { return detail_; }

  // The payload fields by name. A field the kind does not carry reads empty
  // (or 0).
  const std::string& text() const { return text_; }  // one-text payloads
  const std::string& path() const { return text_; }  // StoreExists, StoreInUse
  // OwnerMismatch, DuplicateAssociationId.
  int64_t id() const;
  int64_t expected_id() const { return detail_or_none<AssociationOwners>().expected_id; }
  int64_t actual_id() const { return detail_or_none<AssociationOwners>().actual_id; }
  const std::string& expected_category() const {
    return detail_or_none<AssociationOwners>().expected_category;
  }
  const std::string& actual_category() const {
    return detail_or_none<AssociationOwners>().actual_category;
  }
  // IncompatibleFormat.
  const std::string& found_text() const { return detail_or_none<FormatVersions>().found; }
  const std::string& expected_text() const { return detail_or_none<FormatVersions>().expected; }
  // MismatchedArtifact.
  const std::string& h5() const { return detail_or_none<ArtifactStamps>().h5; }
  const std::string& sqlite_stamp() const { return detail_or_none<ArtifactStamps>().sqlite; }
  // CatalogMigrationRequired, CatalogTooNew.
  int64_t found_revision() const { return detail_or_none<CatalogRevisions>().found; }
  int64_t expected_revision() const { return detail_or_none<CatalogRevisions>().expected; }
  // Io: errno; Sqlite: extended result code.
  int code() const { return detail_or_none<SystemCode>().code; }

  friend bool operator==(const TimeSeriesError&,
                         const TimeSeriesError&) = default;

 private:
  explicit TimeSeriesError(Kind k, std::string text = {}, Detail detail = {})
      : kind_(k), text_(std::move(text)), detail_(std::move(detail)) {}

  // The kind's details of type D, or D's empty value when it carries others.
  template <class D>
  const D& detail_or_none() const {
    static const D none{};
    const D* d = std::get_if<D>(&detail_);
    return d != nullptr ? *d : none;
  }

  Kind kind_;
  // The one-text payload, or a store's path.
  std::string text_;
  Detail detail_;
};

template <class T>
using Result = std::expected<T, TimeSeriesError>;
using Status = std::expected<void, TimeSeriesError>;

inline std::unexpected<TimeSeriesError> fail(TimeSeriesError e) {
  return std::unexpected(std::move(e));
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

// A data-model check refuses a caller's value as InvalidParameter; met by a
// value read back from the store (the catalog or the array file contradicts
// itself), the same refusal is an IntegrityError with the same text. Other
// errors pass unchanged.
template <class T>
Result<T> as_integrity_error(Result<T> r) {
  if (!r && r.error().is(TimeSeriesError::Kind::InvalidParameter))
    return fail(TimeSeriesError::integrity(r.error().text()));
  return r;
}

// A broken internal invariant. It is thrown, not returned: the operation
// cannot continue, and the Python layer turns it into an exception.
class FatalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};
[[noreturn]] void fatal(std::string message);

// Io carrying the operating system's text for `err` and the errno itself:
// "{text} (os error {err})".
TimeSeriesError os_error(int err);

}  // namespace kestrava

template <>
struct fmt::formatter<kestrava::TimeSeriesError> : formatter<std::string_view> {
  auto format(const kestrava::TimeSeriesError& e, format_context& ctx) const {
    return formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

// Pastes its arguments after expanding them (a ## alone would paste the
// macro names themselves, __COUNTER__ included).
#define KESTRAVA_PASTE(a, b) a##b
#define KESTRAVA_CONCAT(a, b) KESTRAVA_PASTE(a, b)

// KESTRAVA_TRY(auto x, expr): evaluates expr (an std::expected); on error
// returns the error from the enclosing function, else binds the value. Each
// use names its temporary apart (__COUNTER__), so two on one line, or in one
// macro expansion, do not collide.
#define KESTRAVA_TRY(decl, expr) \
  KESTRAVA_TRY_IMPL(decl, expr, KESTRAVA_CONCAT(kestrava_try_, __COUNTER__))
#define KESTRAVA_TRY_IMPL(decl, expr, result)                     \
  auto result = (expr);                                           \
  if (!result) return std::unexpected(std::move(result).error()); \
  decl = std::move(*result)

// KESTRAVA_TRY_VOID(expr): evaluates expr; on error returns it.
#define KESTRAVA_TRY_VOID(expr) \
  KESTRAVA_TRY_VOID_IMPL(expr, KESTRAVA_CONCAT(kestrava_try_void_, __COUNTER__))
#define KESTRAVA_TRY_VOID_IMPL(expr, result)                        \
  do {                                                              \
    auto result = (expr);                                           \
    if (!result) return std::unexpected(std::move(result).error()); \
  } while (0)
