#include "file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "testing/acl.h"
#include "testing/temp_dir.h"
#include "testing/users.h"

namespace kestrava {

void PrintTo(const Permission& p, std::ostream* os) {
  *os << "requests {";
  for (mode_t asked = 0; asked < 8; ++asked)
    if (p.allows(asked)) *os << " " << "-r"[(asked >> 2) & 1] << "-w"[(asked >> 1) & 1]
                             << "-x"[asked & 1];
  *os << " }";
}

namespace {

namespace fs = std::filesystem;
using testing::acl;
using E = testing::AclEntry;

// The store's own user reads and writes, so does the user the ACL names;
// the owning group, which the mask would let in, may not.
const std::string kNamedUser = acl({{E::UserObj, 6}, {E::User, 6, 1003}, {E::GroupObj, 0},
                                    {E::Mask, 6}, {E::Other, 0}});

// The bits a file gets where its ACL cannot be set: no user may do more
// than the ACL lets them, as the kernel reads it. Its group gets its group
// entry within the mask where the ACL counts, the group bits where the bits
// decide, and neither more than a named user gets; others no more than any
// named user or group.
TEST(BitsAlone, LetNoUserDoMoreThanTheAclDoes) {
  struct Case {
    const char* what;
    mode_t bits;
    std::optional<std::string> value;
    mode_t want;
  };
  const Case cases[] = {
      {"no ACL", 0640, std::nullopt, 0640},
      {"no mask", 0664, acl({{E::UserObj, 6}, {E::GroupObj, 6}, {E::Other, 4}}), 0664},
      {"a mask wider than the group", 0660, kNamedUser, 0600},
      {"a mask narrower than the group", 0640,
       acl({{E::UserObj, 6}, {E::GroupObj, 7}, {E::Group, 6, 2000}, {E::Mask, 4}, {E::Other, 0}}),
       0640},
      {"an empty mask, which counts for nothing: the bits", 0606,
       acl({{E::UserObj, 6}, {E::User, 6, 1003}, {E::GroupObj, 4}, {E::Mask, 0}, {E::Other, 6}}),
       0606},
      {"a named user below the group and others", 0664,
       acl({{E::UserObj, 6}, {E::User, 0, 1005}, {E::GroupObj, 6}, {E::Mask, 6}, {E::Other, 4}}),
       0600},
      {"a named group below others", 0664,
       acl({{E::UserObj, 6}, {E::GroupObj, 6}, {E::Group, 0, 2001}, {E::Mask, 6}, {E::Other, 4}}),
       0660},
      {"a cut ACL, which the kernel would not keep: the bits", 0660,
       kNamedUser.substr(0, kNamedUser.size() - 3), 0660},
      {"another version: the bits", 0640, "\x01\x00\x00\x00" + kNamedUser.substr(4), 0640},
  };
  for (const Case& c : cases) {
    struct stat st = {};
    st.st_mode = S_IFREG | c.bits;
    st.st_uid = 1001;
    st.st_gid = 2000;
    EXPECT_EQ(FileAccess::like(st, c.value).bits_alone(), c.want) << c.what;
  }
}

class MadeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whether the folder's file system keeps ACLs at all.
    if (!testing::set_acl(tmp.path(), acl({{E::UserObj, 7}, {E::GroupObj, 5}, {E::Other, 5}}),
                          true))
      GTEST_SKIP() << "this file system keeps no ACLs";
    ::removexattr(tmp.path().c_str(), "system.posix_acl_default");
  }
  // Makes `name` with `access`; its mode.
  mode_t make(const char* name, const FileAccess& access) {
    const int fd = make_file_at(AT_FDCWD, tmp.file(name).c_str(), O_WRONLY, access);
    EXPECT_GE(fd, 0) << name;
    struct stat st;
    ::fstat(fd, &st);
    ::close(fd);
    return st.st_mode & 07777;
  }
  testing::TempDir tmp;
};

