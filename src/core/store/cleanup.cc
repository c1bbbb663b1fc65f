#include "store/cleanup.h"

#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "log/log.h"
#include "store/store.h"

namespace kestrava {

namespace store {

Result<std::vector<ContentHash>> unreferenced_in(sqlite::Connection& conn,
                                                 std::span<const ContentHash> hashes,
                                                 std::string_view column) {
  if (column != "data_hash" && column != "timestamps_hash")
    fatal(fmt::format("unreferenced_in got the column {}, which holds no hashes", column));
  const std::string sql =
      fmt::format("SELECT 1 FROM time_series_associations WHERE {} = ?1 LIMIT 1", column);
  std::unordered_set<ContentHash> seen;
  std::vector<ContentHash> out;
  for (const ContentHash& h : hashes) {
    if (!seen.insert(h).second) continue;
    KESTRAVA_TRY(auto stmt, conn.prepare_cached(sql));
    KESTRAVA_TRY_VOID(stmt->bind(1, sqlite::Blob{h.bytes}));
    KESTRAVA_TRY(const bool referenced, stmt->step());
    if (!referenced) out.push_back(h);
  }
  return out;
}

Result<FileObjects> unreferenced(MetadataStore& catalog, const FileObjects& objects) {
  if (objects.empty()) return FileObjects{};
  KESTRAVA_TRY(auto savepoint, catalog.savepoint());
  FileObjects out;
  KESTRAVA_TRY(out.arrays, unreferenced_in(catalog.connection(), objects.arrays, "data_hash"));
  KESTRAVA_TRY(out.timestamps,
               unreferenced_in(catalog.connection(), objects.timestamps, "timestamps_hash"));
  KESTRAVA_TRY_VOID(savepoint.commit());
  return out;
}

}  // namespace store

void Store::remove_writes(FileObjects objects) {
  uint64_t failed = 0;
  for (const ContentHash& h : objects.arrays) {
    if (write_buffer_.remove(h)) continue;
    if (!backend_->remove_array(h)) ++failed;
  }
  for (const ContentHash& h : objects.timestamps)
    if (!backend_->remove_timestamps(h)) ++failed;
  if (failed != 0)
    KESTRAVA_WARN(log::target::kStore, "could not remove unreferenced objects from the array file",
                  {"failed", failed});
}

}  // namespace kestrava
