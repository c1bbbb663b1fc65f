#include "storage/hdf5/probe.h"

#include <fmt/format.h>

#include "storage/hdf5/journal_driver.h"

namespace kestrava::hdf5 {

Result<File> open_probe(const std::string& path, bool* journal_refused) {
  Guard guard;
  KESTRAVA_TRY(auto p, c_name(path));
  // Through the journal's driver, so a file a killed writer left is seen as
  // its rollback will leave it.
  KESTRAVA_TRY(Plist fapl, own<Kind::Plist>(H5Pcreate(H5P_FILE_ACCESS), "create file access"));
  KESTRAVA_TRY_VOID(journal_driver::select(fapl.get()));
  auto file = own<Kind::File>(H5Fopen(p.c_str(), H5F_ACC_RDONLY, fapl.get()),
                              fmt::format("open file {}", p));
  if (!file)
    if (std::optional<TimeSeriesError> refused = journal_driver::take_open_error()) {
      if (journal_refused) *journal_refused = true;
      return fail(std::move(*refused));
    }
  return file;
}

}  // namespace kestrava::hdf5