TEST_F(MadeFiles, AReplacingFileKeepsTheAclOfTheFileItReplacesAndNoOther) {
  const fs::path shared = tmp.file("shared");
  const fs::path plain = tmp.file("plain");
  for (const fs::path& p : {shared, plain}) ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0640));
  ASSERT_TRUE(testing::set_acl(shared, kNamedUser));
  // A folder's default ACL gives every new file one: a file that replaces
  // one without an ACL must not come out with it.
  ASSERT_TRUE(testing::set_acl(
      tmp.path(), acl({{E::UserObj, 7}, {E::User, 7, 1004}, {E::GroupObj, 7}, {E::Mask, 7},
                       {E::Other, 7}}),
      true));
  EXPECT_EQ(make("like-shared", *FileAccess::of_file(shared)), 0660);
  EXPECT_EQ(access_acl_of(tmp.file("like-shared")), kNamedUser);
  EXPECT_EQ(make("like-plain", *FileAccess::of_file(plain)), 0640);
  EXPECT_EQ(access_acl_of(tmp.file("like-plain")), std::nullopt);
  // A new file made as the system makes any takes the folder's.
  make("fresh", FileAccess::fresh());
  EXPECT_NE(access_acl_of(tmp.file("fresh")), std::nullopt);
}

TEST_F(MadeFiles, ACopyTakesItsSourcesAclAndNotTheFoldersDefault) {
  const fs::path source = tmp.file("source");
  ::close(::open(source.c_str(), O_CREAT | O_WRONLY, 0640));
  ASSERT_TRUE(testing::set_acl(source, kNamedUser));
  // A default ACL that would let 1004 in, and the group whom the source
  // shuts out.
  ASSERT_TRUE(testing::set_acl(
      tmp.path(), acl({{E::UserObj, 7}, {E::User, 7, 1004}, {E::GroupObj, 7}, {E::Mask, 7},
                       {E::Other, 7}}),
      true));
  struct stat st;
  ASSERT_EQ(::stat(source.c_str(), &st), 0);
  const mode_t old = ::umask(002);
  const mode_t made = make("copy", FileAccess::from_source(st, access_acl_of(source)));
  ::umask(old);
  EXPECT_EQ(made, 0660);
  EXPECT_EQ(access_acl_of(tmp.file("copy")), kNamedUser);
}

// A file replaced by another user than its owner: the store's owner 1001,
// of group 2000, and the users who take its place. The owner's groups are
// not known (as for a user without an entry in the system's lists) unless
// a case says them.
constexpr uid_t kOwner = 1001;
constexpr gid_t kGroup = 2000;
const std::map<uid_t, std::vector<gid_t>> kGroupsOf = {
    {1002, {1002, kGroup}}, {1003, {1003, kGroup}}, {1005, {1005, 3000}}};

struct Carried {
  const char* what;
  mode_t bits;
  std::optional<std::string> acl;  // the replaced file's
  uid_t caller;
  std::optional<gid_t> group_got;  // where it is not kGroup
  std::optional<std::vector<gid_t>> owners_groups;
  mode_t want_bits;
  std::optional<std::string> want_acl;
};

