#include "storage/hdf5/direct_chunks.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "storage/hdf5/file.h"
#include "storage/hdf5/selection.h"
#include "storage/hdf5/transpose.h"
#include "storage/hdf5/typed_io.h"
#include "testing/temp_dir.h"

namespace kestrava::hdf5 {
namespace {

// Each case in both directions: shuffle_bytes takes `elements` to `planes`,
// unshuffle_bytes takes them back.
TEST(ShuffleBytes, GroupsTheBytesOfEachPositionLeavingTheTailInPlace) {
  const struct {
    std::vector<uint8_t> elements;
    size_t item_size;
    std::vector<uint8_t> planes;
  } cases[] = {
      // Three elements of two bytes: the low bytes, then the high ones.
      {{0x01, 0xA1, 0x02, 0xA2, 0x03, 0xA3}, 2, {0x01, 0x02, 0x03, 0xA1, 0xA2, 0xA3}},
      // Two elements of four bytes and two bytes left over.
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 4, {1, 5, 2, 6, 3, 7, 4, 8, 9, 10}},
      // Bytes of one byte, or one element alone: unchanged.
      {{7, 8, 9}, 1, {7, 8, 9}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {{1, 2, 3}, 8, {1, 2, 3}},
      {{}, 8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.elements));
    std::vector<uint8_t> out(c.elements.size() + 1, 0xEE);
    shuffle_bytes(c.elements.data(), c.elements.size(), c.item_size, out.data());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), c.planes);
    EXPECT_EQ(out.back(), 0xEE) << "shuffle wrote past the output";
    out.assign(c.planes.size() + 1, 0xEE);
    unshuffle_bytes(c.planes.data(), c.planes.size(), c.item_size, out.data());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), c.elements);
    EXPECT_EQ(out.back(), 0xEE) << "unshuffle wrote past the output";
  }
}

// Eight-byte elements go eight at a time, then one by one: counts at, above
// and between multiples of eight, with and without bytes left over.
TEST(ShuffleBytes, EightByteElementsInBulkAndOneByOne) {
  const struct {
    size_t count, leftover;
  } cases[] = {{8, 0}, {16, 0}, {19, 3}, {2, 7}, {1029, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " elements, " << c.leftover << " left over");
    const size_t bytes = c.count * 8 + c.leftover;
    auto value = [](size_t i, size_t b) { return static_cast<uint8_t>(i * 13 + b * 101 + 7); };
    std::vector<uint8_t> elements(bytes), planes(bytes);
    for (size_t i = 0; i < c.count; ++i)
      for (size_t b = 0; b < 8; ++b) {
        elements[i * 8 + b] = value(i, b);
        planes[b * c.count + i] = value(i, b);
      }
    for (size_t k = 0; k < c.leftover; ++k)
      elements[c.count * 8 + k] = planes[c.count * 8 + k] = static_cast<uint8_t>(200 + k);
    std::vector<uint8_t> out(bytes + 1, 0xEE);
    shuffle_bytes(elements.data(), bytes, 8, out.data());
    EXPECT_TRUE(std::equal(planes.begin(), planes.end(), out.begin()));
    EXPECT_EQ(out.back(), 0xEE);
    out.assign(bytes + 1, 0xEE);
    unshuffle_bytes(planes.data(), bytes, 8, out.data());
    EXPECT_TRUE(std::equal(elements.begin(), elements.end(), out.begin()));
    EXPECT_EQ(out.back(), 0xEE);
  }
}

// The stored bytes and filter mask of the chunk at `offset`.
struct StoredChunk {
  std::vector<uint8_t> bytes;
  uint32_t filters = 0;
};

StoredChunk stored_chunk(const Dataset& ds, const std::vector<hsize_t>& offset) {
  Guard guard;
  hsize_t size = 0;
  EXPECT_GE(H5Dget_chunk_storage_size(ds.get(), offset.data(), &size), 0);
  StoredChunk chunk;
  chunk.bytes.resize(size);
  EXPECT_GE(H5Dread_chunk(ds.get(), H5P_DEFAULT, offset.data(), &chunk.filters,
                          chunk.bytes.data()),
            0);
  return chunk;
}

