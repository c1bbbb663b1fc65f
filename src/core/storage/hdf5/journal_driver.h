// The HDF5 file driver every array file is opened through: the library's
// sec2 driver, wrapped through the public H5FD calls, with the rollback
// journal (journal.h) kept in front of every write.
//
// - Read-write: the open first rolls back a journal that holds records, then
//   saves the old bytes of every span a write changes below the file's size
//   at its last completed flush. commit_flushed(), called once H5Fflush has
//   returned success, makes the file as it stands the rollback target. A
//   close keeps the file when it was created by this open or a flush was
//   committed since the open, and deletes the journal; otherwise (a failed
//   open, an open that only read) it rolls the file back to its bytes at the
//   open, so a failed open leaves the file exactly as it found it.
// - Read-only: nothing is written; with a hot journal the file is served as a
//   rollback would leave it.
// The file keeps the plain HDF5 format: the driver writes no block of its own
// into it, and any HDF5 program opens it once no journal holds records.
#pragma once

#include <hdf5.h>

#include <optional>

#include "error.h"

namespace kestrava::hdf5::journal_driver {

// Makes `fapl` open files through the driver. Call with a Guard held.
Status select(hid_t fapl);

// After H5Fflush(`file`) returned success: the file as it now stands becomes
// what a rollback gives. A file opened read-only or through another driver
// passes. Io when the journal cannot be written or an earlier write to the
// file or its journal failed: then nothing since the last commit counts.
// Call with a Guard held.
Status commit_flushed(hid_t file);

// Whether this process has the file at `path` open for writing.
bool writes(const std::string& path);

// Why the driver refused the last open on this thread, when it was its own
// refusal (the journal locked by another process, not creatable, damaged);
// cleared when taken and at the start of every open.
std::optional<TimeSeriesError> take_open_error();

}  // namespace kestrava::hdf5::journal_driver
