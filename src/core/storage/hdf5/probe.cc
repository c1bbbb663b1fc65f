#include "storage/hdf5/probe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <optional>

#include <fmt/format.h>

#include "file_locks.h"
#include "storage/hdf5/attr.h"
#include "storage/hdf5/file.h"
#include "storage/hdf5/format.h"
#include "storage/hdf5/journal.h"
#include "storage/hdf5/journal_driver.h"

namespace kestrava::hdf5 {

Result<File> open_probe(const std::string& path, bool* journal_refused) {
  Guard guard;
  KESTRAVA_TRY(auto p, c_name(path));
  // Through the journal's driver, so a file a killed writer left is seen as
  // its rollback will leave it.
  KESTRAVA_TRY(Plist fapl, own<Kind::Plist>(H5Pcreate(H5P_FILE_ACCESS), "create file access"));
  KESTRAVA_TRY_VOID(journal_driver::select(fapl.get()));
  return opened(H5Fopen(p.c_str(), H5F_ACC_RDONLY, fapl.get()), fmt::format("open file {}", p),
                true, journal_refused);
}

namespace {

// The size the file at `path` has once its journal is rolled back, read
// without writing; nothing when that cannot be told.
std::optional<uint64_t> rolled_back_size(const std::string& path) {
  auto size = journal::rolled_back_size(path);
  if (!size) return std::nullopt;
  return *size;
}

// Whether the file can be opened and no other process holds it locked for
// writing, as the array file's driver does a file it writes: a writer that
// has only just made the file has written nothing to it yet. Only a lock
// taken proves that: a file system that keeps no locks, like a lock that
// cannot tell, proves no writer gone, and the file is never taken for one
// that holds nothing.
bool unlocked(const std::string& path) {
  journal::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return false;
  return locks::lock_call(locks::LockStep::ArrayFile, [&] {
           return ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 ? 0 : errno;
         }) == 0;
}

bool names_are(const Result<std::vector<std::string>>& names,
               std::initializer_list<std::string_view> want) {
  if (!names || names->size() != want.size()) return false;
  return std::ranges::all_of(want, [&](std::string_view w) {
    return std::ranges::find(*names, w) != names->end();
  });
}

}  // namespace

bool holds_nothing(const std::string& path) {
  namespace f = format;
  if (!unlocked(path)) return false;
  // An empty file holds nothing whatever journal lies beside it: no
  // rollback makes a store of saved fragments alone.
  if (struct stat st; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    return true;
  const std::optional<uint64_t> size = rolled_back_size(path);
  if (!size) return false;
  if (*size == 0) return true;
  Guard guard;
  auto file = open_probe(path);
  if (!file) return false;
  if (read_str_attr(file->get(), f::kStorageBackendAttr) != f::kStorageBackendValue ||
      read_str_attr(file->get(), f::kDataFormatVersionAttr) != f::kDataFormatVersion)
    return false;
  if (!names_are(member_names(file->get()), {f::kTimeSeriesGroup})) return false;
  auto series = open_group(file->get(), f::kTimeSeriesGroup);
  if (!series || !names_are(member_names(series->get()), {f::kSingleGroup, f::kTimestampsGroup}))
    return false;
  for (std::string_view inner : {f::kSingleGroup, f::kTimestampsGroup}) {
    auto group = open_group(series->get(), inner);
    if (!group || !names_are(member_names(group->get()), {})) return false;
  }
  return true;
}

std::optional<std::string> stamp_of(const std::string& path) {
  if (!unlocked(path)) return std::nullopt;
  Guard guard;
  auto file = open_probe(path);
  if (!file) return std::nullopt;
  if (read_str_attr(file->get(), format::kStorageBackendAttr) != format::kStorageBackendValue)
    return std::nullopt;
  return read_str_attr(file->get(), format::kCatalogGenerationAttr);
}

}  // namespace kestrava::hdf5
