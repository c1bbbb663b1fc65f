// The files a call makes held: each appears at its name already locked,
// whichever way the file system lets it be made, never in place of another
// file; and the list of what this process holds, of which a forked child
// holds nothing.
#include "held_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_locks.h"
#include "testing/acl.h"
#include "testing/file_systems.h"
#include "testing/holder.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;

// A group this process is not in, which root may give a file.
constexpr gid_t kOtherGroup = 2000;

// What another process finds trying the lock of the file at `path` for a
// moment: "held", "free", or what kept it from trying.
std::string seen_elsewhere(const fs::path& path) {
  return testing::processes::in_other_process([&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open");
    const int rc = ::flock(fd, LOCK_EX | LOCK_NB);
    const int err = errno;
    ::close(fd);
    if (rc == 0) return std::string("free");
    return std::string(err == EWOULDBLOCK ? "held" : "cannot lock");
  });
}

// The ways a held file is made, on each kind of file system
// (testing::kFileSystems): without a name first, then linked; where the file
// system makes no unnamed file (forced here), at a private name, then
// renamed, or, where it renames none without replacing, linked; and where
// it links none either, at its name, locked right after.
using Way = testing::FileSystem;
using testing::answer;

class HeldFiles : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override { testing::emulate(GetParam()); }
  void TearDown() override { testing::stop_emulating(); }

  testing::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
};

TEST_P(HeldFiles, AFileAppearsAtItsNameHeldWithItsAccess) {
  const fs::path p = root / "f";
  Result<HeldFile> made = make_held_file(p, FileAccess{.bits = 0640, .minus_umask = false});
  ASSERT_TRUE(made) << made.error().to_string();
  struct stat st;
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_EQ(FileId::of(st), made->id());
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(seen_elsewhere(p), "held");
  EXPECT_TRUE(held_files::holds(made->id()));
  const FileId id = made->id();
  made->release();
  EXPECT_FALSE(held_files::holds(id));
  EXPECT_EQ(seen_elsewhere(p), "free");
  EXPECT_TRUE(fs::exists(p));
}

