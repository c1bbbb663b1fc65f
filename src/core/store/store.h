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
#include "storage/read_through.h"
#include "storage/write_buffer.h"
#include "store/add_request.h"
#include "store/catalog_mode.h"
#include "store/open_guard.h"
#include "store/open_txn.h"
#include "store/parent_child_filter.h"
#include "store/read_window.h"
#include "store/request_parts.h"
#include "store/summaries.h"
#include "store/transform_plan.h"
#include "types/id.h"
#include "types/list_filter.h"

namespace kestrava {

class Hdf5Backend;

namespace testing {
struct StoreInternals;
}  // namespace testing

// The static reader sits above the store (reader/static_reader.h); the store
// only names it.
struct StaticReader;
struct ForecastReader;

// What get_forecast_parameters reports of one forecast row.
struct ForecastParameters {
  std::optional<Period> horizon;
  std::optional<Period> interval;
  std::optional<uint64_t> count;
  std::optional<Period> resolution;
  std::optional<Instant> initial_timestamp;

  friend bool operator==(const ForecastParameters&, const ForecastParameters&) = default;
};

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
  // file without a stamp accepts. Anything but a regular file at the array
  // file's or a catalog file's path is refused (Io) before it is opened, and
  // an open that fails deletes the catalog files it made.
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

  // ---- Importing rows (store/import_rows.cc) ----
  // Writes catalog rows for arrays and time axes the store already holds;
  // never writes array data. Every row is checked first: the add path's
  // rules on its fields, its time axis held and as long as it says, its
  // array held with the declared shape and the dtype of its element type
  // (a row without a length takes the held array's), a view's windows
  // within its source; then explicit ids all or none, each at least 1,
  // below the largest id and above the catalog's high-water mark. The rows
  // go in one savepoint, DeterministicSingleTimeSeries rows after the rest,
  // each view sharing the array of a SingleTimeSeries source. All or
  // nothing; the number of rows written. ReadOnlyStore first on a read-only
  // store.
  Result<uint64_t> import_association_rows(std::vector<TimeSeriesMetadata> rows);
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
  // Removes the writes of a rolled-back level: pending arrays from the
  // write buffer, the rest when no row references them. Never fails.
  void unwind_written(FileObjects level_writes);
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
  // Objects that lost their last reference: recorded in OpenTxn::freed inside
  // a transaction, else deleted now (delete_unreferenced).
  void release_freed(FileObjects freed);
  // Deletes unreferenced objects from the array file and flushes it; with the
  // catalog in memory beside an array file only pending arrays are dropped.
  // Never fails: failures are logged and left for compaction.
  void delete_unreferenced(FileObjects objects);

  // The write buffer's byte budget.
  size_t write_buffer_bytes() const { return write_buffer_.budget(); }
  // Sets the budget (0 is refused and changes nothing) and at once writes
  // the largest pending blocks while more than it is pending; an error of
  // that write is returned with the new budget kept.
  Status set_write_buffer_bytes(size_t bytes);
  // Checkpoints the catalog when no transaction is open, writes every
  // pending block and flushes the array file. Inside a transaction the
  // blocks written stay recorded, so a rollback still removes them.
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
  // The rows of `ids` in request order, time axes loaded; NotFound for the
  // first id without a row.
  Result<std::vector<TimeSeriesMetadata>> rows_for_ids(std::span<const TimeSeriesId> ids);
  // The series value of `row`, cut to `range` when one is given (a
  // DeterministicSingleTimeSeries row built into a Deterministic from its
  // base array); descriptors unset. Refuses what cannot be cut exactly;
  // IntegrityError for a row or stored array that contradicts its type.
  Result<TimeSeriesData> materialize_array(const TimeSeriesMetadata& row,
                                           const std::optional<TimeRange>& range) const;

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
  // The horizon, interval, count, resolution and initial timestamp of the
  // first forecast row of the given resolution and interval, trying
  // Deterministic, DeterministicSingleTimeSeries, Probabilistic and
  // Scenarios in that order; all unset when no forecast matches.
  Result<ForecastParameters> get_forecast_parameters(const std::optional<Period>& resolution,
                                                     const std::optional<Period>& interval);
  // The distinct resolutions (intervals) stored, ascending by their ISO 8601
  // text, of one type when given (Deterministic covering its views).
  Result<std::vector<Period>> get_resolutions(std::optional<TimeSeriesType> type);
  Result<std::vector<Period>> get_intervals(std::optional<TimeSeriesType> type);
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
  // Inserts the prepared rows in one catalog savepoint, all or nothing; the
  // new ids in row order.
  Result<std::vector<TimeSeriesId>> write_catalog(std::span<const TimeSeriesMetadata> rows);

