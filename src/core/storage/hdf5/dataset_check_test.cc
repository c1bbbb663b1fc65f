/*
 * Builds real HDF5 datasets through the library, then checks that check_dataset passes them or
 * refuses them with the expected message. A Make value describes one dataset: over or scalar
 * starts it, chained calls return changed copies, and make creates it in an open file and fills
 * it. cases pairs such descriptions with a form and the expected refusal, and the first test runs
 * them all in one file. Two further tests cover a chunked array with only its first chunk stored
 * and an extent far larger than its file.
 */
#include "storage/hdf5/dataset_check.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/hdf5/file.h"
#include "storage/hdf5/format.h"
#include "storage/hdf5/typed_io.h"
#include "testing/temp_dir.h"

namespace kestrava::hdf5 {
namespace {

using Shape = std::vector<uint64_t>;

// A dataset made through the library with whatever type, extent, layout and
// filters a case needs, written whole unless said otherwise.
struct Make {
  // Only borrowed: make never closes it, so it has to be a predefined type or one that lives as
  // long as the program, like those of odd_float and string_type.
  hid_t type = H5T_IEEE_F64LE;
  std::optional<Shape> dims;  // none: a scalar dataspace
  // When set, it decides the layout and `compact` is ignored; with neither, the dataset gets the
  // library's default contiguous layout.
  std::optional<Shape> chunk;
  // Called only for a chunked dataset, because HDF5 allows a filter pipeline on no other layout.
  std::function<void(hid_t dcpl)> filters = [](hid_t) {};
  // The compression policy of the store the dataset is checked for.
  CompressionPolicy store = CompressionPolicy::none();
  bool compact = false;
  bool write = true;
  // Writes only the first `partial` elements when set.
  std::optional<uint64_t> partial;
  // Looked at only when `dims` is set; without dims the dataspace is scalar whatever this says.
  H5S_class_t space_class = H5S_SIMPLE;

