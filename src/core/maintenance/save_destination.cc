#include "maintenance/save_destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "store/create_files.h"
#include "store/files.h"
#include "store/path_lock.h"

namespace kestrava::store {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAction = "persist onto";

// What a file holds, as far as a save needs to know.
enum class Content { Empty, Hdf5, Sqlite, Other };

// The format an HDF5 file starts with: at offset 0, or at 512 and each
// doubling of it when a user block comes first (where H5Fis_hdf5 looks).
constexpr std::string_view kHdf5Signature{"\x89HDF\r\n\x1a\n", 8};
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

std::string_view content_words(Content content) {
  switch (content) {
    case Content::Empty:
      return "an empty file";
    case Content::Hdf5:
      return "an HDF5 file";
    case Content::Sqlite:
      return "an SQLite database";
    case Content::Other:
      break;
  }
  return "a file of another kind";
}

// Whether the `want.size()` bytes at `offset` are `want`.
bool bytes_at(int fd, off_t offset, std::string_view want) {
  std::array<char, 16> got{};
  return ::pread(fd, got.data(), want.size(), offset) == static_cast<ssize_t>(want.size()) &&
         std::memcmp(got.data(), want.data(), want.size()) == 0;
}

Result<Content> content_of(const fs::path& path) {
  // O_NONBLOCK: should a FIFO have taken the file's place since its kind was
  // checked, this open must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    return fail(TimeSeriesError::io(
        fmt::format("cannot {} {}: it cannot be read to tell what it holds: {}", kAction,
                    path.string(), os_error(err).text()),
        err));
  }
  struct stat st;
  Content content = Content::Other;
  if (::fstat(fd, &st) == 0 && st.st_size == 0) {
    content = Content::Empty;
  } else if (bytes_at(fd, 0, kSqliteHeader)) {
    content = Content::Sqlite;
  } else {
    for (off_t at = 0; at + static_cast<off_t>(kHdf5Signature.size()) <= st.st_size;
         at = at == 0 ? 512 : at * 2) {
      if (bytes_at(fd, at, kHdf5Signature)) {
        content = Content::Hdf5;
        break;
      }
    }
  }
  ::close(fd);
  return content;
}

// Io when this process may not write the file at `path`, or its mode lets
// nobody write it (which a process with every privilege would not notice).
Status check_writable(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  int err = 0;
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
    err = errno;
  else if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    err = EACCES;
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
  KESTRAVA_TRY(const Content found, content_of(path));
  if (found == wanted) return {};
  constexpr std::string_view kWhy = "a save replaces only the files of a store";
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
