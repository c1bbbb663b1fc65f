// TimestampSource: where a catalog listing fetches the explicit time axes its
// rows reference by hash. The store's array storage provides it; the catalog
// asks only for axes, never for arrays.
#pragma once

#include <vector>

#include "error.h"
#include "hash.h"
#include "timestamps.h"

namespace kestrava::metadata {

class TimestampSource {
 public:
  virtual ~TimestampSource() = default;
  // The time axis stored under `hash`; NotFound when none is held.
  virtual Result<std::vector<Instant>> get_timestamps(const ContentHash& hash) const = 0;
};

}  // namespace kestrava::metadata
