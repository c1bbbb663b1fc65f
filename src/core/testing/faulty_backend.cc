/*
 * Counts calls per operation and, for an operation with a fault armed, returns the chosen error
 * instead of passing the call on. Each override first goes through enter(), which raises the
 * operation's count and looks at its fault slot, so an injected failure returns before the wrapped
 * backend is touched. Operations that have no way to report an error call enter() for the count
 * alone, and can_fail() keeps faults from being armed on them. The counts and faults are mutable
 * state shared by const and non-const calls, so a plain read can use up a fault.
 */
#include "testing/faulty_backend.h"

#include <numeric>
#include <string>

namespace kestrava::testing {
namespace {

// The operations listed return a plain value rather than a Result or Status, so an injected error
// could not reach the caller. The default answers true, so a new operation that returns a plain
// value has to be added to this list, or a fault could be armed that never shows.
bool can_fail(BackendOp op) {
  switch (op) {
    case BackendOp::HasPackGroup:
    case BackendOp::TimestampHashes:
    case BackendOp::Stats:
    case BackendOp::Verify:
    case BackendOp::Generation:
    case BackendOp::StoredFormatVersion:
    case BackendOp::PendingFormatUpgrade:
    case BackendOp::Compression:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string_view backend_op_name(BackendOp op) {
  // Indexed by the enum's value, so the names must stay in the order of BackendOp: Locate is 16
  // and finds "locate" at position 16. A name left out would shift the later ones and leave the
  // last entry empty without a compile error.
  static constexpr std::string_view kNames[kBackendOpCount] = {
      "put_array",        "has_pack_group",        "put_packed_block",
      "get_array",        "read_arrays",           "get_slice",
      "read_index_into",  "read_indices_into",     "array_shape",
      "read_window_block_into", "remove_array",    "contains",
      "put_timestamps",   "get_timestamps",        "remove_timestamps",
      "timestamp_hashes", "locate",                "compact",
      "stats",            "verify",                "flush",
      "generation",       "set_generation",        "stored_format_version",
      "pending_format_upgrade", "finish_format_upgrade", "compression"};
  return kNames[static_cast<size_t>(op)];
}

void FaultyBackend::fail_nth(BackendOp op, size_t nth, TimeSeriesError error) {
  // Calls are numbered from 1, so 0 names no call, and nth - 1 below would wrap round to the
  // largest size_t.
  if (!can_fail(op) || nth == 0)
    fatal("FaultyBackend cannot fail call " + std::to_string(nth) + " of " +
          std::string(backend_op_name(op)));
  // Stores how many calls to let through: nth = 3 stores 2, so two calls pass and the third fails.
  // Calls counted before the arming play no part.
  faults_[index(op)] = Fault{nth - 1, false, std::move(error)};
}

void FaultyBackend::fail_always(BackendOp op, TimeSeriesError error) {
  if (!can_fail(op))
    fatal("FaultyBackend cannot fail " + std::string(backend_op_name(op)));
  // The 0 is never read, because enter() tests the always flag before the remaining count.
  faults_[index(op)] = Fault{0, true, std::move(error)};
}

void FaultyBackend::disarm(BackendOp op) { faults_[index(op)].reset(); }

// The size_t{0} start value sets the type of the sum; a plain 0 would add up in int.
size_t FaultyBackend::total_calls() const {
  return std::accumulate(counts_.begin(), counts_.end(), size_t{0});
}

std::optional<TimeSeriesError> FaultyBackend::enter(BackendOp op) const {
  // Counted before the fault is looked at, so a call that is then failed still shows in calls().
  ++counts_[index(op)];
  // A reference, so the countdown and the reset below change the armed slot itself and not a copy.
  auto& fault = faults_[index(op)];
  if (!fault) return std::nullopt;
  // Returns a copy and leaves the slot filled, so the next call fails the same way until disarm()
  // or a new arming.
  if (fault->always) return fault->error;
  if (fault->remaining > 0) {
    --fault->remaining;
    return std::nullopt;
  }
  // The error is copied out first because reset() destroys the Fault holding it. With the slot
  // then empty, a fault from fail_nth() strikes once and later calls pass.
  TimeSeriesError error = fault->error;
  fault.reset();
  return error;
}

// Forwards one fallible call, failing it when a fault is due.
#define KESTRAVA_FORWARD(op, call)                               \
  do {                                                           \
    if (auto injected = enter(op)) return fail(*injected);       \
    return inner_.call;                                          \
  } while (0)

Result<bool> FaultyBackend::put_array(const ContentHash& hash, const TypedArray& array,
                                      const PackGroup& group, const ArrayLayout& layout) {
  // The macro returns on both of its paths, so nothing may follow it in a body. The arguments are
  // evaluated only when the call is really forwarded.
  KESTRAVA_FORWARD(BackendOp::PutArray, put_array(hash, array, group, layout));
}

bool FaultyBackend::has_pack_group(const PackKey& key) const {
  // The answer can be dropped: can_fail() refuses this operation, so its slot is always empty and
  // enter() only counts.
  enter(BackendOp::HasPackGroup);
  return inner_.has_pack_group(key);
}

// A block is one call however many hashes it carries, so a fault fails the whole block and none of
// its arrays reach the wrapped backend.
Result<std::vector<bool>> FaultyBackend::put_packed_block(std::span<const ContentHash> hashes,
                                                          BorrowedArrays arrays,
                                                          const PackGroup& group) {
  KESTRAVA_FORWARD(BackendOp::PutPackedBlock, put_packed_block(hashes, arrays, group));
}

Result<TypedArray> FaultyBackend::get_array(const ContentHash& hash, Dtype dtype) const {
  KESTRAVA_FORWARD(BackendOp::GetArray, get_array(hash, dtype));
}

Result<std::vector<TypedArray>> FaultyBackend::read_arrays(std::span<const ContentHash> hashes,
                                                           std::span<const Dtype> dtypes) const {
  KESTRAVA_FORWARD(BackendOp::ReadArrays, read_arrays(hashes, dtypes));
}

Result<TypedArray> FaultyBackend::get_slice(const ContentHash& hash, Dtype dtype, size_t start,
                                            size_t end) const {
  KESTRAVA_FORWARD(BackendOp::GetSlice, get_slice(hash, dtype, start, end));
}

Status FaultyBackend::read_index_into(std::span<const ContentHash> hashes, Dtype dtype,
                                      size_t index, ByteBuffer& out) const {
  KESTRAVA_FORWARD(BackendOp::ReadIndexInto, read_index_into(hashes, dtype, index, out));
}

Status FaultyBackend::read_indices_into(std::span<const ContentHash> hashes, Dtype dtype,
                                        std::span<const size_t> indices, ByteBuffer& out) const {
  KESTRAVA_FORWARD(BackendOp::ReadIndicesInto, read_indices_into(hashes, dtype, indices, out));
}

Result<std::vector<size_t>> FaultyBackend::array_shape(const ContentHash& hash) const {
  KESTRAVA_FORWARD(BackendOp::ArrayShape, array_shape(hash));
}

Status FaultyBackend::read_window_block_into(const ContentHash& hash, Dtype dtype,
                                             size_t count_axis, size_t window_start, size_t count,
                                             ByteBuffer& out) const {
  KESTRAVA_FORWARD(BackendOp::ReadWindowBlockInto,
                   read_window_block_into(hash, dtype, count_axis, window_start, count, out));
}

Status FaultyBackend::remove_array(const ContentHash& hash) {
  KESTRAVA_FORWARD(BackendOp::RemoveArray, remove_array(hash));
}

Result<bool> FaultyBackend::contains(const ContentHash& hash) const {
  KESTRAVA_FORWARD(BackendOp::Contains, contains(hash));
}

Result<bool> FaultyBackend::put_timestamps(const ContentHash& hash,
                                           std::span<const Instant> timestamps) {
  KESTRAVA_FORWARD(BackendOp::PutTimestamps, put_timestamps(hash, timestamps));
}

Result<std::vector<Instant>> FaultyBackend::get_timestamps(const ContentHash& hash) const {
  KESTRAVA_FORWARD(BackendOp::GetTimestamps, get_timestamps(hash));
}

Status FaultyBackend::remove_timestamps(const ContentHash& hash) {
  KESTRAVA_FORWARD(BackendOp::RemoveTimestamps, remove_timestamps(hash));
}

std::vector<ContentHash> FaultyBackend::timestamp_hashes() const {
  enter(BackendOp::TimestampHashes);
  return inner_.timestamp_hashes();
}

Result<ArrayLocation> FaultyBackend::locate(const ContentHash& hash) const {
  KESTRAVA_FORWARD(BackendOp::Locate, locate(hash));
}

// An injected failure stands for a compaction that did nothing at all, not for one that stopped
// halfway.
Result<CompactReport> FaultyBackend::compact() { KESTRAVA_FORWARD(BackendOp::Compact, compact()); }

StorageStats FaultyBackend::stats() const {
  enter(BackendOp::Stats);
  return inner_.stats();
}

std::vector<std::string> FaultyBackend::verify(std::span<const ArrayRef> refs) const {
  enter(BackendOp::Verify);
  // Passes this wrapper rather than inner_, so the reads made while verifying raise their own
  // counts too and can use up a fault from fail_nth(). The wrapped backend's own verify is not
  // called.
  return storage::verify_arrays(*this, refs);
}

Status FaultyBackend::flush() { KESTRAVA_FORWARD(BackendOp::Flush, flush()); }

std::optional<std::string> FaultyBackend::generation() const {
  enter(BackendOp::Generation);
  return inner_.generation();
}

// When a fault is due, the wrapped backend never sees the stamp and keeps the generation it had.
Status FaultyBackend::set_generation(std::string_view stamp) {
  KESTRAVA_FORWARD(BackendOp::SetGeneration, set_generation(stamp));
}

std::optional<std::string> FaultyBackend::stored_format_version() const {
  enter(BackendOp::StoredFormatVersion);
  return inner_.stored_format_version();
}

bool FaultyBackend::pending_format_upgrade() const {
  enter(BackendOp::PendingFormatUpgrade);
  return inner_.pending_format_upgrade();
}

Status FaultyBackend::finish_format_upgrade() {
  KESTRAVA_FORWARD(BackendOp::FinishFormatUpgrade, finish_format_upgrade());
}

CompressionPolicy FaultyBackend::compression() const {
  enter(BackendOp::Compression);
  return inner_.compression();
}

#undef KESTRAVA_FORWARD

}  // namespace kestrava::testing
