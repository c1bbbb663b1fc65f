/*
 * Checks that a store's files can be held by one exclusive OpenGuard at a time within a process.
 * The tests take a guard, try again through another spelling, a symlink, a hard link or a renamed
 * folder, and expect StoreInUse until the first guard is destroyed. Registrations are state shared
 * by the whole process, so block scopes set how long a guard lives, and is_registered tells
 * whether a path is still held. A forked child starts with a copy of that state, and its exit
 * status reports how it fared.
 */
#include "store/open_guard.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kestrava::store {
namespace {

namespace fs = std::filesystem;
using K = TimeSeriesError::Kind;

// root is canonical, so a path built from it can be compared with guard->path() even when the
// temporary directory is itself reached through a symlink. tmp is declared first because root is
// initialised from it.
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
  // Strings keep the odd separators for the error check: a refusal reports the path as given, such
  // as one with "sub/../s.h5" in it, while the guard that succeeds reports the resolved root /
  // "s.h5".
  const std::string spellings[] = {
      (root / "sub/../s.h5").string(), (root / "sub/alias.h5").string(),
      root.string() + "//s.h5",        root.string() + "/./s.h5",
  };
  {
    auto first = OpenGuard::acquire(root / "s.h5", LockMode::Exclusive);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path(), root / "s.h5");
    for (const std::string& spelling : spellings) {
      auto second = OpenGuard::acquire(spelling, LockMode::Exclusive);
      ASSERT_FALSE(second) << spelling;
      EXPECT_TRUE(second.error().is(K::StoreInUse));
      EXPECT_EQ(second.error().path(), spelling);  // as the caller wrote it
    }
  }
  EXPECT_FALSE(is_registered(root / "s.h5"));
  // The temporary guard goes at the end of the statement, so the next spelling finds the path free
  // again.
  for (const std::string& spelling : spellings) EXPECT_TRUE(OpenGuard::acquire(spelling, LockMode::Exclusive));
}

TEST_F(Registry, MissingFilesRegisterTheirResolvedDirectory) {
  auto guard = OpenGuard::acquire(root.string() + "/sub//new.h5", LockMode::Exclusive);
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->path(), root / "sub/new.h5");
  // The directory no/dir does not exist, so nothing on disk can resolve it. The path is still
  // normalised, which is why "no//dir/./new.h5" collides with this guard below.
  auto unresolved = OpenGuard::acquire(root / "no/dir/new.h5", LockMode::Exclusive);
  ASSERT_TRUE(unresolved);
  EXPECT_EQ(unresolved->path(), root / "no/dir/new.h5");
  EXPECT_FALSE(OpenGuard::acquire(root / "no//dir/./new.h5", LockMode::Exclusive));
}

// A second name for a registered store's files: the store's "s.h5" and
// "s.h5.sqlite", reached by "t.h5" and "t.h5.sqlite" as each case makes them.
struct SecondName {
  const char* name;
  bool link_array;
  bool link_catalog;
};

TEST_F(Registry, AHardLinkToAnOpenStoresFileIsTheStore) {
  const SecondName cases[] = {
      {"the array file linked", true, false},
      {"the catalog linked", false, true},
      {"both linked", true, true},
      {"neither linked", false, false},
  };
  std::ofstream(root / "s.h5.sqlite") << "c";
  for (const SecondName& c : cases) {
    fs::create_directory(root / c.name);
    const fs::path other = root / c.name / "t.h5";
    if (c.link_array) fs::create_hard_link(root / "s.h5", other);
    else std::ofstream(other) << "x";
    if (c.link_catalog) fs::create_hard_link(root / "s.h5.sqlite", root / c.name / "t.h5.sqlite");
    // One shared file is enough for a conflict: with just the catalog linked, t.h5 is a file of
    // its own, but t.h5.sqlite and s.h5.sqlite are the same one.
    const bool shared = c.link_array || c.link_catalog;
    {
      auto first = OpenGuard::acquire(root / "s.h5", LockMode::Exclusive);
      ASSERT_TRUE(first);
      auto second = OpenGuard::acquire(other, LockMode::Exclusive);
      EXPECT_EQ(second.has_value(), !shared) << c.name;
      if (!second) {
        EXPECT_TRUE(second.error().is(K::StoreInUse));
        EXPECT_EQ(second.error().path(), other.string());
      }
    }
    {
      // The block above released its guards, so the same pair is tried the other way round: the
      // match must not depend on which name was registered first.
      auto by_other = OpenGuard::acquire(other, LockMode::Exclusive);
      ASSERT_TRUE(by_other) << c.name;
      EXPECT_EQ(OpenGuard::acquire(root / "s.h5", LockMode::Exclusive).has_value(), !shared) << c.name;
    }
  }
}

