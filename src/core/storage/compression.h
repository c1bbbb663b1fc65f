// CompressionPolicy: the filters an on-disk store puts on its chunked
// datasets (none, or deflate at a level with an optional byte shuffle).
#pragma once

#include <cstdint>

#include "error.h"

namespace kestrava {

class CompressionPolicy {
 public:
  enum class Kind : uint8_t { None, Deflate };
  static constexpr unsigned kMaxLevel = 9;

  // No filters.
  static CompressionPolicy none() { return CompressionPolicy(Kind::None, 0, false); }
  // Deflate at `level` (0 to 9; a higher level is a caller's broken
  // invariant and stops with a fatal error), shuffle first when `shuffle`.
  static CompressionPolicy deflate(unsigned level, bool shuffle);
  // Deflate from a caller's level: InvalidParameter "deflate compression
  // level must be 0-9, got {}" above 9.
  static Result<CompressionPolicy> checked_deflate(uint64_t level, bool shuffle);

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::None; }
  // The deflate level; 0 for None.
  unsigned level() const { return level_; }
  // Whether the byte-shuffle filter runs before deflate; false for None.
  bool shuffle() const { return shuffle_; }

  friend bool operator==(const CompressionPolicy&, const CompressionPolicy&) = default;

 private:
  CompressionPolicy(Kind k, uint8_t level, bool shuffle)
      : kind_(k), level_(level), shuffle_(shuffle) {}
  Kind kind_;
  uint8_t level_;
  bool shuffle_;
};

}  // namespace kestrava
