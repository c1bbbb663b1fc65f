// Integrity verification: every array and time axis the catalog references
// re-read and re-hashed, one message per problem instead of a stop at the
// first.
#include <algorithm>

#include <fmt/format.h>

#include "log/log.h"
#include "store/store.h"
#include "text.h"

namespace kestrava {

namespace {

// Supplies the words that follow "data_hash is" in a problem message. The return after the switch
// answers for a value outside the listed enumerators, so every path yields a phrase.
std::string_view class_phrase(sqlite::StorageClass c) {
  switch (c) {
    case sqlite::StorageClass::Integer: return "an integer";
    case sqlite::StorageClass::Real: return "a real";
    case sqlite::StorageClass::Text: return "text";
    case sqlite::StorageClass::Null: return "NULL";
    case sqlite::StorageClass::Blob: return "a blob";
  }
  return "?";
}

}  // namespace

// Damage found in the data goes into the returned list, while a catalog query that fails ends the
// call with an error and drops the messages gathered so far.
Result<std::vector<std::string>> Store::verify_integrity() {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "verify_integrity");
  KESTRAVA_TRY_VOID(check_attached());
  std::vector<std::string> problems;

  // The catalog's arrays, each (hash, element type) once.
  std::vector<std::pair<ContentHash, ElementType>> arrays;
  {
    // DISTINCT works on the pair, so one array stored under two element types yields two rows and
    // is checked as each. The cast leaves NULL as NULL, which is reported below. The enclosing
    // block destroys the statement before any array is read.
    KESTRAVA_TRY(sqlite::Statement stmt,
                 catalog_.connection().prepare(
                     "SELECT DISTINCT data_hash, CAST(element_type AS TEXT) "
                     "FROM time_series_associations"));
    while (true) {
      KESTRAVA_TRY(const bool row, stmt.step());
      if (!row) break;
      // The class is tested before the blob is fetched, so a wrongly typed hash becomes one
      // message and the loop moves on to the next row.
      const sqlite::StorageClass hash_class = stmt.column_class(0);
      if (hash_class != sqlite::StorageClass::Blob) {
        problems.push_back(fmt::format(
            "malformed catalog row: data_hash is {}, expected a 32-byte blob",
            class_phrase(hash_class)));
        continue;
      }
      KESTRAVA_TRY(const std::vector<uint8_t> bytes, stmt.get_blob(0));
      const std::optional<ContentHash> stored = hash::from_bytes(bytes);
      if (!stored) {
        problems.push_back(fmt::format(
            "malformed catalog row: data_hash is {} bytes, expected 32", bytes.size()));
        continue;
      }
      const ContentHash& hash = *stored;
      KESTRAVA_TRY(const std::optional<std::string> text, stmt.get_opt_text(1));
      // NULL and unparsable text both leave this empty; the message tells them apart by looking at
      // text again.
      const std::optional<ElementType> element =
          text ? ElementType::parse(*text) : std::nullopt;
      if (!element) {
        problems.push_back(fmt::format(
            "malformed catalog row: array {} has an invalid element_type {}", hash::hash_hex(hash),
            text ? text::quoted(*text) : std::string("NULL")));
        continue;
      }
      arrays.emplace_back(hash, *element);
    }
  }

  // Pending arrays are checked in place; the rest go to the backend.
  std::vector<ArrayRef> refs;
  refs.reserve(arrays.size());
  for (const auto& [hash, element] : arrays) refs.emplace_back(hash, element.dtype());
  // The explicit this-> is needed because the local vector arrays hides the member function of
  // that name.
  for (std::string& message : this->arrays().verify(refs)) problems.push_back(std::move(message));

  KESTRAVA_TRY(metadata::ReferencedTimeAxes axes, catalog_.referenced_timestamp_hashes());
  for (std::string& message : axes.problems) problems.push_back(std::move(message));
  // A std::set of hashes iterates in ascending byte order.
  for (const ContentHash& hash : axes.hashes) {
    // The result is examined by hand instead of through KESTRAVA_TRY, so that an unreadable axis
    // adds a message and the remaining axes are still checked.
    auto instants = backend_->get_timestamps(hash);
    if (instants) {
      const ContentHash computed = hash::timestamps_hash(*instants);
      if (computed != hash)
        problems.push_back(fmt::format("timestamp vector hash mismatch: stored={} computed={}",
                                       hash::hash_hex(hash), hash::hash_hex(computed)));
    } else if (instants.error().is(TimeSeriesError::Kind::NotFound)) {
      problems.push_back(fmt::format(
          "dangling reference: the catalog references timestamp vector {} but the array file "
          "does not hold it",
          hash::hash_hex(hash)));
    } else {
      problems.push_back(fmt::format("read error for timestamp vector {}: {}",
                                     hash::hash_hex(hash), instants.error().to_string()));
    }
  }
  return problems;
}

}  // namespace kestrava
