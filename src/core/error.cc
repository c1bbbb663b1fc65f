/*
 * Builds the engine's errors and renders them as user text, bare payload or debugging print. Each
 * factory pairs a kind with the text and the Detail alternative that kind needs, and as the
 * constructor is private, the std::get calls in to_string and debug rely on that pairing; a
 * mismatch would make them throw std::bad_variant_access. The text field holds a message for some
 * kinds and a store's path for StoreExists and StoreInUse. A new kind needs its place in the enum,
 * the variant count, the name table and to_string, and a look at the default branches of
 * carries_text and debug.
 */
#include "error.h"

#include <array>
#include <cerrno>
#include <system_error>

namespace kestrava {

using K = TimeSeriesError::Kind;

namespace {

// The kinds whose payload is one text (Io and Sqlite beside their code).
bool carries_text(K k) {
  switch (k) {
    case K::DuplicateAssociation:
    case K::InvalidParameter:
    case K::IntegrityError:
    case K::ConnectionError:
    case K::Io:
    case K::Sqlite:
    case K::Serde:
      return true;
    // StoreExists and StoreInUse land here although their text field is filled: it holds only a
    // path, which would not explain the error by itself.
    default:
      return false;
  }
}

}  // namespace

TimeSeriesError TimeSeriesError::not_found() { return TimeSeriesError(K::NotFound); }

// The expected owner comes before the actual one, and both pairs have the same types, so swapped
// arguments compile and give a message that is the wrong way round. The categories are copied into
// strings, so the error can outlive the buffers behind the views.
TimeSeriesError TimeSeriesError::owner_mismatch(int64_t id, int64_t expected_id,
                                                std::string_view expected_category,
                                                int64_t actual_id,
                                                std::string_view actual_category) {
  return TimeSeriesError(K::OwnerMismatch, {},
                         AssociationOwners{.id = id,
                                           .expected_id = expected_id,
                                           .expected_category = std::string(expected_category),
                                           .actual_id = actual_id,
                                           .actual_category = std::string(actual_category)});
}

TimeSeriesError TimeSeriesError::duplicate_time_series() {
  return TimeSeriesError(K::DuplicateTimeSeries);
}

TimeSeriesError TimeSeriesError::duplicate_association(std::string text) {
  return TimeSeriesError(K::DuplicateAssociation, std::move(text));
}

// The text stays empty; the id lives only in the detail, where id() and both renderings look for
// it.
TimeSeriesError TimeSeriesError::duplicate_association_id(int64_t id) {
  return TimeSeriesError(K::DuplicateAssociationId, {}, AssociationId{id});
}

TimeSeriesError TimeSeriesError::invalid_parameter(std::string text) {
  return TimeSeriesError(K::InvalidParameter, std::move(text));
}

TimeSeriesError TimeSeriesError::integrity(std::string text) {
  return TimeSeriesError(K::IntegrityError, std::move(text));
}

TimeSeriesError TimeSeriesError::incompatible_format(std::string found,
                                                     std::string expected) {
  return TimeSeriesError(K::IncompatibleFormat, {},
                         FormatVersions{std::move(found), std::move(expected)});
}

TimeSeriesError TimeSeriesError::catalog_migration_required(int64_t found,
                                                            int64_t expected) {
  return TimeSeriesError(K::CatalogMigrationRequired, {}, CatalogRevisions{found, expected});
}

TimeSeriesError TimeSeriesError::catalog_too_new(int64_t found, int64_t expected) {
  return TimeSeriesError(K::CatalogTooNew, {}, CatalogRevisions{found, expected});
}

// A file without a stamp is given as the word "none", which to_string compares against to choose
// its explanation.
TimeSeriesError TimeSeriesError::mismatched_artifact(std::string h5,
                                                     std::string sqlite) {
  return TimeSeriesError(K::MismatchedArtifact, {},
                         ArtifactStamps{std::move(h5), std::move(sqlite)});
}

// One of three factories for StoreExists. This one leaves the detail empty, and to_string treats
// that as the plain case; a check with is() matches all three, so a caller that must tell them
// apart looks at detail().
TimeSeriesError TimeSeriesError::store_exists(std::string path) {
  return TimeSeriesError(K::StoreExists, std::move(path));
}

TimeSeriesError TimeSeriesError::store_of_another_process(std::string path) {
  return TimeSeriesError(K::StoreExists, std::move(path), AnotherProcess{});
}

// The user text is `found` alone, without the path, so `found` must name the place itself if the
// reader needs it. The path is still kept for path() and debug().
TimeSeriesError TimeSeriesError::found_at_store_path(std::string path, std::string found) {
  return TimeSeriesError(K::StoreExists, std::move(path), FoundThere{std::move(found)});
}

TimeSeriesError TimeSeriesError::store_in_use(std::string path) {
  return TimeSeriesError(K::StoreInUse, std::move(path));
}

TimeSeriesError TimeSeriesError::read_only_store() { return TimeSeriesError(K::ReadOnlyStore); }

TimeSeriesError TimeSeriesError::connection(std::string text) {
  return TimeSeriesError(K::ConnectionError, std::move(text));
}

TimeSeriesError TimeSeriesError::io(std::string text, int code) {
  return TimeSeriesError(K::Io, std::move(text), SystemCode{code});
}

// Built through io, so callers see kind Io and can recognise this case only by its code, EPERM, or
// its text. The owner's process number is used twice in the message through the {0} index.
TimeSeriesError TimeSeriesError::forked_writer(int64_t owner) {
  // The parent's handle keeps the files locked while it is open, so opening
  // again only works once the parent has closed the store.
  return io(fmt::format("this store was opened by process {0}, and a process forked from it "
                        "cannot write it; close the store in this process and open it again "
                        "once process {0} has closed it",
                        owner),
            EPERM);
}

TimeSeriesError TimeSeriesError::sqlite(std::string text, int code) {
  return TimeSeriesError(K::Sqlite, std::move(text), SystemCode{code});
}

TimeSeriesError TimeSeriesError::serde(std::string text) {
  return TimeSeriesError(K::Serde, std::move(text));
}

// Two kinds carry an id, in different detail types. The detail holds one type at a time, so the
// order of the two lookups does not change the answer. For duplicate_association_id(7) this gives
// 7; for not_found() it gives 0, which looks the same as a real id of 0, so check the kind first.
int64_t TimeSeriesError::id() const {
  if (const auto* d = std::get_if<AssociationId>(&detail_)) return d->id;
  return detail_or_none<AssociationOwners>().id;
}

std::string TimeSeriesError::to_string() const {
  switch (kind_) {
    case K::NotFound:
      return "time series not found";
    case K::OwnerMismatch: {
      const auto& d = std::get<AssociationOwners>(detail_);
      // The actual owner is printed before the expected one, the reverse of the factory's order:
      // owner_mismatch(5, 1, "a", 2, "b") reads "association 5 belongs to owner 2 (b), not to the
      // expected owner 1 (a)".
      return fmt::format(
          "association {} belongs to owner {} ({}), not to the expected owner {} ({})",
          d.id, d.actual_id, d.actual_category, d.expected_id, d.expected_category);
    }
    case K::DuplicateTimeSeries:
      return "a time series with the same key already exists";
    case K::DuplicateAssociation:
      return fmt::format("duplicate association: {}", text_);
    case K::DuplicateAssociationId:
      return fmt::format(
          "association id {} is already in use; explicit ids can only be supplied "
          "above the catalog's high-water mark, so a document's own ids fit a fresh "
          "store but not one that has already assigned ids of its own",
          std::get<AssociationId>(detail_).id);
    case K::InvalidParameter:
      return fmt::format("invalid parameter: {}", text_);
    case K::IntegrityError:
      return fmt::format("integrity check failed: {}", text_);
    case K::IncompatibleFormat: {
      const auto& d = std::get<FormatVersions>(detail_);
      return fmt::format(
          "store was written in on-disk format {}, but this build reads {}; the "
          "formats are incompatible and no in-place upgrade is available",
          d.found, d.expected);
    }
    case K::CatalogMigrationRequired: {
      const auto& d = std::get<CatalogRevisions>(detail_);
      return fmt::format(
          "the store's catalog is at revision {}, but this build writes revision {}; "
          "open the store once for writing (for example with the `kestrava` CLI) to "
          "upgrade it in place, then retry this read-only open",
          d.found, d.expected);
    }
    case K::CatalogTooNew: {
      // Shares its detail type with CatalogMigrationRequired. The two revisions are not compared
      // here; the kind chosen by the caller alone decides whether the reader is told to upgrade
      // the catalog or to leave it alone.
      const auto& d = std::get<CatalogRevisions>(detail_);
      return fmt::format(
          "the store's catalog is at revision {}, which is newer than the revision {} "
          "this build understands; it was written by a newer kestrava and must not be "
          "opened by this one",
          d.found, d.expected);
    }
    case K::MismatchedArtifact: {
      // The catalog's stamp is tested first, so if both files carry none, the explanation about
      // the catalog is printed. The text about two different saves is reached only when both
      // stamps are something other than "none".
      const auto& d = std::get<ArtifactStamps>(detail_);
      // What the pair is, as far as the stamps tell: a half without one is
      // no half of a save at all.
      const std::string_view why =
          d.sqlite == "none"
              ? "the catalog carries none: it is missing, or it was made beside the array file "
                "without the array file's stamp (by hand, by another program, or by a rebuild "
                "that was stopped), so it is not the catalog the array file was saved with"
          : d.h5 == "none"
              ? "the array file carries none: it is not the array file the catalog was saved "
                "with (another program made it, or it was put in that file's place)"
              : "they are halves of two different saves, most likely because a save was "
                "interrupted between writing the two files or because one of them was copied, "
                "replaced, or created without the other";
      return fmt::format(
          "the HDF5 file and its catalog do not carry the same generation stamp (HDF5: "
          "{}, catalog: {}); {}",
          d.h5, d.sqlite, why);
    }
    case K::StoreExists:
      // The special forms must be tested before the general message, whose advice about replacing
      // the store does not fit them.
      if (const auto* found = std::get_if<FoundThere>(&detail_)) return found->found;
      if (std::holds_alternative<AnotherProcess>(detail_))
        return fmt::format(
            "a store already exists at {}: another process made it there, or is making it, at "
            "the same moment as this call, or has it open; open it instead once that process "
            "is done with it",
            text_);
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
  // Each enumerator returns above, so this is reached only if the kind holds a number outside the
  // enum. Leaving out a default branch lets compilers warn when a new kind has no text.
  fatal("unknown TimeSeriesError variant");
}

std::string TimeSeriesError::payload_text() const {
  // For io("x", 5) this gives "x", dropping the "io error: " prefix; the code has to be read
  // through code().
  return carries_text(kind_) ? text_ : to_string();
}

std::string_view TimeSeriesError::kind_name(Kind k) {
  // Indexed by the enum's number, so the order must match the enum exactly: InvalidParameter is 5
  // and its name sits at index 5. A surplus name does not compile, but a missing one leaves an
  // empty name at the end without any error.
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
  // at() throws std::out_of_range for a number past the table instead of reading beyond it. The
  // returned view points at a literal, so it stays valid for the whole run.
  return names.at(static_cast<size_t>(k));
}

// Texts are printed with {:?}, which quotes and escapes them, so an empty text or a line break
// stays visible. Doubled braces print as single ones: catalog_too_new(9, 7) gives "CatalogTooNew {
// found: 9, expected: 7 }".
std::string TimeSeriesError::debug() const {
  const auto name = kind_name(kind_);
  switch (kind_) {
    case K::NotFound:
    case K::DuplicateTimeSeries:
    case K::ReadOnlyStore:
      return std::string(name);
    case K::OwnerMismatch: {
      const auto& d = std::get<AssociationOwners>(detail_);
      return fmt::format(
          "OwnerMismatch {{ id: {}, expected_id: {}, expected_category: {:?}, "
          "actual_id: {}, actual_category: {:?} }}",
          d.id, d.expected_id, d.expected_category, d.actual_id, d.actual_category);
    }
    case K::DuplicateAssociationId:
      return fmt::format("DuplicateAssociationId({})", std::get<AssociationId>(detail_).id);
    case K::IncompatibleFormat: {
      const auto& d = std::get<FormatVersions>(detail_);
      return fmt::format("IncompatibleFormat {{ found: {:?}, expected: {:?} }}", d.found,
                         d.expected);
    }
    case K::CatalogMigrationRequired:
    case K::CatalogTooNew: {
      const auto& d = std::get<CatalogRevisions>(detail_);
      return fmt::format("{} {{ found: {}, expected: {} }}", name, d.found, d.expected);
    }
    case K::MismatchedArtifact: {
      const auto& d = std::get<ArtifactStamps>(detail_);
      return fmt::format("MismatchedArtifact {{ h5: {:?}, sqlite: {:?} }}", d.h5, d.sqlite);
    }
    // The detail is left out, so the three forms of StoreExists print alike for the same path.
    case K::StoreExists:
    case K::StoreInUse:
      return fmt::format("{} {{ path: {:?} }}", name, text_);
    // Unlike to_string, this shows the code as well: io("x", 5) gives Io("x", code 5).
    case K::Io:
    case K::Sqlite:
      return fmt::format("{}({:?}, code {})", name, text_, code());
    // Takes the remaining kinds, whose whole payload is one text. A new kind with typed details
    // needs its own branch, or its fields would be missing from the print.
    default:
      return fmt::format("{}({:?})", name, text_);
  }
}

// Being thrown, this bypasses KESTRAVA_TRY, which looks only at returned values, and unwinds
// through the callers until something catches it.
void fatal(std::string message) { throw FatalError(std::move(message)); }

// Expects an errno value, which the generic category turns into text. The number is stored as the
// code too, so callers can test it without parsing the message. On Linux, 2 typically gives "No
// such file or directory (os error 2)", and to_string puts "io error: " in front.
TimeSeriesError os_error(int err) {
  return TimeSeriesError::io(
      fmt::format("{} (os error {})", std::error_code(err, std::generic_category()).message(), err),
      err);
}

}  // namespace kestrava
