// Checks an open runs on a store's files before, and after, handing them to
// HDF5 and SQLite: what kind of file sits at each path, why the array file
// could not be opened when the library's own account is unclear, and which
// catalog files an open that failed made and must take away again.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <span>
#include <vector>

#include "error.h"

namespace kestrava::store {

// Why HDF5 could not open the array file at `path` when the cause is one the
// library's own account buries: Io saying this process lacks the permission,
// or that another process holds the file locked, followed by `detail` (the
// library's text); nothing when neither is the cause.
std::optional<TimeSeriesError> explain_array_open_failure(const std::filesystem::path& path,
                                                          bool writing, std::string_view detail);

// A store's catalog file and its "-wal" and "-shm" companions as they were
// when an open began. An open that fails calls remove_new() once every
// connection it made is closed, so the directory is left as it was found.
class CatalogFiles {
 public:
  explicit CatalogFiles(const std::filesystem::path& catalog);

  // The catalog file and its companions, catalog first.
  std::span<const std::filesystem::path> paths() const { return paths_; }
  // Whether the catalog file itself was there.
  bool catalog_existed() const { return existed_[0]; }
  // When the catalog file was absent at construction, deletes each of the
  // three that was absent then; else nothing. Best effort: the failure being
  // reported matters more.
  void remove_new() const;

 private:
  std::vector<std::filesystem::path> paths_;
  std::vector<bool> existed_;
};

}  // namespace kestrava::store
