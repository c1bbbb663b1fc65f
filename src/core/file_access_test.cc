#include "file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/acl.h"
#include "testing/temp_dir.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
using testing::acl;
using E = testing::AclEntry;

// The store's own user reads and writes, so does the user the ACL names;
// the owning group, which the mask would let in, may not.
const std::string kNamedUser = acl({{E::UserObj, 6}, {E::User, 6, 1003}, {E::GroupObj, 0},
                                    {E::Mask, 6}, {E::Other, 0}});

TEST(AclOwningGroupBits, AreTheGroupEntryWithinTheMask) {
  struct Case {
    const char* what;
    std::string value;
    std::optional<mode_t> bits;
  };
  const Case cases[] = {
      {"no mask", acl({{E::UserObj, 6}, {E::GroupObj, 6}, {E::Other, 4}}), 06},
      {"a mask wider than the group", kNamedUser, 0},
      {"a mask narrower than the group",
       acl({{E::UserObj, 6}, {E::GroupObj, 7}, {E::Group, 6, 2000}, {E::Mask, 4}, {E::Other, 0}}),
       04},
      {"no group entry", acl({{E::UserObj, 6}, {E::Other, 0}}), std::nullopt},
      {"a cut entry", kNamedUser.substr(0, kNamedUser.size() - 3), std::nullopt},
      {"another version", "\x01\x00\x00\x00" + kNamedUser.substr(4), std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(acl_owning_group_bits(c.value), c.bits) << c.what;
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

TEST_F(MadeFiles, ACopysGroupBitsAreTheSourcesGroupEntryNotItsMask) {
  const fs::path source = tmp.file("source");
  ::close(::open(source.c_str(), O_CREAT | O_WRONLY, 0640));
  ASSERT_TRUE(testing::set_acl(source, kNamedUser));
  struct stat st;
  ASSERT_EQ(::stat(source.c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 0777, 0660u);  // the mask shows as the group's bits
  const mode_t old = ::umask(002);
  const mode_t made = make("copy", FileAccess::from_source(st, access_acl_of(source)));
  ::umask(old);
  EXPECT_EQ(made, 0600);
  EXPECT_EQ(access_acl_of(tmp.file("copy")), std::nullopt);
}

}  // namespace
}  // namespace kestrava
