/*
 * Exercises the text attributes and the file, group and stamp helpers around them on real files in
 * temporary directories. The TextAttrs cases share a fixture that starts each one with a new file;
 * the other tests handle their files themselves, as several depend on closing one and opening it
 * again. Several failing calls are wrapped in a stderr capture, which checks that errors come back
 * as values with nothing printed.
 */
#include "storage/hdf5/attr.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/hdf5/file.h"
#include "storage/hdf5/format.h"
#include "testing/temp_dir.h"

namespace kestrava::hdf5 {
namespace {

using ::testing::StartsWith;

class TextAttrs : public ::testing::Test {
 protected:
  void SetUp() override { file_ = create_file(path_).value(); }
  // Order matters: path_ is built from tmp_, and file_, declared last, is destroyed first, before
  // the directory object.
  testing::TempDir tmp_;
  std::string path_ = tmp_.file("attrs.h5").string();
  File file_;
};

TEST_F(TextAttrs, WriteReadAndReplace) {
  // The empty string must come back as present but empty, not as nothing; the others include
  // multi-byte text and a line break.
  const char* values[] = {"0.19.0", "", "deflate:4:noshuffle", "ünïcode ✓", "line\nbreak"};
  int i = 0;
  for (const char* v : values) {
    std::string name = fmt::format("a{}", i++);
    ASSERT_TRUE(write_str_attr(file_.get(), name, v)) << v;
    EXPECT_EQ(read_str_attr(file_.get(), name), v);
  }
  ::testing::internal::CaptureStderr();
  // a0 already holds "0.19.0" from the loop, so the create fails and the old text stays.
  auto twice = write_str_attr(file_.get(), "a0", "again");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().text(), StartsWith("hdf5: "));
  EXPECT_EQ(read_str_attr(file_.get(), "a0"), "0.19.0");

  ASSERT_TRUE(replace_str_attr(file_.get(), "a0", "0.20.0"));
  EXPECT_EQ(read_str_attr(file_.get(), "a0"), "0.20.0");
  ASSERT_TRUE(replace_str_attr(file_.get(), "fresh", "x"));
  EXPECT_EQ(read_str_attr(file_.get(), "fresh"), "x");
}

TEST_F(TextAttrs, StoredFormIsAScalarVariableLengthUtf8String) {
  ASSERT_TRUE(write_str_attr(file_.get(), format::kStorageBackendAttr, format::kStorageBackendValue));
  Guard guard;
  Attr attr(H5Aopen(file_.get(), "storage_backend", H5P_DEFAULT));
  Space space(H5Aget_space(attr.get()));
  Type type(H5Aget_type(attr.get()));
  EXPECT_EQ(H5Sget_simple_extent_type(space.get()), H5S_SCALAR);
  EXPECT_EQ(H5Tget_class(type.get()), H5T_STRING);
  EXPECT_GT(H5Tis_variable_str(type.get()), 0);
  EXPECT_EQ(H5Tget_cset(type.get()), H5T_CSET_UTF8);
}

TEST_F(TextAttrs, NulInAValueIsRefusedBeforeAnythingIsCreated) {
  // The explicit length keeps the NUL: built from the literal alone, the view would end after "a"
  // and be accepted.
  auto got = write_str_attr(file_.get(), "nul", std::string_view("a\0b", 3));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), TimeSeriesError::Kind::IntegrityError);
  EXPECT_EQ(got.error().text(),
            "attr encode: string error: variable length string with internal null");
  EXPECT_EQ(read_str_attr(file_.get(), "nul"), std::nullopt);
  ASSERT_TRUE(write_str_attr(file_.get(), "kept", "old"));
  EXPECT_FALSE(replace_str_attr(file_.get(), "kept", std::string_view("\0", 1)));
  EXPECT_EQ(read_str_attr(file_.get(), "kept"), "old");
}

