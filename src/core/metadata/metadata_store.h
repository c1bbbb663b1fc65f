// MetadataStore: the handle of one store's SQLite catalog: its connection and
// the flags fixed when it was opened, with the services the store engine
// builds transactions, saves and generation pairing on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "hash.h"
#include "metadata/connection.h"
#include "metadata/savepoint.h"
#include "metadata/timestamp_cache.h"
#include "timestamps.h"
#include "types/time_series_metadata.h"

namespace kestrava {

class MetadataStore {
 public:
  // The savepoint that wraps each catalog write of a single call; distinct
  // from the store engine's transaction savepoints "kestrava_txn_{}".
  static constexpr std::string_view kCallSavepoint = "kestrava_call";
  static constexpr int kBusyTimeoutMs = 5000;
  static constexpr size_t kStatementCacheCapacity = 64;

  // Opens the catalog file at `path` (the store path with ".sqlite"
  // appended), read-only through metadata::open_read_only or writable,
  // creating a missing file; the path is always a plain file name, never a
  // URI. Then sets up the connection (init) and wraps it.
  static Result<MetadataStore> open_path(const std::filesystem::path& path, bool read_only);
  // A fresh, writable catalog held in memory, with the full schema.
  static Result<MetadataStore> open_in_memory();
  // An in-memory copy of the catalog file at `path`, read through a read-only
  // open and brought up to date in memory; the file is not touched. The copy's
  // connection is writable either way (so an older revision migrates);
  // `read_only` makes the catalog refuse writes as a read-only one does.
  static Result<MetadataStore> open_in_memory_copy(const std::filesystem::path& path,
                                                   bool read_only = false);

  // Sets up a freshly opened connection: foreign keys, the busy timeout, the
  // log mode and sync level of a writable file, the statement cache's
  // capacity; then migrates the catalog, or only checks its revision when
  // SQLite reports it read-only.
  static Status init(sqlite::Connection& conn);
  // Wraps an initialised connection, recording which additive tables exist.
  static Result<MetadataStore> from_connection(sqlite::Connection conn, bool read_only);

  // Opens the per-call savepoint; its guard's commit releases it, dropping the
  // guard rolls it back. A read-only catalog is ReadOnlyStore.
  Result<sqlite::Savepoint> savepoint();
  // Moves the write-ahead log into the database file and empties it. Does
  // nothing on a read-only catalog or while a transaction is open.
  Status checkpoint();
  // Writes a compacted, consistent copy of the catalog to `path`, which must
  // not exist or be empty. The path's bytes name the file exactly.
  Status backup_to(const std::filesystem::path& path) { return backup_to(conn_, path); }
  // backup_to over any catalog connection, a read-only one included.
  static Status backup_to(sqlite::Connection& conn, const std::filesystem::path& path);
  // Replaces the generation stamp. A read-only catalog is ReadOnlyStore.
  Status set_generation(std::string_view stamp);
  // The generation stamp, or nothing when the catalog holds none (including a
  // catalog without the identity table, which a read-only open cannot add).
  Result<std::optional<std::string>> generation() { return generation(conn_); }
  // generation over any catalog connection, a read-only one included.
  static Result<std::optional<std::string>> generation(sqlite::Connection& conn);

  // Inserts the association row of `metadata`, first writing its feature set
  // when its features hash is new to `written_feature_sets` (the hash is
  // entered there either way, so a caller rolling back must clear the set).
  // Returns the new id, the explicit id when one was given. A clashing key is
  // DuplicateTimeSeries, a taken explicit id DuplicateAssociationId; a length
  // or count beyond the signed 64-bit range, or a percentile that is not
  // finite, is InvalidParameter before anything is written. Runs inside the
  // caller's savepoint.
  Result<TimeSeriesId> insert_batched(const TimeSeriesMetadata& metadata,
                                      std::unordered_set<ContentHash>& written_feature_sets);

  // Keeps a copy of a loaded time axis under its hash, dropping the oldest of
  // 4 when full; a hash already held keeps its entry and its place.
  void cache_timestamps(const ContentHash& hash, const std::vector<Instant>& instants);
  // A copy of the time axis held under `hash`, now the newest entry; or
  // nothing.
  std::optional<std::vector<Instant>> cached_timestamps(const ContentHash& hash);

  bool read_only() const { return read_only_; }
  bool has_supplemental_attribute_associations() const { return has_sa_associations_; }
  bool has_parent_child_associations() const { return has_parent_child_associations_; }
  bool has_store_attributes() const { return has_store_attributes_; }
  sqlite::Connection& connection() { return conn_; }

 private:
  explicit MetadataStore(sqlite::Connection conn) : conn_(std::move(conn)) {}

  sqlite::Connection conn_;
  TimestampCache timestamp_cache_;
  // Set while the timestamp cache is in use; finding it set is re-entry.
  bool timestamp_cache_busy_ = false;
  bool read_only_ = false;
  bool has_sa_associations_ = false;
  bool has_parent_child_associations_ = false;
  bool has_store_attributes_ = false;
};

}  // namespace kestrava
