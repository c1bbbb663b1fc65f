// The checks a save runs on the files it is about to replace at its
// destination, before anything is written: a save replaces the files of a
// store, never a file of another kind that happens to carry the name.
#pragma once

#include <filesystem>
#include <optional>

#include "error.h"

namespace kestrava::store {

// Refuses a destination a save must not replace, naming the path and what
// lies there. Checked in turn for the array file, then the catalog and its
// "-wal" and "-shm" companions (when `catalog` is given); absent files pass:
// - something other than a regular file (Io, worded as an open refuses it);
// - a file this process may not write, or whose mode lets nobody write it
//   (Io, EACCES): its owner protected it;
// - an array file that is not an HDF5 file, or a catalog that is not an
//   SQLite database (InvalidParameter); an empty file is neither.
// - a log that lies without its file (store::refuse_logs_without_files:
//   StoreExists naming it): someone's last commits, which a save would
//   delete;
// - a store another process has open (store::refuse_held_files: Io "in
//   use"), whose files a save must not replace under it.
// A save onto the store's own pair (`own`) checks only the kind of file:
// those files are the store's to replace.
Status check_save_destination(const std::filesystem::path& array_file,
                              const std::optional<std::filesystem::path>& catalog, bool own);

}  // namespace kestrava::store
