// Compaction: deleting the feature sets and time axes no row references and
// rewriting the array file from the catalog's live set, which is the only way
// an HDF5 file gives back the space of removed arrays. It also turns the
// narrow datasets that single adds leave into full-width ones.
#include <sys/stat.h>

#include <fmt/format.h>

#include "log/log.h"
#include "store/files.h"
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
  Result<CompactReport> done = compact_store();
  if (done || !store_.path()) return done;
  return store::naming(std::move(done), *store_.path(),
                       fmt::format("cannot compact the store {}", store_.path()->string()));
}

Result<CompactReport> Maintenance::compact_store() {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "compact");
  KESTRAVA_TRY_VOID(store_.check_attached());
  if (store_.read_only()) return fail(TimeSeriesError::read_only_store());
  if (store_.in_transaction())
    return invalid("cannot {} while a transaction is open; commit or roll back first", "compact");
  KESTRAVA_TRY_VOID(store_.check_own_files("compact the store"));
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
  // A catalog held in memory is saved with the rewritten file: the catalog
  // file must never reference arrays the file lacks. What killed calls left
  // beside the store goes first (for a catalog in memory, in its save).
  if (store_.catalog_in_memory()) {
    KESTRAVA_TRY_VOID(save_own_pair(store::kRepackTemporary));
  } else {
    KESTRAVA_TRY_VOID(sweep_own_temporaries());
    KESTRAVA_TRY_VOID(replace_own_array_file(store::kRepackTemporary));
  }
  const StorageStats after = store_.backend().stats();
  report.slots_reclaimed = before.free_columns;
  report.datasets_dropped = less_or_zero(before.datasets, after.datasets);
  const uint64_t size_after = size_on_disk(path);
  report.bytes_reclaimed = size_after == 0 ? 0 : less_or_zero(size_before, size_after);
  return report;
}

}  // namespace kestrava
