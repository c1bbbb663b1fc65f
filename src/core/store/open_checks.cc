#include "store/open_checks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "file_locks.h"
#include "store/files.h"

namespace kestrava::store {
namespace fs = std::filesystem;

std::optional<TimeSeriesError> explain_array_open_failure(const fs::path& path, bool writing,
                                                          std::string_view detail) {
  // O_NONBLOCK: should a FIFO have taken the file's place meanwhile, this
  // open must not wait for a writer either.
  const int fd = ::open(path.c_str(),
                        (writing ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err != EACCES && err != EPERM && err != EROFS) return std::nullopt;
    return TimeSeriesError::io(
        fmt::format("cannot open the store's array file {} for {}: {}; {}. libhdf5 reported: {}",
                    path.string(), writing ? "writing" : "reading", os_error(err).text(),
                    writing ? "open it read-only, or give this process write permission"
                            : "give this process read permission",
                    detail),
        err);
  }
  // The array file's driver locks it for as long as a store has it open:
  // shared while reading, exclusive while writing. A lock this process
  // cannot take now is held by another process; any other failure of the
  // lock the driver met itself, and reported.
  const int err = locks::lock_call(locks::LockStep::ArrayFile, [&] {
    return ::flock(fd, (writing ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0 ? 0 : errno;
  });
  ::close(fd);
  if (err != EWOULDBLOCK) return std::nullopt;
  return TimeSeriesError::io(
      fmt::format("the store's array file {} is in use by another process, which holds it "
                  "locked; close the store there first{}. libhdf5 reported: {}",
                  path.string(), writing ? ", or open it read-only if that process only reads it" : "",
                  detail),
      EWOULDBLOCK);
}

Status check_catalog_writable(const fs::path& catalog) {
  // O_NONBLOCK: the catalog's kind was checked, but a FIFO may have taken
  // its place since.
  const int fd = ::open(catalog.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  const int err = errno;
  if (err != EACCES && err != EPERM && err != EROFS && err != ETXTBSY) return {};
  return fail(TimeSeriesError::io(
      fmt::format("cannot open the store's catalog {} for writing: {}; open the store "
                  "read-only, or give this process write permission on it",
                  catalog.string(), os_error(err).text()),
      err));
}

std::optional<TimeSeriesError> explain_catalog_open_failure(const fs::path& catalog,
                                                            bool writing) {
  for (const fs::path& file : catalog_files(catalog)) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // SQLite opens the logs for writing even to read: a reader shares them.
    const bool log = file != catalog;
    const int fd = ::open(file.c_str(), ((writing || log) ? O_RDWR : O_RDONLY) | O_NONBLOCK |
                                            O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    const int err = errno;
    if (err != EACCES && err != EPERM && err != EROFS) continue;
    return TimeSeriesError::io(
        fmt::format("cannot open {} {} for {}: {}; give this process {} permission on it",
                    log ? "the catalog's log" : "the store's catalog", file.string(),
                    (writing || log) ? "writing" : "reading", os_error(err).text(),
                    (writing || log) ? "read and write" : "read"),
        err);
  }
  return std::nullopt;
}

CatalogFiles::CatalogFiles(const fs::path& catalog) {
  const auto files = catalog_files(catalog);
  paths_.assign(files.begin(), files.end());
  // lstat: a dangling symbolic link is there too, and not this open's to delete.
  for (const fs::path& p : paths_) {
    struct stat st;
    existed_.push_back(::lstat(p.c_str(), &st) == 0);
  }
}

}  // namespace kestrava::store
