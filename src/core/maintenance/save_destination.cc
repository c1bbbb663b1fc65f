/*
 * Decides whether a save may replace what lies at its destination. check_save_destination lists
 * the array file and the catalog's files, then runs its checks in a fixed order and returns the
 * first refusal. The kind of file and the catalog's logs are checked for every save; stray logs,
 * files in use, write protection and content only when the pair is not the store's own. The
 * helpers turn an errno or a content mismatch into an error that names the path.
 */
#include "maintenance/save_destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "store/create_files.h"
#include "store/files.h"
#include "store/found_file.h"
#include "store/path_lock.h"

namespace kestrava::store {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAction = "persist onto";

// The file at `path`'s content (content_of), or Io saying why it cannot be
// read.
Result<Content> content_at(const fs::path& path) {
  const std::expected<Content, int> content = content_of(path);
  if (content) return *content;
  return fail(TimeSeriesError::io(
      fmt::format("cannot {} {}: it cannot be read to tell what it holds: {}", kAction,
                  path.string(), os_error(content.error()).text()),
      content.error()));
}

// Io when the file at `path` is protected from writing
// (protected_from_writing).
Status check_writable(const fs::path& path) {
  // Zero means nothing stands in the way, which includes an absent file. EACCES and EPERM get the
  // read-only wording; other codes keep the system's own text.
  const int err = protected_from_writing(path);
  if (err == 0) return {};
  if (err == EACCES || err == EPERM)
    return fail(TimeSeriesError::io(
        fmt::format("cannot {} {}: it is read-only, and a save does not replace a file "
                    "protected from writing",
                    kAction, path.string()),
        err));
  return fail(TimeSeriesError::io(
      fmt::format("cannot {} {}: {}", kAction, path.string(), os_error(err).text()), err));
}

Status check_content(const fs::path& path, Content wanted) {
  if (!file_exists(path)) return {};
  KESTRAVA_TRY(const Content found, content_at(path));
  if (found == wanted) return {};
  constexpr std::string_view kWhy = "a save replaces only the files of a store";
  // Other has no description of its own to report, so the message says only what the file is not.
  // An SQLite file found where HDF5 is wanted is named as both.
  if (found == Content::Other)
    return invalid("cannot {} {}: it is not {}; {}", kAction, path.string(),
                   content_words(wanted), kWhy);
  return invalid("cannot {} {}: it is {}, not {}; {}", kAction, path.string(),
                 content_words(found), content_words(wanted), kWhy);
}

}  // namespace

Status check_save_destination(const fs::path& array_file, const std::optional<fs::path>& catalog,
                              bool own) {
  std::vector<fs::path> replaced{array_file};
  if (catalog) {
    const auto files = catalog_files(*catalog);
    replaced.insert(replaced.end(), files.begin(), files.end());
  }
  // Relies on the order of `replaced`: the array file first, then the catalog's files. Without a
  // catalog the vector holds one path, and first(2) would run past its end.
  KESTRAVA_TRY_VOID(check_regular_files(std::span(replaced).first(catalog ? 2 : 1), kAction));
  if (catalog) KESTRAVA_TRY_VOID(check_catalog_logs(*catalog, kAction));
  if (own) return {};
  KESTRAVA_TRY_VOID(refuse_logs_without_files(array_file));
  KESTRAVA_TRY_VOID(refuse_held_files(array_file, array_file));
  for (const fs::path& path : replaced) KESTRAVA_TRY_VOID(check_writable(path));
  KESTRAVA_TRY_VOID(check_content(array_file, Content::Hdf5));
  if (catalog) KESTRAVA_TRY_VOID(check_content(*catalog, Content::Sqlite));
  return {};
}

}  // namespace kestrava::store
