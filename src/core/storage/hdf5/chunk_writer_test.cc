#include "storage/hdf5/chunk_writer.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/hdf5/file.h"
#include "storage/hdf5/typed_io.h"
#include "testing/temp_dir.h"

namespace kestrava::hdf5 {
namespace {

TEST(ShuffleBytes, GroupsTheBytesOfEachPositionLeavingTheTailInPlace) {
  const struct {
    std::vector<uint8_t> in;
    size_t item_size;
    std::vector<uint8_t> out;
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
    SCOPED_TRACE(::testing::PrintToString(c.in));
    std::vector<uint8_t> out(c.in.size() + 1, 0xEE);
    shuffle_bytes(c.in.data(), c.in.size(), c.item_size, out.data());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), c.out);
    EXPECT_EQ(out.back(), 0xEE) << "wrote past the output";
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
      std::vector<uint64_t> chunk = c.extent;
      chunk[0] = c.chunk_rows;
      uint64_t row_bytes = dtype::item_size(c.dtype);
      for (size_t i = 1; i < c.extent.size(); ++i) row_bytes *= c.extent[i];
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
    }
  }
}

}  // namespace
}  // namespace kestrava::hdf5
