// The probe open: a read-only look at a file with the library's default
// settings (but for the journal's driver, which shows a file a killed writer
// left as its rollback will leave it), made before a file is trusted to be an
// array file at all.
#pragma once

#include <string>

#include "error.h"
#include "storage/hdf5/handle.h"

namespace kestrava::hdf5 {

// Opens `path` read-only with default file-access settings; "hdf5: ..." when
// the library cannot open it (not HDF5, locked by a writer, ...), or the
// journal's own refusal (a damaged journal, a special file at its name, a
// writer elsewhere), which sets `journal_refused`.
Result<File> open_probe(const std::string& path, bool* journal_refused = nullptr);

}  // namespace kestrava::hdf5