  // Changes a copy, so that a chain of calls leaves the value it started from as it was.
  template <class F>
  Make with(F change) const {
    Make m = *this;
    change(m);
    return m;
  }
  Make as(hid_t t) const { return with([&](Make& m) { m.type = t; }); }
  Make chunked(Shape c) const { return with([&](Make& m) { m.chunk = c; }); }
  // Takes the pipeline and the store's policy apart from each other, so that a case can make them
  // disagree, as the fletcher32 case does with a policy of none.
  Make filtered(std::function<void(hid_t)> f, CompressionPolicy in) const {
    return with([&](Make& m) {
      m.filters = f;
      m.store = in;
    });
  }
  Make in(CompressionPolicy store) const { return with([&](Make& m) { m.store = store; }); }
  Make compacted() const { return with([](Make& m) { m.compact = true; }); }
  Make unwritten() const { return with([](Make& m) { m.write = false; }); }
  // Works for one axis only: make selects the elements with one-entry start and count arrays.
  Make first(uint64_t n) const { return with([&](Make& m) { m.partial = n; }); }
  // Needs dims to have been given, though their values are not used: without them make would
  // create a scalar dataspace. Writing is turned off because a null dataspace has no elements.
  Make null() const {
    return with([](Make& m) {
      m.space_class = H5S_NULL;
      m.write = false;
    });
  }
};

Make over(Shape dims) {
  Make m;
  m.dims = std::move(dims);
  return m;
}

Make scalar() { return Make{}; }

// Creates the dataset that `m` describes under `parent` and returns it open. Failures in the
// library are reported as test expectations and do not stop the function, so the caller still
// checks that the handle is valid.
Dataset make(hid_t parent, const std::string& name, const Make& m) {
  Guard guard;
  // Three outcomes: no dims gives a scalar dataspace, dims with another class gives that class and
  // drops the extent, and otherwise the extent is used as it stands. The temporary vector of dims
  // lives until the whole initializer is done, which is long enough for H5Screate_simple to copy
  // it.
  Space space(m.space_class != H5S_SIMPLE || !m.dims
                  ? H5Screate(m.dims ? m.space_class : H5S_SCALAR)
                  : H5Screate_simple(static_cast<int>(m.dims->size()),
                                     std::vector<hsize_t>(m.dims->begin(), m.dims->end()).data(),
                                     nullptr));
  Plist dcpl(H5Pcreate(H5P_DATASET_CREATE));
  H5Pset_obj_track_times(dcpl.get(), false);
  if (m.chunk) {
    const std::vector<hsize_t> c(m.chunk->begin(), m.chunk->end());
    EXPECT_GE(H5Pset_chunk(dcpl.get(), static_cast<int>(c.size()), c.data()), 0);
    m.filters(dcpl.get());
  } else if (m.compact) {
    // Compact data sits in the object header itself. A contiguous dataset gets its storage at the
    // first write by default, so an unwritten one really holds 0 bytes, which the "time axis never
    // written" case relies on.
    EXPECT_GE(H5Pset_layout(dcpl.get(), H5D_COMPACT), 0);
  }
  Dataset ds(H5Dcreate2(parent, name.c_str(), m.type, space.get(), H5P_DEFAULT, dcpl.get(),
                        H5P_DEFAULT));
  EXPECT_TRUE(ds.valid()) << name;
  if (m.write && m.dims && m.space_class == H5S_SIMPLE) {
    uint64_t n = 1;
    for (uint64_t d : *m.dims) n *= d;
    const size_t item = H5Tget_size(m.type);
    // Sized for the full extent even when only a prefix is written, so a case with a huge extent
    // has to be unwritten.
    std::vector<uint8_t> bytes(n * item, 0x11);
    // The selection touches only the chunks it overlaps, and by default a chunk is allocated when
    // it is first written, so the others stay without storage.
    if (m.partial) {
      const hsize_t start[] = {0}, count[] = {*m.partial};
      Space file_space(H5Dget_space(ds.get()));
      H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr);
      Space mem(H5Screate_simple(1, count, nullptr));
      EXPECT_GE(H5Dwrite(ds.get(), m.type, mem.get(), file_space.get(), H5P_DEFAULT, bytes.data()),
                0);
    } else if (n > 0) {
      EXPECT_GE(H5Dwrite(ds.get(), m.type, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data()), 0);
    }
  } else if (m.write && !m.dims) {
    std::vector<uint8_t> bytes(H5Tget_size(m.type), 0x11);
    EXPECT_GE(H5Dwrite(ds.get(), m.type, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data()), 0);
  }
  return ds;
}

// A float type that differs from f32 only in its exponent bias.
hid_t odd_float() {
  // The bias becomes 100 in place of the 127 of f32, while class, size, byte order and sign stay
  // equal, so only a comparison of the bit layout can tell the two apart. The type is made once
  // and stays open for the cases that hold its id.
  static const hid_t type = [] {
    hid_t t = H5Tcopy(H5T_IEEE_F32LE);
    H5Tset_ebias(t, 100);
    return t;
  }();
  return type;
}

hid_t string_type() {
  // Eight bytes long, the size of an f64, so that the size alone does not give it away. The
  // library numbers its string class 3, which is the number the expected message shows.
  static const hid_t type = [] {
    hid_t t = H5Tcopy(H5T_C_S1);
    H5Tset_size(t, 8);
    return t;
  }();
  return type;
}

// C++ has no arrays of length zero, so this one only gives the empty span an address; its element
// is never read.
const size_t kNoShape[] = {0};
const std::span<const size_t> kScalar(kNoShape, 0);
// The element shape [2]: a pair of i16 takes 4 bytes and a pair of f64 takes 16.
const size_t kPair[] = {2};

// f64 [24, 3]: one chunk of every row.
const uint64_t kRows24 = format::packed_chunk_rows(3, 8, 24);

// HDF5 runs filters in the order they are added when writing, so shuffle has to come first for
// deflate to see the regrouped bytes.
void shuffle_deflate(hid_t dcpl) {
  H5Pset_shuffle(dcpl);
  H5Pset_deflate(dcpl, 3);
}

// The level is not part of what the cases expect to be compared: "deflated without shuffle"
// deflates at level 1 under kUnshuffled, whose level is 6, and has to pass.
const CompressionPolicy kShuffled = CompressionPolicy::deflate(3, true);
const CompressionPolicy kUnshuffled = CompressionPolicy::deflate(6, false);

struct Case {
  const char* what;
  DatasetForm form;
  Make make;
  // Empty: the dataset passes. Otherwise what the message says after
  // "dataset {path} ".
  std::string refusal;
};

// Numbers behind some expectations: the hash row limits are 131072 for f64 and 65536 for pairs of
// f64, in both cases 1048576 bytes of elements in a row (131072 * 8 and 65536 * 16). A time axis
// of 7000 entries (56000 bytes) is expected unchunked and one of 8000 (64000 bytes) chunked. The
// extent [3, 50000] in chunks of [3, 43690] needs 1 * 2 = 2 chunks.
std::vector<Case> cases() {
  const auto packed = DatasetForm::packed(Dtype::F64, kScalar, 24, 3);
  const auto standalone = DatasetForm::standalone();
  const auto axis = DatasetForm::time_axis();
  const auto rows_f64 = DatasetForm::hash_rows_of(Dtype::F64, kScalar);
  const auto packed_f32 = DatasetForm::packed(Dtype::F32, kScalar, 24, 3);
  // Some refused cases differ in more than one way, and their message fixes which check speaks
  // first: "scalar packed" is also compact, yet the dataspace is named, not the layout. Reordering
  // the checks can therefore change the expected texts.
  return {
      // What the writer makes passes.
      {"packed", packed, over({24, 3}).chunked({kRows24, 3}), ""},
      {"packed, deflated", packed,
       over({24, 3}).chunked({kRows24, 3}).filtered(shuffle_deflate, kShuffled), ""},
      {"hash rows in a deflated store", DatasetForm::hash_rows(3),
       over({3, 64}).as(H5T_STD_U8LE).compacted().in(kShuffled), ""},
      {"packed pairs of i16", DatasetForm::packed(Dtype::I16, kPair, 10, 5),
       over({10, 5, 2}).as(H5T_STD_I16LE).chunked({format::packed_chunk_rows(5, 4, 10), 5, 2}),
       ""},
      {"hash rows", DatasetForm::hash_rows(3), over({3, 64}).as(H5T_STD_U8LE).compacted(), ""},
      {"hash rows of a key", rows_f64, over({3, 64}).as(H5T_STD_U8LE).compacted(), ""},
      {"hash rows never written", DatasetForm::hash_rows(1000),
       over({1000, 64}).as(H5T_STD_U8LE).unwritten(), ""},
      {"scalar", standalone, scalar().as(H5T_IEEE_F32LE).compacted(), ""},
      {"empty", standalone, over({0, 3}), ""},
      {"compact i32", standalone, over({5, 2}).as(H5T_STD_I32LE).compacted(), ""},
      {"one chunk", standalone, over({9000}).chunked({9000}), ""},
      {"windows", standalone, over({3, 50000}).chunked({3, 43690}), ""},
      {"time axis", axis, over({5}).as(H5T_STD_I64LE).compacted(), ""},
      {"empty time axis", axis, over({0}).as(H5T_STD_I64LE), ""},
      {"chunked time axis", axis,
       over({8000}).as(H5T_STD_I64LE).chunked({8000}).filtered(shuffle_deflate, kShuffled), ""},
      {"deflated without shuffle", standalone,
       over({9000}).chunked({9000}).filtered([](hid_t p) { H5Pset_deflate(p, 1); }, kUnshuffled),
       ""},

      // Element types.
      {"big-endian", packed_f32,
       over({24, 3}).as(H5T_IEEE_F32BE).chunked({kRows24, 3}),
       "stores elements as 4-byte big-endian float where the format has f32 (4-byte "
       "little-endian float)"},
      {"wider", packed_f32, over({24, 3}).chunked({kRows24, 3}),
       "stores elements as 8-byte little-endian float where the format has f32 (4-byte "
       "little-endian float)"},
      {"signed for unsigned", DatasetForm::packed(Dtype::U32, kScalar, 24, 3),
       over({24, 3}).as(H5T_STD_I32LE).chunked({kRows24, 3}),
       "stores elements as 4-byte little-endian signed integer where the format has u32 (4-byte "
       "little-endian unsigned integer)"},
      {"another exponent bias", packed_f32,
       over({24, 3}).as(odd_float()).chunked({kRows24, 3}),
       "stores elements as 4-byte little-endian float of another bit layout where the format "
       "has f32 (4-byte little-endian float)"},
      {"standalone big-endian", standalone, over({4}).as(H5T_IEEE_F64BE).compacted(),
       "stores elements as 8-byte big-endian float, none of the format's element types"},
      {"standalone text", standalone, over({4}).as(string_type()).compacted(),
       "stores elements as 8-byte type of class 3, none of the format's element types"},
      {"hash rows of i8", DatasetForm::hash_rows(3), over({3, 64}).as(H5T_STD_I8LE).compacted(),
       "stores elements as 1-byte little-endian signed integer where the format has u8 (1-byte "
       "little-endian unsigned integer)"},

      // Dataspaces.
      {"another column count", packed, over({24, 4}).chunked({kRows24, 4}),
       "has dimensions [24, 4] where the format has [24, 3]"},
      {"another rank", packed, over({24, 3, 1}).chunked({kRows24, 3, 1}),
       "has dimensions [24, 3, 1] where the format has [24, 3]"},
      {"scalar packed", packed, scalar().compacted(), "has a scalar dataspace"},
      {"null time axis", axis, over({5}).as(H5T_STD_I64LE).null(), "has a null dataspace"},
      {"hash rows of another width", rows_f64, over({3, 65}).as(H5T_STD_U8LE).compacted(),
       "has dimensions [3, 65] where the format has [1 to 131072, 64]"},
      {"no hash rows", rows_f64, over({0, 64}).as(H5T_STD_U8LE),
       "has dimensions [0, 64] where the format has [1 to 131072, 64]"},
      {"more hash rows than a row of the key holds",
       DatasetForm::hash_rows_of(Dtype::F64, kPair), over({65537, 64}).as(H5T_STD_U8LE).unwritten(),
       "has dimensions [65537, 64] where the format has [1 to 65536, 64]"},
      {"two-dimensional time axis", axis, over({5, 1}).as(H5T_STD_I64LE).compacted(),
       "has dimensions [5, 1] where a time axis has one"},

      // Layouts.
      {"other chunk rows", packed, over({24, 3}).chunked({5, 3}),
       fmt::format("is chunked as [5, 3] where the format has [{}, 3]", kRows24)},
      {"unchunked packed", packed, over({24, 3}).compacted(),
       fmt::format("is compact where the format has it chunked as [{}, 3]", kRows24)},
      {"chunked hash rows", DatasetForm::hash_rows(3),
       over({3, 64}).as(H5T_STD_U8LE).chunked({3, 64}),
       "is chunked where the format has it unchunked"},
      {"chunked small array", standalone, over({5, 2}).as(H5T_STD_I32LE).chunked({5, 2}),
       "is chunked where the format has it unchunked"},
      {"contiguous large array", standalone, over({9000}),
       "is contiguous where the format has it chunked as [9000]"},
      {"windows of another size", standalone, over({3, 50000}).chunked({3, 1000}),
       "is chunked as [3, 1000] where the format has [3, 50000]"},
      {"time axis chunk", axis, over({8000}).as(H5T_STD_I64LE).chunked({4000}),
       "is chunked as [4000] where the format has [8000]"},

      // Filters.
      {"fletcher32", packed,
       over({24, 3}).chunked({kRows24, 3}).filtered([](hid_t p) { H5Pset_fletcher32(p); },
                                                    CompressionPolicy::none()),
       "carries the filters [fletcher32] where the store's compression \"none\" has []"},
      {"shuffle after deflate", packed,
       over({24, 3}).chunked({kRows24, 3}).filtered([](hid_t p) {
         // The same two filters as kShuffled asks for, so only their order is wrong.
         H5Pset_deflate(p, 3);
         H5Pset_shuffle(p);
       }, kShuffled),
       "carries the filters [deflate, shuffle] where the store's compression "
       "\"deflate:3:shuffle\" has [shuffle, deflate]"},
      {"deflate twice", packed,
       over({24, 3}).chunked({kRows24, 3}).filtered([](hid_t p) {
         // Each filter would be allowed by itself; the pipeline differs from the policy only in
         // its length.
         H5Pset_deflate(p, 3);
         H5Pset_deflate(p, 3);
       }, kUnshuffled),
       "carries the filters [deflate, deflate] where the store's compression "
       "\"deflate:6:noshuffle\" has [deflate]"},
      // A pipeline that lost its deflate would hand out compressed bytes.
      {"unfiltered in a deflated store", packed, over({24, 3}).chunked({kRows24, 3}).in(kShuffled),
       "carries the filters [] where the store's compression \"deflate:3:shuffle\" has "
       "[shuffle, deflate]"},
      {"deflated in a store without compression", standalone,
       over({9000}).chunked({9000}).filtered(shuffle_deflate, CompressionPolicy::none()),
       "carries the filters [shuffle, deflate] where the store's compression \"none\" has []"},
      {"shuffled but not deflated", standalone,
       over({9000}).chunked({9000}).filtered([](hid_t p) { H5Pset_shuffle(p); }, kShuffled),
       "carries the filters [shuffle] where the store's compression \"deflate:3:shuffle\" has "
       "[shuffle, deflate]"},

      // Storage.
      {"large array never written", standalone, over({9000}).chunked({9000}).unwritten(),
       "stores 0 chunks where its extent [9000] needs 1"},
      {"windows never written", standalone,
       over({3, 50000}).chunked({3, 43690}).unwritten(),
       "stores 0 chunks where its extent [3, 50000] needs 2"},
      {"time axis never written", axis, over({7000}).as(H5T_STD_I64LE).unwritten(),
       "holds 0 bytes of storage for 56000 bytes of elements"},
  };
}

TEST(DatasetCheck, EachKindPassesAsWrittenAndRefusesWhatTheFormatNeverHolds) {
  testing::TempDir dir;
  const std::string path = dir.file("forms.h5").string();
  auto file = create_file(path);
  ASSERT_TRUE(file);
  int n = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    // All cases share one file, so each needs a name of its own: d0, d1 and so on.
    const std::string name = "d" + std::to_string(n++);
    Dataset ds = make(file->get(), name, c.make);
    ASSERT_TRUE(ds.valid());
    const Status checked = check_dataset(ds, c.form, c.make.store);
    if (c.refusal.empty()) {
      // A case that should pass ends here, as the assertions below demand an error.
      EXPECT_TRUE(checked) << checked.error().to_string();
      continue;
    }
    ASSERT_FALSE(checked);
    // Compares the complete error, so a wrong kind, file name or dataset path fails as well as a
    // wrong text. The slash is there because the datasets are made directly in the root group.
    EXPECT_EQ(checked.error(), TimeSeriesError::integrity(fmt::format(
                                   "damaged data in {}: dataset /{} {}", path, name, c.refusal)));
  }
}

