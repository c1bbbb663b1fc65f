// RecentCache: a handful of values by key, oldest first, the oldest dropped
// when a new key arrives at capacity. A lookup refreshes its entry; storing a
// key already held changes nothing. The catalog keeps its recently loaded
// timestamp vectors in one (by timestamps hash, capacity 4).
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace kestrava {

template <class Key, class Value, size_t Capacity>
class RecentCache {
  static_assert(Capacity > 0);

 public:
  // Stores a copy of `value` under `key` as the newest entry, dropping the
  // oldest when full; a key already held keeps its entry and its place.
  void put(const Key& key, const Value& value) {
    if (find(key) != entries_.end()) return;
    if (entries_.size() == Capacity) entries_.erase(entries_.begin());
    entries_.emplace_back(key, value);
  }

  // A copy of the value held under `key`, whose entry becomes the newest; or
  // nothing, leaving the order unchanged.
  std::optional<Value> get(const Key& key) {
    auto it = find(key);
    if (it == entries_.end()) return std::nullopt;
    std::rotate(it, it + 1, entries_.end());
    return entries_.back().second;
  }

  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  auto find(const Key& key) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const auto& e) { return e.first == key; });
  }
  // A linear scan over a few entries beats any index at this size.
  std::vector<std::pair<Key, Value>> entries_;
};

}  // namespace kestrava