struct Case {
  const char* label;
  Dtype dtype;
  std::vector<uint64_t> extent;  // [rows, columns, element...]
  uint64_t chunk_rows;

  std::vector<uint64_t> chunk() const {
    std::vector<uint64_t> shape = extent;
    shape[0] = chunk_rows;
    return shape;
  }
  uint64_t row_bytes() const {
    uint64_t bytes = dtype::item_size(dtype);
    for (size_t i = 1; i < extent.size(); ++i) bytes *= extent[i];
    return bytes;
  }
};

// Chunks of several rows with a partial last one, of element sizes with and
// without a shuffle to make, and an element shape of its own.
const Case kCases[] = {
    {"f64", Dtype::F64, {13, 1000}, 5},
    {"u8", Dtype::U8, {25, 3000}, 11},
    {"i16 x3", Dtype::I16, {9, 700, 3}, 8},
    {"f32 one chunk", Dtype::F32, {4, 50}, 4},
};

const CompressionPolicy kPolicies[] = {
    CompressionPolicy::none(), CompressionPolicy::deflate(3, true),
    CompressionPolicy::deflate(6, false), CompressionPolicy::deflate(0, true)};

// Written chunk by chunk, a dataset holds what the library's own write of the
// same values into a dataset of the same creation properties holds, chunk
// for chunk and byte for byte, and reads back through the filter pipeline.
TEST(ChunkWriter, StoresTheChunksTheLibrarysOwnPipelineStores) {
  testing::TempDir dir;
  for (const Case& c : kCases) {
    for (const CompressionPolicy& policy : kPolicies) {
      SCOPED_TRACE(::testing::Message() << c.label << ", level " << policy.level() << ", shuffle "
                                        << policy.shuffle() << ", none " << policy.is_none());
      const std::string path =
          dir.file(std::string(c.label) + "-" + std::to_string(policy.level()) +
                   (policy.shuffle() ? "s" : "") + (policy.is_none() ? "n" : "") + ".h5")
              .string();
      auto file = create_file(path);
      ASSERT_TRUE(file) << file.error().to_string();
      const std::vector<uint64_t> chunk = c.chunk();
      const uint64_t row_bytes = c.row_bytes();
      const uint64_t rows = c.extent[0];
      const uint64_t padded_rows = (rows + c.chunk_rows - 1) / c.chunk_rows * c.chunk_rows;
      // Values that compress, but not to nothing; rows past the extent zero.
      std::vector<uint8_t> values(padded_rows * row_bytes, 0);
      for (uint64_t i = 0; i < rows * row_bytes; ++i)
        values[i] = static_cast<uint8_t>((i * 7 + i / 13) % 251);

      auto library = create_ds(file->get(), "library", c.dtype, c.extent, chunk, policy);
      auto direct = create_ds(file->get(), "direct", c.dtype, c.extent, chunk, policy);
      ASSERT_TRUE(library && direct);
      std::vector<Range> whole;
      for (uint64_t d : c.extent) whole.push_back({0, d});
      ASSERT_TRUE(write_sel(*library, c.dtype,
                            std::span<const uint8_t>(values).first(rows * row_bytes), c.extent,
                            whole));
      ChunkWriter writer(*direct, policy, dtype::item_size(c.dtype), c.chunk_rows * row_bytes);
      std::vector<hsize_t> offset(c.extent.size(), 0);
      for (uint64_t r = 0; r < rows; r += c.chunk_rows) {
        offset[0] = r;
        ASSERT_TRUE(writer.write(offset, values.data() + r * row_bytes));
      }
      ASSERT_TRUE(flush(*file));

      for (uint64_t r = 0; r < rows; r += c.chunk_rows) {
        offset[0] = r;
        SCOPED_TRACE(::testing::Message() << "chunk at row " << r);
        const StoredChunk expected = stored_chunk(*library, offset);
        const StoredChunk got = stored_chunk(*direct, offset);
        EXPECT_EQ(got.filters, expected.filters);
        EXPECT_EQ(got.bytes, expected.bytes);
      }
      auto back = read_sel(*direct, c.dtype, whole);
      ASSERT_TRUE(back) << back.error().to_string();
      EXPECT_TRUE(*back == std::vector<uint8_t>(values.begin(), values.begin() + rows * row_bytes));

      // Both datasets read back chunk by chunk, padding included.
      const std::vector<uint64_t> tail(c.extent.begin() + 1, c.extent.end());
      for (const Dataset* ds : {&*library, &*direct}) {
        auto reader = ChunkReader::open(*ds, c.dtype, tail);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->chunk_rows(), c.chunk_rows);
        ASSERT_EQ(reader->chunk_bytes(), c.chunk_rows * row_bytes);
        std::vector<uint8_t> chunk(reader->chunk_bytes());
        for (uint64_t r = 0; r < rows; r += c.chunk_rows) {
          offset[0] = r;
          auto read = reader->read(offset, chunk.data());
          ASSERT_TRUE(read) << read.error().to_string();
          ASSERT_TRUE(*read);
          ASSERT_TRUE(std::equal(chunk.begin(), chunk.end(), values.begin() + r * row_bytes))
              << "chunk at row " << r;
        }
      }
    }
  }
}

