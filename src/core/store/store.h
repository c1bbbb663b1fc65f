// Store: the engine's handle on one open store, joining its catalog and its
// array backend with the transaction state, the write buffer and the store's
// registration among the open stores. Dropping it closes both halves and
// flushes or commits nothing.
//
// This is the store's core: opening and creating, adding, reading, listing,
// removing and transactions. The families built over it take a Store& and
// live in folders of their own: the readers (reader/), saving, compaction
// and verification (maintenance/), the aggregate questions (summaries/), the
// association and store-attribute tables (catalog_tables/) and the exchange
// of rows with documents (openapi/). The core never calls them.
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
#include "storage/read_through.h"
#include "storage/write_buffer.h"
#include "store/add_request.h"
#include "store/catalog_mode.h"
#include "store/files.h"
#include "store/open_guard.h"
#include "store/open_txn.h"
#include "store/read_window.h"
#include "store/request_parts.h"
#include "store/transform_plan.h"
#include "types/id.h"
#include "types/list_filter.h"

namespace kestrava {

namespace store {
struct StoreAccess;
}

namespace testing {
struct StoreInternals;
}  // namespace testing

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
  // and must hold neither half of a store (StoreExists), though the leftovers
  // of a create killed before its catalog committed are deleted and replaced
  // (store::killed_create_leftovers); a symbolic link to nothing at one of
  // the store's names is Io. The array file is created with one fresh
  // generation stamp and flushed, then, when Attached, the catalog file is
  // created and commits the same stamp, so a kill at any moment leaves a
  // pair that opens or leftovers. A failure deletes the files it made and
  // nothing else; its error is the first failure's.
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
  // file without a stamp accepts. Anything but a regular file at the array
  // file's or a catalog file's path is refused (Io) before it is opened, and
  // an open that fails deletes the catalog files it made.
  static Result<Store> open_with_catalog(const std::filesystem::path& path, bool read_only,
                                         CatalogMode catalog);

  // Opens an array file whose catalog is gone, with a new empty catalog that
  // takes over the file's stamp, on the disk before it returns. StoreExists
  // when a catalog file holding anything is there; one that holds nothing
  // (an earlier rebuild cut short, store::catalog_holds_nothing) is replaced.
  static Result<Store> open_without_catalog(const std::filesystem::path& path,
                                            CatalogMode catalog);

  // Copies the store at `src` to `dest` (the array file byte for byte, as a
  // rollback would leave it, the catalog as a compacted copy) and opens the
  // copy read-write. The source is only read. Both halves are written as
  // ".copy-" temporaries, put on the disk, then renamed into place, the
  // catalog first. StoreExists when either half exists at `dest`, unless
  // what is there are leftovers (store::killed_create_leftovers), which are
  // replaced; on any later failure the destination files are deleted again.
  static Result<Store> open_copy(const std::filesystem::path& src,
                                 const std::filesystem::path& dest, CatalogMode catalog);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;

  bool read_only() const { return read_only_; }
  bool catalog_in_memory() const { return catalog_in_memory_; }
  // The array file's path as the caller gave it, made absolute against the
  // working directory of the call that made or opened the store; nothing in
  // memory.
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

  // Attaches the series of row `source` to another owner (and, given
  // `new_name`, under that name), sharing its array and time axis; the new
  // id. NotFound for a missing source, DuplicateTimeSeries when the copy's
  // key exists, ReadOnlyStore on a read-only store.
  Result<TimeSeriesId> copy_time_series(TimeSeriesId source, int64_t owner_id,
                                        const std::string& owner_type,
                                        const std::optional<std::string>& new_name);

  // Moves every row of (old_owner, category) to new_owner, keeping ids and
  // everything else; the number moved. InvalidParameter when a moved row's
  // series family at new_owner holds the other type of the Deterministic /
  // DeterministicSingleTimeSeries pair, DuplicateTimeSeries when a moved row
  // would repeat a row new_owner has; either way nothing moves.
  Result<uint64_t> replace_owner(int64_t old_owner, int64_t new_owner, OwnerCategory category);

