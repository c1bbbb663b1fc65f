// Compaction: deleting the feature sets and time axes no row references and
// rewriting the array file from the catalog's live set, which is the only way
// an HDF5 file gives back the space of removed arrays. It also turns the
// narrow datasets that single adds leave into full-width ones.
#include <sys/stat.h>

#include "log/log.h"
#include "storage/hdf5/journal.h"
#include "storage/memory.h"
#include "file_name.h"
#include "store/files.h"
#include "store/generation.h"
#include "maintenance/save_faults.h"
#include "maintenance/maintenance.h"

namespace kestrava {
namespace fs = std::filesystem;

namespace {

// The file's size in bytes; 0 when it cannot be read.
uint64_t size_on_disk(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

uint64_t less_or_zero(uint64_t before, uint64_t after) { return before > after ? before - after : 0; }

}  // namespace

Result<CompactReport> Maintenance::compact() {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "compact");
  KESTRAVA_TRY_VOID(store_.check_attached());
  if (store_.read_only()) return fail(TimeSeriesError::read_only_store());
  if (store_.in_transaction())
    return invalid("cannot {} while a transaction is open; commit or roll back first", "compact");
  const uint64_t size_before = store_.path() ? size_on_disk(*store_.path()) : 0;
  KESTRAVA_TRY_VOID(store_.flush());
  // The deletions below would make the cached sets of written hashes wrong.
  store_.invalidate_shared_sets();

  CompactReport report;
  {
    KESTRAVA_TRY(sqlite::Savepoint sp, store_.begin_catalog_write());
    KESTRAVA_TRY(report.feature_sets_reclaimed, store_.catalog().delete_unused_feature_sets());
    KESTRAVA_TRY_VOID(sp.commit());
  }

  // Whatever the commits so far freed goes below: they are on the disk first.
  KESTRAVA_TRY_VOID(store_.catalog().sync_log());
  KESTRAVA_TRY(const std::vector<ContentHash> orphaned_axes, store_.orphaned_timestamp_vectors());
  report.timestamp_sets_reclaimed = orphaned_axes.size();
  // While the catalog is in memory, the catalog file on disk may still
  // reference them: they go with the rewrite below, which saves both halves.
  if (!(store_.catalog_in_memory() && store_.path()))
    for (const ContentHash& axis : orphaned_axes)
      KESTRAVA_TRY_VOID(store_.backend().remove_timestamps(axis));

  if (!store_.path()) {
    KESTRAVA_TRY(const CompactReport in_memory, store_.backend().compact());
    report.slots_reclaimed = in_memory.slots_reclaimed;
    report.datasets_dropped = in_memory.datasets_dropped;
    report.bytes_reclaimed = in_memory.bytes_reclaimed;
    return report;
  }

  const StorageStats before = store_.backend().stats();
  const fs::path& path = *store_.path();
  if (store_.catalog_in_memory()) {
    // Both halves as a new pair over the store's own files, as persist_to
    // writes it: the catalog file must never reference arrays the
    // rewritten file no longer holds.
    KESTRAVA_TRY_VOID(persist_to(path));
  } else {
    KESTRAVA_TRY_VOID(store::remove_stale_temporaries(path, ".repack-"));
    const fs::path temp = append_to_file_name(path, ".repack-" + store::temp_tag());
    KESTRAVA_TRY_VOID(store::remove_if_exists(temp));
    // The same stamp, so the unchanged catalog still pairs with the new file.
    Status written = write_live_set(temp, store_.backend().generation());
    if (written) written = store::save_step(store::SaveStep::RepackWritten);
    if (!written) {
      (void)store::remove_array_file_if_exists(temp);
      return fail(std::move(written).error());
    }
    // The old file is closed: its journal goes before the new file takes
    // its place. A close that failed keeps the old file, which its reopen
    // rolls back to its last flush.
    Status renamed = store_.release_backend();
    if (renamed) renamed = hdf5::journal::discard(path.native());
    if (renamed) renamed = store::rename_file(temp, path);
    if (!renamed) (void)store::remove_array_file_if_exists(temp);
    // The rewritten file after a rename, the old one after a failed one.
    KESTRAVA_TRY_VOID(store_.reopen_after_swap(path));
    KESTRAVA_TRY_VOID(renamed);
    KESTRAVA_TRY_VOID(store::sync_parent_dir(path));
  }
  const StorageStats after = store_.backend().stats();
  report.slots_reclaimed = before.free_columns;
  report.datasets_dropped = less_or_zero(before.datasets, after.datasets);
  const uint64_t size_after = size_on_disk(path);
  report.bytes_reclaimed = size_after == 0 ? 0 : less_or_zero(size_before, size_after);
  return report;
}

}  // namespace kestrava