  // ---- Saving, compaction and verification (store/persist.cc,
  // store/compact.cc, store/rewrite.cc, store/verify.cc) ----
  // A save never writes over a live file in place: it writes finished
  // temporary files beside the target, flushes them to stable storage,
  // renames each over its target and flushes the directory. Every new pair
  // carries one fresh generation stamp in both halves, so a stop between the
  // two renames leaves a pair the next open refuses (MismatchedArtifact).
  // Each refuses while a transaction is open.

  // Writes both halves, holding only what the catalog references, as a new
  // pair at `dest` (".persist-{tag}" temporaries beside it). Onto the
  // store's own path an attached catalog only flushes; a catalog in memory
  // is written out and the store goes on over the new array file. StoreInUse
  // when another handle of this process has `dest` open.
  Status persist_to(const std::filesystem::path& dest);
  // Writes a catalog held in memory over "<path>.sqlite", taking the array
  // file's stamp; with an attached catalog only flushes. ReadOnlyStore on a
  // read-only store; InvalidParameter for a store wholly in memory.
  Status persist_catalog();
  // Writes only the array half at `dest`, with a fresh stamp. Refused onto
  // the store's own array file (InvalidParameter) and where a catalog lies
  // beside `dest` (StoreExists).
  Status persist_arrays_to(const std::filesystem::path& dest);
  // Deletes feature sets and time axes no row references and, on disk,
  // rewrites the array file from the live set into ".repack-{tag}" and
  // renames it over the store's file; a catalog held in memory is saved
  // together with it. Assumes no other process uses the store.
  Result<CompactReport> compact();
  // Re-reads every array and time axis the catalog references and re-hashes
  // it: one message per problem, in the order malformed catalog rows,
  // pending arrays, stored arrays, malformed time-axis hashes, time axes
  // (ascending by hash). Fails only when a step cannot run at all.
  Result<std::vector<std::string>> verify_integrity();
  // Writes every array and time axis a row references, each once, into
  // `target`, a brand-new empty file no catalog references. Packed datasets
  // are created at the width of their live columns (spilling into "__1",
  // ... past the column cap) and filled in slabs; a lone series on its own
  // time axis gets a dataset of its own. The first error ends it, leaving
  // `target` half-written for the caller to discard; the store is not
  // changed.
  Status materialize_into(Hdf5Backend& target);
  // Writes the temporaries of a save: the live set into `temp_h5` stamped
  // with `stamp`, and a compacted copy of the catalog into `temp_catalog`
  // whose identity row holds `stamp`; both flushed to stable storage. The
  // temporaries are left behind on failure, for clear_temps.
  Status stage_persist_pair(const std::filesystem::path& temp_h5,
                            const std::filesystem::path& temp_catalog, std::string_view stamp);
  // Renames the staged pair into place: the array file first, then the
  // catalog after deleting the destination catalog's "-wal" and "-shm";
  // the directory is flushed before and after. Io at the first failure.
  static Status swap_into_place(const std::filesystem::path& temp_h5,
                                const std::filesystem::path& dest,
                                const std::filesystem::path& temp_catalog,
                                const std::filesystem::path& dest_catalog);
  // Deletes both temporaries, ignoring every failure.
  static void clear_temps(const std::filesystem::path& temp_h5,
                          const std::filesystem::path& temp_catalog);
  // Replaces the backend by the array file at `path` opened anew (with the
  // store's read-only flag); on failure the old backend stays.
  Status reopen_backend(const std::filesystem::path& path);
  // The error every call is refused with after a save or compaction renamed
  // its files into place but could not reopen the array file; nothing while
  // the store is usable. Such a store holds no array file until it is
  // closed.
  const std::optional<TimeSeriesError>& detached() const { return detached_; }
  // ---- Statistics (store/summaries.cc, store/static_grids.cc) ----
  // Catalog aggregates only; like the listings, they never write.

