// PreparedRead: one list of hashes read as one dtype at row after row, as a
// columnar reader reads its columns at every instant. The backend that reads
// through it keeps what it worked out for the list (placements, open
// datasets) inside it, so a later read takes that up without comparing the
// list again.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "types/array.h"
#include "types/hash.h"

namespace kestrava {

// What a backend keeps in a PreparedRead between reads; each backend knows
// its own kind and checks, at every read, that it still holds.
class PreparedState {
 public:
  virtual ~PreparedState() = default;
};

class PreparedRead {
 public:
  PreparedRead(std::span<const ContentHash> hashes, Dtype dtype)
      : hashes_(hashes.begin(), hashes.end()), dtype_(dtype) {}
  // A copy reads the same list but works its state out afresh, so that no
  // two readers ever share one.
  PreparedRead(const PreparedRead& other) : hashes_(other.hashes_), dtype_(other.dtype_) {}
  PreparedRead& operator=(const PreparedRead& other) {
    if (this != &other) *this = PreparedRead(other);
    return *this;
  }
  PreparedRead(PreparedRead&&) = default;
  PreparedRead& operator=(PreparedRead&&) = default;

  std::span<const ContentHash> hashes() const { return hashes_; }
  Dtype dtype() const { return dtype_; }

  // The state the backend that read last left; null before the first read.
  std::shared_ptr<PreparedState> state;

 private:
  std::vector<ContentHash> hashes_;
  Dtype dtype_;
};

}  // namespace kestrava