// Whatever is at the name stays as it is: the make answers EEXIST.
TEST_P(HeldFiles, NothingAtTheNameIsEverReplaced) {
  const fs::path p = root / "f";
  struct Case {
    const char* name;
    void (*put)(const fs::path&);
  };
  const Case cases[] = {
      {"a file", [](const fs::path& at) { std::ofstream(at) << "theirs"; }},
      {"a symbolic link to nothing", [](const fs::path& at) { fs::create_symlink("gone", at); }},
      {"a directory", [](const fs::path& at) { fs::create_directory(at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(p);
    c.put(p);
    struct stat before;
    ASSERT_EQ(::lstat(p.c_str(), &before), 0);
    Result<HeldFile> made = make_held_file(p, FileAccess::fresh());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code(), EEXIST);
    EXPECT_EQ(made.error().text(), "cannot create " + p.string() + ": " + os_error(EEXIST).text());
    struct stat after;
    ASSERT_EQ(::lstat(p.c_str(), &after), 0);
    EXPECT_EQ(FileId::of(after), FileId::of(before));
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

TEST_P(HeldFiles, AFolderThatCannotHoldItIsNamedAndNothingIsLeft) {
  const fs::path p = root / "missing" / "f";
  Result<HeldFile> made = make_held_file(p, FileAccess::fresh());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code(), ENOENT);
  EXPECT_EQ(made.error().text(), "cannot create " + p.string() + ": " + os_error(ENOENT).text());
  EXPECT_TRUE(fs::is_empty(root));
}

// A file whose making fails at any step leaves nothing at its name nor
// beside it: the failure names the file, with the step's errno.
TEST_P(HeldFiles, AMakeFailingAtAnyStepLeavesNothing) {
  const Way way = GetParam();
  const fs::path p = root / "f";
  for (MakeStep failing : {MakeStep::Create, MakeStep::Lock, MakeStep::Name, MakeStep::Link}) {
    SCOPED_TRACE(static_cast<int>(failing));
    set_make_steps([way, failing](MakeStep s) { return s == failing ? EIO : answer(way, s); });
    Result<HeldFile> made = make_held_file(p, FileAccess::fresh());
    // A way that never takes the failing step makes the file.
    if (made) {
      made->release();
      fs::remove(p);
      continue;
    }
    EXPECT_EQ(made.error().code(), EIO);
    EXPECT_NE(made.error().text().find(p.string()), std::string::npos) << made.error().text();
    EXPECT_TRUE(fs::is_empty(root));
  }
}

// The steps by which the file gets its access and lock all come before the
// step that gives it its name: nothing at the name is ever seen without
// them.
TEST_P(HeldFiles, TheFileHasItsAccessAndLockBeforeItHasItsName) {
  const Way way = GetParam();
  const fs::path p = root / "f";
  std::vector<MakeStep> before_named;
  bool named = false;
  set_make_steps([&](MakeStep s) {
    if (!named) before_named.push_back(s);
    const bool naming = s == MakeStep::Name || s == MakeStep::Link;
    const int answered = answer(way, s);
    if (naming && answered == 0) named = true;
    return answered;
  });
  // A group the file is not made in, which root may give it: it takes its
  // group and the rest of its bits once it is made.
  const bool root_may = ::geteuid() == 0;
  const FileAccess access{.bits = 0640,
                          .minus_umask = false,
                          .owner = std::nullopt,
                          .group = root_may ? kOtherGroup : ::getegid(),
                          .exact_acl = true,
                          .acl = std::nullopt};
  Result<HeldFile> made = make_held_file(p, access);
  ASSERT_TRUE(made) << made.error().to_string();
  const auto at = [&](MakeStep s) {
    return std::ranges::find(before_named, s) - before_named.begin();
  };
  ASSERT_LT(at(MakeStep::Lock), static_cast<ptrdiff_t>(before_named.size()));
  if (root_may) {
    ASSERT_LT(at(MakeStep::Bits), static_cast<ptrdiff_t>(before_named.size()));
    EXPECT_LT(at(MakeStep::Create), at(MakeStep::Owner));
    EXPECT_LT(at(MakeStep::Owner), at(MakeStep::Bits));
  }
  if (std::string_view(way.name) != "NoLinks") {
    EXPECT_TRUE(named);
    // Nothing but this file was ever at a name beside it but its own.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(root), {}), std::vector<fs::path>{p});
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, HeldFiles, ::testing::ValuesIn(testing::kFileSystems),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the file system can neither make an unnamed file nor name one
// without replacing another, a file is made at its name: from its first
// moment with its final bits where the folder gives it its group (whatever
// the umask), so that its users can test it, each part within what the
// users it may reach may do in the end where an ACL decides; where the
// folder gives it another group, or a default ACL that names others, with
// no more for anyone than its final access gives every user but its owner.
TEST(HeldFileAtItsName, IsMadeWithAllTheAccessThatNoOneGainsBy) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give files another group";
  using E = testing::AclEntry;
  const std::string shared = testing::acl({{E::UserObj, 6}, {E::User, 6, 1003},
                                           {E::GroupObj, 4}, {E::Mask, 6}, {E::Other, 4}});
  const std::string named_owner = testing::acl({{E::UserObj, 6}, {E::User, 6, 1001},
                                                {E::GroupObj, 6}, {E::Mask, 6}, {E::Other, 0}});
  struct Case {
    const char* what;
    mode_t folder;
    std::optional<std::string> default_acl, acl;
    mode_t bits, first;
  };
  const Case cases[] = {
      {"a folder with the setgid bit", 02770, {}, {}, 0660, 0660},
      {"a folder without it", 0770, {}, {}, 0660, 0600},
      {"an ACL that counts", 02770, {}, shared, 0664, 0644},
      {"an ACL that names the store's owner, as another user's file's does", 02770, {},
       named_owner, 0660, 0660},
      {"that ACL, made in another group", 0770, {}, named_owner, 0660, 0600},
      {"a folder's default ACL that names a user", 02770,
       testing::acl({{E::UserObj, 7}, {E::User, 7, 1004}, {E::GroupObj, 7}, {E::Mask, 7},
                     {E::Other, 0}}),
       {}, 0660, 0600},
  };
  if (testing::TempDir probe; !testing::set_acl(probe.path(), shared))
    GTEST_SKIP() << "this file system keeps no ACLs";
  locks::set_lock_steps(
      [](locks::LockStep s) { return s == locks::LockStep::Unnamed ? EOPNOTSUPP : 0; });
  const mode_t umask_was = ::umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp;
    const fs::path folder = fs::canonical(tmp.path()), p = folder / "f";
    ASSERT_EQ(::chown(folder.c_str(), 0, kOtherGroup), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
    if (c.default_acl) ASSERT_TRUE(testing::set_acl(folder, *c.default_acl, true));
    std::optional<mode_t> first;
    set_make_steps([&](MakeStep s) {
      struct stat st;
      if (s != MakeStep::Create && !first && ::lstat(p.c_str(), &st) == 0)
        first = st.st_mode & 07777;
      return s == MakeStep::Name ? EINVAL : s == MakeStep::Link ? EPERM : 0;
    });
    Result<HeldFile> made = make_held_file(
        p, FileAccess{.bits = c.bits, .minus_umask = false, .owner = std::nullopt,
                      .group = kOtherGroup, .exact_acl = true, .acl = c.acl});
    set_make_steps({});
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(first, c.first);
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.bits);
    EXPECT_EQ(st.st_gid, kOtherGroup);
    EXPECT_EQ(access_acl_of(p), c.acl);
  }
  ::umask(umask_was);
  locks::set_lock_steps({});
}

// A file at a private name that another process took in the moment before
// its maker locked it (a sweep of killed calls' files, which deletes it) is
// made again, under another private name.
TEST(HeldFilePrivateName, AFileTakenBeforeItWasLockedIsMadeAgain) {
  testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path p = root / "f";
  locks::set_lock_steps(
      [](locks::LockStep s) { return s == locks::LockStep::Unnamed ? EOPNOTSUPP : 0; });
  int locks_asked = 0;
  set_make_steps([&](MakeStep s) {
    return s == MakeStep::Lock && ++locks_asked == 1 ? EWOULDBLOCK : 0;
  });
  Result<HeldFile> made = make_held_file(p, FileAccess::fresh());
  locks::set_lock_steps({});
  set_make_steps({});
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(locks_asked, 2);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(root), {}), std::vector<fs::path>{p});
  EXPECT_EQ(seen_elsewhere(p), "held");
}

// One taken every time: Io naming the file, never another kind of error,
// and nothing left.
TEST(HeldFilePrivateName, AFileTakenEveryTimeIsIoNamingIt) {
  testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path p = root / "f.h5.persist-0123456789abcdef";
  locks::set_lock_steps(
      [](locks::LockStep s) { return s == locks::LockStep::Unnamed ? EOPNOTSUPP : 0; });
  set_make_steps([](MakeStep s) { return s == MakeStep::Lock ? EWOULDBLOCK : 0; });
  Result<HeldFile> made = make_held_file(p, FileAccess::fresh());
  locks::set_lock_steps({});
  set_make_steps({});
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is(TimeSeriesError::Kind::Io));
  EXPECT_EQ(made.error().code(), EBUSY);
  EXPECT_EQ(made.error().text(),
            "cannot create " + p.string() +
                ": another process took the file made for it, or put another in its place, "
                "while it was being made");
  EXPECT_TRUE(fs::is_empty(root));
}

