#include "storage/hdf5/probe.h"

#include <fmt/format.h>

namespace kestrava::hdf5 {

Result<File> open_probe(const std::string& path) {
  Guard guard;
  KESTRAVA_TRY(auto p, c_name(path));
  return own<Kind::File>(H5Fopen(p.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT),
                         fmt::format("open file {}", p));
}

}  // namespace kestrava::hdf5