  // ---- Transactions (store/transactions.cc) ----
  // A transaction is a stack of catalog savepoints "kestrava_txn_{depth}".
  // Arrays and time axes written inside it are recorded per level and
  // removed again when their level rolls back; packed arrays wait in the
  // write buffer until the outermost commit.

  // Opens one more level. ReadOnlyStore on a read-only catalog; refused
  // while SQLite has already rolled the open transaction back.
  Status begin_transaction();
  // Commits the innermost level. An inner level is only released into its
  // parent; the outermost commit writes the pending blocks (except arrays
  // that lost every reference), flushes the array file, commits the catalog
  // and then deletes what the transaction left unreferenced. Any failure
  // leaves the transaction open and its records untouched.
  // InvalidParameter "no transaction is open on this store" when idle.
  Status commit_transaction();
  // Rolls back the innermost level and removes the arrays and time axes it
  // wrote that no surviving row references. A transaction SQLite already
  // rolled back is discarded whole, with a warning.
  Status rollback_transaction();
  // Forgets which feature sets and time axes the transaction wrote.
  void invalidate_shared_sets() { txn_.shared_sets.clear(); }

  // ---- Removal (store/remove.cc) ----
  // Each call deletes its rows in one catalog savepoint, all or nothing, and
  // returns how many went. Arrays (and, when clearing, time axes) no
  // remaining row references are deleted from the array file once the rows
  // have committed; inside a transaction they wait in OpenTxn::freed for the
  // outermost commit. While the catalog is held in memory beside an array
  // file, nothing is deleted from that file.

  // Removes the rows of `ids` (a repeated id once). NotFound for an id
  // without a row; InvalidParameter when a removed SingleTimeSeries would
  // leave a DeterministicSingleTimeSeries view without its source;
  // ReadOnlyStore on a read-only store, even for no ids.
  Result<uint64_t> remove_by_ids(std::span<const TimeSeriesId> ids);
  // remove_by_ids, refusing with OwnerMismatch when a row belongs to another
  // owner.
  Result<uint64_t> remove_by_ids_for_owner(std::span<const TimeSeriesId> ids, int64_t owner_id,
                                           OwnerCategory category);
  // Removes every row the filter lists (listing meaning: Deterministic covers
  // its views) through remove_by_ids; 0 without a savepoint when none match.
  Result<uint64_t> remove_by_filter(const ListFilter& filter);
  // Removes every row of `owner`, or of the whole store together with every
  // feature set; then the time axes no row references. No view check.
  Result<uint64_t> clear_time_series(std::optional<std::pair<int64_t, OwnerCategory>> owner);
  // The time axes the backend holds that no row references, ascending by
  // bytes. IntegrityError "cannot sweep timestamp vectors: {}" when a row's
  // time-axis hash is malformed.
  Result<std::vector<ContentHash>> orphaned_timestamp_vectors();

  // The write buffer's byte budget.
  size_t write_buffer_bytes() const { return write_buffer_.budget(); }
  // Sets the budget (0 is refused and changes nothing) and at once writes
  // the largest pending blocks while more than it is pending; an error of
  // that write is returned with the new budget kept.
  Status set_write_buffer_bytes(size_t bytes);
  // Checkpoints the catalog when no transaction is open, writes every
  // pending block and flushes the array file. Inside a transaction the
  // blocks written stay recorded, so a rollback still removes them.
  // Refused first, touching neither half, as refuse_if_failed refuses.
  Status flush();

  // ---- Reads (store/read.cc, store/materialize.cc) ----
  // Reads never write: the catalog, the array file and the write buffer stay
  // as they are. Inside a transaction they see its rows and pending arrays.

