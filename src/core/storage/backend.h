// StorageBackend: the one interface through which the engine reaches the
// array half of a store, with the small types its operations take and return.
// A backend maps 32-byte content hashes to arrays and, in a separate key
// space, to time axes; it knows nothing of catalogs, series or transactions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "storage/compression.h"
#include "storage/pack_key.h"
#include "storage/prepared_read.h"
#include "timestamps.h"
#include "types/array.h"
#include "types/hash.h"

namespace kestrava {

// Where put_array stores one array. A backend without datasets ignores it.
struct ArrayLayout {
  enum class Kind : uint8_t { Packed, Standalone, StandaloneWindowed };
  Kind kind = Kind::Packed;
  // The axis along which a forecast's windows are counted; only meaningful
  // for StandaloneWindowed.
  size_t count_axis = 0;

  static ArrayLayout packed() { return {Kind::Packed, 0}; }
  static ArrayLayout standalone() { return {Kind::Standalone, 0}; }
  static ArrayLayout standalone_windowed(size_t count_axis) {
    return {Kind::StandaloneWindowed, count_axis};
  }
  friend bool operator==(const ArrayLayout&, const ArrayLayout&) = default;
};

// Where an array is kept, as locate reports it.
struct ArrayLocation {
  enum class Kind : uint8_t { Packed, Standalone, InMemory };
  Kind kind = Kind::InMemory;
  std::string path;   // the dataset's absolute path; empty for InMemory
  size_t column = 0;  // the array's column; only meaningful for Packed

  static ArrayLocation packed(std::string path, size_t column) {
    return {Kind::Packed, std::move(path), column};
  }
  static ArrayLocation standalone(std::string path) { return {Kind::Standalone, std::move(path), 0}; }
  static ArrayLocation in_memory() { return {Kind::InMemory, {}, 0}; }
  friend bool operator==(const ArrayLocation&, const ArrayLocation&) = default;
};

// What a compaction reclaimed. A backend fills what it knows; the store
// engine adds the catalog's counts.
struct CompactReport {
  uint64_t slots_reclaimed = 0;
  uint64_t datasets_dropped = 0;
  uint64_t feature_sets_reclaimed = 0;
  uint64_t timestamp_sets_reclaimed = 0;
  uint64_t bytes_reclaimed = 0;
  friend bool operator==(const CompactReport&, const CompactReport&) = default;
};

// Free packed columns summed over all packed datasets, and the number of
// array datasets (packed ones, even when wholly free, plus standalone ones).
struct StorageStats {
  size_t free_columns = 0;
  size_t datasets = 0;
  friend bool operator==(const StorageStats&, const StorageStats&) = default;
};

// One array the catalog references, with the dtype the catalog records.
using ArrayRef = std::pair<ContentHash, Dtype>;

// Arrays borrowed for one call, parallel to a list of hashes.
using BorrowedArrays = std::span<const TypedArray* const>;

// The growable byte buffer the "_into" reads fill. Each such read empties it
// (keeping its capacity) and appends little-endian elements in row-major
// order; after an error its content is unspecified unless stated otherwise.
using ByteBuffer = std::vector<uint8_t>;

// The array-storage interface. Operations that change what a backend holds
// are called with exclusive access; the const ones only read and may share
// access. Writes answer true only for what the call itself stored; removing
// what is not held succeeds and changes nothing. Errors: NotFound for a hash
// not held, IntegrityError for stored data that contradicts the caller,
// InvalidParameter for an argument out of range, ReadOnlyStore for a change
// asked of a read-only backend.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // Stores `array` under `hash` in the place `group` and `layout` choose.
  // False and nothing written when the hash is already stored. A read-only
  // backend refuses before it looks at the hash.
  virtual Result<bool> put_array(const ContentHash& hash, const TypedArray& array,
                                 const PackGroup& group, const ArrayLayout& layout) = 0;

  // Whether at least one packed dataset of `key` exists. Never fails; a
  // read-only backend answers too.
  virtual bool has_pack_group(const PackKey& key) const = 0;

  // Stores parallel lists of arrays of one pack key (with `group`). One flag
  // per position, true where this call stored that position's array; a hash
  // already stored or repeated from an earlier position is skipped. Unequal
  // list lengths, or an array whose dtype or byte size differs from the
  // first array's, fail with IntegrityError before anything is written. On
  // any error nothing the call stored stays stored.
  virtual Result<std::vector<bool>> put_packed_block(std::span<const ContentHash> hashes,
                                                     BorrowedArrays arrays,
                                                     const PackGroup& group) = 0;

  // The whole stored array (a packed column as [n, element shape...]).
  // NotFound when absent; IntegrityError from storage::check_dtype when the
  // stored dtype is not `dtype`.
  virtual Result<TypedArray> get_array(const ContentHash& hash, Dtype dtype) const = 0;

  // get_array for each position of the parallel lists, in order; the first
  // failing element fails the call. Unequal lengths fail with
  // InvalidParameter "read_arrays: {dtypes} dtypes for {hashes} hashes".
  virtual Result<std::vector<TypedArray>> read_arrays(std::span<const ContentHash> hashes,
                                                      std::span<const Dtype> dtypes) const = 0;

  // Rows start..end (end excluded) along axis 0. InvalidParameter "slice
  // {start}..{end} out of bounds for length {len}" when end < start or end
  // passes the stored length; NotFound and dtype errors as get_array.
  virtual Result<TypedArray> get_slice(const ContentHash& hash, Dtype dtype, size_t start,
                                       size_t end) const = 0;

  // Empties `out`, then appends row `index` (axis 0) of each array in order.
  // No hashes: `out` empty, success. An index at or past a length is
  // InvalidParameter; NotFound and dtype errors as get_array.
  virtual Status read_index_into(std::span<const ContentHash> hashes, Dtype dtype, size_t index,
                                 ByteBuffer& out) const = 0;

