// MetadataStore: the handle of one store's SQLite catalog and the one place
// its SQL runs: the connection and the flags fixed when it was opened, the
// write guard and transaction levels, and the named queries and writes the
// store engine asks for (its transactions, saves and generation pairing
// included).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "error.h"
#include "metadata/associations.h"
#include "metadata/filter.h"
#include "metadata/reports.h"
#include "metadata/row_changes.h"
#include "metadata/sqlite/connection.h"
#include "metadata/sqlite/savepoint.h"
#include "metadata/sqlite/vfs.h"
#include "metadata/summaries.h"
#include "metadata/timestamp_cache.h"
#include "storage/backend.h"
#include "timestamps.h"
#include "types/hash.h"
#include "types/time_series_metadata.h"

namespace kestrava {

class MetadataStore {
 public:
  // The savepoint that wraps each catalog write of a single call; distinct
  // from the transaction levels' savepoints "kestrava_txn_{}".
  static constexpr std::string_view kCallSavepoint = "kestrava_call";
  // The savepoint of transaction level 0, 1, ... is this with the depth
  // appended.
  static constexpr std::string_view kLevelSavepointPrefix = "kestrava_txn_";
  static constexpr size_t kStatementCacheCapacity = 64;

  // A check of the generation stamp a catalog holds (nothing where it holds
  // none), run before anything of it is changed.
  using StampCheck = std::function<Status(const std::optional<std::string>& stamp)>;

  // Opens the catalog file at `path` (the store path with ".sqlite"
  // appended), read-only through metadata::open_read_only or writable,
  // creating a missing file; the path is always a plain file name, never a
  // URI. Then sets up the connection (init) and wraps it. With `logs`, a
  // writable connection readies the catalog's logs through it at its first
  // lock (sqlite::keep_logs_for_writing). With `before_init`, the stamp is
  // read through the connection first, under SQLite's locks (a hot journal
  // rolled back), and checked before anything is set up or migrated.
  static Result<MetadataStore> open_path(const std::filesystem::path& path, bool read_only,
                                         sqlite::LogsForWriting* logs = nullptr,
                                         const StampCheck& before_init = {});
  // A fresh, writable catalog held in memory, with the full schema.
  static Result<MetadataStore> open_in_memory();
  // An in-memory copy of the catalog file at `path`, brought up to date in
  // memory; what the file holds is not changed. Read through a read-only
  // open with `read_only`, else through metadata::open_to_read_whole, under
  // SQLite's locks, whose close leaves no "-wal" or "-shm" beside the file.
  // The copy's connection is writable either way (so an older revision
  // migrates); `read_only` makes the catalog refuse writes as a read-only
  // one does. `logs` and `before_init` as for open_path, for the connection
  // that reads the file for a writer.
  static Result<MetadataStore> open_in_memory_copy(const std::filesystem::path& path,
                                                   bool read_only = false,
                                                   sqlite::LogsForWriting* logs = nullptr,
                                                   const StampCheck& before_init = {});

  // Sets up a freshly opened connection: foreign keys, the log mode and sync
  // level of a writable file, the statement cache's capacity; then migrates
  // the catalog, or only checks its revision when SQLite reports it
  // read-only. (The busy timeout is every connection's from its open.)
  static Status init(sqlite::Connection& conn);
  // Wraps an initialised connection, recording which additive tables exist.
  static Result<MetadataStore> from_connection(sqlite::Connection conn, bool read_only);

  MetadataStore(MetadataStore&&) noexcept = default;
  MetadataStore& operator=(MetadataStore&&) noexcept = default;
  // Rolls back any open transaction level, innermost first.
  ~MetadataStore();

  // ---- The write guard and transaction levels (metadata/write_guard.cc) ----
  // Every catalog write runs inside a savepoint opened here, behind one check.