// An [8, 4] f64 dataset "checked" of `file` in chunks of [2, 4] behind the
// fletcher32 filter, which the chunk reader does not decode.
Dataset fletcher32_dataset(const File& file) {
  Guard guard;
  Plist dcpl(H5Pcreate(H5P_DATASET_CREATE));
  const hsize_t dims[] = {8, 4};
  const hsize_t chunk_dims[] = {2, 4};
  EXPECT_GE(H5Pset_chunk(dcpl.get(), 2, chunk_dims), 0);
  EXPECT_GE(H5Pset_fletcher32(dcpl.get()), 0);
  Space space(H5Screate_simple(2, dims, dims));
  return Dataset(H5Dcreate2(file.get(), "checked", H5T_IEEE_F64LE, space.get(), H5P_DEFAULT,
                            dcpl.get(), H5P_DEFAULT));
}

// What the reader leaves to the library: another filter, another chunk
// shape or element type, and chunks the file does not store.
TEST(ChunkReader, DeclinesWhatItCannotDecode) {
  testing::TempDir dir;
  auto file = create_file(dir.file("declines.h5").string());
  ASSERT_TRUE(file);
  const std::vector<uint64_t> extent{8, 4}, chunk{2, 4}, tail{4};
  Guard guard;
  {
    const Dataset checked = fletcher32_dataset(*file);
    ASSERT_TRUE(checked.valid());
    EXPECT_FALSE(ChunkReader::open(checked, Dtype::F64, tail)) << "fletcher32 is not decoded";
  }
  auto ds = create_ds(file->get(), "plain", Dtype::F64, extent, chunk,
                      CompressionPolicy::deflate(3, true));
  ASSERT_TRUE(ds);
  EXPECT_FALSE(ChunkReader::open(*ds, Dtype::F64, std::vector<uint64_t>{3}))
      << "a chunk narrower than the rows";
  EXPECT_FALSE(ChunkReader::open(*ds, Dtype::I64, tail)) << "another element type";
  auto reader = ChunkReader::open(*ds, Dtype::F64, tail);
  ASSERT_TRUE(reader);
  std::vector<uint8_t> out(reader->chunk_bytes(), 0xEE);
  const hsize_t offset[] = {2, 0};
  auto read = reader->read(offset, out.data());
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_FALSE(*read) << "nothing was written in the chunk";
}

