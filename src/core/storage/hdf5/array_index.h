// ArrayIndex: where each stored array of an array file lives, as a map that
// counts its own changes; and PointReadPlan, the placements of one list of
// hashes that a point read works out once and reuses while the index stays
// unchanged (a columnar reader asks for the same list at every instant).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/hdf5/direct_chunks.h"
#include "storage/prepared_read.h"
#include "storage/hdf5/handle.h"
#include "types/hash.h"
#include "types/array.h"

namespace kestrava::hdf5 {

// Where the array of one content hash is stored in /time_series/single.
struct Location {
  enum class Kind : uint8_t { Packed, Standalone };
  Kind kind = Kind::Standalone;
  // The dataset's name (packed or "arr_..." standalone).
  std::string name;
  // The array's column; only meaningful for Packed.
  size_t column = 0;

  static Location packed(std::string name, size_t column) {
    return {Kind::Packed, std::move(name), column};
  }
  static Location standalone(std::string name) { return {Kind::Standalone, std::move(name), 0}; }
  bool is_packed() const { return kind == Kind::Packed; }
  friend bool operator==(const Location&, const Location&) = default;
};

// The hash -> location map. Entries change only through insert_or_assign,
// erase and clear, each of which moves the generation on; lookups hand out
// const iterators, so nothing can change an entry behind its back.
class ArrayIndex {
 public:
  using Map = std::unordered_map<ContentHash, Location>;
  using const_iterator = Map::const_iterator;

  const_iterator find(const ContentHash& hash) const { return map_.find(hash); }
  bool contains(const ContentHash& hash) const { return map_.contains(hash); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  template <class L>
  std::pair<Map::iterator, bool> insert_or_assign(const ContentHash& hash, L&& location) {
    ++generation_;
    return map_.insert_or_assign(hash, std::forward<L>(location));
  }
  size_t erase(const ContentHash& hash) {
    ++generation_;
    return map_.erase(hash);
  }
  void clear() {
    ++generation_;
    map_.clear();
  }

  // Moves on with every change of an entry.
  uint64_t generation() const { return generation_; }

 private:
  Map map_;
  uint64_t generation_ = 0;
};

// The placements of the hashes of one point read: valid for the same hashes,
// read as the same dtype, while the index generation is the same. The last
// unprepared read's plan is kept by the backend, a prepared read's inside
// its PreparedRead.
struct PointReadPlan : PreparedState {
  bool valid = false;
  // The backend state whose index the plan was made from.
  const void* owner = nullptr;
  uint64_t generation = 0;
  Dtype dtype = Dtype::F64;
  std::vector<ContentHash> hashes;
  // Per hash: its packed dataset's position in `datasets`, or SIZE_MAX for
  // a standalone array; and its column there.
  std::vector<size_t> dataset_of;
  std::vector<size_t> column;
  // The hashes cut into runs, by length, in order: neighbouring columns of
  // one dataset, ascending, that a read copies from a row in one go; a
  // standalone array is a run of its own.
  std::vector<size_t> runs;
  // The runs as copies out of the rows read, for a read of one row for
  // every column: from byte `from` of the row of dataset `dataset`, or, where
  // `dataset` is SIZE_MAX, the next standalone array's row.
  struct RunCopy {
    size_t dataset = 0;
    size_t from = 0;
    size_t bytes = 0;
  };
  std::vector<RunCopy> copies;
  // The positions of the standalone arrays, and the bytes one row of all
  // the packed ones takes.
  std::vector<size_t> standalone;
  size_t packed_bytes = 0;
  // The distinct packed datasets, in order of first use, with the highest
  // column asked of each.
  std::vector<std::string> datasets;
  std::vector<size_t> top;
  // The bytes of one element of each dataset's columns.
  std::vector<size_t> widths;
  // The open handles of `datasets`, held for as long as the plan: a sweep
  // over more datasets than the backend's handle cache holds would
  // otherwise reopen each one, and decompress its chunk again, at every read.
  std::vector<SharedDataset> handles;
  // Per dataset, its rows read straight from its chunks where each chunk
  // holds whole rows (RowChunks over `handles`), else nothing: the row is
  // read through the library.
  std::vector<std::optional<RowChunks>> rows;
};

// The plans of the prepared reads made over one file, for as long as their
// readers keep them: each holds dataset handles, which must all close before
// a dataset is unlinked and before the file closes. Released, a plan holds no
// handle and is made again at its next read.
class PreparedPlans {
 public:
  PreparedPlans() = default;
  PreparedPlans(PreparedPlans&& other) noexcept : plans_(std::move(other.plans_)) {
    other.plans_.clear();
  }
  PreparedPlans& operator=(PreparedPlans&& other) noexcept {
    if (this != &other) {
      release();
      plans_ = std::move(other.plans_);
      other.plans_.clear();
    }
    return *this;
  }
  ~PreparedPlans() { release(); }

  // Keeps track of `plan`, forgetting the plans no reader holds any more.
  void keep(const std::shared_ptr<PointReadPlan>& plan) {
    std::erase_if(plans_, [](const std::weak_ptr<PointReadPlan>& p) { return p.expired(); });
    plans_.push_back(plan);
  }

  // Takes every live plan's handles and marks it for making again.
  void release() {
    for (const auto& weak : plans_)
      if (auto plan = weak.lock()) {
        plan->rows.clear();
        plan->handles.clear();
        plan->valid = false;
        plan->owner = nullptr;
      }
    plans_.clear();
  }

 private:
  std::vector<std::weak_ptr<PointReadPlan>> plans_;
};

}  // namespace kestrava::hdf5
