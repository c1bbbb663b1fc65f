/*
 * Builds deflate policies, where a level above the limit is either fatal or an error value.
 */
#include "storage/compression.h"

#include <fmt/format.h>

#include "error.h"

namespace kestrava {

CompressionPolicy CompressionPolicy::deflate(unsigned level, bool shuffle) {
  if (level > kMaxLevel) fatal(fmt::format("deflate level {} is above 9", level));
  return CompressionPolicy(Kind::Deflate, static_cast<uint8_t>(level), shuffle);
}

Result<CompressionPolicy> CompressionPolicy::checked_deflate(uint64_t level, bool shuffle) {
  // Tested before the cast: with a 32-bit unsigned, 4294967301 would narrow to 5 and pass.
  if (level > kMaxLevel) return invalid("deflate compression level must be 0-9, got {}", level);
  return deflate(static_cast<unsigned>(level), shuffle);
}

}  // namespace kestrava
