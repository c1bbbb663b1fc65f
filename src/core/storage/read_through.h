// ReadThrough: the arrays a store holds, as every read must see them: an
// array still pending in the write buffer is read from there, any other from
// the backend. The readers, verification and the rewrite into a new array
// file all read through it, so none of them misses what a transaction holds.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "storage/backend.h"
#include "storage/write_buffer.h"
#include "types/array.h"
#include "types/hash.h"

namespace kestrava {

// A view over a write buffer and a backend that both outlive it; cheap to
// make for one call. Each read answers as the backend's read of the same
// name does (its errors, its messages), a pending array taking the place of
// the stored one; a pending array held with another dtype than the one
// asked for is storage::check_dtype's IntegrityError.
class ReadThrough {
 public:
  ReadThrough(const WriteBuffer& pending, const StorageBackend& backend)
      : pending_(pending), backend_(backend) {}

  // Whether the write buffer or the backend holds the array. Fails only on
  // a backend fault.
  Result<bool> contains(const ContentHash& hash) const;

  // The held array's shape, without a dtype check. NotFound when neither
  // holds it.
  Result<std::vector<size_t>> array_shape(const ContentHash& hash) const;

  // Where the array is kept: InMemory while it is pending. NotFound when
  // neither holds it.
  Result<ArrayLocation> locate(const ContentHash& hash) const;

  // The whole array read as `dtype`.
  Result<TypedArray> get_array(const ContentHash& hash, Dtype dtype) const;

  // Rows start..end (end excluded) along axis 0; InvalidParameter "slice
  // {start}..{end} out of bounds for length {len}".
  Result<TypedArray> get_slice(const ContentHash& hash, Dtype dtype, size_t start,
                               size_t end) const;

  // The arrays of the parallel lists in order: pending ones from the write
  // buffer, the rest from one backend read_arrays call. Unequal lengths are
  // InvalidParameter "read_arrays: {dtypes} dtypes for {hashes} hashes".
  Result<std::vector<TypedArray>> read_arrays(std::span<const ContentHash> hashes,
                                              std::span<const Dtype> dtypes) const;

  // Replaces `out` with `count` entries from `window_start` along
  // `count_axis` and every entry of every other axis, row-major.
  Status read_window_block_into(const ContentHash& hash, Dtype dtype, size_t count_axis,
                                size_t window_start, size_t count, ByteBuffer& out) const;

  // Replaces `out` with row `index` (axis 0) of each array in order: when
  // none is pending, in one backend call; otherwise the stored rows in one
  // backend read_indices_into call and the pending ones copied in between,
  // every row as long as the first pending array's. A pending array too
  // short for the row is InvalidParameter "index {} out of bounds for length
  // {}".
  Status read_index_into(std::span<const ContentHash> hashes, Dtype dtype, size_t index,
                         ByteBuffer& out) const;

  // read_index_into with row indices[i] of the i-th array. Unequal list
  // lengths fail first with IntegrityError "read_indices_into got {} hashes
  // and {} indices".
  Status read_indices_into(std::span<const ContentHash> hashes, Dtype dtype,
                           std::span<const size_t> indices, ByteBuffer& out) const;

  // The backend's read_prepared_into while none of the list is pending;
  // otherwise read_index_into (`indices` empty) or read_indices_into.
  Status read_prepared_into(PreparedRead& read, size_t index, std::span<const size_t> indices,
                            ByteBuffer& out) const;

  // One message per array of `refs` that is missing, unreadable or whose
  // recomputed hash differs: the pending arrays' first, checked in place in
  // the order of `refs`, then the backend's verify over the rest. Never
  // fails as a whole.
  std::vector<std::string> verify(std::span<const ArrayRef> refs) const;

 private:
  // The pending array of `hash`, checked against `dtype`; null when it is
  // not pending.
  Result<const TypedArray*> pending(const ContentHash& hash, Dtype dtype) const;
  // Whether any of `hashes` is pending.
  bool any_pending(std::span<const ContentHash> hashes) const;
  // The row reads once some array is pending: row `index` of every array,
  // or indices[i] of the i-th when `indices` is given.
  Status merge_rows_into(std::span<const ContentHash> hashes, Dtype dtype, size_t index,
                         const std::span<const size_t>* indices, ByteBuffer& out) const;

  const WriteBuffer& pending_;
  const StorageBackend& backend_;
};

}  // namespace kestrava