  // The static rows grouped by owner type, category, type, name and grid,
  // in SQLite's order; IntegrityError for the first stored value that does
  // not read back (category or type code, timestamp, period).
  Result<std::vector<StaticSummaryRow>> static_summary();
  // The forecast rows grouped by owner type, category, type, name and window
  // configuration; fails as static_summary.
  Result<std::vector<ForecastSummaryRow>> forecast_summary();
  // (type, rows) per type present, in ascending code order.
  Result<std::vector<std::pair<TimeSeriesType, int64_t>>> counts_by_type();
  // The number of distinct arrays the rows reference.
  Result<int64_t> num_distinct_arrays();
  // The SingleTimeSeries and DeterministicSingleTimeSeries rows holding the
  // array of `hash`; (0, 0) for an array no row holds.
  Result<ArrayReferenceCounts> count_array_references(const ContentHash& hash);
  Result<TimeSeriesCounts> get_time_series_counts();
  Result<DetailedTimeSeriesCounts> time_series_counts_detailed();
  // True when the store holds no series, attachment, edge or store
  // attribute; one existence probe per table, stopping at the first hit.
  Result<bool> is_empty();
  // The grid of the SingleTimeSeries of each resolution (of `resolution`
  // and `category` when given), ascending by the resolution's text.
  // IntegrityError when two rows of one resolution disagree on the initial
  // timestamp or the length, or a stored value does not read back.
  Result<std::vector<StaticGrid>> static_grids(const std::optional<Period>& resolution,
                                               std::optional<OwnerCategory> category);

  // ---- Association tables (store/association_tables.cc) ----
  // Writes run the write guard (a transaction SQLite rolled back is refused,
  // then a savepoint that a read-only catalog refuses) and are all or
  // nothing. Reads answer as for an empty table when an old catalog opened
  // read-only lacks it.

  // The new row id; DuplicateAssociation when the (parent, child) pair is
  // recorded, whatever the type names.
  Result<int64_t> add_parent_child_association(metadata::ParentChildAssociation association);
  // The new row ids in input order; the first failure leaves none.
  Result<std::vector<int64_t>> add_parent_child_associations(
      std::span<const metadata::ParentChildAssociation> associations);
  Result<bool> has_parent_child_association(const ParentChildFilter& filter);
  // The matching edges with their ids, ascending by id.
  Result<std::vector<metadata::ParentChildAssociation>> list_parent_child_associations(
      const ParentChildFilter& filter);
  // The distinct parent (child) ids of the matching edges, ascending.
  Result<std::vector<int64_t>> list_parents(const ParentChildFilter& filter);
  Result<std::vector<int64_t>> list_children(const ParentChildFilter& filter);
  Result<int64_t> count_parent_child_associations(const ParentChildFilter& filter);
  // Deletes the matching edges (every edge for an empty filter); how many.
  Result<int64_t> remove_parent_child_associations(const ParentChildFilter& filter);
  // Rewrites every end equal to `old_id` to `new_id`, relabelled with the
  // type name new_id already carries when it carries one; the edges touched.
  // DuplicateAssociation, with nothing changed, when two edges would
  // coincide.
  Result<int64_t> replace_parent_child_component_id(int64_t old_id, int64_t new_id);