// A stored chunk of a size its pipeline cannot make is refused, naming the
// file and the dataset, before anything is sized for it or decoded. (An
// unfiltered chunk's size is the library's own, never read from the file.)
TEST(ChunkReader, AStoredChunkOfAnotherSizeIsDamage) {
  testing::TempDir dir;
  const std::string path = dir.file("sizes.h5").string();
  auto file = create_file(path);
  ASSERT_TRUE(file);
  const std::vector<uint64_t> extent{8, 4}, chunk{2, 4}, tail{4};
  const size_t chunk_bytes = 2 * 4 * 8;
  const uLong bound = compressBound(chunk_bytes);
  // A valid zlib stream of half the chunk's bytes.
  std::vector<uint8_t> half(chunk_bytes / 2, 7);
  std::vector<uint8_t> short_stream(compressBound(half.size()));
  uLongf short_size = short_stream.size();
  ASSERT_EQ(compress2(short_stream.data(), &short_size, half.data(), half.size(), 3), Z_OK);
  short_stream.resize(short_size);
  const struct {
    const char* what;
    CompressionPolicy policy;
    std::vector<uint8_t> stored;
    std::string message;
  } cases[] = {
      {"deflated, past zlib's bound", CompressionPolicy::deflate(3, false),
       std::vector<uint8_t>(bound + 1, 1),
       fmt::format("stores a chunk of {} bytes where at most {} bytes were expected", bound + 1,
                   bound)},
      {"deflated, inflating short", CompressionPolicy::deflate(3, true), short_stream,
       fmt::format("stores a chunk of {} bytes that does not inflate to the {} of its chunk "
                   "(zlib {})",
                   short_stream.size(), chunk_bytes, Z_OK)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "d" + std::to_string(n++);
    auto ds = create_ds(file->get(), name, Dtype::F64, extent, chunk, c.policy);
    ASSERT_TRUE(ds);
    const hsize_t offset[] = {2, 0};
    {
      Guard guard;
      ASSERT_GE(H5Dwrite_chunk(ds->get(), H5P_DEFAULT, 0, offset, c.stored.size(),
                               c.stored.data()),
                0);
    }
    auto reader = ChunkReader::open(*ds, Dtype::F64, tail);
    ASSERT_TRUE(reader);
    std::vector<uint8_t> out(reader->chunk_bytes(), 0xEE);
    auto read = reader->read(offset, out.data());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), TimeSeriesError::integrity(fmt::format(
                                "damaged data in {}: dataset /{} {}", path, name, c.message)));
  }
}