TEST(CarriedTo, TheReplacedFilesAclGivesEveryUserWhatItHad) {
  const Carried cases[] = {
      {"shared with one user, who replaces it: the owner gets a named entry, the caller's goes",
       0664, acl({{E::UserObj, 6}, {E::User, 6, 1003}, {E::GroupObj, 0}, {E::Mask, 6},
                  {E::Other, 4}}),
       1003, {}, {}, 0664,
       acl({{E::UserObj, 6}, {E::User, 6, kOwner}, {E::GroupObj, 0}, {E::Mask, 6},
            {E::Other, 4}})},
      {"a caller let in through a named group; other entries stay as they were",
       0660, acl({{E::UserObj, 6}, {E::User, 4, 1006}, {E::GroupObj, 0}, {E::Group, 6, 3000},
                  {E::Mask, 6}, {E::Other, 0}}),
       1005, {}, {}, 0660,
       acl({{E::UserObj, 6}, {E::User, 6, kOwner}, {E::User, 4, 1006}, {E::GroupObj, 0},
            {E::Group, 6, 3000}, {E::Mask, 6}, {E::Other, 0}})},
      {"a mask that lets the owner's entry through keeps what it cuts",
       0660, acl({{E::UserObj, 6}, {E::User, 6, 1003}, {E::User, 7, 1006}, {E::GroupObj, 4},
                  {E::Mask, 6}, {E::Other, 0}}),
       1003, {}, {}, 0660,
       acl({{E::UserObj, 6}, {E::User, 6, kOwner}, {E::User, 7, 1006}, {E::GroupObj, 4},
            {E::Mask, 6}, {E::Other, 0}})},
      {"a mask that would cut the owner's entry is widened, every entry cut to what it had",
       0640, acl({{E::UserObj, 6}, {E::User, 6, 1003}, {E::User, 7, 1006}, {E::GroupObj, 6},
                  {E::Mask, 4}, {E::Other, 0}}),
       1003, {}, {}, 0660,
       acl({{E::UserObj, 6}, {E::User, 6, kOwner}, {E::User, 4, 1006}, {E::GroupObj, 4},
            {E::Mask, 6}, {E::Other, 0}})},
      {"an owner whose groups each allow part of what it had: no one entry allows it all",
       0660, acl({{E::UserObj, 6}, {E::User, 6, 1003}, {E::GroupObj, 4}, {E::Group, 2, 3001},
                  {E::Mask, 6}, {E::Other, 0}}),
       1003, {}, std::vector<gid_t>{kOwner, kGroup, 3001}, 0660,
       acl({{E::UserObj, 6}, {E::User, 6, kOwner}, {E::GroupObj, 4}, {E::Group, 2, 3001},
            {E::Mask, 6}, {E::Other, 0}})},
      {"no ACL, an owner in the group, which gives it what it had", 0664, std::nullopt, 1002, {},
       std::vector<gid_t>{kOwner, kGroup}, 0664, std::nullopt},
      {"no ACL, an owner whose groups are not known", 0664, std::nullopt, 1002, {}, {}, 0664,
       acl({{E::UserObj, 6}, {E::User, 6, kOwner}, {E::GroupObj, 6}, {E::Mask, 6},
            {E::Other, 4}})},
      {"no ACL, an owner not in the group, which may only read", 0640, std::nullopt, 1002, {},
       std::vector<gid_t>{kOwner}, 0660,
       acl({{E::UserObj, 6}, {E::User, 6, kOwner}, {E::GroupObj, 4}, {E::Mask, 6},
            {E::Other, 0}})},
      {"no ACL, others give the owner what it had", 0666, std::nullopt, 1002, {},
       std::vector<gid_t>{kOwner}, 0666, std::nullopt},
      {"no ACL, a caller who may only read gets read and write", 0644, std::nullopt, 1002, {},
       std::vector<gid_t>{kOwner, kGroup}, 0664,
       acl({{E::UserObj, 6}, {E::User, 6, kOwner}, {E::GroupObj, 4}, {E::Mask, 6},
            {E::Other, 4}})},
      {"a group that could not be kept: the old one is named, the new one gets no more than "
       "others",
       0660, acl({{E::UserObj, 6}, {E::User, 6, 1005}, {E::GroupObj, 4}, {E::Mask, 6},
                  {E::Other, 0}}),
       1005, 1005, {}, 0660,
       acl({{E::UserObj, 6}, {E::User, 6, kOwner}, {E::GroupObj, 0}, {E::Group, 4, kGroup},
            {E::Mask, 6}, {E::Other, 0}})},
      {"a group that could not be kept, no ACL: the new one gets no more than every group",
       0664, std::nullopt, 1005, 1005, {}, 0664,
       acl({{E::UserObj, 6}, {E::User, 6, kOwner}, {E::GroupObj, 4}, {E::Group, 6, kGroup},
            {E::Mask, 6}, {E::Other, 4}})},
      {"a group that could not be kept, which had no more than others, needs no entry",
       0660, acl({{E::UserObj, 6}, {E::User, 6, 1005}, {E::GroupObj, 0}, {E::Mask, 6},
                  {E::Other, 0}}),
       1005, 1005, {}, 0660,
       acl({{E::UserObj, 6}, {E::User, 6, kOwner}, {E::GroupObj, 0}, {E::Mask, 6},
            {E::Other, 0}})},
      {"a group that could not be kept and had an entry of its own takes it",
       0664, acl({{E::UserObj, 6}, {E::User, 6, 1005}, {E::GroupObj, 6}, {E::Group, 2, 1005},
                  {E::Mask, 6}, {E::Other, 4}}),
       1005, 1005, {}, 0664,
       acl({{E::UserObj, 6}, {E::User, 6, kOwner}, {E::GroupObj, 2}, {E::Group, 6, kGroup},
            {E::Mask, 6}, {E::Other, 4}})},
      {"the only named entry was the caller's, and the group gives the owner what it had: bits",
       0660, acl({{E::UserObj, 6}, {E::User, 6, 1003}, {E::GroupObj, 7}, {E::Mask, 6},
                  {E::Other, 0}}),
       1003, {}, std::vector<gid_t>{kOwner, kGroup}, 0660, std::nullopt},
      {"an empty mask counts for nothing: what the bits give is carried", 0606,
       acl({{E::UserObj, 6}, {E::User, 6, 1003}, {E::GroupObj, 4}, {E::Mask, 0}, {E::Other, 6}}),
       1005, {}, {}, 0666,
       acl({{E::UserObj, 6}, {E::User, 6, kOwner}, {E::GroupObj, 0}, {E::Mask, 6},
            {E::Other, 6}})},
      {"an owner who could do less than others: a mask that would be empty is made read", 0006,
       std::nullopt, 1002, {}, std::vector<gid_t>{kOwner}, 0646,
       acl({{E::UserObj, 6}, {E::User, 0, kOwner}, {E::GroupObj, 0}, {E::Mask, 4},
            {E::Other, 6}})},
      {"the owner kept (root's call): as it was", 0660,
       acl({{E::UserObj, 6}, {E::User, 7, 1003}, {E::GroupObj, 0}, {E::Mask, 6}, {E::Other, 0}}),
       kOwner, {}, {}, 0660,
       acl({{E::UserObj, 6}, {E::User, 7, 1003}, {E::GroupObj, 0}, {E::Mask, 6}, {E::Other, 0}})},
      {"an ACL without an entry for others is left as it is", 0660,
       acl({{E::UserObj, 6}, {E::GroupObj, 6}}), 1002, {}, {}, 0660,
       acl({{E::UserObj, 6}, {E::GroupObj, 6}})},
  };
  for (const Carried& c : cases) {
    struct stat replaced = {};
    replaced.st_mode = S_IFREG | c.bits;
    replaced.st_uid = kOwner;
    replaced.st_gid = kGroup;
    const GroupsOf groups_of = [&c](uid_t uid) -> std::optional<std::vector<gid_t>> {
      if (uid == kOwner) return c.owners_groups;
      return kGroupsOf.at(uid);
    };
    const FileAccess got = FileAccess::like(replaced, c.acl)
                               .carried_to(c.caller, c.group_got.value_or(kGroup), groups_of);
    EXPECT_EQ(got.final_bits(), c.want_bits) << c.what;
    EXPECT_EQ(got.acl, c.want_acl) << c.what;
  }
}