  // The check every write passes before its savepoint opens: InvalidParameter
  // while a transaction level is open but SQLite has already rolled the
  // transaction back after a failed statement; ReadOnlyStore on a read-only
  // catalog.
  Status check_writable() const;
  // check_writable, then the per-call savepoint; its guard's commit releases
  // it, dropping the guard rolls it back.
  Result<sqlite::Savepoint> savepoint();
  // check_writable, then one more transaction level: the savepoint
  // "kestrava_txn_{depth}", depth counted from 0 for the outermost.
  Status begin_level();
  // Releases the innermost level, into its parent or, for the outermost,
  // committing the transaction. A failure leaves the level open.
  Status commit_level();
  // Rolls the innermost level back and releases it. A failure leaves it open.
  Status rollback_level();
  // Forgets every level once SQLite has rolled the transaction back itself;
  // no statement is run.
  void abandon_levels();
  size_t open_levels() const { return levels_.size(); }
  // A level is open but SQLite has rolled the transaction back.
  bool transaction_rolled_back() const;

  // Moves the write-ahead log into the database file and empties it,
  // waiting for other connections' reads as for a busy catalog: true where
  // every commit is in the file, on the disk, false where a read kept some
  // in the log. Does nothing (false) on a read-only catalog, while a
  // transaction is open, and in a process forked from the one that opened
  // it (whose connection it inherited, which SQLite does not let it use).
  Result<bool> checkpoint();
  // Puts every commit so far on the disk: the write-ahead log is synced
  // (commits are otherwise only synced at checkpoints). Before anything a
  // commit freed is deleted from the array file, so that a power cut never
  // brings back a row whose array is gone.
  Status sync_log();
  // Writes a compacted, consistent copy of the catalog to `path`, which must
  // not exist or be empty. The path's bytes name the file exactly.
  Status backup_to(const std::filesystem::path& path) { return backup_to(conn_, path); }
  // backup_to over any catalog connection, a read-only one included.
  static Status backup_to(sqlite::Connection& conn, const std::filesystem::path& path);
  // backup_to from the catalog file at `from`, read through a read-only
  // connection that waits for other connections' locks as an open catalog
  // does.
  static Status backup_file(const std::filesystem::path& from, const std::filesystem::path& to);
  // Replaces the generation stamp. A read-only catalog is ReadOnlyStore.
  Status set_generation(std::string_view stamp);
  // The generation stamp, or nothing when the catalog holds none (including a
  // catalog without the identity table, which a read-only open cannot add).
  Result<std::optional<std::string>> generation() { return generation(conn_); }
  // generation over any catalog connection, a read-only one included.
  static Result<std::optional<std::string>> generation(sqlite::Connection& conn);
  // The stamp of the catalog file at `path`, read through a read-only
  // connection that is closed again before this returns.
  static Result<std::optional<std::string>> generation_of_file(const std::filesystem::path& path);
  // generation_of_file read leaving nothing beside the file (no "-shm"),
  // for a look at a file that is not to be opened.
  static Result<std::optional<std::string>> peek_generation(const std::filesystem::path& path);
  // Whether the catalog file at `path` holds nothing a store put there (a
  // catalog its create made but never stamped): no generation stamp, no
  // table but the catalog's own, and no row in any of them but the schema
  // revision. A database with a table of another name is someone else's.
  // Read as generation_of_file reads; a file that is not a catalog fails as
  // that open fails.
  static Result<bool> holds_nothing(const std::filesystem::path& path);

  // Inserts the association row of `metadata`, first writing its feature set
  // when its features hash is new to `written_feature_sets` (the hash is
  // entered there either way, so a caller rolling back must clear the set).
  // Returns the new id, the explicit id when one was given. A clashing key is
  // DuplicateTimeSeries, a taken explicit id DuplicateAssociationId; a length
  // or count beyond the signed 64-bit range, or a percentile that is not
  // finite, is InvalidParameter before anything is written. Runs inside the
  // caller's savepoint.
  Result<TimeSeriesId> insert_row(const TimeSeriesMetadata& metadata,
                                  std::unordered_set<ContentHash>& written_feature_sets);
  // The highest row id the catalog has ever issued; 0 before the first.
  Result<int64_t> id_high_water_mark();

  // Keeps a copy of a loaded time axis under its hash, dropping the oldest of
  // 4 when full; a hash already held keeps its entry and its place.
  void cache_timestamps(const ContentHash& hash, const std::vector<Instant>& instants);
  // A copy of the time axis held under `hash`, now the newest entry; or
  // nothing.
  std::optional<std::vector<Instant>> cached_timestamps(const ContentHash& hash);

