#include "error.h"

#include <array>

namespace kestrava {

using K = TimeSeriesError::Kind;

TimeSeriesError TimeSeriesError::not_found() { return TimeSeriesError(K::NotFound); }

TimeSeriesError TimeSeriesError::owner_mismatch(int64_t id, int64_t expected_id,
                                                std::string_view expected_category,
                                                int64_t actual_id,
                                                std::string_view actual_category) {
  TimeSeriesError e(K::OwnerMismatch);
  e.a_ = id;
  e.b_ = expected_id;
  e.c_ = actual_id;
  e.s1_ = expected_category;
  e.s2_ = actual_category;
  return e;
}

TimeSeriesError TimeSeriesError::duplicate_time_series() {
  return TimeSeriesError(K::DuplicateTimeSeries);
}


TimeSeriesError TimeSeriesError::duplicate_association(std::string text) {
  TimeSeriesError e(K::DuplicateAssociation);
  e.text_ = std::move(text);
  return e;
}

TimeSeriesError TimeSeriesError::duplicate_association_id(int64_t id) {
  TimeSeriesError e(K::DuplicateAssociationId);
  e.a_ = id;
  return e;
}

TimeSeriesError TimeSeriesError::invalid_parameter(std::string text) {
  TimeSeriesError e(K::InvalidParameter);
  e.text_ = std::move(text);
  return e;
}

TimeSeriesError TimeSeriesError::integrity(std::string text) {
  TimeSeriesError e(K::IntegrityError);
  e.text_ = std::move(text);
  return e;
}

TimeSeriesError TimeSeriesError::incompatible_format(std::string found,
                                                     std::string expected) {
  TimeSeriesError e(K::IncompatibleFormat);
  e.s1_ = std::move(found);
  e.s2_ = std::move(expected);
  return e;
}

TimeSeriesError TimeSeriesError::catalog_migration_required(int64_t found,
                                                            int64_t expected) {
  TimeSeriesError e(K::CatalogMigrationRequired);
  e.a_ = found;
  e.b_ = expected;
  return e;
}

TimeSeriesError TimeSeriesError::catalog_too_new(int64_t found, int64_t expected) {
  TimeSeriesError e(K::CatalogTooNew);
  e.a_ = found;
  e.b_ = expected;
  return e;
}

TimeSeriesError TimeSeriesError::mismatched_artifact(std::string h5,
                                                     std::string sqlite) {
  TimeSeriesError e(K::MismatchedArtifact);
  e.s1_ = std::move(h5);
  e.s2_ = std::move(sqlite);
  return e;
}

TimeSeriesError TimeSeriesError::store_exists(std::string path) {
  TimeSeriesError e(K::StoreExists);
  e.text_ = std::move(path);
  return e;
}

TimeSeriesError TimeSeriesError::store_in_use(std::string path) {
  TimeSeriesError e(K::StoreInUse);
  e.text_ = std::move(path);
  return e;
}

TimeSeriesError TimeSeriesError::read_only_store() { return TimeSeriesError(K::ReadOnlyStore); }

TimeSeriesError TimeSeriesError::connection(std::string text) {
  TimeSeriesError e(K::ConnectionError);
  e.text_ = std::move(text);
  return e;
}

TimeSeriesError TimeSeriesError::io(std::string text, int code) {
  TimeSeriesError e(K::Io);
  e.text_ = std::move(text);
  e.a_ = code;
  return e;
}

TimeSeriesError TimeSeriesError::sqlite(std::string text, int code) {
  TimeSeriesError e(K::Sqlite);
  e.text_ = std::move(text);
  e.a_ = code;
  return e;
}

TimeSeriesError TimeSeriesError::serde(std::string text) {
  TimeSeriesError e(K::Serde);
  e.text_ = std::move(text);
  return e;
}

std::string TimeSeriesError::to_string() const {
  switch (kind_) {
    case K::NotFound:
      return "time series not found";
    case K::OwnerMismatch:
      return fmt::format(
          "association {} belongs to owner {} ({}), not to the expected owner {} ({})",
          a_, c_, s2_, b_, s1_);
    case K::DuplicateTimeSeries:
      return "a time series with the same key already exists";
    case K::DuplicateAssociation:
      return fmt::format("duplicate association: {}", text_);
    case K::DuplicateAssociationId:
      return fmt::format(
          "association id {} is already in use; explicit ids can only be supplied "
          "above the catalog's high-water mark, so a document's own ids fit a fresh "
          "store but not one that has already assigned ids of its own",
          a_);
    case K::InvalidParameter:
      return fmt::format("invalid parameter: {}", text_);
    case K::IntegrityError:
      return fmt::format("integrity check failed: {}", text_);
    case K::IncompatibleFormat:
      return fmt::format(
          "store was written in on-disk format {}, but this build reads {}; the "
          "formats are incompatible and no in-place upgrade is available",
          s1_, s2_);
    case K::CatalogMigrationRequired:
      return fmt::format(
          "the store's catalog is at revision {}, but this build writes revision {}; "
          "open the store once for writing (for example with the `kestrava` CLI) to "
          "upgrade it in place, then retry this read-only open",
          a_, b_);
    case K::CatalogTooNew:
      return fmt::format(
          "the store's catalog is at revision {}, which is newer than the revision {} "
          "this build understands; it was written by a newer kestrava and must not be "
          "opened by this one",
          a_, b_);
    case K::MismatchedArtifact:
      return fmt::format(
          "the HDF5 file and its catalog do not carry the same generation stamp (HDF5: "
          "{}, catalog: {}); they are halves of two different saves, most likely because "
          "a save was interrupted between writing the two files or because one of them "
          "was copied, replaced, or created without the other",
          s1_, s2_);
    case K::StoreExists:
      return fmt::format(
          "a store already exists at {}; creating one there would discard its arrays "
          "while leaving its catalog in place, which reopens as a store whose every "
          "array is missing. Open it instead, or create it with the explicit replacing "
          "form if you meant to discard it",
          text_);
    case K::StoreInUse:
      return fmt::format(
          "the store at {} is already open in this process; a second handle would read "
          "and write the wrong packed columns. Close the existing handle first",
          text_);
    case K::ReadOnlyStore:
      return "store is read-only";
    case K::ConnectionError:
      return fmt::format("connection error: {}", text_);
    case K::Io:
      return fmt::format("io error: {}", text_);
    case K::Sqlite:
      return fmt::format("sqlite error: {}", text_);
    case K::Serde:
      return fmt::format("serialization error: {}", text_);
  }
  fatal("unknown TimeSeriesError variant");
}

std::string TimeSeriesError::payload_text() const {
  switch (kind_) {
    case K::DuplicateAssociation:
    case K::InvalidParameter:
    case K::IntegrityError:
    case K::ConnectionError:
    case K::Io:
    case K::Sqlite:
    case K::Serde:
      return text_;
    default:
      return to_string();
  }
}

std::string_view TimeSeriesError::kind_name(Kind k) {
  static constexpr std::array<std::string_view, kVariantCount> names = {
      "NotFound",           "OwnerMismatch",
      "DuplicateTimeSeries", "DuplicateAssociation",
      "DuplicateAssociationId", "InvalidParameter",
      "IntegrityError",     "IncompatibleFormat",
      "CatalogMigrationRequired", "CatalogTooNew",
      "MismatchedArtifact", "StoreExists",
      "StoreInUse",         "ReadOnlyStore",
      "ConnectionError",    "Io",
      "Sqlite",             "Serde"};
  return names.at(static_cast<size_t>(k));
}

std::string TimeSeriesError::debug() const {
  const auto name = kind_name(kind_);
  switch (kind_) {
    case K::NotFound:
    case K::DuplicateTimeSeries:
    case K::ReadOnlyStore:
      return std::string(name);
    case K::OwnerMismatch:
      return fmt::format(
          "OwnerMismatch {{ id: {}, expected_id: {}, expected_category: {:?}, "
          "actual_id: {}, actual_category: {:?} }}",
          a_, b_, s1_, c_, s2_);
    case K::DuplicateAssociationId:
      return fmt::format("DuplicateAssociationId({})", a_);
    case K::IncompatibleFormat:
      return fmt::format("IncompatibleFormat {{ found: {:?}, expected: {:?} }}", s1_, s2_);
    case K::CatalogMigrationRequired:
    case K::CatalogTooNew:
      return fmt::format("{} {{ found: {}, expected: {} }}", name, a_, b_);
    case K::MismatchedArtifact:
      return fmt::format("MismatchedArtifact {{ h5: {:?}, sqlite: {:?} }}", s1_, s2_);
    case K::StoreExists:
    case K::StoreInUse:
      return fmt::format("{} {{ path: {:?} }}", name, text_);
    case K::Io:
    case K::Sqlite:
      return fmt::format("{}({:?}, code {})", name, text_, a_);
    default:
      return fmt::format("{}({:?})", name, text_);
  }
}

void fatal(std::string message) { throw FatalError(std::move(message)); }

}  // namespace kestrava
