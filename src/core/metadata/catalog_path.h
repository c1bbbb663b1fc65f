// How a caller's catalog path reaches SQLite: as a plain file name that SQLite
// can never read as a URI or as its in-memory name, or, for the immutable
// read-only fallback, as a URI that percent-encodes every byte it could
// misread. Either way the path names exactly the file whose bytes it holds.
#pragma once

#include <filesystem>
#include <string>

#include "error.h"

namespace kestrava::metadata {

// The path's bytes as a plain SQLite file name. A relative path that SQLite
// would read as a URI ("file:...", since this SQLite may read URIs on every
// open) or as a special name (":memory:" and the like) gets a leading "./",
// which names the same file. An empty path, or one holding a NUL byte, is a
// Sqlite error (SQLITE_CANTOPEN).
Result<std::string> plain_file_name(const std::filesystem::path& path);

// "file:" followed by the path with every byte outside the unreserved set
// (letters, digits, "-._~") and '/' percent-encoded (backslashes and bytes
// that are not UTF-8 included), then "?immutable=1". A relative name that
// would decode to a special name gets the same "./" as plain_file_name; an
// absolute path is
// written after an empty authority ("file:///...") so that a leading "//"
// cannot read as a host.
std::string immutable_uri(const std::filesystem::path& path);

}  // namespace kestrava::metadata
