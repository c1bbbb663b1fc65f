// FaultyBackend: a StorageBackend for tests that forwards every call to
// another backend, counts the calls per operation, and fails the N-th call
// of a chosen operation with a chosen error, so crash and failure paths are
// tested by injecting the fault rather than by reasoning about it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "error.h"
#include "storage/backend.h"

namespace kestrava::testing {

// The 27 operations of StorageBackend, in the interface's order.
enum class BackendOp : uint8_t {
  PutArray,
  HasPackGroup,
  PutPackedBlock,
  GetArray,
  ReadArrays,
  GetSlice,
  ReadIndexInto,
  ReadIndicesInto,
  ArrayShape,
  ReadWindowBlockInto,
  RemoveArray,
  Contains,
  PutTimestamps,
  GetTimestamps,
  RemoveTimestamps,
  TimestampHashes,
  Locate,
  Compact,
  Stats,
  Verify,
  Flush,
  Generation,
  SetGeneration,
  StoredFormatVersion,
  PendingFormatUpgrade,
  FinishFormatUpgrade,
  Compression,
};
inline constexpr size_t kBackendOpCount = 27;

std::string_view backend_op_name(BackendOp op);

class FaultyBackend : public StorageBackend {
 public:
  // Wraps `inner`, which must outlive this wrapper.
  explicit FaultyBackend(StorageBackend& inner) : inner_(inner) {}

  // Fails the `nth` call (1 for the next one) of `op` counted from now with
  // `error`, without reaching the wrapped backend; other calls pass through.
  // Only operations that can report an error can be armed (fatal otherwise).
  // Re-arming replaces the earlier fault of that operation.
  void fail_nth(BackendOp op, size_t nth, TimeSeriesError error);
  // Fails every call of `op` from now on, until disarmed.
  void fail_always(BackendOp op, TimeSeriesError error);
  void disarm(BackendOp op);

  // Calls of `op` made through this wrapper, failed ones included.
  size_t calls(BackendOp op) const { return counts_[index(op)]; }
  // Calls of every operation.
  size_t total_calls() const;
  void reset_counts() { counts_.fill(0); }

  StorageBackend& inner() { return inner_; }

  Result<bool> put_array(const ContentHash& hash, const TypedArray& array, const PackGroup& group,
                         const ArrayLayout& layout) override;
  bool has_pack_group(const PackKey& key) const override;
  Result<std::vector<bool>> put_packed_block(std::span<const ContentHash> hashes,
                                             BorrowedArrays arrays,
                                             const PackGroup& group) override;
  Result<TypedArray> get_array(const ContentHash& hash, Dtype dtype) const override;
  Result<std::vector<TypedArray>> read_arrays(std::span<const ContentHash> hashes,
                                              std::span<const Dtype> dtypes) const override;
  Result<TypedArray> get_slice(const ContentHash& hash, Dtype dtype, size_t start,
                               size_t end) const override;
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
  Result<ArrayLocation> locate(const ContentHash& hash) const override;
  Result<CompactReport> compact() override;
  StorageStats stats() const override;
  // The shared loop over this wrapper's get_array, so a fault armed on
  // GetArray shows up as a read error.
  std::vector<std::string> verify(std::span<const ArrayRef> refs) const override;
  Status flush() override;
  std::optional<std::string> generation() const override;
  Status set_generation(std::string_view stamp) override;
  std::optional<std::string> stored_format_version() const override;
  bool pending_format_upgrade() const override;
  Status finish_format_upgrade() override;
  CompressionPolicy compression() const override;

 private:
  struct Fault {
    size_t remaining = 0;  // calls to let through first; ignored when always
    bool always = false;
    TimeSeriesError error;
  };
  static size_t index(BackendOp op) { return static_cast<size_t>(op); }
  // Counts a call of `op` and answers the error to fail it with, if any.
  std::optional<TimeSeriesError> enter(BackendOp op) const;

  StorageBackend& inner_;
  mutable std::array<size_t, kBackendOpCount> counts_{};
  mutable std::array<std::optional<Fault>, kBackendOpCount> faults_{};
};

}  // namespace kestrava::testing
