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

Status Store::check_not_rolled_back() {
  KESTRAVA_TRY_VOID(check_attached());
  if (txn_.is_open() && catalog_.connection().is_autocommit())
    return invalid(
        "the open transaction was rolled back by SQLite after a failed statement, so nothing it "
        "did remains; call rollback_transaction to discard it before writing again");
  return {};
}

}  // namespace kestrava