// Of two windows only the first is written: the second chunk is missing.
TEST(DatasetCheck, AChunkedArrayMissingOneChunkIsRefused) {
  testing::TempDir dir;
  auto file = create_file(dir.file("partial.h5").string());
  ASSERT_TRUE(file);
  // 2000000 one-byte elements in chunks of 1048576 need two chunks. The 1000 elements written all
  // fall into the first, so the library stores 1.
  Dataset ds = make(file->get(), "half",
                    over({2000000}).as(H5T_STD_U8LE).chunked({1048576}).first(1000));
  const Status checked = check_dataset(ds, DatasetForm::standalone(), CompressionPolicy::none());
  ASSERT_FALSE(checked);
  // Only the end is compared, since the text before it holds the path of the temporary file.
  EXPECT_THAT(checked.error().text(),
              ::testing::EndsWith("dataset /half stores 1 chunks where its extent [2000000] "
                                  "needs 2"));
}

// A name and hash rows that agree on an extent no file of this size could
// hold even at deflate's greatest ratio: refused before any read is sized.
TEST(DatasetCheck, APackedExtentBeyondWhatTheFileHoldsIsRefused) {
  testing::TempDir dir;
  auto file = create_file(dir.file("huge.h5").string());
  ASSERT_TRUE(file);
  const uint64_t n = uint64_t{1} << 32;
  // Left unwritten, so nothing of this size is allocated in memory or on disk. The extent and
  // chunk shape are what the form asks for, which leaves the size as the reason to refuse.
  Dataset ds = make(file->get(), "huge",
                    over({n, 3}).chunked({format::packed_chunk_rows(3, 8, n), 3}).unwritten());
  const Status checked =
      check_dataset(ds, DatasetForm::packed(Dtype::F64, kScalar, n, 3), CompressionPolicy::none());
  ASSERT_FALSE(checked);
  // 4294967296 * 3 elements of 8 bytes make 103079215104 bytes. The match stops before the file's
  // own size, which depends on what the library writes.
  EXPECT_THAT(checked.error().text(),
              ::testing::HasSubstr("dataset /huge has dimensions [4294967296, 3] of 103079215104 "
                                   "bytes, more than a file of "));
}

}  // namespace
}  // namespace kestrava::hdf5