  // The series of row `id`, cut to `window`; its descriptors come from the
  // row. NotFound when no row has that id; the window's refusals as
  // ReadWindow::resolve gives them.
  Result<TimeSeriesData> read_by_id(TimeSeriesId id, const ReadWindow& window);
  // read_by_id, after checking that the row belongs to that owner:
  // OwnerMismatch naming both owners otherwise.
  Result<TimeSeriesData> read_by_id_for_owner(TimeSeriesId id, int64_t owner_id,
                                              OwnerCategory category, const ReadWindow& window);
  // One value per requested id, in request order (a repeated id repeats its
  // value). All or nothing: the first missing id (NotFound) or failing row
  // ends the call. With the empty window the arrays of every whole
  // SingleTimeSeries come from one backend read; a window with a start is
  // refused before any array is read when the rows mix zoneless series with
  // series that record instants.
  Result<std::vector<TimeSeriesData>> read_by_ids(std::span<const TimeSeriesId> ids,
                                                  const ReadWindow& window);
  // One value per requested id, each cut to `range` on its own terms (steps
  // meeting it, instants in it, windows issued in it). Refused like a
  // bounded read_by_ids when zoneless and instant-recording series mix.
  Result<std::vector<TimeSeriesData>> read_by_ids_range(std::span<const TimeSeriesId> ids,
                                                        const TimeRange& range);

  // ---- Listing (store/listing.cc) ----
  // None of these writes, opens a savepoint or checks the read-only flag.

  // The rows `filter` matches, in the catalog's order, time axes not loaded.
  Result<std::vector<TimeSeriesMetadata>> list_metadata(const ListFilter& filter);
  // Whether any row matches, from one existence probe that builds no row.
  Result<bool> has_any_time_series(const ListFilter& filter);
  // The distinct names of the matching rows, sorted by bytes. A row whose
  // time axis the array file lacks fails the call (IntegrityError).
  Result<std::vector<std::string>> list_names(ListFilter filter);
  // The distinct owner types of the matching rows, sorted by bytes; fails as
  // list_names.
  Result<std::vector<std::string>> list_owner_types(ListFilter filter);
  // The distinct owner ids of one category, optionally of one type
  // (Deterministic covering its views) and resolution, in SQLite's order.
  Result<std::vector<int64_t>> list_owner_ids(OwnerCategory category,
                                              std::optional<TimeSeriesType> type,
                                              const std::optional<Period>& resolution);
  // The row of `id` with its time axis, or nothing when there is none.
  Result<std::optional<TimeSeriesMetadata>> get_metadata_by_id(TimeSeriesId id);
  // The rows of `ids` in request order, time axes not loaded; NotFound for
  // the first id without a row.
  Result<std::vector<TimeSeriesMetadata>> list_metadata_by_ids(std::span<const TimeSeriesId> ids);
  // Whether a row has that id.
  Result<bool> association_exists(TimeSeriesId id);
  // The array file's compression policy; None in memory.
  CompressionPolicy get_compression() const { return backend_->compression(); }
  // The array of `hash`, read with the dtype a row holding it records (f64
  // for the function kinds and when no row holds it), pending copy first.
  Result<TypedArray> get_array_by_hash(const ContentHash& hash);

  // ---- Forecast derivation (store/transform.cc) ----

  // Adds one DeterministicSingleTimeSeries row per SingleTimeSeries row (of
  // `category` and `resolution` when given) that views its array as windows
  // of `horizon` issued every `interval`; the number of rows written. A
  // source that already has that view is skipped. Refused before any write:
  // a read-only store, a grid the plan refuses, a source with a Deterministic
  // forecast of its own, or an existing view at that interval with another
  // horizon. No array is read or written.
  Result<uint64_t> transform_single_time_series(const Period& horizon, const Period& interval,
                                                std::optional<OwnerCategory> category,
                                                const std::optional<Period>& resolution);

  // ---- What the families over the store use ----
  // The families (reader/, maintenance/, summaries/, catalog_tables/,
  // openapi/) work through these; the store never calls them.

  StorageBackend& backend() { return *backend_; }
  const StorageBackend& backend() const { return *backend_; }
  // The arrays the store holds as every read sees them: those pending in
  // the write buffer, then the backend's. Valid until the store next
  // changes.
  ReadThrough arrays() const { return ReadThrough(write_buffer_, *backend_); }
  MetadataStore& catalog() { return catalog_; }
  const OpenTxn& txn() const { return txn_; }
  const WriteBuffer& write_buffer() const { return write_buffer_; }
  WriteBuffer& write_buffer() { return write_buffer_; }