// Row by row, in a sweep and out of order, RowChunks gives what the
// library's read of that row gives, for every case and pipeline the chunk
// reader decodes.
TEST(RowChunks, EachRowIsTheLibrarysRow) {
  testing::TempDir dir;
  int n = 0;
  for (const Case& c : kCases) {
    for (const CompressionPolicy& policy : kPolicies) {
      SCOPED_TRACE(::testing::Message() << c.label << ", level " << policy.level() << ", shuffle "
                                        << policy.shuffle() << ", none " << policy.is_none());
      auto file = create_file(dir.file("rows" + std::to_string(n++) + ".h5").string());
      ASSERT_TRUE(file) << file.error().to_string();
      const std::vector<uint64_t> chunk = c.chunk();
      const uint64_t row_bytes = c.row_bytes();
      const uint64_t rows = c.extent[0];
      std::vector<uint8_t> values(rows * row_bytes);
      for (uint64_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<uint8_t>((i * 7 + i / 13) % 251);
      auto ds = create_ds(file->get(), "rows", c.dtype, c.extent, chunk, policy);
      ASSERT_TRUE(ds);
      std::vector<Range> whole;
      for (uint64_t d : c.extent) whole.push_back({0, d});
      ASSERT_TRUE(write_sel(*ds, c.dtype, values, c.extent, whole));
      ASSERT_TRUE(flush(*file));

      const std::vector<uint64_t> tail(c.extent.begin() + 1, c.extent.end());
      auto direct = RowChunks::open(*ds, c.dtype, tail, row_bytes);
      ASSERT_TRUE(direct);
      std::vector<uint64_t> order;
      for (uint64_t r = 0; r < rows; ++r) order.push_back(r);
      for (uint64_t r = rows; r-- > 0;) order.push_back(r);
      for (uint64_t r : {uint64_t{0}, rows - 1, uint64_t{1}, rows / 2}) order.push_back(r);
      for (uint64_t r : order) {
        SCOPED_TRACE(::testing::Message() << "row " << r);
        std::vector<Range> one = whole;
        one[0] = {r, r + 1};
        auto library = read_sel(*ds, c.dtype, one);
        ASSERT_TRUE(library) << library.error().to_string();
        auto got = direct->row(r);
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_TRUE(*got);
        ASSERT_TRUE(std::ranges::equal(**got, *library));
      }
    }
  }
}

// RowChunks is for chunks of whole rows that the chunk reader decodes;
// other datasets are left to the library, and so is a row whose chunk the
// file does not store, which the library fills in. A row of a stored chunk
// read after one reads again from its own chunk.
TEST(RowChunks, LeavesToTheLibraryWhatItCannotServe) {
  testing::TempDir dir;
  auto file = create_file(dir.file("declines.h5").string());
  ASSERT_TRUE(file);
  const std::vector<uint64_t> extent{8, 4}, tail{4};
  const uint64_t row_bytes = 4 * 8;
  Guard guard;
  {
    const Dataset checked = fletcher32_dataset(*file);
    ASSERT_TRUE(checked.valid());
    EXPECT_FALSE(RowChunks::open(checked, Dtype::F64, tail, row_bytes)) << "another filter";
  }
  auto narrow = create_ds(file->get(), "narrow", Dtype::F64, extent,
                          std::vector<uint64_t>{2, 2}, CompressionPolicy::none());
  ASSERT_TRUE(narrow);
  EXPECT_FALSE(RowChunks::open(*narrow, Dtype::F64, tail, row_bytes))
      << "chunks of half a row";
  EXPECT_FALSE(RowChunks::open(*narrow, Dtype::F64, std::vector<uint64_t>{2}, row_bytes))
      << "rows longer than the chunks";

  auto ds = create_ds(file->get(), "sparse", Dtype::F64, extent, std::vector<uint64_t>{2, 4},
                      CompressionPolicy::deflate(3, true));
  ASSERT_TRUE(ds);
  EXPECT_FALSE(RowChunks::open(*ds, Dtype::F64, tail, row_bytes - 8)) << "another row size";
  // Rows 2 and 3 only: the chunk at row 2 is stored, the others are not.
  const std::vector<double> stored{20, 21, 22, 23, 30, 31, 32, 33};
  ASSERT_TRUE(write_sel(*ds, Dtype::F64,
                        std::span(reinterpret_cast<const uint8_t*>(stored.data()), 64),
                        std::vector<uint64_t>{2, 4},
                        std::vector<Range>{{2, 4}, {0, 4}}));
  ASSERT_TRUE(flush(*file));
  auto direct = RowChunks::open(*ds, Dtype::F64, tail, row_bytes);
  ASSERT_TRUE(direct);
  const auto row_values = [&](uint64_t r) -> std::optional<std::vector<double>> {
    auto got = direct->row(r);
    EXPECT_TRUE(got) << got.error().to_string();
    if (!got || !*got) return std::nullopt;
    std::vector<double> v(4);
    std::memcpy(v.data(), (*got)->data(), 32);
    return v;
  };
  EXPECT_EQ(row_values(3), (std::vector<double>{30, 31, 32, 33}));
  EXPECT_EQ(row_values(0), std::nullopt) << "nothing was written in the chunk";
  EXPECT_EQ(row_values(7), std::nullopt);
  EXPECT_EQ(row_values(2), (std::vector<double>{20, 21, 22, 23}));
}

// A selection that is exactly one stored chunk reads as the library reads
// it; any other selection, and a chunk the file does not store, is left to
// the library.
TEST(ReadWholeChunk, OnlyASelectionThatIsOneStoredChunk) {
  testing::TempDir dir;
  for (const CompressionPolicy& policy : kPolicies) {
    SCOPED_TRACE(::testing::Message() << "level " << policy.level() << ", shuffle "
                                      << policy.shuffle() << ", none " << policy.is_none());
    auto file = create_file(dir.file("whole" + std::to_string(policy.level()) +
                                     (policy.shuffle() ? "s" : "") +
                                     (policy.is_none() ? "n" : "") + ".h5")
                                .string());
    ASSERT_TRUE(file);
    // [4, 7] in chunks of [4, 3]: columns 0..5 stored, column 6 (in the
    // last chunk, partly past the extent) not.
    const std::vector<uint64_t> extent{4, 7}, chunk{4, 3};
    auto ds = create_ds(file->get(), "ds", Dtype::I32, extent, chunk, policy);
    ASSERT_TRUE(ds);
    std::vector<int32_t> values(4 * 6);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(i * 37 - 100);
    ASSERT_TRUE(write_sel(*ds, Dtype::I32,
                          std::span(reinterpret_cast<const uint8_t*>(values.data()),
                                    values.size() * 4),
                          std::vector<uint64_t>{4, 6}, std::vector<Range>{{0, 4}, {0, 6}}));
    ASSERT_TRUE(flush(*file));
    const struct {
      std::vector<Range> ranges;
      bool whole;
    } cases[] = {
        {{{0, 4}, {0, 3}}, true},   {{{0, 4}, {3, 6}}, true},
        {{{0, 4}, {1, 4}}, false},  {{{0, 4}, {0, 6}}, false},
        {{{0, 2}, {0, 3}}, false},  {{{0, 4}, {6, 7}}, false},
        {{{0, 4}, {3, 3}}, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.ranges[0].start << ".." << c.ranges[0].end << ", "
                                        << c.ranges[1].start << ".." << c.ranges[1].end);
      std::vector<uint8_t> out{1, 2, 3};
      auto got = read_whole_chunk(*ds, Dtype::I32, c.ranges, out);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, c.whole);
      if (!c.whole) {
        EXPECT_TRUE(out.empty());
        continue;
      }
      auto library = read_sel(*ds, Dtype::I32, c.ranges);
      ASSERT_TRUE(library);
      EXPECT_EQ(out, *library);
    }
  }
}

