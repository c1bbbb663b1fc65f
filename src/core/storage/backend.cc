/*
 * Holds the default prepared read, which forwards to one of the two plain row reads, and the
 * checks and messages backends share. verify_arrays fetches each reference through get_array, then
 * lets read_problem word a failed read and hash_problem judge a successful one, so a bad array
 * adds a message and the loop goes on. The length and block checks look only at their arguments
 * and store nothing.
 */
#include "storage/backend.h"

#include "types/hash.h"

namespace kestrava {

Status StorageBackend::read_prepared_into(PreparedRead& read, size_t index,
                                          std::span<const size_t> indices,
                                          ByteBuffer& out) const {
  // An empty `indices` means one row number for all arrays, so `index` counts only on this path; a
  // non-empty list makes it ignored.
  if (indices.empty()) return read_index_into(read.hashes(), read.dtype(), index, out);
  return read_indices_into(read.hashes(), read.dtype(), indices, out);
}

}  // namespace kestrava

namespace kestrava::storage {

std::optional<std::string> hash_problem(const ContentHash& hash, const TypedArray& array) {
  const ContentHash computed = hash::array_hash(array);
  if (computed == hash) return std::nullopt;
  return fmt::format("hash mismatch: stored={} computed={}", hash::hash_hex(hash),
                     hash::hash_hex(computed));
}

std::string read_problem(const ContentHash& hash, const TimeSeriesError& error) {
  if (error.is(TimeSeriesError::Kind::NotFound))
    return fmt::format(
        "dangling reference: the catalog references array {} but the array file does not "
        "hold it",
        hash::hash_hex(hash));
  return fmt::format("read error for array {}: {}", hash::hash_hex(hash), error.to_string());
}

std::vector<std::string> verify_arrays(const StorageBackend& backend,
                                       std::span<const ArrayRef> refs) {
  std::vector<std::string> problems;
  for (const auto& [hash, dtype] : refs) {
    auto array = backend.get_array(hash, dtype);
    if (!array) {
      problems.push_back(read_problem(hash, array.error()));
    } else if (auto mismatch = hash_problem(hash, *array)) {
      problems.push_back(std::move(*mismatch));
    }
  }
  return problems;
}

Status check_packed_block(std::span<const ContentHash> hashes, BorrowedArrays arrays) {
  // Must come first: the loop below uses a position in `arrays` to index `hashes` when it words an
  // error.
  if (hashes.size() != arrays.size())
    return integrity("packed block got {} hashes and {} arrays", hashes.size(), arrays.size());
  if (arrays.empty()) return {};
  const TypedArray& first = *arrays[0];
  // Comparing with the first array is enough to make all alike. Byte counts stand in for shapes,
  // so two F64 arrays shaped 2x3 and 3x2, 48 bytes each, pass together.
  for (size_t i = 1; i < arrays.size(); ++i) {
    const TypedArray& a = *arrays[i];
    if (a.dtype() != first.dtype() || a.bytes().size() != first.bytes().size())
      return integrity(
          "packed block array {} at position {} is {} of {} bytes, but the block holds {} "
          "arrays of {} bytes",
          hash::hash_hex(hashes[i]), i, dtype::name(a.dtype()), a.bytes().size(),
          dtype::name(first.dtype()), first.bytes().size());
  }
  return {};
}

Status check_read_arrays_lengths(size_t hashes, size_t dtypes) {
  if (hashes != dtypes) return invalid("read_arrays: {} dtypes for {} hashes", dtypes, hashes);
  return {};
}

Status check_read_indices_lengths(size_t hashes, size_t indices) {
  if (hashes != indices)
    return integrity("read_indices_into got {} hashes and {} indices", hashes, indices);
  return {};
}

}  // namespace kestrava::storage
