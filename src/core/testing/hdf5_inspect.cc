/*
 * Reports a dataset's layout, filters, times and extents through HDF5 queries, and collects the
 * raw bytes of every dataset in a file so that two states can be compared. For the bytes,
 * dataset_footprints() opens the file both through the library and as a plain stream: visit() asks
 * the library for offsets and reads them from the stream. visit() takes no hdf5::Guard itself,
 * since it runs while its caller holds one.
 */
#include "testing/hdf5_inspect.h"

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

namespace kestrava::testing {

Props props_of(const hdf5::Dataset& ds) {
  hdf5::Guard guard;
  Props p;
  hdf5::Plist dcpl(H5Dget_create_plist(ds.get()));
  p.layout = H5Pget_layout(dcpl.get());
  if (p.layout == H5D_CHUNKED) {
    // Room for eight dimensions, so the dataset's rank must not exceed 8.
    hsize_t dims[8] = {};
    int rank = H5Pget_chunk(dcpl.get(), 8, dims);
    p.chunk.assign(dims, dims + rank);
  }
  int n = H5Pget_nfilters(dcpl.get());
  for (int i = 0; i < n; ++i) {
    unsigned flags = 0, config = 0, cd[8] = {};
    // Holds the capacity of cd going in and the filter's value count coming out, so it has to be
    // set afresh for each filter.
    size_t nelmts = 8;
    char name[64];
    H5Z_filter_t id = H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &nelmts, cd,
                                     sizeof name, name, &config);
    // Deflate's first value is its level; other filters record 0, whatever parameters they have.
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
  // A scalar dataspace has rank 0, which leaves both lists empty.
  std::vector<hsize_t> d(rank), m(rank);
  H5Sget_simple_extent_dims(space.get(), d.data(), m.data());
  e.dims.assign(d.begin(), d.end());
  e.max.assign(m.begin(), m.end());
  return e;
}

bool link_exists(hid_t group, const char* name) {
  hdf5::Guard guard;
  // A negative result means the lookup failed, and counts as no link.
  return H5Lexists(group, name, H5P_DEFAULT) > 0;
}

namespace {

// The first chunk of a version-1 object header: its 16-byte prefix, whose
// bytes 8..11 give the chunk's length, and the messages that follow.
std::pair<uint64_t, uint64_t> header_region(std::ifstream& file, uint64_t address) {
  uint8_t prefix[16] = {};
  file.seekg(static_cast<std::streamoff>(address));
  file.read(reinterpret_cast<char*>(prefix), sizeof prefix);
  EXPECT_EQ(prefix[0], 1) << "object header at " << address << " is not version 1";
  uint32_t length = 0;
  // The length is stored little-endian and copied as it stands, which needs a little-endian host.
  // A length of 256 gives a region of 272 bytes with the prefix.
  std::memcpy(&length, prefix + 8, sizeof length);
  return {address, 16 + uint64_t{length}};
}

struct Walk {
  std::ifstream* file;
  std::map<std::string, Footprint>* out;
};

herr_t visit(hid_t root, const char* name, const H5O_info_t* info, void* data) {
  // Returning 0 lets the visit go on; another value would end it early.
  if (info->type != H5O_TYPE_DATASET) return 0;
  auto& walk = *static_cast<Walk*>(data);
  hdf5::Dataset ds(H5Dopen2(root, name, H5P_DEFAULT));
  Footprint fp;
  fp.regions.push_back(header_region(*walk.file, info->addr));
  hdf5::Plist dcpl(H5Dget_create_plist(ds.get()));
  const H5D_layout_t layout = H5Pget_layout(dcpl.get());
  if (layout == H5D_CHUNKED) {
    hdf5::Space space(H5Dget_space(ds.get()));
    hsize_t count = 0;
    EXPECT_GE(H5Dget_num_chunks(ds.get(), space.get(), &count), 0) << name;
    for (hsize_t i = 0; i < count; ++i) {
      hsize_t offset[8] = {};
      unsigned mask = 0;
      haddr_t address = 0;
      hsize_t size = 0;
      EXPECT_GE(H5Dget_chunk_info(ds.get(), space.get(), i, offset, &mask, &address, &size), 0);
      fp.regions.emplace_back(address, size);
    }
  } else if (layout == H5D_CONTIGUOUS) {
    const haddr_t address = H5Dget_offset(ds.get());
    // A contiguous dataset with no space allocated yet has no address, so only its header is
    // recorded.
    if (address != HADDR_UNDEF) fp.regions.emplace_back(address, H5Dget_storage_size(ds.get()));
  }
  for (const auto& [address, size] : fp.regions) {
    // Regions are appended in order: after a header of 272 bytes, the next region's bytes start at
    // 272.
    const size_t at = fp.bytes.size();
    fp.bytes.resize(at + size);
    walk.file->seekg(static_cast<std::streamoff>(address));
    walk.file->read(reinterpret_cast<char*>(fp.bytes.data() + at),
                    static_cast<std::streamsize>(size));
  }
  walk.out->emplace(name, std::move(fp));
  return 0;
}

}  // namespace

std::map<std::string, Footprint> dataset_footprints(const std::string& path) {
  std::map<std::string, Footprint> out;
  hdf5::Guard guard;
  hdf5::File file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  EXPECT_GE(file.get(), 0) << path;
  std::ifstream raw(path, std::ios::binary);
  Walk walk{&raw, &out};
  // The basic fields are enough, as visit() uses only the object's type and address.
  H5Ovisit2(file.get(), H5_INDEX_NAME, H5_ITER_INC, visit, &walk, H5O_INFO_BASIC);
  return out;
}

}  // namespace kestrava::testing
