/*
 * Compares two dtypes and, when they differ, builds the error that names the array and both
 * dtypes.
 */
#include "storage/check_dtype.h"

namespace kestrava::storage {

Status check_dtype(const ContentHash& hash, Dtype stored, Dtype expected) {
  if (stored == expected) return {};
  return integrity("array {} is stored as {} but the catalog says {}", hash::hash_hex(hash),
                   dtype::name(stored), dtype::name(expected));
}

}  // namespace kestrava::storage