  // ---- Listing (metadata/listing.cc) ----
  // Rows read by a listing go through the store engine's filter; `backend`,
  // when given, fills each row's explicit time axis.

  // The listing engine: the rows matching `filter` in the order SQLite returns
  // them, each with its feature map (a partial feature condition applied),
  // and the distinct timestamps hashes they reference. With `backend`, every
  // row referencing a time axis carries it (the timestamp cache first); an
  // axis the backend lacks is IntegrityError. A row that does not read back
  // is the row reader's Sqlite error.
  Result<metadata::Listing> list_with_axis_hashes(const MetadataFilter& filter,
                                                  const StorageBackend* backend);
  // The rows of list_with_axis_hashes, hashes dropped.
  Result<std::vector<TimeSeriesMetadata>> list(const MetadataFilter& filter,
                                               const StorageBackend* backend = nullptr);
  // The row with that id, or nothing (not an error).
  Result<std::optional<TimeSeriesMetadata>> get_by_id(
      TimeSeriesId id, const StorageBackend* backend = nullptr);
  // The rows of the distinct ids given, ascending by id, each once; ids
  // without a row are absent. At most 500 ids per statement.
  Result<std::vector<TimeSeriesMetadata>> list_by_ids(
      std::span<const TimeSeriesId> ids, const StorageBackend* backend = nullptr);
  // Whether at least one row matches, features included, without building a
  // row. A partial feature map is probed as the exact hash first.
  Result<bool> exists(const MetadataFilter& filter);
  // Whether a row has that id.
  Result<bool> row_exists(TimeSeriesId id);
  // The distinct owner ids of `category` among the rows of `type` (its
  // listing meaning) and `resolution` when given, in SQLite's order.
  Result<std::vector<int64_t>> list_owner_ids(OwnerCategory category,
                                              std::optional<TimeSeriesType> type,
                                              const std::optional<Period>& resolution);

  // ---- Association tables (metadata/associations.cc) ----
  // The reads answer as for an empty table (no rows, 0, false) when the table
  // was missing at open, which only a read-only open of an old catalog sees.

  // Inserts one edge; a second row with the same endpoint ids is
  // DuplicateAssociation carrying `duplicate_message`. Returns the new id.
  Result<int64_t> assoc_insert(const metadata::AssociationTable& table, int64_t first_id,
                               std::string_view first_type, int64_t second_id,
                               std::string_view second_type, std::string duplicate_message);
  // The matching rows in ascending id order.
  Result<std::vector<metadata::AssociationRow>> assoc_list(const metadata::AssociationTable& table,
                                                           const metadata::EndpointFilter& filter);
  // The count of matching rows, or of their distinct ids on one endpoint.
  Result<int64_t> assoc_count(const metadata::AssociationTable& table,
                              const metadata::EndpointFilter& filter,
                              metadata::AssociationCount count);
  // Whether any row matches.
  Result<bool> assoc_has(const metadata::AssociationTable& table,
                         const metadata::EndpointFilter& filter);
  // The distinct ids of one endpoint among the matching rows, ascending.
  Result<std::vector<int64_t>> assoc_ids(const metadata::AssociationTable& table,
                                         const metadata::EndpointFilter& filter,
                                         metadata::Endpoint endpoint);
  // Deletes the matching rows; returns how many went.
  Result<int64_t> assoc_delete(const metadata::AssociationTable& table,
                               const metadata::EndpointFilter& filter);
  // (type name, row count) per type name of one endpoint, ascending by name.
  Result<std::vector<std::pair<std::string, int64_t>>> assoc_counts_by_type(
      const metadata::AssociationTable& table, metadata::Endpoint endpoint);
  // Rows of the supplemental-attribute table grouped by attribute type, then
  // component type, in that order.
  Result<std::vector<metadata::SupplementalAttributeSummaryRow>> supplemental_attribute_summary();
  // Inserts an edge (its id ignored); a repeated (parent, child) pair is
  // DuplicateAssociation "component {} is already the parent of component {}".
  Result<int64_t> insert_parent_child_association(const metadata::ParentChildAssociation& a);
  // Attaches an attribute (its id ignored); a repeated pair is
  // DuplicateAssociation "attribute {} is already attached to component {}".
  Result<int64_t> insert_supplemental_attribute_association(
      const metadata::SupplementalAttributeAssociation& a);
  // Rewrites every end equal to `old_id` to `new_id`, relabelled with the
  // type name new_id already carries when it carries one; the edges touched.
  // DuplicateAssociation "rewriting component {} to {} would duplicate an
  // edge" when two edges would coincide.
  Result<int64_t> replace_parent_child_component_id(int64_t old_id, int64_t new_id);
  // Moves every attachment of `old_id` to `new_id`, relabelled as above; the
  // rows moved. DuplicateAssociation "component {} already carries an
  // attribute that component {} carries" (new, old) when new_id already
  // carries one of the attributes.
  Result<int64_t> replace_supplemental_attribute_component_id(int64_t old_id, int64_t new_id);

