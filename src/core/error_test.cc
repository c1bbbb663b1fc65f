#include "error.h"

#include <gtest/gtest.h>


namespace kestrava {
namespace {

using K = TimeSeriesError::Kind;

struct DisplayCase {
  TimeSeriesError error;
  K kind;
  std::string display;
};

TEST(TimeSeriesError, EveryVariantDisplaysItsText) {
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
  ASSERT_EQ(cases.size(), static_cast<size_t>(TimeSeriesError::kVariantCount));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(static_cast<size_t>(c.error.kind()), i) << c.display;
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

TEST(TimeSeriesError, PayloadTextCarriesNoPrefix) {
  EXPECT_EQ(TimeSeriesError::invalid_parameter("x").payload_text(), "x");
  EXPECT_EQ(TimeSeriesError::sqlite("disk I/O error", 10).payload_text(), "disk I/O error");
  EXPECT_EQ(TimeSeriesError::not_found().payload_text(), "time series not found");
}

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

Result<int> half(int x) {
  if (x % 2) return invalid("{} is odd", x);
  return x / 2;
}

Result<int> quarter(int x) {
  KESTRAVA_TRY(const int h, half(x));
  KESTRAVA_TRY(int q, half(h));
  return q;
}

Status check_even(int x) {
  KESTRAVA_TRY_VOID(half(x));
  return {};
}

TEST(TimeSeriesError, TryMacrosPropagateTheFirstError) {
  EXPECT_EQ(quarter(8), 2);
  EXPECT_EQ(quarter(6).error(), TimeSeriesError::invalid_parameter("3 is odd"));
  EXPECT_TRUE(check_even(4));
  EXPECT_EQ(check_even(5).error().text(), "5 is odd");
}

// Two tries on one line, as a macro of a caller's own expands them.
#define BOTH_HALVES(a, b, x, y) \
  KESTRAVA_TRY(const int a, half(x)); KESTRAVA_TRY(const int b, half(y))

Result<int> sum_of_halves(int x, int y) {
  BOTH_HALVES(a, b, x, y);
  return a + b;
}

TEST(TimeSeriesError, TryMacrosNameTheirTemporariesApart) {
  EXPECT_EQ(sum_of_halves(4, 6), 5);
  EXPECT_EQ(sum_of_halves(4, 7).error().text(), "7 is odd");
}

MsgResult<int> refuse_odd(int x) {
  if (x % 2 != 0) return fail_msg("odd");
  return x;
}

TEST(TimeSeriesError, RefusalsTakeTheKindOfWhereTheyCross) {
  EXPECT_EQ(as_invalid_parameter(refuse_odd(2)), 2);
  EXPECT_EQ(as_invalid_parameter(refuse_odd(3)).error(), TimeSeriesError::invalid_parameter("odd"));
  EXPECT_EQ(as_integrity_error(refuse_odd(3)).error(), TimeSeriesError::integrity("odd"));
  EXPECT_TRUE(as_integrity_error(MsgResult<void>()));
  EXPECT_EQ(as_integrity_error(MsgResult<void>(fail_msg("torn"))).error().to_string(),
            "integrity check failed: torn");
}

TEST(TimeSeriesError, FatalThrows) { EXPECT_THROW(fatal("broken"), FatalError); }

}  // namespace
}  // namespace kestrava
