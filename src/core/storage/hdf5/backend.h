// Hdf5Backend: the StorageBackend over one HDF5 array file. Its state (FileState)
// is an in-memory cache of the file's names and hash rows, rebuilt whole when
// the file is opened and changed together with the file by every write, and
// guarded by one mutex that carries a poisoned mark.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/backend.h"
#include "storage/hdf5/array_index.h"
#include "storage/hdf5/dataset_check.h"
#include "storage/hdf5/handle.h"
#include "storage/hdf5/journal_driver.h"

namespace kestrava {

namespace hdf5 {

// The bookkeeping of one packed dataset.
struct DatasetState {
  // The companion hash-row dataset: the packed name followed by "_h".
  std::string hash_dataset;
  // Empty for scalar series.
  std::vector<size_t> element_shape;
  // One entry per column: the 64 hex characters of the hash stored there, or
  // empty for a free column. Its size is the column count.
  std::vector<std::string> columns;
  // The series length n: the dataset's row count.
  size_t length = 0;
  Dtype dtype = Dtype::F64;

  // The lowest free column, if any.
  std::optional<size_t> first_free() const;
  // The number of free columns.
  size_t free_count() const;
};

// Where a packed array written on its own goes.
// - FreshDataset: a new packed dataset of its pack key sized to it. A file
//   whose arrays committed catalog rows reference only ever grows this way,
//   so no write rewrites a chunk (or the chunk index) that holds a committed
//   array, and a killed process cannot tear one.
// - FreeColumn: the lowest free column of the key's presized datasets. Only
//   for a brand-new file that no catalog references until it is renamed into
//   place (a rewrite of the store).
enum class PackedPlacement : uint8_t { FreshDataset, FreeColumn };

// The state an Hdf5Backend guards. Every method is called with the
// backend's mutex held or with exclusive access to the backend.
struct FileState {
  // The "data_format_version" of the open file.
  std::string format_version;
  // Packed dataset name -> its bookkeeping.
  std::map<std::string, DatasetState> datasets;
  // Pack key -> the names of its packed datasets, in ascending byte order.
  std::map<PackKey, std::vector<std::string>> packs;
  // Names of the standalone "arr_" datasets.
  std::set<std::string> standalone;
  // One entry per stored array.
  ArrayIndex index;
  // Hashes of the stored time axes.
  std::unordered_set<ContentHash> time_axes;
  // Declared before the handles that live inside it, so it closes last.
  File file;
  Group single_group;
  Group timestamps_group;
  // Open datasets of /time_series/single by name, filled on use and
  // emptied when it reaches kMaxOpenDatasets: every flush of the file visits
  // each open dataset, and each holds a chunk cache of its own.
  std::unordered_map<std::string, SharedDataset> handles;
  static constexpr size_t kMaxOpenDatasets = 256;
  // The placements of the last point read's hashes (read.cc), with its own
  // dataset handles; declared after the file so it closes first.
  PointReadPlan point_plan;
  // The plans of prepared reads, released before the file closes.
  PreparedPlans prepared_plans;
  // How many point-read plans were made: a sweep makes one per list.
  uint64_t point_plans_made = 0;
  // Drops every point-read plan's dataset handles, before a dataset goes.
  void release_point_plans() {
    point_plan = {};
    prepared_plans.release();
  }

  // Caches `ds` as the handle of `name`, emptying a full cache first.
  void keep_handle(std::string name, SharedDataset ds);
  CompressionPolicy compression = CompressionPolicy::none();
  bool read_only = false;
  PackedPlacement placement = PackedPlacement::FreshDataset;
  // Datasets (array datasets by name, time axes by their "tsv_" name) made
  // since the file was last flushed. No committed catalog row can reference
  // them yet, so removing one unlinks it; see remove_array_locked.
  std::unordered_set<std::string> unflushed;
  // Time axes removed from a live file whose datasets stay in it; storing
  // the same axis again takes its dataset back.
  std::unordered_set<ContentHash> retired_axes;
  // Packed dataset names unlinked while the file is open. None is given to a
  // new dataset again before the file is reopened: a link that a kill left
  // pointing at freed space must never carry a live dataset's name.
  std::set<std::string> dropped_names;