  // ---- Reports and timelines (metadata/reports.cc) ----

  // (type, row count) per stored type code, ascending; codes outside 0 to 6
  // are skipped.
  Result<std::vector<std::pair<TimeSeriesType, int64_t>>> counts_by_type();
  // The identity and horizon of every row of one type. A bad category code,
  // features hash length or horizon text is IntegrityError.
  Result<std::vector<std::pair<metadata::AssociationIdentity, std::optional<Period>>>>
  list_identities(TimeSeriesType type);
  // The distinct periods stored in `column`, ascending by their text, of the
  // rows of `type` when given (Deterministic covering code 3). A text that
  // does not parse is IntegrityError "bad period '{}' in catalog: {}".
  Result<std::vector<Period>> distinct_periods(metadata::PeriodColumn column,
                                               std::optional<TimeSeriesType> type);
  // The number of distinct arrays among the rows of the given types.
  Result<int64_t> count_distinct_arrays_for_types(std::span<const TimeSeriesType> types);
  // The number of distinct owner ids in one category.
  Result<int64_t> count_distinct_owners_in_category(OwnerCategory category);
  // The distinct time axes rows reference; malformed values come back as
  // problem texts, not errors.
  Result<metadata::ReferencedTimeAxes> referenced_timestamp_hashes();
  // The distinct (array, element type) pairs rows reference; a hash that is
  // not a 32-byte blob or an element type that does not parse comes back as
  // a problem text, not an error.
  Result<metadata::ReferencedArrays> referenced_arrays();
  // Every row's id and array hash, ascending by id. A hash that is not 32
  // bytes is IntegrityError.
  Result<std::vector<std::pair<TimeSeriesId, ContentHash>>> row_data_hashes();
  // The element type a row holding the array records, or nothing when no row
  // references the array. An unreadable text is IntegrityError.
  Result<std::optional<ElementType>> element_type_for_hash(const ContentHash& data_hash);
  // One time axis: from the timestamp cache, else from `backend` (whose
  // error, NotFound for an axis it lacks, is returned as it is) and cached.
  Result<std::vector<Instant>> timestamps_for_hash(const ContentHash& hash,
                                                   const StorageBackend& backend);
  // The rows matching `filter`, each with the index of its loaded time axis.
  // A row on no explicit axis is IntegrityError.
  Result<metadata::TimelineRows> list_timeline_rows(const MetadataFilter& filter,
                                                    const StorageBackend& backend);
  // The rows matching `filter` with the distinct time-axis hashes they
  // reference; no axis is loaded.
  Result<metadata::TimelineCohorts> list_timeline_cohorts(const MetadataFilter& filter);

  // ---- Removal and clean-up (metadata/removal.cc) ----
  // The deletions run inside the caller's savepoint.

  // The hashes of `hashes` that no row references in `column`, each once, in
  // first-seen order; asks nothing for an empty list.
  Result<std::vector<ContentHash>> unreferenced_hashes(std::span<const ContentHash> hashes,
                                                       metadata::HashColumn column);
  // Row `id` as a removal checks it; NotFound when there is none.
  Result<metadata::RemovalRow> row_for_removal(TimeSeriesId id);
  Status delete_row(TimeSeriesId id);
  // Deletes every row of `owner`, or every row and every feature set.
  Result<metadata::ClearedRows> clear_rows(
      std::optional<std::pair<int64_t, OwnerCategory>> owner);
  // Deletes the feature sets no row references; how many went.
  Result<uint64_t> delete_unused_feature_sets();

