#include "store/open_guard.h"

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kestrava::store {
namespace {

namespace fs = std::filesystem;
using K = TimeSeriesError::Kind;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(root / "s.h5") << "x";
    fs::create_directory(root / "sub");
    fs::create_symlink(root / "s.h5", root / "sub/alias.h5");
  }
  testing::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
};

TEST_F(Registry, EverySpellingOfAnOpenPathIsRefusedUntilTheGuardGoes) {
  const std::string spellings[] = {
      (root / "sub/../s.h5").string(), (root / "sub/alias.h5").string(),
      root.string() + "//s.h5",        root.string() + "/./s.h5",
  };
  {
    auto first = OpenGuard::acquire(root / "s.h5");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path(), root / "s.h5");
    for (const std::string& spelling : spellings) {
      auto second = OpenGuard::acquire(spelling);
      ASSERT_FALSE(second) << spelling;
      EXPECT_TRUE(second.error().is(K::StoreInUse));
      EXPECT_EQ(second.error().path(), spelling);  // as the caller wrote it
    }
  }
  EXPECT_FALSE(is_registered(root / "s.h5"));
  for (const std::string& spelling : spellings) EXPECT_TRUE(OpenGuard::acquire(spelling));
}

TEST_F(Registry, MissingFilesRegisterTheirResolvedDirectory) {
  auto guard = OpenGuard::acquire(root.string() + "/sub//new.h5");
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->path(), root / "sub/new.h5");
  auto unresolved = OpenGuard::acquire(root / "no/dir/new.h5");
  ASSERT_TRUE(unresolved);
  EXPECT_EQ(unresolved->path(), root / "no/dir/new.h5");
  EXPECT_FALSE(OpenGuard::acquire(root / "no//dir/./new.h5"));
}

TEST_F(Registry, MovedGuardsKeepOneRegistration) {
  std::optional<OpenGuard> a;
  {
    auto acquired = OpenGuard::acquire(root / "s.h5");
    ASSERT_TRUE(acquired);
    a.emplace(std::move(*acquired));
  }  // the moved-from guard releases nothing
  EXPECT_TRUE(is_registered(root / "s.h5"));
  OpenGuard moved = std::move(*a);
  a.reset();
  EXPECT_TRUE(is_registered(root / "s.h5"));
  auto b = OpenGuard::acquire(root / "other.h5");
  ASSERT_TRUE(b);
  moved = std::move(*b);  // releases s.h5, takes over other.h5
  EXPECT_FALSE(is_registered(root / "s.h5"));
  EXPECT_TRUE(is_registered(root / "other.h5"));
}

}  // namespace
}  // namespace kestrava::store
