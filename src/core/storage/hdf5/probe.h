// The probe open: a read-only look at a file with the library's default
// settings (but for the journal's driver, which shows a file a killed writer
// left as its rollback will leave it), made before a file is trusted to be an
// array file at all.
#pragma once

#include <optional>
#include <string>

#include "error.h"
#include "storage/hdf5/handle.h"

namespace kestrava::hdf5 {

// Opens `path` read-only with default file-access settings; "hdf5: ..." when
// the library cannot open it (not HDF5, locked by a writer, ...), or the
// journal's own refusal (a damaged journal, a special file at its name, a
// writer elsewhere), which sets `journal_refused`.
Result<File> open_probe(const std::string& path, bool* journal_refused = nullptr);

// Whether the file at `path`, as its journal's rollback would leave it,
// holds nothing a store put there: it is empty (whatever journal lies
// beside it: saved fragments alone make no store), or it is an array file of
// the current format whose root holds only the array groups and those hold
// nothing (a create's file before its first array). Reads without writing.
// Anything else - not HDF5, in use by a writer elsewhere or not provably
// free of one (a lock that cannot be taken, a file system that keeps no
// locks), a journal that cannot be read - answers false: only what is known
// to be empty is.
bool holds_nothing(const std::string& path);

// The generation stamp of the array file at `path`, as its journal's
// rollback would leave it, read without writing; nothing when the file has
// none or cannot be read as an array file (in use by a writer elsewhere
// included).
std::optional<std::string> stamp_of(const std::string& path);

}  // namespace kestrava::hdf5
