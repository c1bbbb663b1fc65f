// Store: the engine's handle on one open store, joining its catalog and its
// array backend with the transaction state, the write buffer and the store's
// registration among the open stores. Dropping it closes both halves and
// flushes or commits nothing.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "metadata/metadata_store.h"
#include "storage/backend.h"
#include "storage/compression.h"
#include "storage/write_buffer.h"
#include "store/add_request.h"
#include "store/catalog_mode.h"
#include "store/open_guard.h"
#include "store/open_txn.h"
#include "store/request_parts.h"
#include "types/id.h"

namespace kestrava {

class Store {
 public:
  // Moves the parts in, with no transaction and an empty write buffer of the
  // default budget. The create and open operations below call it once every
  // check has passed; it cannot fail.
  static Store from_parts(std::unique_ptr<StorageBackend> backend, MetadataStore catalog,
                          bool read_only, std::optional<std::filesystem::path> path,
                          bool catalog_in_memory, std::optional<store::OpenGuard> guard);

  // A new read-write store. In memory (`in_memory`): `path` is ignored, the
  // mode must be Memory, and no stamp is minted. On disk: `path` is required
  // and must hold neither half of a store (StoreExists); the array file and,
  // when Attached, the catalog file are created and both halves get one fresh
  // generation stamp. A failure after the files were made leaves them.
  static Result<Store> create_with_catalog(const std::optional<std::filesystem::path>& path,
                                           bool in_memory, const CompressionPolicy& compression,
                                           CatalogMode catalog);

  // Deletes whatever store lies at `path` (the catalog's "-wal" and "-shm",
  // the catalog, the array file), then creates a new one there. StoreInUse,
  // with nothing deleted, when this process has the store open; a path that
  // names a directory is refused before anything is deleted.
  static Result<Store> create_replacing(const std::filesystem::path& path,
                                        const CompressionPolicy& compression, CatalogMode catalog);

  // Opens the store at `path` after checking that its two halves carry the
  // same generation stamp (MismatchedArtifact otherwise). Memory mode copies
  // the catalog file into memory and never writes it. Attached and
  // read-write, a missing catalog file is created empty, which only an array
  // file without a stamp accepts.
  static Result<Store> open_with_catalog(const std::filesystem::path& path, bool read_only,
                                         CatalogMode catalog);

  // Opens an array file whose catalog is gone, with a new empty catalog that
  // takes over the file's stamp. StoreExists when a catalog file is there.
  static Result<Store> open_without_catalog(const std::filesystem::path& path,
                                            CatalogMode catalog);

  // Copies the store at `src` to `dest` (the array file byte for byte, the
  // catalog as a compacted copy) and opens the copy read-write. The source is
  // only read. StoreExists when either half exists at `dest`; on any later
  // failure the destination files are deleted again.
  static Result<Store> open_copy(const std::filesystem::path& src,
                                 const std::filesystem::path& dest, CatalogMode catalog);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;

  bool read_only() const { return read_only_; }
  bool catalog_in_memory() const { return catalog_in_memory_; }
  // The array file's path as the caller gave it; nothing in memory.
  const std::optional<std::filesystem::path>& path() const { return path_; }
  bool in_transaction() const { return txn_.is_open(); }

  // Adds one series; its new catalog id, or the error of add_requests.
  Result<TimeSeriesId> add(AddRequest request);
  // add_requests inside the span "add_time_series_bulk".
  Result<std::vector<TimeSeriesId>> add_time_series_bulk(std::span<const AddRequest> requests);
  // Validates every request, stores the arrays and time axes the store does
  // not hold yet (identical arrays once) and inserts one row per request;
  // the new ids in request order. All or nothing: on any error the rows are
  // rolled back and the arrays and axes this call stored are removed again.
  // Outside a transaction the array file is flushed before the rows commit.
  Result<std::vector<TimeSeriesId>> add_requests(std::span<const AddRequest> requests);
  // Stores one array unless the write buffer or the backend holds it: true
  // when this call stored it. Inside a transaction a packed array waits in
  // the write buffer until its block fills or the budget is exceeded.
  Result<bool> put_array(const ContentHash& hash, const TypedArray& array, const PackGroup& group,
                         const ArrayLayout& layout);
  // Whether the write buffer or the backend holds the array.
  Result<bool> holds_array(const ContentHash& hash) const;
  // Attaches the series of row `source` to another owner (and, given
  // `new_name`, under that name), sharing its array and time axis; the new
  // id. NotFound for a missing source, DuplicateTimeSeries when the copy's
  // key exists, ReadOnlyStore on a read-only store.
  Result<TimeSeriesId> copy_time_series(TimeSeriesId source, int64_t owner_id,
                                        const std::string& owner_type,
                                        const std::optional<std::string>& new_name);
  // Removes the given arrays (from the write buffer when pending, else from
  // the backend) and time axes. Never fails: failed removals are counted in
  // one warning and left for compaction.
  void remove_writes(FileObjects objects);
  // The value recorded under `key`, or nothing; no key is refused here. A
  // catalog without the attributes table answers nothing.
  Result<std::optional<std::string>> get_store_attribute(std::string_view key);
  // Every attribute, ordered by key; empty when the table is missing.
  Result<std::map<std::string, std::string>> list_store_attributes();
  // Records `value` under `key`, replacing any value there. InvalidParameter
  // for an empty key or one under the reserved "kestrava." prefix (checked
  // before anything else, so even a read-only store reports the key);
  // ReadOnlyStore on a read-only catalog.
  Status set_store_attribute(std::string_view key, std::string_view value);
  // Deletes `key` under the key rule of set_store_attribute; whether it was
  // there (an absent key is no error).
  Result<bool> remove_store_attribute(std::string_view key);