// A column read that meets a chunk the file does not store after whole slabs
// went straight from the file reads everything again through the library,
// which gives the stored rows and the fill value for the rest.
TEST(ReadColumns, ASlabPastTheStoredChunksFallsBackToTheLibrary) {
  testing::TempDir dir;
  auto file = create_file(dir.file("sparse.h5").string());
  ASSERT_TRUE(file);
  const uint64_t columns = 4, chunk_rows = 1 << 16, rows = 20 * chunk_rows;
  const uint64_t row_bytes = columns * 8;
  const uint64_t slab = slab_rows(row_bytes, chunk_rows, rows);
  ASSERT_LT(slab, rows) << "the dataset must span more than one slab";
  const uint64_t stored_rows = slab;  // the first slab's chunks only
  auto ds = create_ds(file->get(), "sparse", Dtype::F64, std::vector<uint64_t>{rows, columns},
                      std::vector<uint64_t>{chunk_rows, columns}, CompressionPolicy::none());
  ASSERT_TRUE(ds);
  std::vector<uint8_t> chunk(chunk_rows * row_bytes);
  ChunkWriter writer(*ds, CompressionPolicy::none(), 8, chunk.size());
  const auto value = [](uint64_t t, uint64_t j) { return static_cast<double>(t * 4 + j) + 0.5; };
  for (uint64_t r = 0; r < stored_rows; r += chunk_rows) {
    for (uint64_t t = 0; t < chunk_rows; ++t)
      for (uint64_t j = 0; j < columns; ++j) {
        const double v = value(r + t, j);
        std::memcpy(chunk.data() + (t * columns + j) * 8, &v, 8);
      }
    const hsize_t offset[] = {r, 0};
    ASSERT_TRUE(writer.write(offset, chunk.data()));
  }
  std::map<size_t, std::vector<uint8_t>> out;
  const std::set<size_t> wanted{0, 3};
  const size_t no_elements[] = {0};
  auto read = read_columns(*ds, Dtype::F64, std::span(no_elements, 0), rows, columns, 8, wanted,
                           out);
  ASSERT_TRUE(read) << read.error().to_string();
  for (size_t j : wanted) {
    SCOPED_TRACE(j);
    ASSERT_EQ(out[j].size(), rows * 8);
    size_t wrong = 0;
    for (uint64_t t = 0; t < rows; ++t) {
      double got;
      std::memcpy(&got, out[j].data() + t * 8, 8);
      wrong += got != (t < stored_rows ? value(t, j) : 0.0);
    }
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
}  // namespace kestrava::hdf5