  // Whether this backend wrote to the file since it was last flushed. Only a
  // flushed file is kept when it closes (the journal rolls anything else
  // back), so a backend that wrote flushes once more as it closes.
  bool written_since_flush = false;

  // The process that opened the file. A forked child inherits the open file
  // but not the right to write it: the parent's journal guards it.
  pid_t owner = journal_driver::current_pid();

  // The file's absolute path, links resolved, as it was opened.
  std::string path;
  // The failing disk met while writing the file: from then on the file is
  // read as it stood at its last flush, opened again read-only through its
  // journal, and every write is refused with this until the file is closed.
  std::optional<TimeSeriesError> failure;
  // The driver's failure count when this file last asked (failures_seen).
  uint64_t failures_checked = 0;
  // Whether the file is closed (by close(), or by a failure that could not
  // open it again).
  bool closed = false;

  // After a write: when the driver met a failing disk on this file, puts
  // the file back to its last flush (fail_over) and answers the failure;
  // otherwise `result` as it is.
  template <class T>
  Result<T> settle(Result<T> result);
  // Drops every handle into the file but the file's own.
  void release_handles();
  // Closes the file, keeping its journal, and opens it again read-only,
  // where the journal shows it as its last flush left it; `why` is kept.
  void fail_over(TimeSeriesError why);
  // Flushes what was written since the last flush and closes the file;
  // answers the first failure: the one the file failed over on (once, with
  // the next open's rollback named), the flush's, or the close's (a journal
  // that could not be emptied or deleted).
  Status close_file();
  // Io after a failure (the failure, and that the store must be opened
  // again to write) or once closed.
  Status refuse_if_failed() const;

  // Whether committed rows may reference what this file holds: the file is
  // the store's own, not a rewrite that is not in place yet.
  bool live() const { return placement == PackedPlacement::FreshDataset; }

  // Every write begins here: ReadOnlyStore on a read-only file, Io in a
  // process forked from the one that opened it or after a failing disk.
  Status begin_write();

  // State at the current format version with nothing stored yet, over an
  // open file and its two inner groups.
  static FileState empty(File file, Group single_group, Group timestamps_group,
                         const CompressionPolicy& compression, bool read_only);
  // The state of the array file at `path`, opened and its index rebuilt.
  // A format version other than the current one (absent reads
  // "unspecified") is IncompatibleFormat; see rebuild_index for the rest.
  static Result<FileState> opened(const std::string& path, bool read_only);

  // The handle of dataset `name` in /time_series/single, from the cache or
  // opened, checked against form_of(name) unless made_since_flush, and
  // cached. IntegrityError "missing dataset {name}" when there is no dataset
  // of that name (the library's text is dropped), open_failure's when there
  // is one that does not open, check_dataset's when its header is not what
  // the format says it holds.
  Result<SharedDataset> dataset(std::string_view name);

  // What the format says dataset `name` of /time_series/single holds: a
  // packed dataset's or its hash rows' form from their bookkeeping, else a
  // standalone array's.
  DatasetForm form_of(std::string_view name) const;

  // Whether dataset `name` of /time_series/single (or the packed dataset
  // whose hash rows it holds) was made since the file was last flushed.
  bool made_since_flush(std::string_view name) const;

  // The bookkeeping of packed dataset `name`; IntegrityError "dataset {name}
  // missing" when there is none.
  Result<const DatasetState*> dataset_state(std::string_view name) const;
  Result<DatasetState*> dataset_state_mut(std::string_view name);

  // Creates packed dataset `name` ([n, s, *element_shape], s = `requested`
  // columns, 1000 when absent, capped so one row holds at most 1 MiB) and its
  // all-zero hash-row dataset, then registers both (state, and the name at
  // its sorted place in the key's list). On an error nothing is registered
  // and no data dataset is left behind.
  Status create_packed_dataset(const std::string& name, Dtype dtype,
                               std::span<const size_t> element_shape, size_t n,
                               const PackGroup& group, std::optional<size_t> requested);

  // Stores `array` as dataset "arr_{hex}" of its own, chunked along
  // `window_axis` when that is an axis of the array. When the name exists
  // already, only the index entry is set. A failed write unlinks the new
  // dataset again.
  Status put_standalone(const ContentHash& hash, const TypedArray& array,
                        std::optional<size_t> window_axis);