TEST(HeldFilePrivateName, OnlyANameOfTheFormIsOne) {
  EXPECT_EQ(private_name_target(private_name_of("s.h5.sqlite-wal", "0123456789abcdef")),
            "s.h5.sqlite-wal");
  for (const char* not_one : {"s.h5", "s.h5.new-", "s.h5.new-0123456789abcdeF",
                              "s.h5.new-0123456789abcde", "s.h5.new-0123456789abcdef0",
                              ".new-0123456789abcdef", "s.h5.copy-0123456789abcdef"})
    EXPECT_FALSE(private_name_target(not_one)) << not_one;
}

// The list of what this process holds, over one file it made.
class HeldFileList : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<HeldFile> file = make_held_file(p, FileAccess::fresh());
    ASSERT_TRUE(file) << file.error().to_string();
    made = std::move(*file);
    id = made.id();
  }

  testing::TempDir tmp;
  fs::path p = tmp.file("f");
  HeldFile made;
  FileId id;
};

// A child forked while this process holds files holds none of them: its
// copies of the descriptors lead nowhere, and the file is free once the
// parent lets go, while the child still runs.
TEST_F(HeldFileList, AForkedChildHoldsNothing) {
  const int fd = made.fd();
  const testing::Holder child([&] {
    struct stat st;
    return !held_files::holds(id) && held_files::dup_of(id) < 0 && ::fstat(fd, &st) == 0 &&
           FileId::of(st) != id;
  });
  EXPECT_TRUE(child.took());
  EXPECT_EQ(seen_elsewhere(p), "held");
  made.release();
  EXPECT_EQ(seen_elsewhere(p), "free");
}

// A copy of a hold's descriptor keeps the file locked after the hold is let
// go, until the copy is closed: how an open of the file takes the hold over.
TEST_F(HeldFileList, ACopyOfAHoldKeepsTheLock) {
  const int copy = held_files::dup_of(id);
  ASSERT_GE(copy, 0);
  made.release();
  EXPECT_LT(held_files::dup_of(id), 0);
  EXPECT_EQ(seen_elsewhere(p), "held");
  ::close(copy);
  EXPECT_EQ(seen_elsewhere(p), "free");
}

}  // namespace
}  // namespace kestrava