TEST_F(Registry, FilesThatAppearOrAreReplacedAfterTheOpenAreTheStoresToo) {
  // Registered while it has no files, as a create is.
  auto created = OpenGuard::acquire(root / "new.h5", LockMode::Exclusive);
  ASSERT_TRUE(created);
  std::ofstream(root / "new.h5") << "x";
  fs::create_hard_link(root / "new.h5", root / "new-link.h5");
  // new.h5 had no file to identify when it was registered, so the match has to come from looking
  // at the held path again during this later acquire.
  EXPECT_FALSE(OpenGuard::acquire(root / "new-link.h5", LockMode::Exclusive));

  // A save or a compaction renames a new file over the store's own.
  auto open = OpenGuard::acquire(root / "s.h5", LockMode::Exclusive);
  ASSERT_TRUE(open);
  std::ofstream(root / "rewritten.h5") << "y";
  fs::create_hard_link(root / "rewritten.h5", root / "rewritten-link.h5");
  fs::rename(root / "rewritten.h5", root / "s.h5");
  EXPECT_FALSE(OpenGuard::acquire(root / "rewritten-link.h5", LockMode::Exclusive));

  // A store whose folder was renamed keeps the files it had.
  fs::create_directory(root / "old");
  std::ofstream(root / "old/m.h5") << "z";
  auto moved = OpenGuard::acquire(root / "old/m.h5", LockMode::Exclusive);
  ASSERT_TRUE(moved);
  fs::rename(root / "old", root / "renamed");
  // Here the held path old/m.h5 leads nowhere any more, so the opposite is needed: the file's
  // identity as it was when the guard was taken.
  EXPECT_FALSE(OpenGuard::acquire(root / "renamed/m.h5", LockMode::Exclusive));
}

TEST_F(Registry, AForkedChildOpensItsParentsStoreOnceItLetGoOfTheInheritedHandle) {
  std::ofstream(root / "other.h5") << "x";
  fs::create_hard_link(root / "s.h5", root / "s-link.h5");
  auto parents = OpenGuard::acquire(root / "s.h5", LockMode::Exclusive);
  ASSERT_TRUE(parents);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Exit statuses name what went wrong; gtest does not run in the child.
    int status = 0;
    const std::string inherited = fmt::format(
        "the store at {} is open in this process through the handle it inherited from process "
        "{}, which cannot write it; close that handle, then open the store again once process {} "
        "has closed it",
        (root / "s-link.h5").string(), parent, parent);
    if (auto refused = OpenGuard::acquire(root / "s-link.h5", LockMode::Exclusive);
        refused || refused.error() != TimeSeriesError::io(inherited, EBUSY))
      status = 1;
    else if (!OpenGuard::acquire(root / "other.h5", LockMode::Exclusive))
      status = 2;
    { OpenGuard let_go = std::move(*parents); }
    // let_go took the inherited guard and was destroyed with its block, which frees the store in
    // the child's copy of the registrations.
    if (status == 0) {
      auto mine = OpenGuard::acquire(root / "s-link.h5", LockMode::Exclusive);
      if (!mine) status = 3;
      else if (auto again = OpenGuard::acquire(root / "s.h5", LockMode::Exclusive); again || !again.error().is(K::StoreInUse))
        status = 4;
    }
    // mine went with its block, so nothing in the child holds the store now. The _exit that
    // follows skips exit handlers and destructors, which belong to the parent's test run.
    if (status == 0 && is_registered(root / "s.h5")) status = 5;
    ::_exit(status);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child let go of its copy only.
  EXPECT_TRUE(is_registered(root / "s.h5"));
  EXPECT_FALSE(OpenGuard::acquire(root / "s.h5", LockMode::Exclusive));
}

TEST_F(Registry, MovedGuardsKeepOneRegistration) {
  std::optional<OpenGuard> a;
  {
    auto acquired = OpenGuard::acquire(root / "s.h5", LockMode::Exclusive);
    ASSERT_TRUE(acquired);
    a.emplace(std::move(*acquired));
  }  // the moved-from guard releases nothing
  EXPECT_TRUE(is_registered(root / "s.h5"));
  OpenGuard moved = std::move(*a);
  // a was moved from, so destroying it must leave the registration, now owned by moved, in place.
  a.reset();
  EXPECT_TRUE(is_registered(root / "s.h5"));
  auto b = OpenGuard::acquire(root / "other.h5", LockMode::Exclusive);
  ASSERT_TRUE(b);
  moved = std::move(*b);  // releases s.h5, takes over other.h5
  EXPECT_FALSE(is_registered(root / "s.h5"));
  EXPECT_TRUE(is_registered(root / "other.h5"));
}

}  // namespace
}  // namespace kestrava::store
