// MemoryBackend: the StorageBackend of a store that lives wholly in process
// memory. Arrays and time axes sit in hash maps and vanish with the backend;
// there is no file, no dataset, no stamp, no compression and no read-only
// mode. It keeps one count for compaction: arrays removed since the last one.
#pragma once

#include <unordered_map>
#include <unordered_set>

#include "storage/backend.h"

namespace kestrava {

class MemoryBackend final : public StorageBackend {
 public:
  // An empty backend.
  MemoryBackend() = default;

  Result<bool> put_array(const ContentHash& hash, const TypedArray& array, const PackGroup& group,
                         const ArrayLayout& layout) override;
  // Always false: this backend has no packed datasets.
  bool has_pack_group(const PackKey& key) const override;
  Result<std::vector<bool>> put_packed_block(std::span<const ContentHash> hashes,
                                             BorrowedArrays arrays,
                                             const PackGroup& group) override;
  Result<TypedArray> get_array(const ContentHash& hash, Dtype dtype) const override;
  Result<std::vector<TypedArray>> read_arrays(std::span<const ContentHash> hashes,
                                              std::span<const Dtype> dtypes) const override;
  Result<TypedArray> get_slice(const ContentHash& hash, Dtype dtype, size_t start,
                               size_t end) const override;
  // An index at or past a length fails with the slice message of the range
  // index..index+1; `out` then holds the rows appended before it.
  Status read_index_into(std::span<const ContentHash> hashes, Dtype dtype, size_t index,
                         ByteBuffer& out) const override;
  Status read_indices_into(std::span<const ContentHash> hashes, Dtype dtype,
                           std::span<const size_t> indices, ByteBuffer& out) const override;
  Result<std::vector<size_t>> array_shape(const ContentHash& hash) const override;
  Status read_window_block_into(const ContentHash& hash, Dtype dtype, size_t count_axis,
                                size_t window_start, size_t count,
                                ByteBuffer& out) const override;
  Status remove_array(const ContentHash& hash) override;
  Result<bool> contains(const ContentHash& hash) const override;
  Result<bool> put_timestamps(const ContentHash& hash,
                              std::span<const Instant> timestamps) override;
  Result<std::vector<Instant>> get_timestamps(const ContentHash& hash) const override;
  Status remove_timestamps(const ContentHash& hash) override;
  std::vector<ContentHash> timestamp_hashes() const override;
  // InMemory for a stored array.
  Result<ArrayLocation> locate(const ContentHash& hash) const override;
  // Reports the arrays removed since the last compaction as slots_reclaimed
  // (the other counters 0) and forgets them.
  Result<CompactReport> compact() override;
  // Always (0, 0).
  StorageStats stats() const override;
  std::vector<std::string> verify(std::span<const ArrayRef> refs) const override;
  Status flush() override;
  // Always nothing: set_generation accepts a stamp and forgets it.
  std::optional<std::string> generation() const override;
  Status set_generation(std::string_view stamp) override;
  std::optional<std::string> stored_format_version() const override;
  bool pending_format_upgrade() const override;
  Status finish_format_upgrade() override;
  // Always CompressionPolicy::None.
  CompressionPolicy compression() const override;

 private:
  // The stored array of `hash` after the dtype check; NotFound when absent.
  Result<const TypedArray*> find(const ContentHash& hash, Dtype dtype) const;
  // Appends row `index` of the stored array to `out`.
  Status append_row(const ContentHash& hash, Dtype dtype, size_t index, ByteBuffer& out) const;

  std::unordered_map<ContentHash, TypedArray> arrays_;
  std::unordered_set<ContentHash> removed_;
  std::unordered_map<ContentHash, std::vector<int64_t>> time_axes_;
};

}  // namespace kestrava
