// The transaction state a Store carries: the open levels, the array-file
// objects written or freed since the outermost level began, and the sets of
// feature and time-axis hashes already written, which let repeated writes be
// skipped. A Store with no transaction holds the empty OpenTxn.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "store/shared_set_cache.h"
#include "types/hash.h"

namespace kestrava {

// Objects of the array file touched by a write, in the order recorded.
struct FileObjects {
  std::vector<ContentHash> arrays;
  std::vector<ContentHash> timestamps;

  // Moves every entry of `other` onto the end of the two lists.
  void append(FileObjects&& other) {
    arrays.insert(arrays.end(), other.arrays.begin(), other.arrays.end());
    timestamps.insert(timestamps.end(), other.timestamps.begin(), other.timestamps.end());
    other.arrays.clear();
    other.timestamps.clear();
  }
  bool empty() const { return arrays.empty() && timestamps.empty(); }
};

struct OpenTxn {
  // Where one level began: the sizes of written.arrays and written.timestamps.
  using Mark = std::pair<size_t, size_t>;

  // One mark per open level; the size is the depth.
  std::vector<Mark> levels;
  // Everything stored since the outermost level began.
  FileObjects written;
  // Objects that lost a reference, deleted at the outermost commit.
  FileObjects freed;
  SharedSetCache shared_sets;

  bool is_open() const { return !levels.empty(); }
};

}  // namespace kestrava
