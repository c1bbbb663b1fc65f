#include "storage/write_buffer.h"

#include "storage/placement.h"

namespace kestrava {
namespace {

size_t add_bytes(size_t a, size_t b) {
  size_t r = 0;
  // Pending arrays all sit in memory, so their byte total cannot pass size_t.
  if (__builtin_add_overflow(a, b, &r)) fatal("write buffer byte count overflows");
  return r;
}

// Byte counts never go below zero, whatever a caller did to them.
size_t sub_bytes(size_t a, size_t b) { return a > b ? a - b : 0; }

}  // namespace

const TypedArray* WriteBuffer::get(const ContentHash& hash) const {
  auto it = index_.find(hash);
  if (it == index_.end()) return nullptr;
  const Block* b = block(it->second.key);
  if (!b || it->second.position >= b->arrays.size()) return nullptr;
  return &b->arrays[it->second.position].get();
}

const WriteBuffer::Block* WriteBuffer::block(const PackKey& key) const {
  auto it = blocks_.find(key);
  return it == blocks_.end() ? nullptr : &it->second;
}

std::optional<WriteBuffer::Entry> WriteBuffer::entry(const ContentHash& hash) const {
  auto it = index_.find(hash);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

PackKey WriteBuffer::append(const ContentHash& hash, const TypedArray& array,
                            const PackGroup& group) {
  return add(hash, Pending(TypedArray(array)), group);
}

PackKey WriteBuffer::borrow(const ContentHash& hash, const TypedArray& array,
                            const PackGroup& group) {
  return add(hash, Pending(&array), group);
}

PackKey WriteBuffer::add(const ContentHash& hash, Pending pending, const PackGroup& group) {
  if (index_.contains(hash))
    fatal("write buffer: array " + hash::hash_hex(hash) + " is already pending");
  const TypedArray& array = pending.get();
  PackKey key = PackKey::of(array, group);
  const size_t bytes = array.bytes().size();
  Block& b = blocks_.try_emplace(key).first->second;
  const size_t position = b.hashes.size();
  b.hashes.push_back(hash);
  b.arrays.push_back(std::move(pending));
  b.bytes = add_bytes(b.bytes, bytes);
  buffered_ = add_bytes(buffered_, bytes);
  index_.emplace(hash, Entry{key, position});
  return key;
}

bool WriteBuffer::remove(const ContentHash& hash) {
  auto node = index_.extract(hash);
  if (node.empty()) return false;
  const Entry& entry = node.mapped();
  auto it = blocks_.find(entry.key);
  if (it == blocks_.end()) return true;
  Block& b = it->second;
  const size_t p = entry.position;
  if (p >= b.arrays.size()) return true;
  const size_t removed_bytes = b.arrays[p].get().bytes().size();
  const size_t last = b.arrays.size() - 1;
  if (p != last) {
    b.hashes[p] = b.hashes[last];
    b.arrays[p] = std::move(b.arrays[last]);
    if (auto moved = index_.find(b.hashes[p]); moved != index_.end()) moved->second.position = p;
  }
  b.hashes.pop_back();
  b.arrays.pop_back();
  b.bytes = sub_bytes(b.bytes, removed_bytes);
  buffered_ = sub_bytes(buffered_, removed_bytes);
  if (b.arrays.empty()) blocks_.erase(it);
  return true;
}

Status WriteBuffer::write_block_except(const PackKey& key, const HashSet& skip,
                                       StorageBackend& backend,
                                       std::vector<ContentHash>* stored) {
  auto it = blocks_.find(key);
  if (it == blocks_.end()) return {};
  Block& b = it->second;

  std::vector<ContentHash> hashes;
  std::vector<const TypedArray*> arrays;
  for (size_t p = 0; p < b.hashes.size(); ++p) {
    if (skip.contains(b.hashes[p])) continue;
    hashes.push_back(b.hashes[p]);
    arrays.push_back(&b.arrays[p].get());
  }
  // The block stays in place until the write succeeds, so a failed write
  // leaves the block, its index entries and the byte counts as they were.
  if (!hashes.empty()) {
    KESTRAVA_TRY(const auto flags, write_buffer::put_block(backend, hashes, arrays, key.group));
    if (stored)
      for (size_t j = 0; j < flags.size(); ++j)
        if (flags[j]) stored->push_back(hashes[j]);
  }

  buffered_ = sub_bytes(buffered_, b.bytes);
  Block kept;
  for (size_t p = 0; p < b.hashes.size(); ++p) {
    if (!skip.contains(b.hashes[p])) {
      index_.erase(b.hashes[p]);
      continue;
    }
    index_.insert_or_assign(b.hashes[p], Entry{key, kept.hashes.size()});
    kept.bytes = add_bytes(kept.bytes, b.arrays[p].get().bytes().size());
    kept.hashes.push_back(b.hashes[p]);
    kept.arrays.push_back(std::move(b.arrays[p]));
  }
  if (kept.hashes.empty()) {
    blocks_.erase(it);
  } else {
    buffered_ = add_bytes(buffered_, kept.bytes);
    b = std::move(kept);
  }
  return {};
}

Status WriteBuffer::write_all_except(const HashSet& skip, StorageBackend& backend,
                                     std::vector<ContentHash>* stored) {
  std::vector<PackKey> keys;
  keys.reserve(blocks_.size());
  for (const auto& [key, b] : blocks_) keys.push_back(key);
  for (const PackKey& key : keys)
    KESTRAVA_TRY_VOID(write_block_except(key, skip, backend, stored));
  return {};
}

Status WriteBuffer::evict_over_budget(StorageBackend& backend) {
  while (buffered_ > budget_ && !blocks_.empty()) {
    const PackKey* largest = nullptr;
    size_t largest_bytes = 0;
    for (const auto& [key, b] : blocks_) {
      // ">=": among equal blocks the one met last wins.
      if (!largest || b.bytes >= largest_bytes) {
        largest = &key;
        largest_bytes = b.bytes;
      }
    }
    // Copied: the write erases the block that holds the key. With an empty
    // skip set a successful write always takes the block out, so the loop
    // ends even when the block's arrays hold no bytes.
    const PackKey key = *largest;
    KESTRAVA_TRY_VOID(write_block_except(key, {}, backend));
  }
  return {};
}

Status WriteBuffer::set_budget(size_t budget) {
  if (budget == 0) return invalid("write_buffer_bytes must be greater than zero");
  budget_ = budget;
  return {};
}

namespace write_buffer {
namespace {

// The walk over positions whose arrays may be column-packed.
Result<std::vector<bool>> put_packable(StorageBackend& backend,
                                       std::span<const ContentHash> hashes,
                                       BorrowedArrays arrays, const PackGroup& group) {
  std::vector<bool> written(hashes.size(), false);
  HashSet seen;
  std::optional<size_t> first_new;
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (!seen.insert(hashes[i]).second) continue;
    KESTRAVA_TRY(const bool held, backend.contains(hashes[i]));
    if (held) continue;
    if (first_new) {
      // Two or more new arrays: one packed write sized to the block; the
      // backend skips the stored and repeated positions itself.
      KESTRAVA_TRY(auto flags, backend.put_packed_block(hashes, arrays, group));
      if (flags.size() != hashes.size())
        fatal("put_packed_block answered a flag list of the wrong length");
      return flags;
    }
    first_new = i;
  }
  if (!first_new) return written;
  const size_t p = *first_new;
  const ArrayLayout layout =
      placement::packable_layout(PackKey::of(*arrays[p], group), 1, backend);
  KESTRAVA_TRY(written[p], backend.put_array(hashes[p], *arrays[p], group, layout));
  return written;
}

}  // namespace

Result<std::vector<bool>> put_block(StorageBackend& backend, std::span<const ContentHash> hashes,
                                    BorrowedArrays arrays, const PackGroup& group) {
  if (hashes.size() != arrays.size())
    return integrity("put_block got {} hashes and {} arrays", hashes.size(), arrays.size());

  // An array no packed column can hold (one of empty shape has one element
  // but a first entry of 0) is kept apart.
  std::vector<size_t> packable, solo;
  for (size_t i = 0; i < arrays.size(); ++i)
    (placement::never_packed(arrays[i]->shape()) ? solo : packable).push_back(i);
  if (solo.empty()) return put_packable(backend, hashes, arrays, group);

  std::vector<ContentHash> sub_hashes;
  std::vector<const TypedArray*> sub_arrays;
  for (size_t i : packable) {
    sub_hashes.push_back(hashes[i]);
    sub_arrays.push_back(arrays[i]);
  }
  std::vector<bool> written(hashes.size(), false);
  {
    KESTRAVA_TRY(auto flags, put_packable(backend, sub_hashes, sub_arrays, group));
    for (size_t k = 0; k < packable.size(); ++k) written[packable[k]] = flags[k];
  }
  HashSet seen;
  for (size_t i : solo) {
    if (!seen.insert(hashes[i]).second) continue;
    Result<bool> stored = backend.contains(hashes[i]);
    if (stored && !*stored)
      stored = backend.put_array(hashes[i], *arrays[i], group, ArrayLayout::standalone());
    else if (stored)
      stored = false;
    if (!stored) {
      // Leave nothing this call stored behind a failure.
      for (size_t j = 0; j < hashes.size(); ++j)
        if (written[j]) (void)backend.remove_array(hashes[j]);
      return fail(std::move(stored).error());
    }
    written[i] = *stored;
  }
  return written;
}

}  // namespace write_buffer

}  // namespace kestrava
