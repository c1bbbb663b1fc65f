// Companion file names derived from a store path: the catalog beside the
// array file, its write-ahead log, and the temporary files of a save.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrava {

// `path` with `suffix` appended to its file name (data/run.h5 and ".sqlite"
// give data/run.h5.sqlite). A path without a plain final name (empty, a root,
// or ending in "." or "..") gets "store" plus the suffix as a new final
// component (/ gives /store.sqlite). Never fails.
std::filesystem::path append_to_file_name(const std::filesystem::path& path,
                                          std::string_view suffix);

}  // namespace kestrava
