#include "metadata/catalog_path.h"

#include <sqlite3.h>

namespace kestrava::metadata {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

// SQLite gives meaning to names that start with "file:" and to names that
// start with ':' (":memory:"); an explicit current directory takes it away,
// also after a URI's percent-decoding.
bool needs_explicit_dir(const std::string& bytes) {
  return bytes.starts_with("file:") || bytes.starts_with(':');
}

}  // namespace

Result<std::string> plain_file_name(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (bytes.empty())
    return fail(TimeSeriesError::sqlite("the database path is empty", SQLITE_CANTOPEN));
  if (bytes.find('\0') != std::string::npos)
    return fail(TimeSeriesError::sqlite(
        "the database path holds a NUL byte, which SQLite cannot take", SQLITE_CANTOPEN));
  if (needs_explicit_dir(bytes)) return "./" + bytes;
  return bytes;
}

std::string immutable_uri(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string uri = bytes.starts_with('/') ? "file://" : "file:";
  if (needs_explicit_dir(bytes)) uri += "./";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || c == '/') {
      uri.push_back(ch);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  uri += "?immutable=1";
  return uri;
}

}  // namespace kestrava::metadata