  // Moves every row of (old_owner, category) to new_owner, keeping ids and
  // everything else; the number moved. InvalidParameter when a moved row's
  // series family at new_owner holds the other type of the Deterministic /
  // DeterministicSingleTimeSeries pair, DuplicateTimeSeries when a moved row
  // would repeat a row new_owner has; either way nothing moves.
  Result<uint64_t> replace_owner(int64_t old_owner, int64_t new_owner, OwnerCategory category);

  // The write buffer's byte budget.
  size_t write_buffer_bytes() const { return write_buffer_.budget(); }

  StorageBackend& backend() { return *backend_; }
  const StorageBackend& backend() const { return *backend_; }
  MetadataStore& catalog() { return catalog_; }
  const OpenTxn& txn() const { return txn_; }
  const WriteBuffer& write_buffer() const { return write_buffer_; }

 private:
  // InvalidParameter when a transaction is open but SQLite has already
  // rolled it back after a failed statement; every write checks this first.
  Status check_not_rolled_back();
  // Inserts the rows of `parts` in order through one savepoint's connection,
  // each after the forecast-family rule; stops at the first error.
  Result<std::vector<TimeSeriesId>> add_requests_staged(std::span<const RequestParts> parts,
                                                        SharedSetCache& cache);
  // The writes and inserts of add_requests after validation; what it stored
  // is recorded in `written` even when it fails.
  Result<std::vector<TimeSeriesId>> write_and_insert(std::span<const AddRequest> requests,
                                                     std::span<const RequestParts> parts,
                                                     SharedSetCache& cache, FileObjects& written);
  // Stores the packed arrays of a call outside a transaction, one block per
  // pack key, and the others one by one; skips arrays repeated in the call.
  Status write_arrays_direct(std::span<const AddRequest> requests,
                             std::span<const RequestParts> parts, FileObjects& written);

  Store(std::unique_ptr<StorageBackend> backend, MetadataStore catalog,
        std::optional<std::filesystem::path> path, std::optional<store::OpenGuard> guard)
      : guard_(std::move(guard)),
        path_(std::move(path)),
        catalog_(std::move(catalog)),
        backend_(std::move(backend)) {}

  // Members are destroyed in reverse declaration order, so they are declared
  // here in reverse of the order in which a drop must release them: the
  // array file closes first, then the catalog (rolling back any open
  // savepoint), then the transaction records and pending blocks are
  // discarded, and the registration goes last, so the store cannot be opened
  // again while either file is still open.
  std::optional<store::OpenGuard> guard_;
  WriteBuffer write_buffer_;
  OpenTxn txn_;
  std::optional<std::filesystem::path> path_;
  MetadataStore catalog_;
  std::unique_ptr<StorageBackend> backend_;
  bool read_only_ = false;
  bool catalog_in_memory_ = false;
};

namespace store {

// StoreExists naming `path` when a file is there, else naming the catalog
// file (path + ".sqlite") when that is there. A path whose metadata cannot be
// read counts as absent.
Status reject_existing_artifact(const std::filesystem::path& path);

// The array file at `path` opened as a store's backend, after a probe: Io
// "cannot open store {}: {}" when the file's metadata cannot be read;
// InvalidParameter when the library cannot open it, or when it lacks the
// root attribute "storage_backend" = "hdf5". The backend's own errors
// (format version, index) pass through.
Result<std::unique_ptr<StorageBackend>> open_backend(const std::filesystem::path& path,
                                                     bool read_only);

}  // namespace store

}  // namespace kestrava