// A copy of the owner's file (of group kGroup), made by `caller` into the
// group `group_got` under `umask`: the source's access carried over to the
// copy's owner and group, minus the umask, plus its owner's read and write.
struct Copied {
  const char* what;
  mode_t bits;
  std::optional<std::string> acl;  // the source's
  uid_t caller;
  gid_t group_got;
  mode_t umask;
  mode_t want_bits;
  std::optional<std::string> want_acl;
};

TEST(AsMade, ACopyGivesNoUserMoreThanTheSourceDid) {
  const std::string shut_out = acl({{E::UserObj, 6}, {E::User, 0, 1005}, {E::GroupObj, 6},
                                    {E::Mask, 6}, {E::Other, 4}});
  const Copied cases[] = {
      {"a named user shut out below others keeps its entry", 0664, shut_out, kOwner, kGroup, 002,
       0664, shut_out},
      {"the umask cuts every entry the mask limits, and others", 0664, shut_out, kOwner, kGroup,
       027, 0640,
       acl({{E::UserObj, 6}, {E::User, 0, 1005}, {E::GroupObj, 4}, {E::Mask, 4}, {E::Other, 0}})},
      {"a umask that leaves no one but the owner anything: bits alone", 0664, shut_out, kOwner,
       kGroup, 077, 0600, std::nullopt},
      {"a named group shut out below others", 0664,
       acl({{E::UserObj, 6}, {E::GroupObj, 6}, {E::Group, 0, 2001}, {E::Mask, 6}, {E::Other, 4}}),
       kOwner, kGroup, 002, 0664,
       acl({{E::UserObj, 6}, {E::GroupObj, 6}, {E::Group, 0, 2001}, {E::Mask, 6}, {E::Other, 4}})},
      {"an empty mask counts for nothing: the named user reads as others do", 0604,
       acl({{E::UserObj, 6}, {E::User, 6, 1003}, {E::GroupObj, 4}, {E::Mask, 0}, {E::Other, 4}}),
       kOwner, kGroup, 002, 0604, std::nullopt},
      {"a member's copy: the source's owner is named, with what it had", 0664, shut_out, 1002,
       kGroup, 002, 0664,
       acl({{E::UserObj, 6}, {E::User, 6, kOwner}, {E::User, 0, 1005}, {E::GroupObj, 6},
            {E::Mask, 6}, {E::Other, 4}})},
      {"a copy in its maker's group: that group gets no more than others", 0664, std::nullopt,
       1005, 1005, 002, 0664,
       acl({{E::UserObj, 6}, {E::User, 6, kOwner}, {E::GroupObj, 4}, {E::Group, 6, kGroup},
            {E::Mask, 6}, {E::Other, 4}})},
      {"the owning group shut out, the copy in its maker's group", 0604, std::nullopt, 1005, 1005,
       002, 0664,
       acl({{E::UserObj, 6}, {E::User, 6, kOwner}, {E::GroupObj, 0}, {E::Group, 0, kGroup},
            {E::Mask, 6}, {E::Other, 4}})},
  };
  const mode_t old = ::umask(0);
  for (const Copied& c : cases) {
    struct stat source = {};
    source.st_mode = S_IFREG | c.bits;
    source.st_uid = kOwner;
    source.st_gid = kGroup;
    ::umask(c.umask);
    const FileAccess got = FileAccess::from_source(source, c.acl).as_made(
        c.caller, c.group_got, [](uid_t uid) -> std::optional<std::vector<gid_t>> {
          if (uid == kOwner) return std::nullopt;
          return kGroupsOf.at(uid);
        });
    EXPECT_EQ(got.final_bits(), c.want_bits) << c.what;
    EXPECT_EQ(got.acl, c.want_acl) << c.what;
  }
  ::umask(old);
}