  // The error every call is refused with after a save or compaction renamed
  // its files into place but could not reopen the array file; nothing while
  // the store is usable. Such a store holds no array file until it is
  // closed.
  const std::optional<TimeSeriesError>& detached() const { return detached_; }
  // detached() as an error; success while the store has its array file.
  Status check_attached() const;
  // The write guard of a single catalog write: refuse_if_failed, then the
  // catalog's savepoint behind its write check.
  Result<sqlite::Savepoint> begin_catalog_write();
  // check_attached, then the array file's refusal after a failing disk (Io,
  // Hdf5Backend::refuse_if_failed): such a store writes neither half until
  // it is opened again, and reads on.
  Status refuse_if_failed() const;
  // Closes the store's array file now and moves the catalog's log into the
  // catalog file, as flush() does, answering a close that failed (Io: the
  // last flush or the close itself; the next open rolls the file back to
  // its last flush), then a checkpoint or a sync of the log that failed.
  // The store is then only fit to be dropped.
  Status close();
  // Closes the array file for a rename over it, leaving a stand-in that
  // holds nothing in its place until reopen_after_swap. Answers a close
  // that failed: the file then stays, to be reopened (and rolled back to
  // its last flush) rather than replaced.
  Status release_backend();
  // Io, changing nothing, when the store's path no longer leads to the
  // folder, array file and catalog file it had when the store was opened or
  // last saved (store::check_same_place); `action` is the refused call, as
  // "compact the store". A store in memory has no path to check.
  Status check_own_files(std::string_view action) const;
  // Takes what the store's path leads to now as its own files: after a save
  // or compaction put new files under its names.
  void note_own_files();
  // Whether `path` leads to the store's own array file: by the path, or by
  // the identity of the file it had at the open, or the last save or
  // compaction (a path that reaches it another way after its folder moved).
  bool is_own_array_file(const std::filesystem::path& path) const;
  // After a rename put new files in place: the backend reopened from `path`,
  // or, when that fails, the store detached with a clear error (returned).
  Status reopen_after_swap(const std::filesystem::path& path);

 private:
  // Tests hold arrays pending in the write buffer without a transaction.
  friend struct testing::StoreInternals;

  // The path of a store to be made (by a create or a copy), registered and
  // locked exclusively; StoreExists naming `path` when another process holds
  // it (a store is there, or being made, copied or saved there).
  static Result<store::OpenGuard> claim(const std::filesystem::path& path);
  // open_copy, whose Io errors the caller makes name `dest` (store::naming).
  static Result<Store> copy_to(const std::filesystem::path& src,
                               const std::filesystem::path& dest, CatalogMode catalog);
  // create_with_catalog once `guard` holds `path`, the new files made with
  // `access`.
  static Result<Store> create_claimed(const std::filesystem::path& path,
                                      const CompressionPolicy& compression, CatalogMode catalog,
                                      store::OpenGuard guard, const store::StoreAccess& access);
  // open_with_catalog once `guard` registers `path` for this store. The
  // guard goes into the store only once it opened: after a failure it is
  // still the caller's, who may have files of its own to take away under it.
  static Result<Store> open_registered(const std::filesystem::path& path, bool read_only,
                                       CatalogMode catalog, store::OpenGuard& guard);

