// Maintenance: the work over a whole store that keeps its files sound and
// small, apart from the core's add, read and remove: saving (both halves or
// one), compaction and verification, and the rewrite of the live set they
// share. A Maintenance is a view on one Store and holds nothing of its own.
//
// A save never writes over a live file in place: it writes finished
// temporary files beside the target, flushes them to stable storage, renames
// each over its target and flushes the directory. Every new pair carries one
// fresh generation stamp in both halves, so a stop between the two renames
// leaves a pair the next open refuses (MismatchedArtifact). Each refuses
// while a transaction is open.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "storage/backend.h"
#include "file_access.h"
#include "held_file.h"
#include "store/create_files.h"
#include "store/store.h"

namespace kestrava {

class Hdf5Backend;

class Maintenance {
 public:
  explicit Maintenance(Store& store) : store_(store) {}

  // Writes both halves, holding only what the catalog references, as a new
  // pair at `dest` (".persist-{tag}" temporaries beside it). Onto the
  // store's own path an attached catalog only flushes; a catalog in memory
  // is written out beside a rewritten array file, both keeping the file's
  // stamp (save_own_pair), and the store goes on over the new array file.
  // StoreInUse when another handle of this process has `dest` open. Every
  // save first deletes the temporaries that saves, compactions and copies
  // killed halfway left beside its target (store::remove_killed_temporaries).
  // An Io error names `dest`.
  Status persist_to(const std::filesystem::path& dest);
  // Writes a catalog held in memory over "<path>.sqlite" where that name
  // leads (links followed, so that they stay links), taking the array
  // file's stamp; with an attached catalog only flushes. ReadOnlyStore on a
  // read-only store; InvalidParameter for a store wholly in memory.
  Status persist_catalog();
  // Writes only the array half at `dest`, with a fresh stamp. Refused onto
  // the store's own array file (InvalidParameter) and where a catalog lies
  // beside `dest` (StoreExists).
  Status persist_arrays_to(const std::filesystem::path& dest);
  // Deletes feature sets and time axes no row references and, on disk,
  // rewrites the array file from the live set into ".repack-{tag}" and
  // renames it over the store's file where its path leads, keeping its stamp; a catalog held in
  // memory is saved beside it first (save_own_pair). Assumes no other
  // process uses the store. Deletes the temporaries killed calls left beside
  // the store, as a save does.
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

 private:
  // persist_to, persist_arrays_to, persist_catalog and compact, whose Io
  // errors the callers make name the file they were about (store::naming).
  Status save_to(const std::filesystem::path& dest);
  Status save_arrays_to(const std::filesystem::path& dest);
  Status save_catalog();
  Result<CompactReport> compact_store();
  // Rewrites the live set into a new array file at `path` (the backend's
  // compression policy, `stamp` when given), made with `access`, closed and
  // flushed to stable storage. `made` holds the file from its first moment
  // (make_held_file), also when what follows fails, leaving it behind.
  Status write_live_set(const std::filesystem::path& path, const std::optional<std::string>& stamp,
                        const FileAccess& access, HeldFile& made);
  // Rewrites the live set into "<file>{infix}{tag}" with the store's stamp
  // and renames it over the store's own array file where its path leads
  // (links followed, so that they stay links), reopened afterwards (or
  // its old file again after a failed rename). Before the rename the store
  // is unchanged and the temporary is deleted on failure; the path is
  // checked to lead to the store's own files right before it (Io otherwise).
  Status replace_own_array_file(std::string_view infix);
  // A catalog held in memory saved beside the rewritten array file, keeping
  // a matching pair under the store's names at every moment: the catalog
  // first, stamped with the array file's stamp (the old file holds every
  // array it references), then the rewritten array file with that stamp.
  Status save_own_pair(std::string_view infix);
  // Writes the temporaries of a save: the live set into `temp_h5` stamped
  // with `stamp`, and a compacted copy of the catalog into `temp_catalog`
  // whose identity row holds `stamp`; both made with `access`, held from
  // their first moment through `made_h5` and `made_catalog`, and flushed to
  // stable storage. The temporaries are left behind on failure, for the
  // caller to clear (store::remove_temporary).
  Status stage_persist_pair(const std::filesystem::path& temp_h5,
                            const std::filesystem::path& temp_catalog, std::string_view stamp,
                            const store::StoreAccess& access, HeldFile& made_h5,
                            HeldFile& made_catalog);
  // Writes the store's catalog into the new file `temp` made with `access`
  // and held through `made`, stamped with `stamp` when given, checkpointed
  // and flushed to stable storage. Left behind on failure.
  Status write_catalog_copy(const std::filesystem::path& temp,
                            const std::optional<std::string>& stamp, const FileAccess& access,
                            HeldFile& made);
  // Deletes what killed saves, compactions and copies left beside the
  // store's own files, where its path leads (store::remove_killed_temporaries);
  // nothing where it no longer leads to them (Store::check_own_files).
  Status sweep_own_temporaries();

  Store& store_;
};

}  // namespace kestrava
