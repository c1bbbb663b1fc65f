#include "metadata/metadata_store.h"

namespace kestrava {
namespace {

// Marks the cache in use for one operation; finding it already marked means
// a catalog operation re-entered another, a broken invariant.
class CacheUse {
 public:
  explicit CacheUse(bool& busy) : busy_(busy) {
    if (busy_) fatal("the catalog's timestamp cache was re-entered");
    busy_ = true;
  }
  ~CacheUse() { busy_ = false; }
  CacheUse(const CacheUse&) = delete;
  CacheUse& operator=(const CacheUse&) = delete;

 private:
  bool& busy_;
};

}  // namespace

void MetadataStore::cache_timestamps(const ContentHash& hash,
                                     const std::vector<Instant>& instants) {
  CacheUse use(timestamp_cache_busy_);
  timestamp_cache_.put(hash, instants);
}

std::optional<std::vector<Instant>> MetadataStore::cached_timestamps(const ContentHash& hash) {
  CacheUse use(timestamp_cache_busy_);
  return timestamp_cache_.get(hash);
}

}  // namespace kestrava