  // As read_index_into with row indices[i] of the i-th array. Unequal list
  // lengths fail first with IntegrityError "read_indices_into got {} hashes
  // and {} indices", `out` untouched.
  virtual Status read_indices_into(std::span<const ContentHash> hashes, Dtype dtype,
                                   std::span<const size_t> indices, ByteBuffer& out) const = 0;

  // read_index_into of the prepared list at row `index` when `indices` is
  // empty, else read_indices_into with `indices`: the same bytes and errors.
  // A backend may keep state in `read` for the next call; the default reads
  // without any.
  virtual Status read_prepared_into(PreparedRead& read, size_t index,
                                    std::span<const size_t> indices, ByteBuffer& out) const;

  // The stored shape, without a dtype check. NotFound when absent.
  virtual Result<std::vector<size_t>> array_shape(const ContentHash& hash) const = 0;

  // Replaces `out` with `count` entries from `window_start` along
  // `count_axis` and every entry of every other axis, row-major: what
  // storage::write_window_block appends. NotFound and dtype errors leave
  // `out` untouched; the axis and range errors are write_window_block's.
  virtual Status read_window_block_into(const ContentHash& hash, Dtype dtype, size_t count_axis,
                                        size_t window_start, size_t count,
                                        ByteBuffer& out) const = 0;

  // Removes the array; an absent hash succeeds and changes nothing.
  virtual Status remove_array(const ContentHash& hash) = 0;

  // Whether the array is stored. Fails only on a backend fault.
  virtual Result<bool> contains(const ContentHash& hash) const = 0;

  // Stores a time axis as signed milliseconds since the epoch, each instant
  // floored to its millisecond. False and nothing written when already held.
  virtual Result<bool> put_timestamps(const ContentHash& hash,
                                      std::span<const Instant> timestamps) = 0;

  // The stored time axis, through timestamps::from_millis (whose
  // IntegrityError passes through). NotFound when absent.
  virtual Result<std::vector<Instant>> get_timestamps(const ContentHash& hash) const = 0;

  // Forgets a time axis; an absent hash succeeds.
  virtual Status remove_timestamps(const ContentHash& hash) = 0;

  // Every stored time axis's hash, in no defined order.
  virtual std::vector<ContentHash> timestamp_hashes() const = 0;

  // Where the array is kept. NotFound when absent.
  virtual Result<ArrayLocation> locate(const ContentHash& hash) const = 0;

  // Reclaims space in place, or refuses when the backend cannot.
  virtual Result<CompactReport> compact() = 0;

  // Free packed columns and array datasets. Never fails.
  virtual StorageStats stats() const = 0;

  // One message per referenced array that is missing, unreadable or whose
  // recomputed hash differs, in the order of `refs`; storage::verify_arrays
  // is the loop both backends run. Never fails as a whole.
  virtual std::vector<std::string> verify(std::span<const ArrayRef> refs) const = 0;

  // Makes everything written so far durable.
  virtual Status flush() = 0;

  // Closes the backend's files now, answering a close that failed; every
  // later call is refused. Dropping a backend closes it too, silently.
  virtual Status close() { return {}; }

  // Io once a failing disk has left the backend reading what it held at its
  // last flush, or once it is closed: the store then writes neither of its
  // halves until it is opened again. Success for a backend that writes.
  virtual Status refuse_if_failed() const { return {}; }

  // The generation stamp the array half holds; nothing when none (or when
  // it cannot be read).
  virtual std::optional<std::string> generation() const = 0;

  // Stores the stamp, replacing any earlier one.
  virtual Status set_generation(std::string_view stamp) = 0;

  // The data-format version of the open file; nothing without a file.
  virtual std::optional<std::string> stored_format_version() const = 0;

  // Whether the open file waits for an in-place upgrade of its data format.
  virtual bool pending_format_upgrade() const = 0;

  // Completes a pending upgrade; succeeds without change when none waits.
  virtual Status finish_format_upgrade() = 0;

  // The store's compression policy.
  virtual CompressionPolicy compression() const = 0;
};

namespace storage {

// The verification loop both backends share: reads each referenced array
// through `backend.get_array` and reports, in order, "hash mismatch:
// stored={} computed={}", "dangling reference: the catalog references array
// {} but the array file does not hold it" (NotFound) or "read error for array
// {}: {error display}" (any other error).
std::vector<std::string> verify_arrays(const StorageBackend& backend,
                                       std::span<const ArrayRef> refs);

// What verification reports of an array read back for `hash`: "hash
// mismatch: stored={} computed={}" when it hashes to another value, nothing
// when it hashes to `hash`.
std::optional<std::string> hash_problem(const ContentHash& hash, const TypedArray& array);

// What verification reports of a failed read of the array of `hash`: the
// dangling reference for NotFound, "read error for array {}: {error
// display}" for any other error.
std::string read_problem(const ContentHash& hash, const TimeSeriesError& error);

// The checks a packed block write makes before it stores anything: as many
// arrays as hashes, and every array of the first array's dtype and byte
// size; IntegrityError naming the first mismatch otherwise.
Status check_packed_block(std::span<const ContentHash> hashes, BorrowedArrays arrays);

// InvalidParameter "read_arrays: {} dtypes for {} hashes" unless the two
// lists have equal lengths.
Status check_read_arrays_lengths(size_t hashes, size_t dtypes);

// IntegrityError "read_indices_into got {} hashes and {} indices" unless the
// two lists have equal lengths.
Status check_read_indices_lengths(size_t hashes, size_t indices);

}  // namespace storage

}  // namespace kestrava
