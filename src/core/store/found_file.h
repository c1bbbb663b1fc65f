// What a call finds at a path where it would put a store's file: what a
// file there holds, whether this process may replace it, and, for a create
// or copy that meets a file it cannot take, the refusal that says so.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "error.h"

namespace kestrava::store {

// What a file holds, as far as a call that would replace it needs to know.
enum class Content { Empty, Hdf5, Sqlite, Other };

// "an empty file", "an HDF5 file", "an SQLite database" or "a file of
// another kind".
std::string_view content_words(Content content);

// What the file at `path` (links followed) holds, told by its first bytes:
// an HDF5 file's signature at offset 0 or where a user block would put it,
// an SQLite database's header; the errno where it cannot be opened for
// reading. Never waits on a FIFO.
std::expected<Content, int> content_of(const std::filesystem::path& path);

// The errno for which the file at `path` (links followed) is protected
// from writing: this process may not write it (EACCES, EPERM, EROFS, ...),
// or its mode lets nobody write it (EACCES), which a process with every
// privilege would not notice otherwise. 0 where it is not, or no file is
// there. No call of kestrava replaces a file protected from writing.
int protected_from_writing(const std::filesystem::path& path);

// Io naming the file, with its errno, where the array file or the catalog
// file of the store at `path` is protected from writing
// (protected_from_writing): a create with overwrite replaces no store its
// caller may not write, as a save over it does not. Passes where neither is.
Status refuse_protected_store(const std::filesystem::path& path);

// The call that would make a store at a path, for what its refusal says
// would replace a file in its way.
enum class MakingCall { Create, Copy };

// The refusal of `call` at `path`, where a file is that the call cannot
// take as what a cut-short call left and no catalog file is beside it: it
// says what is there and what, if anything, would replace it.
// - A file this process may not read: Io with the errno of its open, since
//   what it holds cannot be told (and no call replaces a file it cannot
//   test).
// - One whose lock cannot be tested: Io (untested_refusal).
// - One another process holds: StoreExists, another process's store
//   (store_of_another_process).
// - Otherwise StoreExists (found_at_store_path), naming what it is: a
//   store's array file (open_without_catalog opens it), an HDF5 file that
//   is no store's, an SQLite database, a file of another kind, a symbolic
//   link to a file, a directory or a special file; and for a create, that
//   overwrite replaces a regular file (or a link, leaving what it leads
//   to) that this process may write, or that no create replaces one
//   protected from writing, and no call a directory or special file; for a
//   copy, that a copy replaces nothing.
TimeSeriesError found_without_catalog(const std::filesystem::path& path, MakingCall call);

}  // namespace kestrava::store