// A folder's lock file: read and write for whoever may write and search the
// folder, read for whoever may only search it, as the folder's ACL decides.
TEST(Locking, OpensForWritingForExactlyThoseWhoMayWriteAndSearchTheFolder) {
  struct Case {
    const char* what;
    mode_t bits;
    std::optional<std::string> acl;  // the folder's
    mode_t want_bits;
    std::optional<std::string> want_acl;
  };
  const Case cases[] = {
      {"a group folder", 02770, std::nullopt, 0660, std::nullopt},
      {"others who may only search read", 0751, std::nullopt, 0644, std::nullopt},
      {"write without search, or read alone, is nothing", 0726, std::nullopt, 0600,
       std::nullopt},
      {"named users and groups, each within the mask", 02770,
       acl({{E::UserObj, 7}, {E::User, 1, 1003}, {E::User, 7, 1005}, {E::GroupObj, 5},
            {E::Group, 7, 2001}, {E::Mask, 7}, {E::Other, 0}}),
       0660,
       acl({{E::UserObj, 6}, {E::User, 4, 1003}, {E::User, 6, 1005}, {E::GroupObj, 4},
            {E::Group, 6, 2001}, {E::Mask, 6}, {E::Other, 0}})},
      {"a mask that cuts write", 0750,
       acl({{E::UserObj, 7}, {E::User, 7, 1005}, {E::GroupObj, 7}, {E::Mask, 5}, {E::Other, 0}}),
       0640,
       acl({{E::UserObj, 6}, {E::User, 4, 1005}, {E::GroupObj, 4}, {E::Mask, 4}, {E::Other, 0}})},
      {"an empty mask counts for nothing", 0705,
       acl({{E::UserObj, 7}, {E::User, 7, 1005}, {E::GroupObj, 7}, {E::Mask, 0}, {E::Other, 5}}),
       0604, std::nullopt},
  };
  for (const Case& c : cases) {
    struct stat folder = {};
    folder.st_mode = S_IFDIR | c.bits;
    folder.st_uid = kOwner;
    folder.st_gid = kGroup;
    const FileAccess got = FileAccess::locking(folder, c.acl);
    EXPECT_EQ(got.final_bits(), c.want_bits) << c.what;
    EXPECT_EQ(got.acl, c.want_acl) << c.what;
    EXPECT_EQ(got.owner, kOwner) << c.what;
    EXPECT_EQ(got.group, kGroup) << c.what;
  }
}

