// PackGroup and PackKey: which arrays may share the columns of one packed
// dataset and one pending block of the write buffer.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "types/array.h"
#include "types/hash.h"
#include "types/period.h"

namespace kestrava {

// The part of a pack key that says which series may share packed columns:
// series on a regular grid of one resolution, or series on one time axis.
class PackGroup {
 public:
  struct Regular {
    Period resolution;
    friend auto operator<=>(const Regular&, const Regular&) = default;
  };
  struct Irregular {
    ContentHash time_axis;
    friend auto operator<=>(const Irregular&, const Irregular&) = default;
  };

  PackGroup(Regular r) : value_(std::move(r)) {}    // NOLINT(google-explicit-constructor)
  PackGroup(Irregular i) : value_(std::move(i)) {}  // NOLINT(google-explicit-constructor)
  static PackGroup regular(Period resolution) { return Regular{resolution}; }
  static PackGroup irregular(const ContentHash& time_axis) { return Irregular{time_axis}; }

  bool is_regular() const { return std::holds_alternative<Regular>(value_); }
  bool is_irregular() const { return std::holds_alternative<Irregular>(value_); }
  // The resolution of a regular group; fatal for an irregular one.
  const Period& resolution() const;
  // The time-axis hash of an irregular group; fatal for a regular one.
  const ContentHash& time_axis() const;

  // The group's text in names and logs: the period's ISO 8601 text or the
  // hash's 64 hex characters.
  std::string to_string() const;

  // Equal when the same variant holds equal content. The order (every
  // regular group first) only serves ordered containers.
  friend bool operator==(const PackGroup&, const PackGroup&) = default;
  friend auto operator<=>(const PackGroup&, const PackGroup&) = default;

 private:
  std::variant<Regular, Irregular> value_;
};

// The key under which arrays share packed datasets and write-buffer blocks.
struct PackKey {
  Dtype dtype = Dtype::F64;
  std::vector<size_t> element_shape;  // the shape without its first entry
  size_t n = 0;                       // the first entry; 0 for an empty shape
  PackGroup group;

  // The one way every caller builds the key of an array taken with a group.
  static PackKey of(const TypedArray& array, const PackGroup& group);

  friend bool operator==(const PackKey&, const PackKey&) = default;
  friend auto operator<=>(const PackKey&, const PackKey&) = default;
};

}  // namespace kestrava

template <>
struct std::hash<kestrava::PackGroup> {
  size_t operator()(const kestrava::PackGroup& g) const noexcept {
    if (g.is_regular()) return std::hash<kestrava::Period>{}(g.resolution()) * 2;
    return std::hash<kestrava::ContentHash>{}(g.time_axis()) * 2 + 1;
  }
};

template <>
struct std::hash<kestrava::PackKey> {
  size_t operator()(const kestrava::PackKey& k) const noexcept {
    size_t h = std::hash<kestrava::PackGroup>{}(k.group);
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(static_cast<size_t>(k.dtype));
    mix(k.n);
    mix(k.element_shape.size());
    for (size_t s : k.element_shape) mix(s);
    return h;
  }
};
