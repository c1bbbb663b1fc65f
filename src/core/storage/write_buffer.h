// WriteBuffer: the arrays a transaction adds for column packing, held as
// pending blocks (one per pack key) until they are written to the backend in
// one wide packed write each; and write_buffer::put_block, which writes one
// block of arrays through a StorageBackend.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"
#include "storage/backend.h"
#include "storage/pack_key.h"
#include "types/array.h"
#include "types/hash.h"

namespace kestrava {

using HashSet = std::unordered_set<ContentHash>;

class WriteBuffer {
 public:
  static constexpr size_t kDefaultBudget = 134'217'728;  // 128 MiB

  // One pending array: the buffer's own copy, or the caller's array itself
  // when the buffer lives no longer than the call that lent it.
  class Pending {
   public:
    explicit Pending(TypedArray own) : value_(std::move(own)) {}
    explicit Pending(const TypedArray* borrowed) : value_(borrowed) {}
    const TypedArray& get() const {
      if (const auto* own = std::get_if<TypedArray>(&value_)) return *own;
      return *std::get<const TypedArray*>(value_);
    }

   private:
    std::variant<TypedArray, const TypedArray*> value_;
  };

  // The pending arrays of one pack key, in arrival order.
  struct Block {
    std::vector<ContentHash> hashes;
    std::vector<Pending> arrays;  // parallel to hashes
    size_t bytes = 0;             // the sum of the arrays' byte lengths
  };

  // A pending array's block key and its position in that block.
  struct Entry {
    PackKey key;
    size_t position = 0;
  };

  WriteBuffer() = default;

  // The pending array of `hash`, valid until the buffer next changes; null
  // when it is not pending.
  const TypedArray* get(const ContentHash& hash) const;

  // Whether `hash` is pending.
  bool contains(const ContentHash& hash) const { return index_.contains(hash); }

  // Adds a copy of `array` as pending under `hash` in the block of its pack
  // key with `group`, and returns that key. The caller has made sure the
  // hash is neither pending nor stored; a hash already pending is a broken
  // invariant (fatal). Writes nothing: the caller then writes the block when
  // it judges it full and calls evict_over_budget.
  PackKey append(const ContentHash& hash, const TypedArray& array, const PackGroup& group);
  // append without the copy: `array` must outlive the buffer, or at least
  // every write and removal of it. A buffer that only groups one call's
  // arrays for writing borrows them this way.
  PackKey borrow(const ContentHash& hash, const TypedArray& array, const PackGroup& group);

  // Takes one pending array out, moving the block's last array into its
  // place. True when it was pending; false (nothing changes) otherwise.
  bool remove(const ContentHash& hash);

  // Writes the block of `key` except the arrays whose hash is in `skip`,
  // which stay pending in their order. The hashes the backend did not hold
  // before and now stores are appended to `stored` when it is given. On an
  // error the buffer is as it was before the call. No block under `key`:
  // success.
  Status write_block_except(const PackKey& key, const HashSet& skip, StorageBackend& backend,
                            std::vector<ContentHash>* stored = nullptr);

  // write_block_except for every block in key order; stops at the first
  // error, blocks written before it staying written (and in `stored`).
  Status write_all_except(const HashSet& skip, StorageBackend& backend,
                          std::vector<ContentHash>* stored = nullptr);

  // While more bytes than the budget are pending, writes the whole block
  // with the most bytes (on a tie, the last in key order); stops at the
  // first error, leaving that block pending.
  Status evict_over_budget(StorageBackend& backend);

  // Sets the byte budget; zero is refused with InvalidParameter
  // "write_buffer_bytes must be greater than zero" and changes nothing. The
  // caller runs evict_over_budget afterwards.
  Status set_budget(size_t budget);

  size_t budget() const { return budget_; }
  // The bytes all pending arrays hold.
  size_t buffered() const { return buffered_; }
  bool is_empty() const { return index_.empty(); }
  // The pending block of `key`; null when there is none.
  const Block* block(const PackKey& key) const;
  // Every pending block, in the key order the writes walk.
  const std::map<PackKey, Block>& blocks() const { return blocks_; }
  // Where `hash` is pending; nothing when it is not.
  std::optional<Entry> entry(const ContentHash& hash) const;

 private:
  PackKey add(const ContentHash& hash, Pending pending, const PackGroup& group);

  std::map<PackKey, Block> blocks_;
  std::unordered_map<ContentHash, Entry> index_;
  size_t buffered_ = 0;
  size_t budget_ = kDefaultBudget;
};

namespace write_buffer {

// Writes parallel lists of arrays that share one pack key with `group`,
// storing only hashes the backend does not hold yet (a repeated hash once):
// two or more new arrays as one put_packed_block of the whole lists, exactly
// one with put_array (Packed, or Standalone for an irregular group without a
// packed dataset of its key), none without a write, as placement decides.
// Arrays that are never_packed (empty shape, steps of no elements) go alone
// to put_array as Standalone, each new one.
// One flag per position, true where this call stored that position's array.
// Unequal list lengths are IntegrityError. On an error nothing this call
// stored stays stored and the backend's error is returned.
Result<std::vector<bool>> put_block(StorageBackend& backend, std::span<const ContentHash> hashes,
                                    BorrowedArrays arrays, const PackGroup& group);

}  // namespace write_buffer

}  // namespace kestrava
