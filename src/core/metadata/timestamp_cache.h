// TimestampCache: the catalog's few most recently loaded time axes, by
// timestamps hash, so that listings and timeline queries over rows sharing an
// axis load it from the array storage once.
#pragma once

#include <vector>

#include "metadata/recent_cache.h"
#include "timestamps.h"
#include "types/hash.h"

namespace kestrava {

using TimestampCache = RecentCache<ContentHash, std::vector<Instant>, 4>;

}  // namespace kestrava
