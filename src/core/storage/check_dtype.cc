#include "storage/check_dtype.h"

#include "storage/common.h"

namespace kestrava::storage {

Status check_dtype(std::span<const uint8_t, 32> hash, Dtype stored, Dtype expected) {
  if (stored == expected) return {};
  return integrity("array {} is stored as {} but the catalog says {}", common::hex_hash(hash),
                   dtype::name(stored), dtype::name(expected));
}

}  // namespace kestrava::storage
