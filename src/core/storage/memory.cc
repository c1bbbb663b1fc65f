/*
 * Keeps arrays and time axes in two separate maps keyed by content hash, so putting a hash that is
 * already there stores nothing. Reads that take a dtype go through find, which turns a hash and a
 * dtype into a pointer to the stored array; the row readers reach it through append_row. put_array
 * and remove_array keep removed_ apart from arrays_: a hash is in at most one of them, and compact
 * counts and empties removed_. The calls about packing, statistics, stamps and formats give fixed
 * answers.
 */
#include "storage/memory.h"

#include "storage/check_dtype.h"
#include "storage/slice.h"

namespace kestrava {

Result<bool> MemoryBackend::put_array(const ContentHash& hash, const TypedArray& array,
                                      const PackGroup& /*group*/, const ArrayLayout& /*layout*/) {
  // An array stored again after a removal is no longer reclaimable.
  removed_.erase(hash);
  // An array already stored under the hash stays as it is and the result is false; true means a
  // new entry.
  return arrays_.try_emplace(hash, array).second;
}

bool MemoryBackend::has_pack_group(const PackKey& /*key*/) const { return false; }

Result<std::vector<bool>> MemoryBackend::put_packed_block(std::span<const ContentHash> hashes,
                                                          BorrowedArrays arrays,
                                                          const PackGroup& group) {
  // Checked before the first put, so a block that fails here leaves arrays_ and removed_
  // untouched.
  KESTRAVA_TRY_VOID(storage::check_packed_block(hashes, arrays));
  std::vector<bool> written(hashes.size(), false);
  for (size_t i = 0; i < hashes.size(); ++i) {
    KESTRAVA_TRY(written[i], put_array(hashes[i], *arrays[i], group, ArrayLayout::packed()));
  }
  return written;
}

Result<const TypedArray*> MemoryBackend::find(const ContentHash& hash, Dtype dtype) const {
  auto it = arrays_.find(hash);
  if (it == arrays_.end()) return fail(TimeSeriesError::not_found());
  KESTRAVA_TRY_VOID(storage::check_dtype(hash, it->second.dtype(), dtype));
  // Points into the map. Later insertions do not move the element, even when they rehash, but
  // remove_array of this hash leaves the pointer dangling.
  return &it->second;
}

Result<TypedArray> MemoryBackend::get_array(const ContentHash& hash, Dtype dtype) const {
  KESTRAVA_TRY(const TypedArray* stored, find(hash, dtype));
  return *stored;
}

Result<std::vector<TypedArray>> MemoryBackend::read_arrays(std::span<const ContentHash> hashes,
                                                           std::span<const Dtype> dtypes) const {
  KESTRAVA_TRY_VOID(storage::check_read_arrays_lengths(hashes.size(), dtypes.size()));
  std::vector<TypedArray> out;
  out.reserve(hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i) {
    // The first failure returns at once and drops the arrays gathered so far: the caller gets all
    // of them or an error.
    KESTRAVA_TRY(auto array, get_array(hashes[i], dtypes[i]));
    out.push_back(std::move(array));
  }
  return out;
}

Result<TypedArray> MemoryBackend::get_slice(const ContentHash& hash, Dtype dtype, size_t start,
                                            size_t end) const {
  KESTRAVA_TRY(const TypedArray* stored, find(hash, dtype));
  return storage::slice_axis(*stored, start, end);
}

Status MemoryBackend::append_row(const ContentHash& hash, Dtype dtype, size_t index,
                                 ByteBuffer& out) const {
  KESTRAVA_TRY(const TypedArray* stored, find(hash, dtype));
  const auto& shape = stored->shape();
  // An array of empty shape counts as length 0, so even index 0 is refused and shape[0] is not
  // read from an empty shape.
  const size_t len = shape.empty() ? 0 : shape[0];
  // Worded as the slice index..index+1 it is; the sum is only formed once
  // index is known to be below a length, so it cannot wrap.
  if (index >= len)
    return invalid("slice {}..{} out of bounds for length {}", index,
                   static_cast<unsigned __int128>(index) + 1, len);
  return storage::write_window_block(*stored, 0, index, 1, out);
}

Status MemoryBackend::read_index_into(std::span<const ContentHash> hashes, Dtype dtype,
                                      size_t index, ByteBuffer& out) const {
  // Cleared once, before the loop, because append_row only adds: the rows end up in the order of
  // hashes, with nothing left from an earlier call.
  out.clear();
  for (const auto& hash : hashes) KESTRAVA_TRY_VOID(append_row(hash, dtype, index, out));
  return {};
}

Status MemoryBackend::read_indices_into(std::span<const ContentHash> hashes, Dtype dtype,
                                        std::span<const size_t> indices, ByteBuffer& out) const {
  // Comes before the clear, so a length mismatch returns with out unchanged.
  KESTRAVA_TRY_VOID(storage::check_read_indices_lengths(hashes.size(), indices.size()));
  out.clear();
  for (size_t i = 0; i < hashes.size(); ++i)
    KESTRAVA_TRY_VOID(append_row(hashes[i], dtype, indices[i], out));
  return {};
}

Result<std::vector<size_t>> MemoryBackend::array_shape(const ContentHash& hash) const {
  auto it = arrays_.find(hash);
  if (it == arrays_.end()) return fail(TimeSeriesError::not_found());
  return it->second.shape();
}

Status MemoryBackend::read_window_block_into(const ContentHash& hash, Dtype dtype,
                                             size_t count_axis, size_t window_start, size_t count,
                                             ByteBuffer& out) const {
  KESTRAVA_TRY(const TypedArray* stored, find(hash, dtype));
  // Comes after the lookup, so an absent hash or a wrong dtype leaves out as it was, unlike in the
  // row readers.
  out.clear();
  return storage::write_window_block(*stored, count_axis, window_start, count, out);
}

Status MemoryBackend::remove_array(const ContentHash& hash) {
  // Only a hash that was stored is recorded; removing an absent one still succeeds.
  if (arrays_.erase(hash) != 0) removed_.insert(hash);
  return {};
}

Result<bool> MemoryBackend::contains(const ContentHash& hash) const {
  return arrays_.contains(hash);
}

Result<bool> MemoryBackend::put_timestamps(const ContentHash& hash,
                                           std::span<const Instant> timestamps) {
  // The first axis stored under a hash wins; a repeat skips the conversion to milliseconds.
  if (time_axes_.contains(hash)) return false;
  std::vector<int64_t> millis;
  millis.reserve(timestamps.size());
  for (const Instant& t : timestamps) millis.push_back(t.unix_millis());
  time_axes_.emplace(hash, std::move(millis));
  return true;
}

Result<std::vector<Instant>> MemoryBackend::get_timestamps(const ContentHash& hash) const {
  auto it = time_axes_.find(hash);
  if (it == time_axes_.end()) return fail(TimeSeriesError::not_found());
  return timestamps::from_millis(it->second);
}

Status MemoryBackend::remove_timestamps(const ContentHash& hash) {
  time_axes_.erase(hash);
  return {};
}

std::vector<ContentHash> MemoryBackend::timestamp_hashes() const {
  std::vector<ContentHash> out;
  out.reserve(time_axes_.size());
  // The order is that of the hash map, which is unspecified and may change as axes are added.
  for (const auto& entry : time_axes_) out.push_back(entry.first);
  return out;
}

Result<ArrayLocation> MemoryBackend::locate(const ContentHash& hash) const {
  if (!arrays_.contains(hash)) return fail(TimeSeriesError::not_found());
  return ArrayLocation::in_memory();
}

Result<CompactReport> MemoryBackend::compact() {
  CompactReport report;
  // Read before the clear, which would make it 0. remove_array has already dropped the arrays
  // themselves.
  report.slots_reclaimed = removed_.size();
  removed_.clear();
  return report;
}

StorageStats MemoryBackend::stats() const { return {}; }

std::vector<std::string> MemoryBackend::verify(std::span<const ArrayRef> refs) const {
  return storage::verify_arrays(*this, refs);
}

Status MemoryBackend::flush() { return {}; }

std::optional<std::string> MemoryBackend::generation() const { return std::nullopt; }

Status MemoryBackend::set_generation(std::string_view /*stamp*/) { return {}; }

std::optional<std::string> MemoryBackend::stored_format_version() const { return std::nullopt; }

bool MemoryBackend::pending_format_upgrade() const { return false; }

Status MemoryBackend::finish_format_upgrade() { return {}; }

CompressionPolicy MemoryBackend::compression() const { return CompressionPolicy::none(); }

}  // namespace kestrava
