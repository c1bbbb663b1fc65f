#include "metadata/sqlite/vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_access.h"
#include "metadata/sqlite/connection.h"
#include "testing/acl.h"
#include "testing/temp_dir.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
using E = testing::AclEntry;
using ::testing::Contains;

// What a log was at the moment it was made.
struct Made {
  mode_t mode;
  gid_t group;
  std::optional<std::string> acl;
  friend bool operator==(const Made&, const Made&) = default;
};

TEST(CatalogVfs, TheLogsSqliteNeedsAreMadeWithTheDatabasesAccessWhateverTheUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file a group it is not in";
  testing::TempDir tmp;
  const fs::path db = tmp.file("s.h5.sqlite");
  ::close(::open(db.c_str(), O_CREAT | O_WRONLY, 0640));
  ASSERT_EQ(::chown(db.c_str(), 1001, 2000), 0);
  const std::string acl = testing::acl(
      {{E::UserObj, 6}, {E::User, 4, 1003}, {E::GroupObj, 4}, {E::Mask, 4}, {E::Other, 0}});
  const bool acls = testing::set_acl(db, acl);
  std::map<std::string, Made> made;
  sqlite::set_log_made_hook([&](std::string_view path) {
    struct stat st;
    ASSERT_EQ(::stat(std::string(path).c_str(), &st), 0);
    made[fs::path(path).filename()] =
        Made{st.st_mode & 07777, st.st_gid, access_acl_of(fs::path(path))};
  });
  const mode_t old = ::umask(077);
  {
    auto conn = sqlite::Connection::open(db.native(), sqlite::OpenMode::ReadWrite, false);
    ASSERT_TRUE(conn) << conn.error().to_string();
    ASSERT_TRUE(conn->execute_batch(
        "PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  }
  ::umask(old);
  sqlite::set_log_made_hook({});
  const Made expected{0640, 2000, acls ? std::optional(acl) : std::nullopt};
  EXPECT_THAT(made, Contains(std::pair<const std::string, Made>("s.h5.sqlite-wal", expected)));
  EXPECT_THAT(made, Contains(std::pair<const std::string, Made>("s.h5.sqlite-shm", expected)));
  for (const auto& [name, what] : made) EXPECT_EQ(what, expected) << name;
}

}  // namespace
}  // namespace kestrava
