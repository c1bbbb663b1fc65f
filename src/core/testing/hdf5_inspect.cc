#include "testing/hdf5_inspect.h"

namespace kestrava::testing {

Props props_of(const hdf5::Dataset& ds) {
  hdf5::Guard guard;
  Props p;
  hdf5::Plist dcpl(H5Dget_create_plist(ds.get()));
  p.layout = H5Pget_layout(dcpl.get());
  if (p.layout == H5D_CHUNKED) {
    hsize_t dims[8] = {};
    int rank = H5Pget_chunk(dcpl.get(), 8, dims);
    p.chunk.assign(dims, dims + rank);
  }
  int n = H5Pget_nfilters(dcpl.get());
  for (int i = 0; i < n; ++i) {
    unsigned flags = 0, config = 0, cd[8] = {};
    size_t nelmts = 8;
    char name[64];
    H5Z_filter_t id = H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &nelmts, cd,
                                     sizeof name, name, &config);
    p.filters.emplace_back(id, id == H5Z_FILTER_DEFLATE ? cd[0] : 0);
  }
  // The creation list of a reopened dataset does not report the flag, so
  // read the object header's times themselves: untracked ones are all zero.
  H5O_info_t info{};
  H5Oget_info2(ds.get(), &info, H5O_INFO_TIME);
  p.track_times = info.atime != 0 || info.mtime != 0 || info.ctime != 0 || info.btime != 0;
  return p;
}

Extent extent_of(const hdf5::Dataset& ds) {
  hdf5::Guard guard;
  hdf5::Space space(H5Dget_space(ds.get()));
  Extent e;
  e.scalar = H5Sget_simple_extent_type(space.get()) == H5S_SCALAR;
  int rank = H5Sget_simple_extent_ndims(space.get());
  std::vector<hsize_t> d(rank), m(rank);
  H5Sget_simple_extent_dims(space.get(), d.data(), m.data());
  e.dims.assign(d.begin(), d.end());
  e.max.assign(m.begin(), m.end());
  return e;
}

bool link_exists(hid_t group, const char* name) {
  hdf5::Guard guard;
  return H5Lexists(group, name, H5P_DEFAULT) > 0;
}

}  // namespace kestrava::testing
