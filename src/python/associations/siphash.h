// SipHash-1-3, the keyed hash behind the association classes' __hash__.
#pragma once

#include <cstdint>
#include <span>

namespace kestrava::pyext {

// SipHash with one compression and three finalisation rounds over `data`,
// keys k0 and k1 (little-endian words, as the reference reads them).
uint64_t siphash13(uint64_t k0, uint64_t k1, std::span<const uint8_t> data);

}  // namespace kestrava::pyext