  Result<int64_t> add_supplemental_attribute_association(
      metadata::SupplementalAttributeAssociation association);
  Result<std::vector<int64_t>> add_supplemental_attribute_associations(
      std::span<const metadata::SupplementalAttributeAssociation> associations);
  Result<bool> has_supplemental_attribute_association(const ParentChildFilter& filter);
  Result<std::vector<metadata::SupplementalAttributeAssociation>>
  list_supplemental_attribute_associations(const ParentChildFilter& filter);
  // The distinct component (attribute) ids of the matching rows, ascending.
  Result<std::vector<int64_t>> list_components_with_attributes(const ParentChildFilter& filter);
  Result<std::vector<int64_t>> list_supplemental_attribute_ids(const ParentChildFilter& filter);
  Result<int64_t> count_supplemental_attribute_associations(const ParentChildFilter& filter);
  // The distinct attributes (components) among the matching rows.
  Result<int64_t> count_supplemental_attributes(const ParentChildFilter& filter);
  Result<int64_t> count_components_with_attributes(const ParentChildFilter& filter);
  Result<int64_t> remove_supplemental_attribute_associations(const ParentChildFilter& filter);
  // Moves every attachment of `old_id` to `new_id`, relabelled with the
  // component type new_id already carries when it carries one; the rows
  // moved. DuplicateAssociation, with nothing moved, when new_id already
  // carries one of the attributes.
  Result<int64_t> replace_supplemental_attribute_component_id(int64_t old_id, int64_t new_id);
  // Rows per (attribute type, component type), ascending by both.
  Result<std::vector<metadata::SupplementalAttributeSummaryRow>> supplemental_attribute_summary();
  // Rows per attribute type, ascending.
  Result<std::vector<std::pair<std::string, int64_t>>> supplemental_attribute_counts_by_type();
  // ---- Static reader (reader/static_build.cc, reader/static_read.cc) ----

  // A reader over every static series `filter` matches (SingleTimeSeries
  // when it names no type), over the grid they share, their one timestamp
  // vector or the union of their breakpoints; a window with a start sweeps
  // a grid from there instead, each column at its own offset. The reader is
  // empty of values. Consumes the filter.
  Result<StaticReader> build_static_reader_over(ListFilter filter, const ReadWindow& window);
  // Fills every group of `reader` with its columns' values at `t`, pending
  // arrays included. A failure clears `filled` on every group.
  Status static_read(StaticReader& reader, Instant t) const;

  // ---- Forecast reader (reader/forecast_build.cc, reader/forecast_read.cc) ----

  // A reader over every forecast `filter` matches: its type (Deterministic
  // holding DeterministicSingleTimeSeries views too) and its resolution are
  // required, and every match must share one window timeline. Entries are
  // ordered by owner id, owner category, name and features; entries reading
  // the same windows of the same array share a slot. Empty of values.
  Result<ForecastReader> build_forecast_reader(ListFilter filter);
  // Fills every slot of `reader` with its window issued at `t`, pending
  // arrays included. A failure clears `filled` on every slot; a cached block
  // whose array the store no longer holds is NotFound.
  Status forecast_read(ForecastReader& reader, Instant t) const;

  StorageBackend& backend() { return *backend_; }
  const StorageBackend& backend() const { return *backend_; }
  // The arrays the store holds as every read sees them: those pending in
  // the write buffer, then the backend's. Valid until the store next
  // changes.
  ReadThrough arrays() const { return ReadThrough(write_buffer_, *backend_); }
  MetadataStore& catalog() { return catalog_; }
  const OpenTxn& txn() const { return txn_; }
  const WriteBuffer& write_buffer() const { return write_buffer_; }

 private:
  // Tests hold arrays pending in the write buffer without a transaction.
  friend struct testing::StoreInternals;

  // The single read, holding the row to `owner` when one is given.
  Result<TimeSeriesData> read_by_id_inner(TimeSeriesId id,
                                          std::optional<std::pair<int64_t, OwnerCategory>> owner,
                                          const ReadWindow& window);
  // check_attached, then the catalog's write check (a transaction SQLite has
  // already rolled back, a read-only catalog); every write passes it first.
  Status check_writable();
  // detached_ as an error; success while the store has its array file.
  Status check_attached() const;
  // After a rename put new files in place: the backend reopened from `path`,
  // or, when that fails, the store detached with a clear error (returned).
  Status reopen_after_swap(const std::filesystem::path& path);
  // Rewrites the live set into a new array file at `path` (the backend's
  // compression policy, `stamp` when given), closed and flushed to stable
  // storage. The file is left behind on failure.
  Status write_live_set(const std::filesystem::path& path,
                        const std::optional<std::string>& stamp);
  // The write guard of a single catalog write: check_attached, then the
  // catalog's savepoint behind its write check.
  Result<sqlite::Savepoint> begin_catalog_write();

  // The removal behind remove_by_ids and remove_by_ids_for_owner.
  Result<uint64_t> remove_by_ids_inner(std::span<const TimeSeriesId> ids,
                                       std::optional<std::pair<int64_t, OwnerCategory>> owner);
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
