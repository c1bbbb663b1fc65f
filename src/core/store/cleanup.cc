/*
 * Finds which of a write's arrays and time axes the catalog no longer references, and deletes a
 * given set of such objects from the write buffer or the array file.
 */
#include "store/cleanup.h"

#include "log/log.h"
#include "store/store.h"

namespace kestrava {

namespace store {

Result<FileObjects> unreferenced(MetadataStore& catalog, const FileObjects& objects) {
  if (objects.empty()) return FileObjects{};
  // Both lookups run inside one savepoint, so they answer from the same catalog state.
  KESTRAVA_TRY(auto savepoint, catalog.savepoint());
  FileObjects out;
  KESTRAVA_TRY(out.arrays, catalog.unreferenced_hashes(objects.arrays, metadata::HashColumn::Data));
  KESTRAVA_TRY(out.timestamps,
               catalog.unreferenced_hashes(objects.timestamps, metadata::HashColumn::TimeAxis));
  KESTRAVA_TRY_VOID(savepoint.commit());
  return out;
}

}  // namespace store

void Store::remove_writes(FileObjects objects) {
  uint64_t failed = 0;
  for (const ContentHash& h : objects.arrays) {
    // An array the buffer gives up is not also looked for in the backend.
    if (write_buffer_.remove(h)) continue;
    if (!backend_->remove_array(h)) ++failed;
  }
  for (const ContentHash& h : objects.timestamps)
    if (!backend_->remove_timestamps(h)) ++failed;
  // Failures reach the log only, as one total: two arrays and one time axis give 3.
  if (failed != 0)
    KESTRAVA_WARN(log::target::kStore, "could not remove unreferenced objects from the array file",
                  {"failed", failed});
}

}  // namespace kestrava
