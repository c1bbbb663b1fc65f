// SharedSetCache: the hashes of the feature sets and time axes already
// written during one store transaction, so that a batch of adds writes each
// once. A hash in a set vouches that its rows or its vector exist in the state
// the next write sees; whoever may have undone those writes empties the sets.
#pragma once

#include <unordered_set>

#include "types/hash.h"

namespace kestrava {

struct SharedSetCache {
  // Features hashes whose feature_sets rows the catalog holds.
  std::unordered_set<ContentHash> feature_hashes;
  // Timestamps hashes whose time axes the array storage holds.
  std::unordered_set<ContentHash> axis_hashes;

  // Forgets both sets; later writes then write again rather than trust
  // writes that a rollback, a clear or a compaction may have removed.
  void clear() {
    feature_hashes.clear();
    axis_hashes.clear();
  }
};

}  // namespace kestrava
