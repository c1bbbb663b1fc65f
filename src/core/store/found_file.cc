/*
 * Tells what occupies a store's path and words the refusal a caller gets for it.
 * found_without_catalog rules out cases in order (a target that is no regular file, one that
 * cannot be opened, one another process holds) and only then words its advice from the bytes
 * content_of recognised and from protected_from_writing. refuse_protected_store puts that same
 * write check to the array file and its catalog. Nothing is remembered between calls, so each
 * answer describes the file as it was when looked at.
 */
#include "store/found_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "storage/hdf5/probe.h"
#include "store/files.h"
#include "store/path_lock.h"

namespace kestrava::store {
namespace fs = std::filesystem;

namespace {

// The format an HDF5 file starts with: at offset 0, or at 512 and each
// doubling of it when a user block comes first (where H5Fis_hdf5 looks).
constexpr std::string_view kHdf5Signature{"\x89HDF\r\n\x1a\n", 8};
// The length is spelled out because the 16th byte is a NUL, which a view made from the literal
// alone would drop.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

// Whether the `want.size()` bytes at `offset` are `want`.
bool bytes_at(int fd, off_t offset, std::string_view want) {
  // `want` may be at most 16 bytes, which the SQLite header fills exactly. A short read, as near
  // the end of a file, counts as no match.
  std::array<char, 16> got{};
  return ::pread(fd, got.data(), want.size(), offset) == static_cast<ssize_t>(want.size()) &&
         std::memcmp(got.data(), want.data(), want.size()) == 0;
}

// The symbolic link at `path`, in words.
std::string link_words(const fs::path& path) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(path, ec);
  return ec ? std::string("a symbolic link") : fmt::format("a symbolic link to {}", target.string());
}

}  // namespace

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

// Only a failed open is an error, given as its errno; an opened file that matches no known start
// is Other.
std::expected<Content, int> content_of(const fs::path& path) {
  // O_NONBLOCK: should a FIFO have taken the file's place since its kind was
  // checked, this open must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(errno);
  struct stat st;
  Content content = Content::Other;
  if (::fstat(fd, &st) == 0 && st.st_size == 0) {
    content = Content::Empty;
  } else if (bytes_at(fd, 0, kSqliteHeader)) {
    content = Content::Sqlite;
  } else {
    // Zero doubled stays zero, hence the separate step to 512. In a file of 2000 bytes the offsets
    // tried are 0, 512 and 1024; at 2048 the signature would no longer fit, so the loop ends.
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

// Returns 0 or the errno that speaks against writing. A path stat cannot reach gives 0, so a
// missing file does not count as protected, and a link is judged by the file it leads to.
int protected_from_writing(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  // AT_EACCESS asks for the effective user, whose rights a real open would use.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  // Root passes the check above even on a file of mode 0444, so a file with no write bit at all is
  // refused here; 0644 gives 0.
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ? EACCES : 0;
}

Status refuse_protected_store(const fs::path& path) {
  for (const fs::path& file : {path, catalog_file(path)}) {
    const int err = protected_from_writing(file);
    if (err == EACCES || err == EPERM)
      return fail(TimeSeriesError::io(
          fmt::format("cannot create store {} in place of the one there: {} is read-only, and an "
                      "overwrite does not replace a file protected from writing",
                      path.string(), file.string()),
          err));
    // Other causes, such as EROFS on a read-only file system, are told in the system's own words.
    if (err != 0)
      return fail(TimeSeriesError::io(
          fmt::format("cannot create store {} in place of the one there: {} cannot be written: {}",
                      path.string(), file.string(), os_error(err).text()),
          err));
  }
  return {};
}

// The caller must already know that the catalog is absent: the messages state it, and nothing here
// checks it.
TimeSeriesError found_without_catalog(const fs::path& path, MakingCall call) {
  const fs::path catalog = catalog_file(path);
  const std::string place = path.string();
  constexpr std::string_view kMoveAway = "move it away, or choose another path";
  const auto found = [&](std::string_view what, std::string_view advice) {
    return TimeSeriesError::found_at_store_path(
        place, fmt::format("{} is at {}, with no catalog beside it ({} is not there), so no store "
                           "is there to open: {}",
                           what, place, catalog.string(), advice));
  };
  // lstat sees the link itself and stat what it leads to; a link to a directory is refused as a
  // directory is, while a link to a file gets its own advice below.
  struct stat st, target;
  const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
    const std::string_view kind =
        S_ISDIR(target.st_mode) ? "a directory" : "a special file (a FIFO, socket or device)";
    return TimeSeriesError::found_at_store_path(
        place, fmt::format("{} is at {}, where a store's array file would go: no call replaces it "
                           "with a store; {}",
                           link ? fmt::format("{}, which is {},", link_words(path), kind)
                                : std::string(kind),
                           place, kMoveAway));
  }
  const std::expected<Content, int> content = content_of(path);
  if (!content)
    return TimeSeriesError::io(
        fmt::format("a file is at {}, with no catalog beside it ({} is not there), and this user "
                    "may not read it to tell what it holds, so no call replaces it: {}",
                    place, catalog.string(), os_error(content.error()).text()),
        content.error());
  // Asked before any advice is worded, so that a file in use elsewhere is not offered for
  // overwriting.
  const Result<bool> held = held_by_another_process(path, true);
  if (!held) return untested_refusal(path, held.error());
  if (*held) return TimeSeriesError::store_of_another_process(place);

  // A link never counts as an array file, even when it leads to one, so its message neither
  // suggests open_without_catalog nor speaks of discarded arrays.
  const bool array_file = !link && *content == Content::Hdf5 && hdf5::stamp_of(place).has_value();
  std::string what;
  if (link) {
    // A replacing create takes the link away and leaves what it leads to.
    what = link_words(path);
  } else if (array_file) {
    what = "a store's array file";
  } else if (*content == Content::Hdf5) {
    what = "an HDF5 file that is no store's array file";
  } else if (*content == Content::Other) {
    what = "a file that is no store (neither an HDF5 file nor empty)";
  } else {
    // Only Empty and Sqlite get here; the trailing comma closes the aside before "is at".
    what = fmt::format("{}, not a store's array file,", content_words(*content));
  }
  const std::string opens =
      array_file ? "Store.open_without_catalog opens it with a new, empty catalog; " : "";
  // Comes before the write check, since a copy replaces nothing and the file's permissions make no
  // difference to it.
  if (call == MakingCall::Copy)
    return found(what, fmt::format("{}a copy replaces nothing, so {}", opens, kMoveAway));
  if (protected_from_writing(path) != 0)
    return found(what, fmt::format("{}this user may not write {}, and no create replaces a file "
                                   "protected from writing",
                                   opens, link ? "the file it leads to" : "it"));
  if (link)
    return found(what, "a create with overwrite=True replaces the link, and leaves the file it "
                       "leads to as it is");
  return found(what, fmt::format("{}a create with overwrite=True {} it", opens,
                                 array_file ? "discards its arrays and replaces" : "replaces"));
}

}  // namespace kestrava::store
