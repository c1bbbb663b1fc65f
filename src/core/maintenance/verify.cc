// Integrity verification: every array and time axis the catalog references
// re-read and re-hashed, one message per problem instead of a stop at the
// first.
#include <fmt/format.h>

#include "log/log.h"
#include "maintenance/maintenance.h"

namespace kestrava {

Result<std::vector<std::string>> Maintenance::verify_integrity() {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "verify_integrity");
  KESTRAVA_TRY_VOID(store_.check_attached());
  std::vector<std::string> problems;

  // The catalog's arrays, each (hash, element type) once.
  KESTRAVA_TRY(metadata::ReferencedArrays referenced, store_.catalog().referenced_arrays());
  for (std::string& message : referenced.problems) problems.push_back(std::move(message));
  const std::vector<std::pair<ContentHash, ElementType>>& arrays = referenced.arrays;

  // Pending arrays are checked in place; the rest go to the backend.
  std::vector<ArrayRef> refs;
  refs.reserve(arrays.size());
  for (const auto& [hash, element] : arrays) refs.emplace_back(hash, element.dtype());
  for (std::string& message : store_.arrays().verify(refs)) problems.push_back(std::move(message));

  KESTRAVA_TRY(metadata::ReferencedTimeAxes axes, store_.catalog().referenced_timestamp_hashes());
  for (std::string& message : axes.problems) problems.push_back(std::move(message));
  // A std::set of hashes iterates in ascending byte order.
  for (const ContentHash& hash : axes.hashes) {
    auto instants = store_.backend().get_timestamps(hash);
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