  // The single read, holding the row to `owner` when one is given.
  Result<TimeSeriesData> read_by_id_checking_owner(
      TimeSeriesId id, std::optional<std::pair<int64_t, OwnerCategory>> owner,
      const ReadWindow& window);
  // Stores one array unless the write buffer or the backend holds it: true
  // when this call stored it. Inside a transaction a packed array waits in
  // the write buffer until its block fills or the budget is exceeded.
  Result<bool> put_array(const ContentHash& hash, const TypedArray& array, const PackGroup& group,
                         const ArrayLayout& layout);
  // Removes the given arrays (from the write buffer when pending, else from
  // the backend) and time axes. Never fails: failed removals are counted in
  // one warning and left for compaction.
  void remove_writes(FileObjects objects);
  // Removes the writes of a rolled-back level: pending arrays from the
  // write buffer, the rest when no row references them. Never fails.
  void unwind_written(FileObjects level_writes);
  // Objects that lost their last reference: recorded in OpenTxn::freed inside
  // a transaction, else deleted now (delete_unreferenced).
  void release_freed(FileObjects freed);
  // Deletes unreferenced objects from the array file and flushes it; with the
  // catalog in memory beside an array file only pending arrays are dropped.
  // Never fails: failures are logged and left for compaction.
  void delete_unreferenced(FileObjects objects);
  // The rows of `ids` in request order, time axes loaded; NotFound for the
  // first id without a row.
  Result<std::vector<TimeSeriesMetadata>> rows_for_ids(std::span<const TimeSeriesId> ids);
  // The series value of `row`, cut to `range` when one is given (a
  // DeterministicSingleTimeSeries row built into a Deterministic from its
  // base array); descriptors unset. Refuses what cannot be cut exactly;
  // IntegrityError for a row or stored array that contradicts its type.
  Result<TimeSeriesData> materialize_array(const TimeSeriesMetadata& row,
                                           const std::optional<TimeRange>& range) const;
  // Replaces the backend by the array file at `path` opened anew (with the
  // store's read-only flag); on failure the old backend stays.
  Status reopen_backend(const std::filesystem::path& path);
  // ReadOnlyStore on a read-only store, then refuse_if_failed: what refuses
  // every write of the store, checked before a call looks at any row. The
  // catalog's own refusals wait for a write that changes something.
  Status check_open_for_writes() const;
  // check_open_for_writes, then the catalog's write check (a transaction
  // SQLite has already rolled back, a forked child); every write passes it
  // first.
  Status check_writable();
  // Inserts the prepared rows in one catalog savepoint, all or nothing; the
  // new ids in row order.
  Result<std::vector<TimeSeriesId>> write_catalog(std::span<const TimeSeriesMetadata> rows);

  // The removal behind remove_by_ids and remove_by_ids_for_owner, holding
  // every row to `owner` when one is given.
  Result<uint64_t> remove_by_ids_checking_owner(
      std::span<const TimeSeriesId> ids, std::optional<std::pair<int64_t, OwnerCategory>> owner);
  // Inserts the rows of `parts` in order through one savepoint's connection,
  // each after the forecast-family rule; stops at the first error.
  Result<std::vector<TimeSeriesId>> add_requests_staged(std::span<const RequestParts> parts,
                                                        SharedSetCache& cache);
  // The writes and inserts of add_requests after validation; what it stored
  // is recorded in `written` even when it fails.
  Result<std::vector<TimeSeriesId>> write_and_insert(std::span<const AddRequest> requests,
                                                     std::span<const RequestParts> parts,
                                                     SharedSetCache& cache, FileObjects& written);
  // Stores the arrays of a call that the store does not hold yet, each once:
  // packed ones into the write buffer inside a transaction, else one block
  // per pack key; the others one by one. What it stored is in `written`.
  Status write_arrays(std::span<const AddRequest> requests, std::span<const RequestParts> parts,
                      FileObjects& written);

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
  // What path_ led to at the open, or the last save or compaction.
  store::StorePlace own_files_;
  MetadataStore catalog_;
  std::unique_ptr<StorageBackend> backend_;
  bool read_only_ = false;
  bool catalog_in_memory_ = false;
  std::optional<TimeSeriesError> detached_;
};

namespace store {

// The rows of `rows` arranged in the order of `ids`, a repeated id repeating
// its row; NotFound for the first id that names none of them.
Result<std::vector<TimeSeriesMetadata>> in_request_order(std::span<const TimeSeriesId> ids,
                                                         std::vector<TimeSeriesMetadata> rows);

// The array file at `path` opened as a store's backend, after a probe: Io
// "cannot open store {}: {}" when the file's metadata cannot be read;
// InvalidParameter when the library cannot open it, or when it lacks the
// root attribute "storage_backend" = "hdf5". The backend's own errors
// (format version, index) pass through.
Result<std::unique_ptr<StorageBackend>> open_backend(const std::filesystem::path& path,
                                                     bool read_only);

}  // namespace store

}  // namespace kestrava
