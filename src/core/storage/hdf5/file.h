// Opening and creating the array file with its fixed file-access settings,
// its groups and datasets, flushing, and stamping a closed file's generation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "storage/hdf5/handle.h"

namespace kestrava::hdf5 {

// A file-access property list with the array file's raw-data chunk cache
// (8,209 slots, 64 MiB, preemption 0.75) and the journalling driver
// (journal_driver.h); every other property is default.
Result<Plist> file_access();

// The file id a create or open through the journal's driver answered
// (owned), or why it failed: the journal's own refusal as it stands (it
// names its cause; `journal_refused` is then set), else the library's
// account, after a stale journal's note when a read-only open read the file
// as it stands. Call with a Guard held, right after the call.
Result<File> opened(hid_t id, std::string_view context, bool read_only,
                    bool* journal_refused = nullptr);

// Creates a new file at `path`, exclusively: an existing file is never
// truncated. Fails with "hdf5: ..." (file exists, missing directory, ...), or
// the journal's own error when it cannot be made.
Result<File> create_file(const std::string& path);

// Opens an existing file read-only or read-write; "hdf5: ..." on failure, or
// the journal's own error (the file in use by a writer elsewhere, a journal
// that cannot be made or read). Opening for writing first rolls the file back
// to its last completed flush when a killed writer left it otherwise; a
// read-only open reads it as that rollback would leave it.
Result<File> open_file(const std::string& path, bool read_only);

// Creates the group `name` in `parent`; "hdf5: ..." when it exists. A
// `heap_bytes` hint sizes the local heap that holds its link names up front.
Result<Group> create_group(hid_t parent, std::string_view name, size_t heap_bytes = 0);

// Opens the group at `path` (relative to `parent`); "hdf5: ..." when absent.
Result<Group> open_group(hid_t parent, std::string_view path);

// Opens the dataset `name` in `parent`; "hdf5: ..." when absent.
Result<Dataset> open_dataset(hid_t parent, std::string_view name);

// The names of `group`'s members, in the order the library lists them;
// "hdf5: ..." on failure.
Result<std::vector<std::string>> member_names(hid_t group);

// Removes the link `name` from `group`; "hdf5: ..." on failure.
Status unlink(hid_t group, std::string_view name);

// Flushes the file's buffers to the operating system, local scope, and makes
// the file as it then stands the state a killed writer's file is rolled back
// to; "hdf5: ..." or the journal's Io error on failure.
Status flush(const File& file);

// Opens the file at `path` read-write, replaces its "catalog_generation"
// attribute with `stamp`, flushes and closes it. A failure leaves the file as
// far as it got (the old stamp may already be gone).
Status stamp_generation(const std::string& path, std::string_view stamp);

}  // namespace kestrava::hdf5