// The owner's file in its group folder, which only it and user 1003 may
// read and write, and a file made to take its place by 1003 (in a forked
// child, as root may make one).
class MadeByAnotherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may make files as other users";
    ASSERT_EQ(::chown(folder.path().c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(::chmod(folder.path().c_str(), 02770), 0);
    ::close(::open(replaced.c_str(), O_CREAT | O_WRONLY, 0664));
    ASSERT_EQ(::chown(replaced.c_str(), kOwner, kGroup), 0);
    if (!testing::set_acl(replaced, kShared)) GTEST_SKIP() << "this file system keeps no ACLs";
  }
  const std::string kShared = acl({{E::UserObj, 6}, {E::User, 6, 1003}, {E::GroupObj, 0},
                                   {E::Mask, 6}, {E::Other, 4}});
  const testing::User kNamed{1003, 1003, {kGroup}};
  testing::TempDir folder{testing::reachable_by_any_user()};
  const fs::path replaced = folder.file("replaced");
  const fs::path made = folder.file("made");
};

TEST_F(MadeByAnotherUser, CarriesTheAclOverAndLeavesAFileThatHasItAlone) {
  const FileAccess access = *FileAccess::of_file(replaced);
  const int code = testing::as_user(kNamed, [&] {
    const int fd = make_file_at(AT_FDCWD, made.c_str(), O_RDWR, access);
    if (fd < 0) return 10;
    struct stat before, after;
    ::fstat(fd, &before);
    // A second look changes nothing, not even the time of the last change.
    give_access(fd, access);
    ::fstat(fd, &after);
    ::close(fd);
    return before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
                   before.st_ctim.tv_nsec == after.st_ctim.tv_nsec
               ? 0
               : 11;
  });
  ASSERT_EQ(code, 0);
  struct stat st;
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNamed.uid);
  EXPECT_EQ(st.st_gid, kGroup);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(access_acl_of(made), acl({{E::UserObj, 6}, {E::User, 6, kOwner}, {E::GroupObj, 0},
                                      {E::Mask, 6}, {E::Other, 4}}));
}

// Access as the kernel decides it, file by file: the owner 1001 of group
// 2000, a member of the group, users the ACLs name or not, and users in
// groups the ACLs name (3000), each opening the file for reading, writing
// and both.
const testing::User kUsersOfTheFile[] = {{kOwner, kOwner, {kGroup}},
                                         {1002, 1002, {kGroup}},
                                         {1003, 1003, {}},
                                         {1004, 1004, {kGroup, 3000}},
                                         {1005, 1005, {3000}},
                                         {1006, 1006, {}}};

// The requests that an open can ask: read, write, both.
constexpr uint8_t kOpenRequests = (1u << 0) | (1u << 04) | (1u << 02) | (1u << 06);

// What `user` may do with the file at `path`, as the kernel answers its
// opens.
Permission opened_as(const testing::User& user, const fs::path& path) {
  const int granted = testing::as_user(user, [&] {
    int got = 1;
    for (const auto& [asked, flags] : {std::pair{04, O_RDONLY}, {02, O_WRONLY}, {06, O_RDWR}}) {
      const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
      if (fd >= 0) got |= 1 << asked;
      ::close(fd);
    }
    return got;
  });
  EXPECT_GE(granted, 0);
  return Permission{static_cast<uint8_t>(granted)};
}

// permission_of, as far as opens ask.
Permission opens_of(const FileAccess& access, const testing::User& user) {
  std::vector<gid_t> groups = user.groups;
  groups.push_back(user.gid);
  return Permission{
      static_cast<uint8_t>(access.permission_of(user.uid, groups).granted & kOpenRequests)};
}

