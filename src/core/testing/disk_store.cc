#include "testing/disk_store.h"

#include "metadata/metadata_store.h"
#include "metadata/open.h"

namespace kestrava::testing {

std::optional<std::string> DiskStoreTest::catalog_stamp(const std::filesystem::path& path) {
  sqlite::Connection conn = ok(metadata::open_read_only(path.string() + ".sqlite"));
  return ok(MetadataStore::generation(conn));
}

}  // namespace kestrava::testing