  // ---- Moving an owner's rows (metadata/owner_move.cc) ----

  // The first row of (old_owner, category) whose series family at new_owner
  // holds the other type of the Deterministic / DeterministicSingleTimeSeries
  // pair; nothing when no row would clash.
  Result<std::optional<metadata::OwnerMoveClash>> owner_move_clash(int64_t old_owner,
                                                                   int64_t new_owner,
                                                                   OwnerCategory category);
  // Gives every row of (old_owner, category) the owner id new_owner; how
  // many moved. DuplicateTimeSeries when a moved row would repeat a row of
  // new_owner. Runs inside the caller's savepoint.
  Result<int64_t> move_owner(int64_t old_owner, int64_t new_owner, OwnerCategory category);

  // ---- Store attributes (metadata/store_attributes.cc) ----
  // The reads answer as for an empty table when the table was missing at
  // open; the writes run inside the caller's savepoint.

  // The value recorded under `key`, or nothing.
  Result<std::optional<std::string>> store_attribute(std::string_view key);
  // Every attribute, ordered by key.
  Result<std::map<std::string, std::string>> store_attributes();
  // Whether any attribute is recorded.
  Result<bool> any_store_attribute();
  // Records `value` under `key`, replacing any value there.
  Status put_store_attribute(std::string_view key, std::string_view value);
  // Deletes `key`; whether it was there.
  Result<bool> delete_store_attribute(std::string_view key);

  // ---- Summaries (metadata/summaries.cc) ----

  // The static rows grouped by owner type, category, type, name and grid,
  // in SQLite's order; IntegrityError for the first stored value that does
  // not read back (category or type code, timestamp, period).
  Result<std::vector<StaticSummaryRow>> static_summary();
  // The forecast rows grouped by owner type, category, type, name and window
  // configuration; fails as static_summary.
  Result<std::vector<ForecastSummaryRow>> forecast_summary();
  // The number of distinct arrays the rows reference.
  Result<int64_t> count_distinct_arrays();
  // The number of distinct (owner id, category) pairs with a row.
  Result<int64_t> count_distinct_owners();
  // The SingleTimeSeries and DeterministicSingleTimeSeries rows holding the
  // array of `hash`; (0, 0) for an array no row holds.
  Result<ArrayReferenceCounts> count_array_references(const ContentHash& hash);
  // The grid of the SingleTimeSeries of each resolution (of `resolution`
  // and `category` when given), ascending by the resolution's text.
  // IntegrityError when two rows of one resolution disagree on the initial
  // timestamp or the length, or a stored value does not read back.
  Result<std::vector<StaticGrid>> static_grids(const std::optional<Period>& resolution,
                                               std::optional<OwnerCategory> category);

  // Runs caller-written SQL on the catalog, inside whatever transaction is
  // open there. Only the engine's test hooks use it, to plant faults.
  Status run_script(std::string_view sql);

  bool read_only() const { return read_only_; }
  bool has_supplemental_attribute_associations() const { return has_sa_associations_; }
  bool has_parent_child_associations() const { return has_parent_child_associations_; }
  bool has_store_attributes() const { return has_store_attributes_; }
  // The connection itself, for the catalog's own helpers and for tests; the
  // store engine asks for the named operations above instead.
  sqlite::Connection& connection() { return conn_; }

 private:
  explicit MetadataStore(sqlite::Connection conn) : conn_(std::move(conn)) {}

  // The open transaction levels, outermost first. Declared before conn_ so a
  // move-assignment rolls back the old levels while their connection is
  // still open; the destructor rolls them back before conn_ closes.
  std::vector<sqlite::Savepoint> levels_;
  sqlite::Connection conn_;
  TimestampCache timestamp_cache_;
  // Set while the timestamp cache is in use; finding it set is re-entry.
  bool timestamp_cache_busy_ = false;
  bool read_only_ = false;
  bool has_sa_associations_ = false;
  bool has_parent_child_associations_ = false;
  bool has_store_attributes_ = false;
  // The process that opened the catalog: a forked child inherits the
  // connection, which SQLite does not let it use, so it writes nothing.
  pid_t owner_ = ::getpid();
};

}  // namespace kestrava
