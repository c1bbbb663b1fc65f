/*
 * Reads the content of a pack group and builds pack keys from array shapes; to_string tests the
 * kind first because the accessor of the other kind is fatal.
 */
#include "storage/pack_key.h"

#include "error.h"

namespace kestrava {

const Period& PackGroup::resolution() const {
  if (const auto* r = std::get_if<Regular>(&value_)) return r->resolution;
  fatal("PackGroup::resolution called on an irregular group");
}

const ContentHash& PackGroup::time_axis() const {
  if (const auto* i = std::get_if<Irregular>(&value_)) return i->time_axis;
  fatal("PackGroup::time_axis called on a regular group");
}

std::string PackGroup::to_string() const {
  return is_regular() ? resolution().to_iso8601() : hash::hash_hex(time_axis());
}

PackKey PackKey::of(const TypedArray& array, const PackGroup& group) {
  const auto& shape = array.shape();
  // Returns early since begin() + 1 would pass the end. Below, shape {4, 3, 2} gives n 4 and
  // element_shape {3, 2}.
  if (shape.empty()) return PackKey{array.dtype(), {}, 0, group};
  return PackKey{array.dtype(), std::vector<size_t>(shape.begin() + 1, shape.end()), shape[0],
                 group};
}

}  // namespace kestrava
