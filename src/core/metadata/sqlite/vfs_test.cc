#include "metadata/sqlite/vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_access.h"
#include "metadata/sqlite/connection.h"
#include "testing/acl.h"
#include "testing/holder.h"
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

// A database in write-ahead-log mode holding one row, its log moved into it
// and gone: a "-wal" that another program took away.
fs::path database_without_its_log(const testing::TempDir& tmp) {
  const fs::path db = tmp.file("c.sqlite");
  {
    auto conn = sqlite::Connection::open(db.native(), sqlite::OpenMode::ReadWriteCreate, false);
    EXPECT_TRUE(conn && conn->execute_batch(
                            "PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (7);"));
  }
  EXPECT_FALSE(fs::exists(db.native() + "-wal"));
  return db;
}

// The rows of `t` as a connection `conn` reads them, or "failed: ...".
std::string rows_of(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT x FROM t");
  if (!stmt) return "failed: " + stmt.error().to_string();
  std::string out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return "failed: " + row.error().to_string();
    if (!*row) return out;
    out += std::to_string(*stmt->get_i64(0)) + ";";
  }
}

// A reader makes no log: one that is not there reads as empty, and the
// database as it stands is read.
TEST(CatalogVfs, AReaderReadsAMissingLogAsEmptyAndMakesNothing) {
  testing::TempDir tmp;
  const fs::path db = database_without_its_log(tmp);
  auto conn = sqlite::Connection::open(db.native(), sqlite::OpenMode::ReadOnly, false,
                                       sqlite::Vfs::Unlocked);
  ASSERT_TRUE(conn) << conn.error().to_string();
  ASSERT_TRUE(conn->execute_batch("PRAGMA locking_mode=EXCLUSIVE;"));
  EXPECT_EQ(rows_of(*conn), "7;");
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(tmp.path()), {}),
            std::vector<fs::path>{db});
}

// Another process that reads `db` through the system's own VFS, without
// waiting for a busy database, each time it is asked: forked before this
// process opens the database, so that it shares none of SQLite's state of
// it (which a process forked later would copy, locks held included).
class OtherReader {
 public:
  explicit OtherReader(const fs::path& db) {
    int ask[2], answer[2];
    if (::pipe(ask) != 0 || ::pipe(answer) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ask[1]);
      ::close(answer[0]);
      char c;
      while (::read(ask[0], &c, 1) == 1) {
        const std::string got = read_once(db) + "\n";
        if (::write(answer[1], got.data(), got.size()) < 0) break;
      }
      ::_exit(0);
    }
    ::close(ask[0]);
    ::close(answer[1]);
    ask_ = ask[1];
    answer_ = answer[0];
  }
  ~OtherReader() {
    ::close(ask_);
    ::close(answer_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // "busy", or the rows it read.
  std::string reads() {
    if (::write(ask_, "r", 1) != 1) return "no reader";
    std::string line;
    char c;
    while (::read(answer_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  static std::string read_once(const fs::path& db) {
    sqlite3* other = nullptr;
    std::string out = "cannot open";
    if (sqlite3_open_v2(db.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      int rc = sqlite3_prepare_v2(other, "SELECT x FROM t", -1, &stmt, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
      out = rc == SQLITE_ROW            ? std::to_string(sqlite3_column_int64(stmt, 0))
            : (rc & 0xff) == SQLITE_BUSY ? "busy"
                                         : sqlite3_errstr(rc);
      sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(other);
    return out;
  }

  pid_t pid_ = -1;
  int ask_ = -1, answer_ = -1;
};

// What a writer's connection did with its logs, step by step.
struct Steps : sqlite::LogsForWriting {
  std::vector<std::string> seen;
  fs::path db;
  OtherReader* other = nullptr;
  std::optional<TimeSeriesError> refuse_shared;
  Status ready_alone() override {
    seen.push_back("alone; another process: " + (other ? other->reads() : "-"));
    return {};
  }
  Status check_shared() override {
    seen.push_back("shared");
    if (refuse_shared) return fail(*refuse_shared);
    return {};
  }
  void shared() override {
    seen.push_back("let in; logs there: " +
                   std::to_string(fs::exists(db.native() + "-wal") &&
                                  fs::exists(db.native() + "-shm")));
  }
};

// The writer's first lock holds the database alone while its logs are
// readied, and until it holds them: another process's connection meanwhile
// finds the database busy, and reads it once the writer lets it in.
TEST(CatalogVfs, AWritersFirstLockReadiesTheLogsAloneAndLetsOthersInOnceItHoldsThem) {
  testing::TempDir tmp;
  const fs::path db = database_without_its_log(tmp);
  OtherReader other(db);
  Steps steps;
  steps.db = db;
  steps.other = &other;
  auto conn = sqlite::Connection::open(db.native(), sqlite::OpenMode::ReadWrite, false);
  ASSERT_TRUE(conn) << conn.error().to_string();
  ASSERT_TRUE(sqlite::keep_logs_for_writing(conn->raw(), steps));
  EXPECT_EQ(rows_of(*conn), "7;");
  EXPECT_EQ(steps.seen, (std::vector<std::string>{"alone; another process: busy",
                                                  "let in; logs there: 1"}));
  EXPECT_EQ(other.reads(), "7");
  EXPECT_FALSE(steps.refusal);
}

// Where another connection has the database open, nothing is readied: the
// logs are checked, and a refusal keeps the writer waiting as for any busy
// database, then refuses its statement, the refusal kept.
TEST(CatalogVfs, WhereAnotherConnectionIsInTheLogsAreOnlyChecked) {
  testing::TempDir tmp;
  const fs::path db = database_without_its_log(tmp);
  const testing::Holder other([&] {
    static sqlite3* held = nullptr;
    sqlite3_stmt* stmt = nullptr;
    return sqlite3_open_v2(db.c_str(), &held, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(held, "SELECT x FROM t", -1, &stmt, nullptr) == SQLITE_OK &&
           sqlite3_step(stmt) == SQLITE_ROW && sqlite3_finalize(stmt) == SQLITE_OK;
  });
  ASSERT_TRUE(other.took());
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused);
    Steps steps;
    steps.db = db;
    if (refused) steps.refuse_shared = TimeSeriesError::io("in use", EWOULDBLOCK);
    auto conn = sqlite::Connection::open(db.native(), sqlite::OpenMode::ReadWrite, false);
    ASSERT_TRUE(conn) << conn.error().to_string();
    ASSERT_TRUE(conn->set_busy_timeout(50));
    ASSERT_TRUE(sqlite::keep_logs_for_writing(conn->raw(), steps));
    const std::string read = rows_of(*conn);
    if (refused) {
      EXPECT_THAT(read, ::testing::HasSubstr("failed"));
      ASSERT_TRUE(steps.refusal);
      EXPECT_EQ(steps.refusal->code(), EWOULDBLOCK);
      EXPECT_THAT(steps.seen, ::testing::Each(std::string("shared")));
    } else {
      EXPECT_EQ(read, "7;");
      EXPECT_EQ(steps.seen, std::vector<std::string>{"shared"});
    }
  }
}

// A connection of another VFS has no logs kept for it: refused, not ignored.
TEST(CatalogVfs, OnlyAConnectionThroughThisVfsKeepsLogs) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  Steps steps;
  EXPECT_FALSE(sqlite::keep_logs_for_writing(db, steps));
  sqlite3_close_v2(db);
}

}  // namespace
}  // namespace kestrava
