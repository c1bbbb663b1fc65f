// CatalogMode: where an open store keeps its catalog, attached beside the
// array file or copied into memory until it is saved.
#pragma once

#include <cstdint>

namespace kestrava {

enum class CatalogMode : uint8_t { Attached, Memory };

}  // namespace kestrava
