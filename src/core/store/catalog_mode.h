// CatalogMode: where a store's catalog lives, beside the array file or in
// process memory until it is saved.
#pragma once

#include <cstdint>

namespace kestrava {

enum class CatalogMode : uint8_t {
  // The catalog file beside the array file, used in place.
  Attached = 0,
  // An in-memory database, empty or copied from the catalog file at open;
  // it reaches disk only when the store is saved.
  Memory = 1,
};

}  // namespace kestrava
