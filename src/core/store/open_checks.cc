#include "store/open_checks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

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
  // cannot take now is held by another process.
  const bool locked = ::flock(fd, (writing ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 &&
                      errno == EWOULDBLOCK;
  ::close(fd);
  if (!locked) return std::nullopt;
  return TimeSeriesError::io(
      fmt::format("the store's array file {} is in use by another process, which holds it "
                  "locked; close the store there first{}. libhdf5 reported: {}",
                  path.string(), writing ? ", or open it read-only if that process only reads it" : "",
                  detail),
      EWOULDBLOCK);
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

void CatalogFiles::remove_new() const {
  // Beside a catalog that was there, a "-wal" may have been made meanwhile by
  // another process's connection, holding its commits: it is not this
  // open's to delete.
  if (catalog_existed()) return;
  for (size_t i = 0; i < paths_.size(); ++i)
    if (!existed_[i]) (void)remove_if_exists(paths_[i]);
}

}  // namespace kestrava::store