TEST_F(TextAttrs, UnreadableAttributesReadAsNothingSilently) {
  {
    // The block closes these handles and drops the Guard before the reads begin.
    Guard guard;
    // A u32 scalar, a one-dimensional string array and a fixed-length string.
    Space scalar(H5Screate(H5S_SCALAR));
    hsize_t two = 2;
    Space pair(H5Screate_simple(1, &two, nullptr));
    Type vstr(H5Tcopy(H5T_C_S1));
    H5Tset_size(vstr.get(), H5T_VARIABLE);
    H5Tset_cset(vstr.get(), H5T_CSET_UTF8);
    // HDF5 does not convert between fixed-length and variable-length strings, so this one passes
    // the scalar check and fails in H5Aread.
    Type fixed(H5Tcopy(H5T_C_S1));
    H5Tset_size(fixed.get(), 4);
    uint32_t n = 7;
    Attr a(H5Acreate2(file_.get(), "number", H5T_STD_U32LE, scalar.get(), H5P_DEFAULT, H5P_DEFAULT));
    H5Awrite(a.get(), H5T_NATIVE_UINT32, &n);
    const char* both[] = {"x", "y"};
    Attr b(H5Acreate2(file_.get(), "array", vstr.get(), pair.get(), H5P_DEFAULT, H5P_DEFAULT));
    H5Awrite(b.get(), vstr.get(), both);
    Attr c(H5Acreate2(file_.get(), "fixed", fixed.get(), scalar.get(), H5P_DEFAULT, H5P_DEFAULT));
    H5Awrite(c.get(), fixed.get(), "abcd");
    const char* null_text = nullptr;
    Attr d(H5Acreate2(file_.get(), "null", vstr.get(), scalar.get(), H5P_DEFAULT, H5P_DEFAULT));
    H5Awrite(d.get(), vstr.get(), &null_text);
  }
  ::testing::internal::CaptureStderr();
  // The absent name stops at the existence check, the array at the scalar check, and the number
  // and fixed string in H5Aread. Only the null pointer is a successful read, giving "".
  EXPECT_EQ(read_str_attr(file_.get(), "absent"), std::nullopt);
  EXPECT_EQ(read_str_attr(file_.get(), "number"), std::nullopt);
  EXPECT_EQ(read_str_attr(file_.get(), "array"), std::nullopt);
  EXPECT_EQ(read_str_attr(file_.get(), "fixed"), std::nullopt);
  EXPECT_EQ(read_str_attr(file_.get(), "null"), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ArrayFile, CreationIsExclusiveAndLeavesAnExistingFileAlone) {
  testing::TempDir tmp;
  std::string path = tmp.file("store.h5").string();
  {
    // The temporary stream closes at the end of the statement, so the text is written out before
    // create_file meets it.
    std::ofstream(path) << "not an hdf5 file";
  }
  ::testing::internal::CaptureStderr();
  auto again = create_file(path);
  auto nowhere = create_file(tmp.file("no/such/dir.h5").string());
  auto opened = open_file(path, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  for (auto* r : {&again, &nowhere, &opened}) {
    ASSERT_FALSE(*r);
    EXPECT_THAT(r->error().text(), StartsWith("hdf5: "));
  }
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "not an hdf5 file");
}

TEST(ArrayFile, EveryOpenSetsTheChunkCache) {
  testing::TempDir tmp;
  std::string path = tmp.file("cache.h5").string();
  // ASSERT_GE needs a function returning void; a failure leaves this lambda only, so the later
  // calls still run.
  auto check_cache = [](const File& f) {
    Guard guard;
    Plist fapl(H5Fget_access_plist(f.get()));
    int mdc = 0;
    size_t slots = 0, bytes = 0;
    double w0 = 0;
    ASSERT_GE(H5Pget_cache(fapl.get(), &mdc, &slots, &bytes, &w0), 0);
    EXPECT_EQ(slots, 8209u);
    EXPECT_EQ(bytes, 64u << 20);
    EXPECT_DOUBLE_EQ(w0, 0.75);
  };
  // Each File is a temporary that lives until its check returns, so it is gone before the next
  // open of the same path.
  check_cache(create_file(path).value());
  check_cache(open_file(path, true).value());
  check_cache(open_file(path, false).value());
}

TEST(ArrayFile, ReadOnlyFilesRefuseWritesAsValues) {
  testing::TempDir tmp;
  std::string path = tmp.file("ro.h5").string();
  { ASSERT_TRUE(create_file(path)); }
  File ro = open_file(path, true).value();
  ::testing::internal::CaptureStderr();
  auto w = write_str_attr(ro.get(), "x", "y");
  auto g = create_group(ro.get(), "time_series");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(w);
  ASSERT_FALSE(g);
  EXPECT_THAT(w.error().text(), StartsWith("hdf5: "));
}

TEST(StampGeneration, ReplacesTheStampOfAClosedFile) {
  testing::TempDir tmp;
  std::string path = tmp.file("stamp.h5").string();
  {
    File f = create_file(path).value();
    ASSERT_TRUE(write_str_attr(f.get(), format::kCatalogGenerationAttr, "old"));
  }
  const std::string stamp = "0123456789abcdef0123456789abcdef";
  // stamp_generation takes a path, not a handle, so the scope above closes the file first.
  ASSERT_TRUE(stamp_generation(path, stamp));
  {
    File f = open_file(path, true).value();
    EXPECT_EQ(read_str_attr(f.get(), format::kCatalogGenerationAttr), stamp);
  }
  ASSERT_TRUE(stamp_generation(path, "second"));
  File f = open_file(path, true).value();
  // The literal name pins what the constant stands for in the file.
  EXPECT_EQ(read_str_attr(f.get(), "catalog_generation"), "second");

  // Stamping must open an existing file and not create one, so the path is still absent
  // afterwards.
  auto missing = stamp_generation(tmp.file("absent.h5").string(), stamp);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), StartsWith("hdf5: "));
  EXPECT_FALSE(std::filesystem::exists(tmp.file("absent.h5").string()));
}

TEST(Groups, CreateAndOpenTheLayout) {
  testing::TempDir tmp;
  File f = create_file(tmp.file("groups.h5").string()).value();
  Group ts = create_group(f.get(), format::kTimeSeriesGroup).value();
  ASSERT_TRUE(create_group(ts.get(), format::kSingleGroup));
  ASSERT_TRUE(create_group(ts.get(), format::kTimestampsGroup));
  // Groups made through the ts handle are found again from the file root by their full path.
  EXPECT_TRUE(open_group(f.get(), format::inner_group_path(format::kSingleGroup)));
  EXPECT_TRUE(open_group(f.get(), format::inner_group_path(format::kTimestampsGroup)));
  // All 13 bytes count: cut at the NUL, the name would be "time_series", a group that exists, and
  // the open would succeed.
  auto nul = open_group(f.get(), std::string_view("time_series\0x", 13));
  ASSERT_FALSE(nul);
  EXPECT_THAT(nul.error().text(), StartsWith("hdf5: "));
}

}  // namespace
}  // namespace kestrava::hdf5
