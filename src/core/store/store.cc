#include "store/store.h"

namespace kestrava {

Store Store::from_parts(std::unique_ptr<StorageBackend> backend, MetadataStore catalog,
                        bool read_only, std::optional<std::filesystem::path> path,
                        bool catalog_in_memory, std::optional<store::OpenGuard> guard) {
  if (!backend) fatal("a store needs a backend");
  Store s(std::move(backend), std::move(catalog), std::move(path), std::move(guard));
  s.read_only_ = read_only;
  s.catalog_in_memory_ = catalog_in_memory;
  return s;
}

}  // namespace kestrava

namespace kestrava {

Status Store::check_writable() {
  KESTRAVA_TRY_VOID(check_attached());
  return catalog_.check_writable();
}

Result<sqlite::Savepoint> Store::begin_catalog_write() {
  KESTRAVA_TRY_VOID(check_attached());
  return catalog_.savepoint();
}

}  // namespace kestrava