// Files of the owner 1001 and group 2000, each with its bits and ACL.
struct AclCase {
  const char* what;
  mode_t bits;
  std::optional<std::string> acl;
};
const AclCase kAclCases[] = {
    {"no ACL", 0640, std::nullopt},
    {"a named user within the mask", 0660,
     acl({{E::UserObj, 6}, {E::User, 6, 1003}, {E::GroupObj, 0}, {E::Mask, 6}, {E::Other, 0}})},
    // The kernel passes over the ACL: 1003 reads and writes as others, and
    // the group may do nothing (chmod g-rwx on a file with an ACL).
    {"an empty mask", 0606,
     acl({{E::UserObj, 6}, {E::User, 6, 1003}, {E::GroupObj, 4}, {E::Mask, 0}, {E::Other, 6}})},
    {"a mask narrower than its entries", 0640,
     acl({{E::UserObj, 6}, {E::User, 6, 1003}, {E::GroupObj, 6}, {E::Group, 6, 3000},
          {E::Mask, 4}, {E::Other, 0}})},
    // 1005 is in a group the ACL names, which gives less than others.
    {"a named group below others", 0644,
     acl({{E::UserObj, 6}, {E::GroupObj, 4}, {E::Group, 0, 3000}, {E::Mask, 4}, {E::Other, 4}})},
    // 1004 reads through one group and writes through the other, never both.
    {"groups that each allow a part", 0660,
     acl({{E::UserObj, 6}, {E::GroupObj, 4}, {E::Group, 2, 3000}, {E::Mask, 6}, {E::Other, 0}})},
};

class KernelAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may open files as other users";
    ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
  }
  // The file `name` of the owner 1001 and group 2000 that `c` describes.
  fs::path owners_file(const char* name, const AclCase& c) {
    const fs::path p = folder.file(name);
    ::close(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    EXPECT_EQ(::chown(p.c_str(), kOwner, kGroup), 0);
    EXPECT_EQ(::chmod(p.c_str(), c.bits), 0);
    if (c.acl && !testing::set_acl(p, *c.acl)) return {};
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.bits) << c.what;  // an ACL's mask is the group bits
    return p;
  }
  testing::TempDir folder{testing::reachable_by_any_user()};
};

TEST_F(KernelAccess, PermissionOfIsWhatTheKernelLetsEachUserDo) {
  for (const AclCase& c : kAclCases) {
    SCOPED_TRACE(c.what);
    const fs::path p = owners_file("f", c);
    if (p.empty()) GTEST_SKIP() << "this file system keeps no ACLs";
    const FileAccess access = *FileAccess::of_file(p);
    for (const testing::User& user : kUsersOfTheFile)
      EXPECT_EQ(opens_of(access, user), opened_as(user, p)) << "user " << user.uid;
    fs::remove(p);
  }
}

// Another user's file takes the place of the owner's (a compaction, a
// persisted catalog): every user may do with it exactly what it could with
// the file it replaces, as the kernel answers their opens, its maker aside,
// which may read and write it too. 1002 keeps the file's group; 1003 and
// 1005 may not, and the file keeps theirs.
TEST_F(KernelAccess, AFileAnotherUserPutInThePlaceOfOnesKeepsEveryUsersAccess) {
  for (const AclCase& c : kAclCases) {
    for (const testing::User& maker : {kUsersOfTheFile[1], kUsersOfTheFile[2],
                                       kUsersOfTheFile[4]}) {
      SCOPED_TRACE(fmt::format("{}, made by {}", c.what, maker.uid));
      const fs::path replaced = owners_file("replaced", c);
      if (replaced.empty()) GTEST_SKIP() << "this file system keeps no ACLs";
      const fs::path made = folder.file("made");
      const FileAccess access = *FileAccess::of_file(replaced);
      ASSERT_EQ(testing::as_user(maker, [&] {
                  const int fd = make_file_at(AT_FDCWD, made.c_str(), O_RDWR, access);
                  ::close(fd);
                  return fd >= 0 ? 0 : 1;
                }),
                0);
      for (const testing::User& user : kUsersOfTheFile) {
        const Permission before = opened_as(user, replaced);
        const Permission want =
            user.uid == maker.uid
                ? Permission{static_cast<uint8_t>(Permission::up_to(before.widest() | 06).granted &
                                                  kOpenRequests)}
                : before;
        EXPECT_EQ(opened_as(user, made), want) << "user " << user.uid;
      }
      fs::remove(replaced);
      fs::remove(made);
    }
  }
}

}  // namespace
}  // namespace kestrava
