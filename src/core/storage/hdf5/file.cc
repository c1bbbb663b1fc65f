/*
 * Wraps the HDF5 calls that open, create, list, change and flush the array file, and reports
 * failures as error values. Creating and opening both take their property list from file_access,
 * which puts the journal's driver under the file, and pass the raw id through opened, which
 * chooses whose error is reported. Functions that call the library declare a Guard first and call
 * one another while holding it, so it must be re-entrant, and their local ids close before it is
 * released.
 */
#include "storage/hdf5/file.h"

#include <cerrno>

#include <fmt/format.h>

#include "storage/hdf5/attr.h"
#include "storage/hdf5/format.h"
#include "storage/hdf5/journal.h"
#include "storage/hdf5/journal_driver.h"

namespace kestrava::hdf5 {

Result<Plist> file_access() {
  Guard guard;
  KESTRAVA_TRY(Plist fapl, own<Kind::Plist>(H5Pcreate(H5P_FILE_ACCESS), "create file access"));
  // The 0 is the metadata element count, which HDF5 ignores; the other values set the raw-data
  // cache that datasets of this file use by default.
  KESTRAVA_TRY_VOID(check(H5Pset_cache(fapl.get(), 0, format::kChunkCacheSlots,
                                       format::kChunkCacheBytes, format::kChunkCachePreemption),
                          "set chunk cache"));
  KESTRAVA_TRY_VOID(journal_driver::select(fapl.get()));
  return fapl;
}

Result<File> opened(hid_t id, std::string_view context, bool read_only, bool* journal_refused) {
  if (id >= 0) return File(id);
  // Read first, straight after the failed call, before the journal's driver is asked for its own
  // error.
  TimeSeriesError library = last_error(context);
  std::optional<TimeSeriesError> refused = journal_driver::take_open_error();
  if (!refused) return fail(std::move(library));
  // Never written as false, so a caller must initialise it.
  if (journal_refused) *journal_refused = true;
  if (read_only && refused->code() == ESTALE)
    return fail(TimeSeriesError::io(
        fmt::format("{}; it does not open as it stands: {}", refused->text(), library.text()),
        ESTALE));
  return fail(std::move(*refused));
}

Result<File> create_file(const std::string& path) {
  Guard guard;
  KESTRAVA_TRY(auto p, c_name(path));
  KESTRAVA_TRY(Plist fapl, file_access());
  return opened(H5Fcreate(p.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl.get()),
                fmt::format("create file {}", p), false);
}

Result<File> open_file(const std::string& path, bool read_only) {
  Guard guard;
  KESTRAVA_TRY(auto p, c_name(path));
  KESTRAVA_TRY(Plist fapl, file_access());
  auto open = [&] {
    return opened(H5Fopen(p.c_str(), read_only ? H5F_ACC_RDONLY : H5F_ACC_RDWR, fapl.get()),
                  fmt::format("open file {}", p), read_only);
  };
  Result<File> file = open();
  // Only ESTALE on a writing open goes on to a second try. A read-only call always returns here,
  // which ends the recursion below after one level.
  if (file || read_only || file.error().code() != ESTALE) return file;
  // Beside a journal written for another file. It goes only when the file
  // opens as it stands; otherwise it may be all that can still mend the
  // file, and both are kept.
  if (Result<File> as_it_stands = open_file(path, true); !as_it_stands)
    return fail(TimeSeriesError::io(
        fmt::format("{}; both are kept as they are", as_it_stands.error().text()),
        as_it_stands.error().code()));
  // The read-only File was scoped to the if statement and is closed by now; HDF5 refuses to open a
  // file for writing while the process holds it read-only.
  KESTRAVA_TRY_VOID(journal::discard_stale(path));
  return open();
}

Result<Group> create_group(hid_t parent, std::string_view name, size_t heap_bytes) {
  Guard guard;
  KESTRAVA_TRY(auto n, c_name(name));
  KESTRAVA_TRY(Plist gcpl, own<Kind::Plist>(H5Pcreate(H5P_GROUP_CREATE), "create gcpl"));
  if (heap_bytes > 0)
    KESTRAVA_TRY_VOID(check(H5Pset_local_heap_size_hint(gcpl.get(), heap_bytes), "heap size hint"));
  return own<Kind::Group>(H5Gcreate2(parent, n.c_str(), H5P_DEFAULT, gcpl.get(), H5P_DEFAULT),
                          fmt::format("create group {}", n));
}

Result<Group> open_group(hid_t parent, std::string_view path) {
  Guard guard;
  KESTRAVA_TRY(auto p, c_name(path));
  return own<Kind::Group>(H5Gopen2(parent, p.c_str(), H5P_DEFAULT),
                          fmt::format("open group {}", p));
}

Result<Dataset> open_dataset(hid_t parent, std::string_view name) {
  Guard guard;
  KESTRAVA_TRY(auto n, c_name(name));
  return own<Kind::Dataset>(H5Dopen2(parent, n.c_str(), H5P_DEFAULT),
                            fmt::format("open dataset {}", n));
}

namespace {

herr_t collect_name(hid_t /*group*/, const char* name, const H5L_info_t* /*info*/, void* data) {
  // HDF5 lends the name only for the length of the callback, so it is copied; returning 0 keeps
  // the iteration going.
  static_cast<std::vector<std::string>*>(data)->emplace_back(name);
  return 0;
}

}  // namespace

Result<std::vector<std::string>> member_names(hid_t group) {
  Guard guard;
  std::vector<std::string> names;
  // Starts at the first link. Native order promises no sorting, and subgroups are named but not
  // entered.
  hsize_t idx = 0;
  KESTRAVA_TRY_VOID(
      check(H5Literate(group, H5_INDEX_NAME, H5_ITER_NATIVE, &idx, collect_name, &names),
            "list group members"));
  return names;
}

Status unlink(hid_t group, std::string_view name) {
  Guard guard;
  KESTRAVA_TRY(auto n, c_name(name));
  return check(H5Ldelete(group, n.c_str(), H5P_DEFAULT), fmt::format("unlink {}", n));
}

Status flush(const File& file) {
  Guard guard;
  KESTRAVA_TRY_VOID(check(H5Fflush(file.get(), H5F_SCOPE_LOCAL), "flush file"));
  // Only a flush the library reports complete becomes the state a killed
  // writer's file is rolled back to.
  return journal_driver::commit_flushed(file.get());
}

Status stamp_generation(const std::string& path, std::string_view stamp) {
  Guard guard;
  KESTRAVA_TRY(File file, open_file(path, false));
  KESTRAVA_TRY_VOID(replace_str_attr(file.get(), format::kCatalogGenerationAttr, stamp));
  // Flushing before the File closes on return makes the new stamp part of the state a rollback
  // restores.
  return flush(file);
}

}  // namespace kestrava::hdf5
