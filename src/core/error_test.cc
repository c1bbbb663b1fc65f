/*
 * Pins down the behaviour of the error type and of the helpers that carry it through results. Two
 * tables pair an error of each kind with the texts it should produce, and a loop checks the rows
 * against the numeric order of the kinds. Smaller tests then cover the typed details, equality,
 * the try macros, the turning of invalid-parameter errors into integrity errors, and the fatal
 * path. The macros return from the function they stand in, so small functions returning Result or
 * Status host them and the tests call those.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrava {
namespace {

using K = TimeSeriesError::Kind;

// One row: an error, the kind it must report and its whole display text. The row's position in the
// table counts too, as it must equal the kind's numeric value.
struct DisplayCase {
  TimeSeriesError error;
  K kind;
  std::string display;
};

// Rows follow the numeric order of Kind, starting at 0, so a new kind needs its row at the
// matching place, here and in the payload table.
TEST(TimeSeriesError, EveryVariantDisplaysItsText) {
  // In the owner mismatch row the arguments run id, expected id and category, then actual id and
  // category, while the text names the actual owner 5 before the expected owner 3. Distinct
  // numbers make a swapped pair show up.
  const std::vector<DisplayCase> cases = {
      {TimeSeriesError::not_found(), K::NotFound, "time series not found"},
      {TimeSeriesError::owner_mismatch(7, 3, "Component", 5, "SupplementalAttribute"),
       K::OwnerMismatch,
       "association 7 belongs to owner 5 (SupplementalAttribute), not to the expected owner 3 "
       "(Component)"},
      {TimeSeriesError::duplicate_time_series(), K::DuplicateTimeSeries,
       "a time series with the same key already exists"},
      {TimeSeriesError::duplicate_association("x"), K::DuplicateAssociation,
       "duplicate association: x"},
      {TimeSeriesError::duplicate_association_id(12), K::DuplicateAssociationId,
       "association id 12 is already in use; explicit ids can only be supplied above the "
       "catalog's high-water mark, so a document's own ids fit a fresh store but not one that "
       "has already assigned ids of its own"},
      {TimeSeriesError::invalid_parameter("x"), K::InvalidParameter, "invalid parameter: x"},
      {TimeSeriesError::integrity("x"), K::IntegrityError, "integrity check failed: x"},
      {TimeSeriesError::incompatible_format("2.0.0", "1.1.0"), K::IncompatibleFormat,
       "store was written in on-disk format 2.0.0, but this build reads 1.1.0; the formats are "
       "incompatible and no in-place upgrade is available"},
      {TimeSeriesError::catalog_migration_required(1, 2), K::CatalogMigrationRequired,
       "the store's catalog is at revision 1, but this build writes revision 2; open the store "
       "once for writing (for example with the `kestrava` CLI) to upgrade it in place, then "
       "retry this read-only open"},
      {TimeSeriesError::catalog_too_new(3, 2), K::CatalogTooNew,
       "the store's catalog is at revision 3, which is newer than the revision 2 this build "
       "understands; it was written by a newer kestrava and must not be opened by this one"},
      {TimeSeriesError::mismatched_artifact("aa", "bb"), K::MismatchedArtifact,
       "the HDF5 file and its catalog do not carry the same generation stamp (HDF5: aa, "
       "catalog: bb); they are halves of two different saves, most likely because a save was "
       "interrupted between writing the two files or because one of them was copied, replaced, "
       "or created without the other"},
      {TimeSeriesError::store_exists("/s.h5"), K::StoreExists,
       "a store already exists at /s.h5; creating one there would discard its arrays while "
       "leaving its catalog in place, which reopens as a store whose every array is missing. "
       "Open it instead, or create it with the explicit replacing form if you meant to discard "
       "it"},
      {TimeSeriesError::store_in_use("/s.h5"), K::StoreInUse,
       "the store at /s.h5 is already open in this process; a second handle would read and "
       "write the wrong packed columns. Close the existing handle first"},
      {TimeSeriesError::read_only_store(), K::ReadOnlyStore, "store is read-only"},
      {TimeSeriesError::connection("gone"), K::ConnectionError, "connection error: gone"},
      {TimeSeriesError::io("No such file", 2), K::Io, "io error: No such file"},
      {TimeSeriesError::sqlite("locked", 5), K::Sqlite, "sqlite error: locked"},
      {TimeSeriesError::serde("bad json"), K::Serde, "serialization error: bad json"},
  };
  // Together with the index check in the loop, this proves that each kind value below
  // kVariantCount has exactly one row. It is an ASSERT, so a table of the wrong length stops the
  // test before its rows are compared.
  ASSERT_EQ(cases.size(), static_cast<size_t>(TimeSeriesError::kVariantCount));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(static_cast<size_t>(c.error.kind()), i) << c.display;
    // The index check ties a row to a number; this one ties it to the enumerator's name.
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.display);
    // The fmt formatter must give the same text as to_string(), so messages built either way
    // agree.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

// One row for the two other renderings: the bare payload, meant for wrapping in a message of the
// caller's own, and the debug form with the kind's name and its fields.
struct PrintCase {
  TimeSeriesError error;
  // The payload text; none where it is the whole display.
  std::optional<std::string> payload;
  std::string debug;
};

TEST(TimeSeriesError, EveryVariantPrintsItsPayloadAndDebugText) {
  // Io and Sqlite show their code only in the debug text: "locked" with code 5 has the payload
  // "locked" but prints as Sqlite("locked", code 5). The last row has quotes in its text, which
  // the debug form escapes and the payload leaves as they are.
  const std::vector<PrintCase> cases = {
      {TimeSeriesError::not_found(), std::nullopt, "NotFound"},
      {TimeSeriesError::owner_mismatch(7, 3, "Component", 5, "SupplementalAttribute"),
       std::nullopt,
       "OwnerMismatch { id: 7, expected_id: 3, expected_category: \"Component\", actual_id: 5, "
       "actual_category: \"SupplementalAttribute\" }"},
      {TimeSeriesError::duplicate_time_series(), std::nullopt, "DuplicateTimeSeries"},
      {TimeSeriesError::duplicate_association("x"), "x", "DuplicateAssociation(\"x\")"},
      {TimeSeriesError::duplicate_association_id(12), std::nullopt, "DuplicateAssociationId(12)"},
      {TimeSeriesError::invalid_parameter("x"), "x", "InvalidParameter(\"x\")"},
      {TimeSeriesError::integrity("x"), "x", "IntegrityError(\"x\")"},
      {TimeSeriesError::incompatible_format("2.0.0", "1.1.0"), std::nullopt,
       "IncompatibleFormat { found: \"2.0.0\", expected: \"1.1.0\" }"},
      {TimeSeriesError::catalog_migration_required(1, 2), std::nullopt,
       "CatalogMigrationRequired { found: 1, expected: 2 }"},
      {TimeSeriesError::catalog_too_new(3, 2), std::nullopt,
       "CatalogTooNew { found: 3, expected: 2 }"},
      {TimeSeriesError::mismatched_artifact("aa", "bb"), std::nullopt,
       "MismatchedArtifact { h5: \"aa\", sqlite: \"bb\" }"},
      {TimeSeriesError::store_exists("/s.h5"), std::nullopt, "StoreExists { path: \"/s.h5\" }"},
      {TimeSeriesError::store_in_use("/s.h5"), std::nullopt, "StoreInUse { path: \"/s.h5\" }"},
      {TimeSeriesError::read_only_store(), std::nullopt, "ReadOnlyStore"},
      {TimeSeriesError::connection("gone"), "gone", "ConnectionError(\"gone\")"},
      {TimeSeriesError::io("No such file", 2), "No such file", "Io(\"No such file\", code 2)"},
      {TimeSeriesError::sqlite("locked", 5), "locked", "Sqlite(\"locked\", code 5)"},
      {TimeSeriesError::serde("bad \"json\""), "bad \"json\"", "Serde(\"bad \\\"json\\\"\")"},
  };
  ASSERT_EQ(cases.size(), static_cast<size_t>(TimeSeriesError::kVariantCount));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(static_cast<size_t>(c.error.kind()), i) << c.debug;
    // A row without a payload expects the full display text instead: not_found() yields "time
    // series not found" from both payload_text() and to_string().
    EXPECT_EQ(c.error.payload_text(), c.payload.value_or(c.error.to_string())) << c.debug;
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Checks the stored detail as a whole and then through the accessors, which can be called on an
// error of another kind and give 0 or an empty string there.
TEST(TimeSeriesError, DetailsAreTypedAndReadByName) {
  const auto owners = TimeSeriesError::owner_mismatch(7, 3, "Component", 5, "Attribute");
  // Comparing the whole variant checks both which alternative is held and its field values. The
  // designated initializers must stay in the order in which the struct declares its fields.
  EXPECT_EQ(owners.detail(),
            TimeSeriesError::Detail(TimeSeriesError::AssociationOwners{
                .id = 7,
                .expected_id = 3,
                .expected_category = "Component",
                .actual_id = 5,
                .actual_category = "Attribute"}));
  EXPECT_EQ(owners.id(), 7);
  EXPECT_EQ(owners.expected_id(), 3);
  EXPECT_EQ(owners.expected_category(), "Component");
  EXPECT_EQ(owners.actual_id(), 5);
  EXPECT_EQ(owners.actual_category(), "Attribute");

  EXPECT_EQ(TimeSeriesError::duplicate_association_id(12).id(), 12);
  const auto format = TimeSeriesError::incompatible_format("2.0.0", "1.1.0");
  // Formats are read as text and catalog revisions as numbers, through separate accessors,
  // although both debug forms label the fields found and expected.
  EXPECT_EQ(format.found_text(), "2.0.0");
  EXPECT_EQ(format.expected_text(), "1.1.0");
  const auto revisions = TimeSeriesError::catalog_too_new(3, 2);
  EXPECT_EQ(revisions.found_revision(), 3);
  EXPECT_EQ(revisions.expected_revision(), 2);
  const auto stamps = TimeSeriesError::mismatched_artifact("aa", "bb");
  EXPECT_EQ(stamps.h5(), "aa");
  EXPECT_EQ(stamps.sqlite_stamp(), "bb");
  EXPECT_EQ(TimeSeriesError::io("gone", 2).code(), 2);
  EXPECT_EQ(TimeSeriesError::sqlite("locked", 5).code(), 5);
  EXPECT_EQ(TimeSeriesError::store_in_use("/s.h5").path(), "/s.h5");

  // A kind reads empty for the fields it does not carry.
  const auto plain = TimeSeriesError::invalid_parameter("x");
  // The "x" of an invalid parameter is not part of the detail, which stays monostate; it is
  // reached through the text accessors.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(plain.detail()));
  EXPECT_EQ(plain.code(), 0);
  EXPECT_EQ(plain.id(), 0);
  EXPECT_EQ(plain.found_text(), "");
  EXPECT_EQ(plain.sqlite_stamp(), "");
  // The reverse case: an owner mismatch has a detail but no free text, so its display comes from
  // the fields.
  EXPECT_EQ(owners.text(), "");
  // Equal kinds with unequal details are unequal errors.
  EXPECT_NE(TimeSeriesError::catalog_too_new(3, 2), TimeSeriesError::catalog_too_new(4, 2));
  // The numbers are the same here, 3 and 2, so only the kind can make these errors unequal.
  EXPECT_NE(TimeSeriesError::catalog_too_new(3, 2),
            TimeSeriesError::catalog_migration_required(3, 2));
}

// The display of the first error is "invalid parameter: x", but its payload is just "x". An error
// without a text of its own falls back to its display, so the payload is not empty.
TEST(TimeSeriesError, PayloadTextCarriesNoPrefix) {
  EXPECT_EQ(TimeSeriesError::invalid_parameter("x").payload_text(), "x");
  EXPECT_EQ(TimeSeriesError::sqlite("disk I/O error", 10).payload_text(), "disk I/O error");
  EXPECT_EQ(TimeSeriesError::not_found().payload_text(), "time series not found");
}

// Three shapes appear: a bare name for a kind without fields, braces around named fields, and
// quotes around string values but not numbers.
TEST(TimeSeriesError, DebugNamesVariantAndFields) {
  const auto d = TimeSeriesError::owner_mismatch(7, 3, "Component", 5, "SupplementalAttribute")
                     .debug();
  EXPECT_EQ(d,
            "OwnerMismatch { id: 7, expected_id: 3, expected_category: \"Component\", "
            "actual_id: 5, actual_category: \"SupplementalAttribute\" }");
  EXPECT_EQ(TimeSeriesError::store_in_use("p").debug(), "StoreInUse { path: \"p\" }");
  EXPECT_EQ(TimeSeriesError::mismatched_artifact("a", "b").debug(),
            "MismatchedArtifact { h5: \"a\", sqlite: \"b\" }");
  EXPECT_EQ(TimeSeriesError::incompatible_format("a", "b").debug(),
            "IncompatibleFormat { found: \"a\", expected: \"b\" }");
  EXPECT_EQ(TimeSeriesError::read_only_store().debug(), "ReadOnlyStore");
}

// Refuses odd input with a formatted message. A negative odd number is refused too, since -3 % 2
// is -1, which is nonzero.
Result<int> half(int x) {
  if (x % 2) return invalid("{} is odd", x);
  return x / 2;
}

// Each try either binds the value or returns the error from this function at once. For 8 it goes
// 8, 4, 2; for 6 the first half gives 3 and the second refuses it.
Result<int> quarter(int x) {
  KESTRAVA_TRY(const int h, half(x));
  KESTRAVA_TRY(int q, half(h));
  return q;
}

// Shows the form that drops the value and keeps only the error, so a Result<int> can be passed on
// from a function returning Status.
Status check_even(int x) {
  KESTRAVA_TRY_VOID(half(x));
  return {};
}

TEST(TimeSeriesError, TryMacrosPropagateTheFirstError) {
  EXPECT_EQ(quarter(8), 2);
  // The message names 3, not 6, because the error comes from the second call and arrives
  // unchanged.
  EXPECT_EQ(quarter(6).error(), TimeSeriesError::invalid_parameter("3 is odd"));
  EXPECT_TRUE(check_even(4));
  EXPECT_EQ(check_even(5).error().text(), "5 is odd");
}

// Two tries on one line, as a macro of a caller's own expands them.
#define BOTH_HALVES(a, b, x, y) \
  KESTRAVA_TRY(const int a, half(x)); KESTRAVA_TRY(const int b, half(y))

// Both tries expand on the same source line and in the same scope, so temporaries named from the
// line number alone would clash and this function would not compile.
Result<int> sum_of_halves(int x, int y) {
  BOTH_HALVES(a, b, x, y);
  return a + b;
}

// Compiling is half of the test. The values show that both tries still work: 4 and 6 give 2 + 3 =
// 5, and with 4 and 7 the first succeeds and the second returns its error.
TEST(TimeSeriesError, TryMacrosNameTheirTemporariesApart) {
  EXPECT_EQ(sum_of_halves(4, 6), 5);
  EXPECT_EQ(sum_of_halves(4, 7).error().text(), "7 is odd");
}

Result<int> refuse_odd(int x) {
  if (x % 2 != 0) return invalid("odd");
  return x;
}

// The same refusal means a bad argument when a caller passes the value, and a damaged store when
// the value was read back. as_integrity_error() changes the kind, keeps the text and lets a
// success through with its value.
TEST(TimeSeriesError, RefusalsOfStoredValuesBecomeIntegrityErrors) {
  EXPECT_EQ(as_integrity_error(refuse_odd(2)), 2);
  EXPECT_EQ(refuse_odd(3).error(), TimeSeriesError::invalid_parameter("odd"));
  EXPECT_EQ(as_integrity_error(refuse_odd(3)).error(), TimeSeriesError::integrity("odd"));
  // A Status has no value to pass on, so success must simply stay success.
  EXPECT_TRUE(as_integrity_error(Status()));
  EXPECT_EQ(as_integrity_error(Status(invalid("torn"))).error().to_string(),
            "integrity check failed: torn");
  // Only a refusal of a value changes kind: an error of the storage keeps its own.
  const auto io = TimeSeriesError::io("No such file", 2);
  // Equality covers the detail as well, so this also shows that code 2 survives along with the
  // kind and text.
  EXPECT_EQ(as_integrity_error(Status(fail(io))).error(), io);
}

// fatal() throws instead of returning an error, so the try macros, which work on returned results,
// do not pass it on.
TEST(TimeSeriesError, FatalThrows) { EXPECT_THROW(fatal("broken"), FatalError); }

}  // namespace
}  // namespace kestrava
