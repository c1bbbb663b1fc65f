#include "store/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/cwd.h"
#include "testing/temp_dir.h"
#include "testing/users.h"

namespace kestrava::store {
namespace {

namespace fs = std::filesystem;
using K = TimeSeriesError::Kind;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

using testing::InDirectory;

TEST(PathComponents, ComparesAsStoresAreToldApart) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"a/b", "a//b", true},      {"a/b", "a/b/", true},     {"a/./b", "a/b", true},
      {"/x/./y", "/x/y", true},   {"a/b/.", "a/b", true},    {"./a", "a", false},
      {"a/../b", "b", false},     {"/a", "a", false},        {"a/b", "a/c", false},
      {"//a", "/a", true},        {"", "", true},            {".", "./", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(same_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(PathComponents, ParentDropsOnlyTheLastComponent) {
  EXPECT_EQ(parent_of("a/b"), fs::path("a"));
  EXPECT_EQ(parent_of("a//b/"), fs::path("a"));
  EXPECT_EQ(parent_of("x"), fs::path(""));
  EXPECT_EQ(parent_of("/x"), fs::path("/"));
  EXPECT_EQ(parent_of("a/.."), fs::path("a"));
  EXPECT_EQ(parent_of("./x"), fs::path("."));
  EXPECT_EQ(parent_of("/"), std::nullopt);
  EXPECT_EQ(parent_of(""), std::nullopt);
}

class Files : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
};

TEST_F(Files, CanonicalStorePathOfExistingAndMissingFiles) {
  touch(root / "there.h5");
  fs::create_directory(root / "dir");
  fs::create_symlink(root / "dir", root / "link");

  EXPECT_EQ(canonical_store_path(root / "dir/../there.h5"), root / "there.h5");
  // A missing file: the resolved directory joined with the name.
  EXPECT_EQ(canonical_store_path(root / "link/new.h5"), root / "dir/new.h5");
  EXPECT_EQ(canonical_store_path(root / "link//new.h5/"), root / "dir/new.h5");
  // Neither file nor directory: registered as given.
  EXPECT_EQ(canonical_store_path(root / "nowhere/new.h5"), root / "nowhere/new.h5");
  // A path ending in ".." is never joined with a name.
  EXPECT_EQ(canonical_store_path("nowhere/.."), fs::path("nowhere/.."));

  InDirectory in(root / "dir");
  EXPECT_EQ(canonical_store_path("new.h5"), root / "dir/new.h5");
  EXPECT_EQ(canonical_store_path("./new.h5"), root / "dir/new.h5");
}

TEST_F(Files, SameFile) {
  touch(root / "f");
  fs::create_symlink(root / "f", root / "alias");
  InDirectory in(root);
  EXPECT_TRUE(same_file(root / "f", "f"));
  EXPECT_TRUE(same_file("alias", "./f"));
  EXPECT_FALSE(same_file("f", "g"));
  // Missing files compare as written.
  EXPECT_TRUE(same_file("a/./b", "a/b"));
  EXPECT_FALSE(same_file("./a", "a"));
}

TEST_F(Files, RemoveIfExists) {
  touch(root / "f");
  EXPECT_TRUE(remove_if_exists(root / "f"));
  EXPECT_FALSE(fs::exists(root / "f"));
  EXPECT_TRUE(remove_if_exists(root / "f"));  // already gone

  // A directory is reported, never deleted.
  fs::create_directory(root / "d");
  auto dir = remove_if_exists(root / "d");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().is(K::Io));
  EXPECT_TRUE(fs::exists(root / "d"));
  // So is a path through a file, as if it were a directory.
  auto through_file = remove_if_exists(root / "g-missing");
  EXPECT_TRUE(through_file);
  touch(root / "plain");
  auto not_dir = remove_if_exists(root / "plain/child");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().code(), ENOTDIR);

  // A NUL byte would make the system delete the shorter path.
  touch(root / "g");
  auto nul = remove_if_exists(fs::path((root / "g").string() + std::string("\0x", 2)));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().is(K::Io));
  EXPECT_TRUE(fs::exists(root / "g"));
}

// Root may delete in any folder: the deletion runs as another user.
TEST(FilesOfAnotherUser, RemoveInAReadOnlyDirectoryIsIoNamingTheFile) {
  testing::TempDir dir(testing::reachable_by_any_user());
  const fs::path locked = dir.file("locked");
  fs::create_directory(locked);
  std::ofstream(locked / "f") << "x";
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const int code = testing::as_user(testing::kNobody, [&] {
    auto r = remove_if_exists(locked / "f");
    if (r) return 10;
    if (!r.error().is(K::Io) || r.error().code() != EACCES) return 11;
    if (r.error().text() != "cannot delete " + (locked / "f").string() + ": " +
                                os_error(EACCES).text())
      return 12;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::exists(locked / "f"));
}

// Only a cause the operating system names is reported; a path where a file
// can be made, or where the failed call already made one, has none, and the
// probe leaves nothing behind.
TEST_F(Files, ExplainCreateFailureNamesTheOperatingSystemsCause) {
  touch(root / "there");
  touch(root / "file");
  EXPECT_FALSE(explain_create_failure(root / "new"));
  EXPECT_FALSE(fs::exists(root / "new"));
  EXPECT_FALSE(explain_create_failure(root / "there"));
  EXPECT_TRUE(fs::exists(root / "there"));
  struct Case {
    fs::path path;
    int code;
  };
  const Case cases[] = {{root / "missing" / "new", ENOENT}, {root / "file" / "new", ENOTDIR}};
  for (const Case& c : cases) {
    const auto cause = explain_create_failure(c.path);
    ASSERT_TRUE(cause) << c.path;
    EXPECT_TRUE(cause->is(K::Io));
    EXPECT_EQ(cause->code(), c.code);
    EXPECT_EQ(cause->text(), "cannot create " + c.path.string() + ": " + os_error(c.code).text());
  }
}

TEST_F(Files, SyncFileAndDirectory) {
  touch(root / "f");
  EXPECT_TRUE(sync_file(root / "f"));
  EXPECT_TRUE(sync_parent_dir(root / "f"));
  EXPECT_TRUE(sync_parent_dir(root / "missing-but-dir-exists"));
  {
    InDirectory in(root);
    EXPECT_TRUE(sync_parent_dir("f"));  // the current directory
  }
  auto missing = sync_file(root / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(K::Io));
  EXPECT_EQ(missing.error().code(), ENOENT);
  EXPECT_FALSE(sync_parent_dir(root / "no/such/dir/f"));
}

}  // namespace
}  // namespace kestrava::store
