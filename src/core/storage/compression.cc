#include "storage/compression.h"

#include <fmt/format.h>

#include "error.h"

namespace kestrava {

CompressionPolicy CompressionPolicy::deflate(unsigned level, bool shuffle) {
  if (level > kMaxLevel) fatal(fmt::format("deflate level {} is above 9", level));
  return CompressionPolicy(Kind::Deflate, static_cast<uint8_t>(level), shuffle);
}

}  // namespace kestrava