  // Writes `row` (64 bytes; zeros when absent) into row `column` of the
  // hash-row dataset `hash_dataset`.
  Status write_hash_row(std::string_view hash_dataset, size_t column,
                        std::optional<std::span<const uint8_t, 64>> row);

  // Removes the array of `hash`; a hash not stored succeeds. A live file
  // frees no file space for an object that was there at the last flush,
  // since HDF5 hands freed space to the next object it makes, and a kill
  // before the unlink reaches the file would leave the old link pointing
  // into that object. So a packed column only has its hash row zeroed (its
  // bytes and its dataset stay until compaction) and a standalone dataset is
  // only dropped from the index (storing the array again takes it back);
  // both reappear as held on the next open until compaction drops them.
  // What was made since the last flush, and anything in a file that is not
  // live, is unlinked: a packed dataset once no column holds an array.
  Status remove_array_locked(const ContentHash& hash);

  // The packed dataset of `key` with a free column (the first in name
  // order), creating the key's next dataset when none has one. Answers its
  // name.
  Result<std::string> ensure_free_packed(const PackKey& key);

  // The name of the key's next packed dataset: the base name numbered with
  // the count of the key's datasets, or the first number above it that no
  // dataset holds.
  std::string next_packed_name(const PackKey& key) const;

  // Creates the key's next packed dataset sized to `positions` (indices into
  // the parallel lists), writes their arrays into columns 0..w-1 and their
  // hash rows, and records them; answers the dataset's name. On an error the
  // new dataset is dropped again and nothing is recorded.
  Result<std::string> put_fresh_packed(const PackKey& key, std::span<const ContentHash> hashes,
                          BorrowedArrays arrays, std::span<const size_t> positions);

  // Unlinks packed dataset `name` and its hash-row dataset and forgets them
  // and the index entries of their columns. Both links are attempted; the
  // first failure is answered.
  Status drop_packed_dataset(const std::string& name);

  // Rebuilds the index, the packed bookkeeping and the time-axis set from
  // the names and hash rows of the two groups; reads no array data.
  Status rebuild_index();
};

// The driver's failure for `file`, if it moved since `checked`.
std::optional<TimeSeriesError> new_failure(hid_t file, uint64_t& checked);

template <class T>
Result<T> FileState::settle(Result<T> result) {
  std::optional<TimeSeriesError> failed = new_failure(file.get(), failures_checked);
  if (!failed) return result;
  fail_over(*failed);
  return fail(std::move(*failed));
}

}  // namespace hdf5

class Hdf5Backend final : public StorageBackend {
 public:
  // Exclusive access to the backend's state for as long as it lives; the
  // store engine's rewrite uses it to presize packed datasets.
  class Locked {
   public:
    hdf5::FileState* operator->() const { return inner_; }
    hdf5::FileState& operator*() const { return *inner_; }
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    friend class Hdf5Backend;
    Locked(const Hdf5Backend& backend);
    const Hdf5Backend& backend_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_ = 0;
    hdf5::FileState* inner_ = nullptr;
  };

  // Creates a new array file at `path`, exclusively, with its root
  // attributes and groups and, when given, the generation stamp, and
  // flushes it once: a killed process leaves that file. "hdf5: ..." when the
  // file exists or cannot be created; a later failure leaves the partial
  // file.
  static Result<std::unique_ptr<Hdf5Backend>> create(
      const std::string& path, const CompressionPolicy& compression,
      std::optional<std::string_view> generation = std::nullopt);

  // Opens the array file at `path` and rebuilds the index from it. A format
  // version other than "0.19.0" (absent reads "unspecified") is
  // IncompatibleFormat; a stranger, a malformed name, a missing hash-row
  // dataset or a bad hash row is IntegrityError. Never writes to the file.
  static Result<std::unique_ptr<Hdf5Backend>> open(const std::string& path, bool read_only);

  // Takes the mutex; stops with the fatal error "mutex poisoned" when an
  // earlier fatal stop left it poisoned.
  Locked lock() const { return Locked(*this); }

  bool read_only() const;

