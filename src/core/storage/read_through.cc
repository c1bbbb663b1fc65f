/*
 * Answers reads from the write buffer where it holds the hash and from the backend where it does
 * not. A read of one array makes one lookup and then takes one branch. A list read first asks
 * any_pending: a list the buffer does not touch goes to the backend as it came, while a mixed list
 * is split, its stored part fetched in one backend call, and both parts put back in the caller's
 * order. The class keeps two references and no state of its own, so a change to the buffer or the
 * backend shows in the next read.
 */
#include "storage/read_through.h"

#include <algorithm>

#include "storage/check_dtype.h"
#include "storage/slice.h"

namespace kestrava {

// Has three outcomes: an error for a dtype mismatch, a null pointer when the buffer lacks the
// hash, or a pointer to the array. Callers must therefore settle the Result first and then test
// the pointer. The pointer is borrowed, so it is used within the call and not kept.
Result<const TypedArray*> ReadThrough::pending(const ContentHash& hash, Dtype dtype) const {
  const TypedArray* array = pending_.get(hash);
  if (array) KESTRAVA_TRY_VOID(storage::check_dtype(hash, array->dtype(), dtype));
  return array;
}

bool ReadThrough::any_pending(std::span<const ContentHash> hashes) const {
  // Spares a lookup per hash when nothing is pending. An empty list also gives false, through
  // any_of, so the backend answers it.
  if (pending_.is_empty()) return false;
  return std::any_of(hashes.begin(), hashes.end(),
                     [&](const ContentHash& h) { return pending_.contains(h); });
}

Result<bool> ReadThrough::contains(const ContentHash& hash) const {
  if (pending_.contains(hash)) return true;
  return backend_.contains(hash);
}

Result<std::vector<size_t>> ReadThrough::array_shape(const ContentHash& hash) const {
  // Asks the buffer directly, since pending() would need a dtype to check against and this read
  // has none.
  if (const TypedArray* array = pending_.get(hash)) return array->shape();
  return backend_.array_shape(hash);
}

Result<ArrayLocation> ReadThrough::locate(const ContentHash& hash) const {
  if (pending_.contains(hash)) return ArrayLocation::in_memory();
  return backend_.locate(hash);
}

Result<TypedArray> ReadThrough::get_array(const ContentHash& hash, Dtype dtype) const {
  KESTRAVA_TRY(const TypedArray* array, pending(hash, dtype));
  if (array) return *array;
  return backend_.get_array(hash, dtype);
}

Result<TypedArray> ReadThrough::get_slice(const ContentHash& hash, Dtype dtype, size_t start,
                                          size_t end) const {
  KESTRAVA_TRY(const TypedArray* array, pending(hash, dtype));
  // The dtype was checked above and the range is checked in slice_axis, so a wrong dtype is
  // reported before a bad range.
  if (array) return storage::slice_axis(*array, start, end);
  return backend_.get_slice(hash, dtype, start, end);
}

Result<std::vector<TypedArray>> ReadThrough::read_arrays(std::span<const ContentHash> hashes,
                                                         std::span<const Dtype> dtypes) const {
  if (!any_pending(hashes)) return backend_.read_arrays(hashes, dtypes);
  // Must come before the loops, which index dtypes by positions in hashes.
  KESTRAVA_TRY_VOID(storage::check_read_arrays_lengths(hashes.size(), dtypes.size()));

  std::vector<ContentHash> stored_hashes;
  std::vector<Dtype> stored_dtypes;
  for (size_t i = 0; i < hashes.size(); ++i) {
    // A hash listed twice is also sent twice, so the backend's answers stay in step with the
    // positions skipped here.
    if (pending_.contains(hashes[i])) continue;
    stored_hashes.push_back(hashes[i]);
    stored_dtypes.push_back(dtypes[i]);
  }
  KESTRAVA_TRY(std::vector<TypedArray> from_backend,
               backend_.read_arrays(stored_hashes, stored_dtypes));
  std::vector<TypedArray> out;
  out.reserve(hashes.size());
  // Walks the backend's answers while i walks the caller's list. For hashes A, P, B with P
  // pending, the backend was asked for A and B: next gives A at 0, stays put at 1, and gives B at
  // 2.
  auto next = from_backend.begin();
  for (size_t i = 0; i < hashes.size(); ++i) {
    KESTRAVA_TRY(const TypedArray* array, pending(hashes[i], dtypes[i]));
    if (array) {
      out.push_back(*array);
      continue;
    }
    if (next == from_backend.end())
      return integrity("read_arrays: fewer arrays returned than hashes asked for");
    out.push_back(std::move(*next++));
  }
  return out;
}

Status ReadThrough::read_window_block_into(const ContentHash& hash, Dtype dtype,
                                           size_t count_axis, size_t window_start, size_t count,
                                           ByteBuffer& out) const {
  KESTRAVA_TRY(const TypedArray* array, pending(hash, dtype));
  if (!array)
    return backend_.read_window_block_into(hash, dtype, count_axis, window_start, count, out);
  // write_window_block appends, so the old content has to go first for this read to replace it.
  out.clear();
  return storage::write_window_block(*array, count_axis, window_start, count, out);
}

Status ReadThrough::read_index_into(std::span<const ContentHash> hashes, Dtype dtype,
                                    size_t index, ByteBuffer& out) const {
  if (!any_pending(hashes)) return backend_.read_index_into(hashes, dtype, index, out);
  return merge_rows_into(hashes, dtype, index, nullptr, out);
}

Status ReadThrough::read_indices_into(std::span<const ContentHash> hashes, Dtype dtype,
                                      std::span<const size_t> indices, ByteBuffer& out) const {
  if (!any_pending(hashes)) return backend_.read_indices_into(hashes, dtype, indices, out);
  // merge_rows_into looks up indices[i] for each hash without a check of its own, so the lengths
  // must agree before it runs.
  KESTRAVA_TRY_VOID(storage::check_read_indices_lengths(hashes.size(), indices.size()));
  return merge_rows_into(hashes, dtype, 0, &indices, out);
}

Status ReadThrough::read_prepared_into(PreparedRead& read, size_t index,
                                       std::span<const size_t> indices, ByteBuffer& out) const {
  if (!any_pending(read.hashes())) return backend_.read_prepared_into(read, index, indices, out);
  // Some hash is pending here, so the list is not empty and empty indices can only mean one shared
  // row. The state kept in `read` is neither used nor changed on this path.
  if (indices.empty()) return merge_rows_into(read.hashes(), read.dtype(), index, nullptr, out);
  return read_indices_into(read.hashes(), read.dtype(), indices, out);
}

// Needs at least one pending hash, as row_bytes would otherwise stay 0 and the size check would
// refuse any bytes from the backend. The first pass sorts the columns and sizes a row; the second
// builds `out` in list order.
Status ReadThrough::merge_rows_into(std::span<const ContentHash> hashes, Dtype dtype,
                                    size_t index, const std::span<const size_t>* indices,
                                    ByteBuffer& out) const {
  const auto row_of = [&](size_t i) { return indices ? (*indices)[i] : index; };

  // Which columns are pending; the first pending array fixes the row size.
  std::vector<const TypedArray*> arrays(hashes.size(), nullptr);
  std::vector<ContentHash> stored;
  std::vector<size_t> stored_rows;
  size_t row_bytes = 0;
  bool sized = false;
  for (size_t i = 0; i < hashes.size(); ++i) {
    KESTRAVA_TRY(const TypedArray* array, pending(hashes[i], dtype));
    if (array == nullptr) {
      stored.push_back(hashes[i]);
      stored_rows.push_back(row_of(i));
      continue;
    }
    if (!sized) {
      size_t n = 1;
      const auto& shape = array->shape();
      // Axis 0 counts rows, so the product starts at axis 1: an f64 array of shape {3, 2} has rows
      // of 2 * 8 = 16 bytes.
      for (size_t d = 1; d < shape.size(); ++d) n *= shape[d];
      row_bytes = std::max<size_t>(1, n) * dtype::item_size(dtype);
      sized = true;
    }
    arrays[i] = array;
  }

  ByteBuffer from_backend;
  // Goes to a buffer of its own, so `out` is still untouched if this call fails or returns the
  // wrong size.
  KESTRAVA_TRY_VOID(backend_.read_indices_into(stored, dtype, stored_rows, from_backend));
  if (from_backend.size() != stored.size() * row_bytes)
    return integrity("read_rows: the backend returned {} bytes for {} columns of {} bytes",
                     from_backend.size(), stored.size(), row_bytes);

  out.clear();
  size_t next = 0;
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (arrays[i] == nullptr) {
      const auto* at = from_backend.data() + next * row_bytes;
      out.insert(out.end(), at, at + row_bytes);
      ++next;
      continue;
    }
    const auto& shape = arrays[i]->shape();
    // An array with an empty shape has no rows, so any row asked of it is out of bounds.
    const size_t length = shape.empty() ? 0 : shape[0];
    const size_t r = row_of(i);
    if (r >= length) return invalid("index {} out of bounds for length {}", r, length);
    // Keeps the copy inside an array whose rows are shorter than the first one's: with 16-byte
    // rows, row 1 needs 32 bytes and an array of 24 is refused.
    if ((r + 1) * row_bytes > arrays[i]->bytes().size())
      return integrity("read_rows: pending array {} holds {} bytes, too few for row {} of {} bytes",
                       hash::hash_hex(hashes[i]), arrays[i]->bytes().size(), r, row_bytes);
    const auto* at = arrays[i]->bytes().data() + r * row_bytes;
    out.insert(out.end(), at, at + row_bytes);
  }
  return {};
}

std::vector<std::string> ReadThrough::verify(std::span<const ArrayRef> refs) const {
  std::vector<std::string> problems;
  std::vector<ArrayRef> stored;
  for (const auto& [hash, dtype] : refs) {
    // The Result is kept instead of returned early, so that one bad array becomes a message and
    // the loop goes on to the rest.
    const Result<const TypedArray*> array = pending(hash, dtype);
    if (!array) {
      problems.push_back(storage::read_problem(hash, array.error()));
    } else if (*array == nullptr) {
      stored.emplace_back(hash, dtype);
    } else if (auto mismatch = storage::hash_problem(hash, **array)) {
      problems.push_back(std::move(*mismatch));
    }
  }
  for (std::string& message : backend_.verify(stored)) problems.push_back(std::move(message));
  return problems;
}

}  // namespace kestrava
