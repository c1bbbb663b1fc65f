// The lock of a store's path across processes: which holds exclude which,
// that a killed holder or a forked child never keeps it, and that its file
// is the folder's own, refused when something else lies at its name.
#include "store/path_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "store/files.h"
#include "testing/temp_dir.h"

namespace kestrava::store {
namespace {

namespace fs = std::filesystem;

// A process holding the lock of `path` in `mode` until it is told to let go
// or is killed.
class Holder {
 public:
  Holder(const fs::path& path, LockMode mode) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      auto held = PathLock::take(path, path, mode);
      const char c = held && held->held() ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      char go = 0;
      (void)!::read(done[0], &go, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char c = 0;
    took_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
  ~Holder() { let_go(); }
  bool took() const { return took_; }
  void let_go() {
    if (pid_ <= 0) return;
    ::close(done_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(done_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool took_ = false;
};

class PathLocks : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path());
  fs::path path_ = root_ / "s.h5";
};

// Readers share a path; a writer has it alone. The refusal is Io "in use",
// naming the path as given, the lock file and what the other holds it for.
TEST_F(PathLocks, SharedHoldsShareAndAnExclusiveHoldIsAlone) {
  struct Case {
    LockMode held, wanted;
    bool refused;
    std::string held_for;
  };
  const Case cases[] = {
      {LockMode::Shared, LockMode::Shared, false, ""},
      {LockMode::Shared, LockMode::Exclusive, true, "reading"},
      {LockMode::Exclusive, LockMode::Shared, true, "writing"},
      {LockMode::Exclusive, LockMode::Exclusive, true, "writing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held_for + (c.wanted == LockMode::Shared ? " shared" : " exclusive"));
    Holder other(path_, c.held);
    ASSERT_TRUE(other.took());
    auto mine = PathLock::take(path_, "./s.h5", c.wanted);
    if (!c.refused) {
      ASSERT_TRUE(mine) << mine.error().to_string();
      EXPECT_TRUE(mine->held());
      continue;
    }
    ASSERT_FALSE(mine);
    EXPECT_TRUE(mine.error().is(TimeSeriesError::Kind::Io));
    EXPECT_EQ(mine.error().code(), EWOULDBLOCK);
    EXPECT_TRUE(mine.error().text().starts_with(
        "the store at ./s.h5 is in use by another process, which holds its lock in " +
        (root_ / ".kestrava.lock").string() + " for " + c.held_for + " ("))
        << mine.error().text();
  }
}

// Each store of a folder locks a place of its own in the folder's one lock
// file, which no call deletes.
TEST_F(PathLocks, StoresOfOneFolderNeverWaitForEachOther) {
  Holder other(root_ / "other.h5", LockMode::Exclusive);
  ASSERT_TRUE(other.took());
  auto mine = PathLock::take(path_, path_, LockMode::Exclusive);
  ASSERT_TRUE(mine) << mine.error().to_string();
  *mine = PathLock();
  other.let_go();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{".kestrava.lock"});
  EXPECT_EQ(fs::file_size(root_ / ".kestrava.lock"), 0u);
}

// A holder killed at any moment frees the path at once: nothing waits for
// it, and nothing needs clearing up.
TEST_F(PathLocks, AKilledHolderFreesThePath) {
  for (LockMode mode : {LockMode::Shared, LockMode::Exclusive}) {
    Holder other(path_, mode);
    ASSERT_TRUE(other.took());
    ASSERT_FALSE(PathLock::take(path_, path_, LockMode::Exclusive));
    other.kill();
    auto mine = PathLock::take(path_, path_, LockMode::Exclusive);
    EXPECT_TRUE(mine && mine->held()) << (mine ? "" : mine.error().to_string());
  }
}

// A child forked from a holder does not keep the holder's lock: once the
// holder lets go, another process takes the path while the child lives on.
TEST_F(PathLocks, AForkedChildNeverKeepsItsParentsLock) {
  auto held = PathLock::take(path_, path_, LockMode::Exclusive);
  ASSERT_TRUE(held && held->held());
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(done[1]);
    char c = 0;
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  ::close(done[0]);
  *held = PathLock();
  {
    Holder other(path_, LockMode::Exclusive);
    EXPECT_TRUE(other.took());
  }
  ::close(done[1]);
  ::waitpid(child, nullptr, 0);
}

// Something other than a regular file at the lock file's name is refused,
// naming it, and stays; a folder that cannot be found or written gives an
// unheld lock, for the call itself to report what it meets.
TEST_F(PathLocks, OnlyARegularFileServesAsTheLockFile) {
  const fs::path lock_file = root_ / ".kestrava.lock";
  fs::create_directory(lock_file);
  auto in_a_directory = PathLock::take(path_, path_, LockMode::Shared);
  ASSERT_FALSE(in_a_directory);
  EXPECT_EQ(in_a_directory.error().text(),
            "the lock file " + lock_file.string() + " of the store at " + path_.string() +
                " is not a regular file; move it away");
  fs::remove(lock_file);
  fs::create_symlink(root_ / "elsewhere", lock_file);
  auto through_a_link = PathLock::take(path_, path_, LockMode::Exclusive);
  ASSERT_FALSE(through_a_link);
  EXPECT_TRUE(through_a_link.error().text().find("is a symbolic link") != std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
  auto missing = PathLock::take(root_ / "no" / "s.h5", root_ / "no" / "s.h5", LockMode::Exclusive);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->held());
}

}  // namespace
}  // namespace kestrava::store
