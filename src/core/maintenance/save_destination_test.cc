#include "maintenance/save_destination.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kestrava::store {
namespace {

namespace fs = std::filesystem;
using K = TimeSeriesError::Kind;

const std::string kHdf5(std::string("\x89HDF\r\n\x1a\n", 8));
const std::string kSqlite(std::string("SQLite format 3\0", 16));

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// `bytes` with `signature` written over them at `offset`.
std::string at(size_t offset, const std::string& signature, size_t size) {
  std::string out(size, '\0');
  out.replace(offset, signature.size(), signature);
  return out;
}

// An array file is told by the HDF5 signature where the library looks for
// it: at the start, or behind a user block at 512 bytes or a doubling of
// that. A catalog by SQLite's whole 16-byte header.
TEST(SaveDestination, TellsHdf5FilesAndSqliteDatabasesByTheirHeaders) {
  struct Case {
    const char* what;
    std::string bytes;
    bool array_file_ok;
    bool catalog_ok;
  };
  const Case cases[] = {
      {"signature at 0", kHdf5 + std::string(100, 'x'), true, false},
      {"signature behind a 512-byte user block", at(512, kHdf5, 600), true, false},
      {"signature behind a 2048-byte user block", at(2048, kHdf5, 4096), true, false},
      {"signature at 100", at(100, kHdf5, 600), false, false},
      {"signature at 768", at(768, kHdf5, 1024), false, false},
      {"signature cut short by the end of the file", kHdf5.substr(0, 7), false, false},
      {"sqlite header", kSqlite + "rest", false, true},
      {"sqlite header without its NUL", "SQLite format 3 rest", false, false},
      {"empty", "", false, false},
      {"text", "junk", false, false},
  };
  testing::TempDir dir;
  const fs::path file = dir.file("f");
  for (const Case& c : cases) {
    write(file, c.bytes);
    const auto as_array = check_save_destination(file, std::nullopt, false);
    EXPECT_EQ(static_cast<bool>(as_array), c.array_file_ok) << c.what;
    const auto as_catalog = check_save_destination(dir.file("absent"), file, false);
    EXPECT_EQ(static_cast<bool>(as_catalog), c.catalog_ok) << c.what;
    for (const Status* refused : {&as_array, &as_catalog}) {
      if (!*refused) {
        EXPECT_TRUE(refused->error().is(K::InvalidParameter)) << c.what;
      }
    }
  }
}

// The store's own pair is the store's to replace, whatever its files hold
// now; only a file that is not a regular one is refused there too.
TEST(SaveDestination, OwnFilesAreCheckedForTheirKindOnly) {
  testing::TempDir dir;
  const fs::path array_file = dir.file("s.h5");
  const fs::path catalog = dir.file("s.h5.sqlite");
  write(array_file, "");
  write(catalog, "junk");
  fs::permissions(catalog, fs::perms::owner_read);
  EXPECT_TRUE(check_save_destination(array_file, catalog, true));
  EXPECT_FALSE(check_save_destination(array_file, catalog, false));
  fs::create_directory(dir.file("s.h5.sqlite-wal"));
  const auto directory = check_save_destination(array_file, catalog, true);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(),
            "cannot persist onto " + dir.file("s.h5.sqlite-wal").string() +
                ": it is a directory, not a regular file");
}

TEST(SaveDestination, AbsentFilesPass) {
  testing::TempDir dir;
  EXPECT_TRUE(check_save_destination(dir.file("a.h5"), dir.file("a.h5.sqlite"), false));
}

}  // namespace
}  // namespace kestrava::store
