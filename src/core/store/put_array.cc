// The single-array write of the Store: straight to the backend, or into the
// write buffer for a packed array added inside a transaction.

#include <algorithm>
#include <limits>

#include "store/block_capacity.h"
#include "store/store.h"

namespace kestrava {

namespace store {

size_t block_capacity(const TypedArray& array, size_t budget) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  const auto& shape = array.shape();
  size_t element_bytes = dtype::item_size(array.dtype());
  for (size_t i = 1; i < shape.size(); ++i)
    if (__builtin_mul_overflow(element_bytes, shape[i], &element_bytes)) element_bytes = kMax;
  size_t array_bytes;
  if (__builtin_mul_overflow(element_bytes, array.leading_length(), &array_bytes))
    array_bytes = kMax;
  const size_t by_budget = std::max<size_t>(1, budget / std::max<size_t>(1, array_bytes));
  const size_t by_chunk =
      std::max<size_t>(1, hdf5::format::kMaxChunkBytes / std::max<size_t>(1, element_bytes));
  return std::min(by_budget, by_chunk);
}

}  // namespace store

Result<bool> Store::put_array(const ContentHash& hash, const TypedArray& array,
                              const PackGroup& group, const ArrayLayout& layout) {
  KESTRAVA_TRY(const bool held, arrays().contains(hash));
  if (held) return false;
  if (layout.kind != ArrayLayout::Kind::Packed || !in_transaction())
    return backend_->put_array(hash, array, group, layout);

  const PackKey key = write_buffer_.append(hash, array, group);
  const size_t capacity = store::block_capacity(array, write_buffer_bytes());
  Status written;
  const WriteBuffer::Block* block = write_buffer_.block(key);
  if (block && block->hashes.size() >= capacity)
    written = write_buffer_.write_block_except(key, {}, *backend_);
  if (written) written = write_buffer_.evict_over_budget(*backend_);
  if (written) return true;
  // The array may already have gone out with its block; either way it must
  // not outlive the failed call.
  if (!write_buffer_.remove(hash)) (void)backend_->remove_array(hash);
  return fail(std::move(written).error());
}

}  // namespace kestrava