  // How a packed array written on its own is placed from now on; a backend
  // starts with FreshDataset. FreeColumn is for a file no catalog references.
  void set_packed_placement(hdf5::PackedPlacement placement);

  Result<bool> put_array(const ContentHash& hash, const TypedArray& array, const PackGroup& group,
                         const ArrayLayout& layout) override;
  bool has_pack_group(const PackKey& key) const override;
  Result<std::vector<bool>> put_packed_block(std::span<const ContentHash> hashes,
                                             BorrowedArrays arrays,
                                             const PackGroup& group) override;
  Result<TypedArray> get_array(const ContentHash& hash, Dtype dtype) const override;
  Result<std::vector<TypedArray>> read_arrays(std::span<const ContentHash> hashes,
                                              std::span<const Dtype> dtypes) const override;
  Result<TypedArray> get_slice(const ContentHash& hash, Dtype dtype, size_t start,
                               size_t end) const override;
  Status read_index_into(std::span<const ContentHash> hashes, Dtype dtype, size_t index,
                         ByteBuffer& out) const override;
  // Keeps the list's plan in `read` and takes it up while the index is
  // unchanged.
  Status read_prepared_into(PreparedRead& read, size_t index, std::span<const size_t> indices,
                            ByteBuffer& out) const override;
  Status read_indices_into(std::span<const ContentHash> hashes, Dtype dtype,
                           std::span<const size_t> indices, ByteBuffer& out) const override;
  Result<std::vector<size_t>> array_shape(const ContentHash& hash) const override;
  Status read_window_block_into(const ContentHash& hash, Dtype dtype, size_t count_axis,
                                size_t window_start, size_t count,
                                ByteBuffer& out) const override;
  // Called with exclusive access: checks the poisoned mark, takes no lock.
  Status remove_array(const ContentHash& hash) override;
  Result<bool> contains(const ContentHash& hash) const override;
  // Called with exclusive access: checks the poisoned mark, takes no lock.
  Result<bool> put_timestamps(const ContentHash& hash,
                              std::span<const Instant> timestamps) override;
  Result<std::vector<Instant>> get_timestamps(const ContentHash& hash) const override;
  // Called with exclusive access: checks the poisoned mark, takes no lock.
  Status remove_timestamps(const ContentHash& hash) override;
  std::vector<ContentHash> timestamp_hashes() const override;
  Result<ArrayLocation> locate(const ContentHash& hash) const override;
  // Always InvalidParameter: an array file is compacted by rewriting it.
  Result<CompactReport> compact() override;
  StorageStats stats() const override;
  std::vector<std::string> verify(std::span<const ArrayRef> refs) const override;
  // Flushes the file (local scope); a read-only backend does nothing. Only
  // what a flush has reached survives a killed process: the file is rolled
  // back to its last flush when it is next opened.
  Status flush() override;
  std::optional<std::string> generation() const override;
  // Replaces "catalog_generation" without flushing; ReadOnlyStore on a
  // read-only backend.
  Status set_generation(std::string_view stamp) override;
  std::optional<std::string> stored_format_version() const override;
  // Always false: every file that opens is at the current format.
  bool pending_format_upgrade() const override;
  // Succeeds without touching the file.
  Status finish_format_upgrade() override;
  CompressionPolicy compression() const override;

 private:
  explicit Hdf5Backend(hdf5::FileState inner) : inner_(std::move(inner)) {}

 public:
  // Flushes what was written since the last flush (a close keeps only what
  // a flush reached), then closes the file; a failure is logged.
  ~Hdf5Backend() override;
  // The same, answering the failure: Io when the last flush or the close
  // failed (the file is then rolled back to its last flush at the next
  // open). Every later call is refused.
  Status close() override;
  // FileState::refuse_if_failed.
  Status refuse_if_failed() const override;

 private:

  // The state for an operation called with exclusive access, after the
  // poisoned-mark check; no lock is taken.
  hdf5::FileState& exclusive();

  // Runs the write `op` on `inner` and settles its result.
  template <class F>
  static auto settled(hdf5::FileState& inner, F&& op) -> decltype(op()) {
    return inner.settle(op());
  }

  mutable std::mutex mutex_;
  mutable std::atomic<bool> poisoned_{false};
  mutable hdf5::FileState inner_;
};

}  // namespace kestrava
