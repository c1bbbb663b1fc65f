// The lock of a store's path across processes: which holds exclude which,
// that a killed holder or a forked child never keeps it, and that its file
// is the folder's own, refused when something else lies at its name.
#include "store/path_lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "held_file.h"
#include "store/files.h"
#include "storage/hdf5/journal.h"
#include "testing/holder.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/users.h"

namespace kestrava::store {
namespace {

namespace fs = std::filesystem;

using testing::file_holder;
using testing::Holder;

// A process that holds the lock of `path` in `mode`, until it is let go.
Holder lock_holder(const fs::path& path, LockMode mode) {
  return Holder([&] {
    // Kept until the process ends.
    auto* held = new Result<PathLock>(PathLock::take(path, path, mode));
    return *held && (*held)->held();
  });
}

class PathLocks : public ::testing::Test {
 protected:
  void TearDown() override { set_lock_steps({}); }

  testing::TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path());
  fs::path path_ = root_ / "s.h5";
};

mode_t mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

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
    Holder other = lock_holder(path_, c.held);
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
  Holder other = lock_holder(root_ / "other.h5", LockMode::Exclusive);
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
    Holder other = lock_holder(path_, mode);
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
  int done[2], started[2];
  ASSERT_EQ(::pipe(done), 0);
  ASSERT_EQ(::pipe(started), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(done[1]);
    ::close(started[0]);
    // Running: fork() has returned here, its handlers done.
    (void)!::write(started[1], "s", 1);
    char c = 0;
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  ::close(done[0]);
  ::close(started[1]);
  // The child runs before the parent lets go, whenever it is scheduled.
  char c = 0;
  ASSERT_EQ(::read(started[0], &c, 1), 1);
  ::close(started[0]);
  *held = PathLock();
  {
    Holder other = lock_holder(path_, LockMode::Exclusive);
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

// The lock file gets the read and write bits of its folder whatever the
// umask, so that everyone who may change the folder's stores can lock them;
// one this process made under a narrower umask before is widened to match.
TEST_F(PathLocks, TheLockFileHasTheReadAndWriteBitsOfItsFolder) {
  const mode_t umask_was = ::umask(022);
  struct Case {
    mode_t folder, lock_file;
  };
  for (const Case& c : {Case{0700, 0600}, Case{0755, 0644}, Case{0775, 0664},
                        Case{0777, 0666}, Case{02770, 0660}, Case{01777, 0666}}) {
    SCOPED_TRACE(fmt::format("folder {:o}", c.folder));
    const fs::path folder = root_ / fmt::format("f{:o}", c.folder);
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
    auto held = PathLock::take(folder / "s.h5", folder / "s.h5", LockMode::Exclusive);
    ASSERT_TRUE(held && held->held());
    EXPECT_EQ(mode_of(folder / ".kestrava.lock"), c.lock_file);
    // One made before, under the umask alone.
    *held = PathLock();
    ASSERT_EQ(::chmod((folder / ".kestrava.lock").c_str(), 0600), 0);
    held = PathLock::take(folder / "s.h5", folder / "s.h5", LockMode::Shared);
    ASSERT_TRUE(held && held->held());
    EXPECT_EQ(mode_of(folder / ".kestrava.lock"), c.lock_file);
  }
  ::umask(umask_was);
}

// Where the file system makes no unnamed file, the lock file is made at a
// private name and then named; what a killed make left there (empty, held
// by no process) goes once the next call makes the lock file, and nothing
// else: not a make at work (it holds its file locked), nor a file with
// content, nor a private name of another file.
TEST_F(PathLocks, WhatKilledMakesOfTheLockFileLeftGoesAndNothingElse) {
  const auto at = [&](std::string_view tag, std::string_view of = ".kestrava.lock") {
    return root_ / private_name_of(std::string(of), tag);
  };
  const fs::path left = at("00000000000000a1"), held = at("00000000000000a2"),
                 written = at("00000000000000a3"), other = at("00000000000000a4", "s.h5");
  for (const fs::path& p : {left, held, written, other}) std::ofstream(p).close();
  std::ofstream(written) << "someone's";
  Holder at_work = file_holder(held, LOCK_EX);
  ASSERT_TRUE(at_work.took());
  set_lock_steps([](LockStep s) { return s == LockStep::Unnamed ? EOPNOTSUPP : 0; });
  auto taken = PathLock::take(path_, path_, LockMode::Exclusive);
  set_lock_steps({});
  ASSERT_TRUE(taken && taken->held());
  EXPECT_FALSE(fs::exists(left));
  for (const fs::path& p : {held, written, other}) EXPECT_TRUE(fs::exists(p)) << p;
  const auto names = [&] {
    std::vector<std::string> found;
    for (const fs::directory_entry& e : fs::directory_iterator(root_))
      if (e.path().filename().string().starts_with(".kestrava.lock"))
        found.push_back(e.path().filename().string());
    std::ranges::sort(found);
    return found;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{".kestrava.lock", held.filename().string(),
                                               written.filename().string()}));
}

// No store is ever made, opened or replaced at a lock file's name, nor
// through a link that leads there: its array file or its catalog would
// delete or write over the locks of every store of the folder.
TEST_F(PathLocks, ALockFileIsNeverAStoresFile) {
  ASSERT_TRUE(PathLock::take(path_, path_, LockMode::Exclusive));  // makes the lock file
  fs::create_symlink(".kestrava.lock", root_ / "linked.h5");
  fs::create_symlink(".kestrava.lock", root_ / "t.h5.sqlite");
  const fs::path named[] = {root_ / ".kestrava.lock", root_ / "linked.h5", root_ / "t.h5",
                            root_ / "sub" / ".kestrava.lock"};
  for (const fs::path& p : named) {
    for (LockMode mode : {LockMode::Shared, LockMode::Exclusive}) {
      SCOPED_TRACE(p.string());
      auto taken = PathLock::take(canonical_store_path(p), p, mode);
      ASSERT_FALSE(taken);
      EXPECT_TRUE(taken.error().is(TimeSeriesError::Kind::InvalidParameter));
      EXPECT_EQ(taken.error().text(),
                "the store path " + p.string() +
                    " leads to a lock file (.kestrava.lock), which holds the locks of the stores "
                    "of its folder and is never a store's file: choose another name");
    }
  }
  EXPECT_EQ(fs::file_size(root_ / ".kestrava.lock"), 0u);
}

// Only where this process cannot have the lock file for a reason of its
// folder or file system (may not write it or its folder, a read-only file
// system; for a reader also no room to make a missing one) or the file
// system keeps no such locks (ENOSYS, EOPNOTSUPP) does a call go on without
// the path's lock; any other failure to open, make or lock the lock file
// (EINVAL and ENOLCK included) refuses the call, naming it and carrying the
// errno. What the operating system answers is injected at each step, for a
// lock file that is there and for one that is not.
TEST_F(PathLocks, OnlyALockFileThisProcessCannotHaveLetsACallGoOnUnheld) {
  const std::string lock_file = (root_ / ".kestrava.lock").string();
  struct Case {
    LockStep step;
    int err;
    std::string exclusive, shared;  // "unheld", or the start of the refusal's text
  };
  const std::string opening = "cannot open the lock file " + lock_file + " of the store at ";
  const std::string making = "cannot make the lock file " + lock_file + " of the store at ";
  const std::string locking = "cannot lock the store at " + path_.string() + " in " + lock_file;
  const Case cases[] = {
      {LockStep::Open, EACCES, "unheld", "unheld"},
      {LockStep::Open, EPERM, "unheld", "unheld"},
      {LockStep::Open, EROFS, "unheld", "unheld"},
      {LockStep::Open, EMFILE, opening, opening},
      {LockStep::Open, ENFILE, opening, opening},
      {LockStep::Open, ENOMEM, opening, opening},
      {LockStep::Open, ENOSPC, opening, opening},
      {LockStep::Open, EIO, opening, opening},
      {LockStep::Make, EACCES, "unheld", "unheld"},
      {LockStep::Make, EPERM, "unheld", "unheld"},
      {LockStep::Make, EROFS, "unheld", "unheld"},
      {LockStep::Make, ENOSPC, making, "unheld"},
      {LockStep::Make, EDQUOT, making, "unheld"},
      {LockStep::Make, EMFILE, making, making},
      {LockStep::Make, ENFILE, making, making},
      {LockStep::Make, ENOMEM, making, making},
      {LockStep::Make, EIO, making, making},
      {LockStep::Lock, EINVAL, locking, locking},
      {LockStep::Lock, EOPNOTSUPP, "unheld", "unheld"},
      {LockStep::Lock, ENOSYS, "unheld", "unheld"},
      {LockStep::Lock, ENOLCK, locking, locking},
      {LockStep::Lock, ENOMEM, locking, locking},
      {LockStep::Lock, EIO, locking, locking},
  };
  const char* const step_names[] = {"open", "make", "lock", "file test"};
  for (const Case& c : cases) {
    for (const LockMode mode : {LockMode::Exclusive, LockMode::Shared}) {
      const std::string& outcome = mode == LockMode::Exclusive ? c.exclusive : c.shared;
      SCOPED_TRACE(fmt::format("{} failing with errno {}, {}", step_names[int(c.step)], c.err,
                               mode == LockMode::Exclusive ? "exclusive" : "shared"));
      // The lock file is made only where it is missing.
      if (c.step == LockStep::Make) fs::remove(lock_file);
      int seen = 0;
      set_lock_steps([&](LockStep step) {
        if (step != c.step) return 0;
        ++seen;
        return c.err;
      });
      auto taken = PathLock::take(path_, path_, mode);
      set_lock_steps({});
      EXPECT_EQ(seen, 1);
      if (outcome == "unheld") {
        ASSERT_TRUE(taken) << taken.error().to_string();
        EXPECT_FALSE(taken->held());
        continue;
      }
      ASSERT_FALSE(taken);
      EXPECT_TRUE(taken.error().is(TimeSeriesError::Kind::Io));
      EXPECT_EQ(taken.error().code(), c.err);
      EXPECT_TRUE(taken.error().text().starts_with(outcome)) << taken.error().text();
      // The failed take holds nothing: another process takes the path.
      Holder other = lock_holder(path_, LockMode::Exclusive);
      EXPECT_TRUE(other.took());
    }
  }
}

// A fork at the very moment the lock file is open but not yet locked (the
// first lock of the process) hands the child nothing: once the taker lets
// go, another process takes the path while the child lives on.
TEST_F(PathLocks, AForkInTheLockWindowLeavesTheLockWithItsTaker) {
  for (LockMode mode : {LockMode::Shared, LockMode::Exclusive}) {
    int done[2], forked[2];
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(forked), 0);
    pid_t child = -1;
    set_lock_steps([&](LockStep step) {
      if (step != LockStep::Lock || child >= 0) return 0;
      child = ::fork();
      if (child == 0) {
        ::close(done[1]);
        // The fork handlers have run by now: the child's copy of the lock
        // file's descriptor leads nowhere.
        (void)!::write(forked[1], "f", 1);
        char c = 0;
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
      }
      // Until they have, the child still shares the lock's open file
      // description, and a release would wait for it.
      char c = 0;
      (void)!::read(forked[0], &c, 1);
      ::close(forked[0]);
      ::close(forked[1]);
      return 0;
    });
    auto held = PathLock::take(path_, path_, mode);
    set_lock_steps({});
    ::close(done[0]);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(held && held->held());
    *held = PathLock();
    {
      Holder other = lock_holder(path_, LockMode::Exclusive);
      EXPECT_TRUE(other.took());
    }
    ::close(done[1]);
    ::waitpid(child, nullptr, 0);
  }
}

// A store's array file, or its journal, that another process holds locked
// (as the array file's driver and the journal do while a store is open)
// refuses a call that would delete or replace them, as in use; free, absent
// or not regular files pass.
TEST_F(PathLocks, FilesAnotherProcessHoldsAreRefusedAsInUse) {
  const fs::path journal = hdf5::journal::journal_path(path_.native());
  EXPECT_TRUE(refuse_held_files(path_, "./s.h5"));  // nothing there
  std::ofstream(path_) << "x";
  std::ofstream(journal) << "x";
  EXPECT_TRUE(refuse_held_files(path_, "./s.h5"));
  struct Case {
    fs::path file;
    int how;
    std::string which;
  };
  const Case cases[] = {
      {path_, LOCK_SH, "has its array file " + path_.string() + " open"},
      {path_, LOCK_EX, "has its array file " + path_.string() + " open"},
      {journal, LOCK_EX,
       "writes its array file (its journal " + journal.string() + " is locked)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    Holder other = file_holder(c.file, c.how);
    ASSERT_TRUE(other.took());
    const Status refused = refuse_held_files(path_, "./s.h5");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(TimeSeriesError::Kind::Io));
    EXPECT_EQ(refused.error().code(), EWOULDBLOCK);
    EXPECT_EQ(refused.error().text(), "the store at ./s.h5 is in use by another process, which " +
                                          c.which +
                                          "; close the store there first, or try again once "
                                          "that process's call is done");
  }
  // Through a link to the array file, the file it leads to.
  fs::create_symlink("s.h5", root_ / "link.h5");
  {
    Holder other = file_holder(path_, LOCK_SH);
    EXPECT_FALSE(refuse_held_files(root_ / "link.h5", root_ / "link.h5"));
  }
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_TRUE(refuse_held_files(path_, path_));
}

// A lock test that answers neither free nor held (a descriptor NFS will not
// lock, no lock manager, no memory, an operation the kernel does not know)
// proves nothing: the call that would delete or replace the file refuses,
// naming it and carrying the errno. A file system that keeps no locks at
// all answers free, as the path's lock takes it.
TEST_F(PathLocks, AFileWhoseLockCannotBeTestedIsNeverTakenForFree) {
  std::ofstream(path_) << "x";
  struct Case {
    int err;
    bool refused;
  };
  for (const Case& c : {Case{EBADF, true}, Case{ENOLCK, true}, Case{ENOMEM, true},
                        Case{EIO, true}, Case{EINVAL, true}, Case{ENOSYS, false},
                        Case{EOPNOTSUPP, false}}) {
    SCOPED_TRACE(fmt::format("errno {}", c.err));
    set_lock_steps([&](LockStep step) { return step == LockStep::FileTest ? c.err : 0; });
    const Status tested = refuse_held_files(path_, "./s.h5");
    set_lock_steps({});
    if (!c.refused) {
      EXPECT_TRUE(tested) << tested.error().to_string();
      continue;
    }
    ASSERT_FALSE(tested);
    EXPECT_TRUE(tested.error().is(TimeSeriesError::Kind::Io));
    EXPECT_EQ(tested.error().code(), c.err);
    EXPECT_TRUE(tested.error().text().starts_with(
        "cannot tell whether another process has the store at ./s.h5 open, so nothing there is "
        "deleted or replaced: cannot test the lock of " +
        path_.string() + ": "))
        << tested.error().text();
  }
}

// The sweep of killed calls' temporaries tests every one before it deletes
// the first: one another process holds stays, and so does one whose lock
// cannot be tested, while the sweep goes on and deletes the others.
TEST_F(PathLocks, TheSweepOfTemporariesDeletesOnlyWhatItProvedFree) {
  const fs::path temps[] = {temporary_path(path_, kCopyTemporary, "0123456789abcdef"),
                            temporary_path(path_, kSaveTemporary, "fedcba9876543210"),
                            temporary_path(catalog_file(path_), kRepackTemporary,
                                           "00112233445566aa")};
  const auto make_all = [&] {
    for (const fs::path& t : temps) std::ofstream(t) << "x";
  };
  const auto left = [&] {
    std::vector<fs::path> out;
    for (const fs::path& t : temps)
      if (fs::exists(t)) out.push_back(t);
    return out;
  };
  make_all();
  {
    Holder other = file_holder(temps[1], LOCK_SH);
    ASSERT_TRUE(other.took());
    ASSERT_TRUE(remove_killed_temporaries(path_));
    EXPECT_EQ(left(), std::vector<fs::path>{temps[1]});
  }
  // The folder's order picks which one the third test meets.
  make_all();
  int tests = 0;
  set_lock_steps([&](LockStep step) {
    return step == LockStep::FileTest && ++tests == 3 ? EBADF : 0;
  });
  const Status swept = remove_killed_temporaries(path_);
  set_lock_steps({});
  ASSERT_TRUE(swept) << swept.error().to_string();
  EXPECT_EQ(tests, 3);
  EXPECT_EQ(left().size(), 1u);
}


// A process that may write a folder but cannot open its lock file goes on
// without the path's lock, and says so once per folder, naming the lock
// file; in a folder it may not write it has nothing to say.
TEST(PathLockOfAnotherUser, ALockFileThatCannotBeOpenedIsToldOncePerFolder) {
  testing::TempDir dir(testing::reachable_by_any_user());
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path open_folder = dir.file("open"), shut_folder = dir.file("shut");
  for (const fs::path& folder : {open_folder, shut_folder}) {
    fs::create_directory(folder);
    std::ofstream(folder / kLockFileName).close();
    fs::permissions(folder / kLockFileName, fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::permissions(open_folder, fs::perms::all);
  const int code = testing::as_user(testing::kNobody, [&] {
    testing::LogCapture log("warn");
    for (const fs::path& folder : {open_folder, shut_folder})
      for (const char* name : {"a.h5", "b.h5"})
        for (LockMode mode : {LockMode::Shared, LockMode::Exclusive}) {
          auto taken = PathLock::take(folder / name, folder / name, mode);
          if (!taken || taken->held()) return 10;
        }
    const std::vector<std::string> lines = log.lines();
    if (lines.size() != 1) return 11;
    if (lines[0].find("WARN") == std::string::npos ||
        lines[0].find("without the path lock") == std::string::npos ||
        lines[0].find((open_folder / kLockFileName).string()) == std::string::npos)
      return 12;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kestrava::store
