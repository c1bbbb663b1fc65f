#include "metadata/sqlite/vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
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
  Steps() = default;
  // Watching the database `db` with another process's reader `other`.
  Steps(fs::path at, OtherReader* reader) : db(std::move(at)), other(reader) {}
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

// A writer's connection to `db` that readies its logs through `steps`.
sqlite::Connection writer_keeping_logs(const fs::path& db, Steps& steps) {
  auto conn = sqlite::Connection::open(db.native(), sqlite::OpenMode::ReadWrite, false);
  if (!conn) throw std::runtime_error(conn.error().to_string());
  if (!sqlite::keep_logs_for_writing(conn->raw(), steps))
    throw std::runtime_error("the writer keeps no logs");
  return std::move(*conn);
}

// The writer's first lock holds the database alone while its logs are
// readied, and until it holds them: another process's connection meanwhile
// finds the database busy, and reads it once the writer lets it in.
TEST(CatalogVfs, AWritersFirstLockReadiesTheLogsAloneAndLetsOthersInOnceItHoldsThem) {
  testing::TempDir tmp;
  const fs::path db = database_without_its_log(tmp);
  OtherReader other(db);
  Steps steps(db, &other);
  sqlite::Connection conn = writer_keeping_logs(db, steps);
  EXPECT_EQ(rows_of(conn), "7;");
  EXPECT_EQ(steps.seen, (std::vector<std::string>{"alone; another process: busy",
                                                  "let in; logs there: 1"}));
  EXPECT_EQ(other.reads(), "7");
  EXPECT_FALSE(steps.refusal);
}

// What a testing::Holder takes: a connection of its own to `db` (through the
// system's VFS) that has read it and stays open.
std::function<bool()> connected_to(const fs::path& db) {
  return [db] {
    static sqlite3* held = nullptr;
    sqlite3_stmt* stmt = nullptr;
    return sqlite3_open_v2(db.c_str(), &held, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(held, "SELECT x FROM t", -1, &stmt, nullptr) == SQLITE_OK &&
           sqlite3_step(stmt) == SQLITE_ROW && sqlite3_finalize(stmt) == SQLITE_OK;
  };
}

// Where another connection has the database open, nothing is readied: the
// logs are checked, and a refusal keeps the writer waiting as for any busy
// database, then refuses its statement, the refusal kept.
TEST(CatalogVfs, WhereAnotherConnectionIsInTheLogsAreOnlyChecked) {
  testing::TempDir tmp;
  const fs::path db = database_without_its_log(tmp);
  const testing::Holder other(connected_to(db));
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

// A connection that is to hold the database alone to the end waits while
// another connection has it open, without asking whether it may share the
// logs, and is refused busy should the wait end first; once it has the
// database alone, it keeps every other connection out after SQLite opened
// its logs, until the engine ends the hold.
TEST(CatalogVfs, AConnectionHeldAloneToTheEndWaitsForOthersAndKeepsThemOutUntilTheEngineEndsIt) {
  testing::TempDir tmp;
  const fs::path db = database_without_its_log(tmp);
  OtherReader other(db);
  {
    const testing::Holder holder(connected_to(db));
    ASSERT_TRUE(holder.took());
    Steps steps;
    steps.alone_to_the_end = true;
    auto conn = sqlite::Connection::open(db.native(), sqlite::OpenMode::ReadWrite, false);
    ASSERT_TRUE(conn) << conn.error().to_string();
    ASSERT_TRUE(conn->set_busy_timeout(50));
    ASSERT_TRUE(sqlite::keep_logs_for_writing(conn->raw(), steps));
    EXPECT_THAT(rows_of(*conn), ::testing::HasSubstr("database is locked"));
    EXPECT_TRUE(steps.seen.empty());
    EXPECT_FALSE(steps.refusal);
  }
  Steps steps(db, &other);
  steps.alone_to_the_end = true;
  sqlite::Connection conn = writer_keeping_logs(db, steps);
  EXPECT_EQ(rows_of(conn), "7;");
  EXPECT_TRUE(fs::exists(db.native() + "-wal"));
  EXPECT_EQ(other.reads(), "busy");
  EXPECT_EQ(steps.seen, std::vector<std::string>{"alone; another process: busy"});
  sqlite::stop_keeping_logs(conn.raw());
  EXPECT_EQ(other.reads(), "7");
  EXPECT_EQ(steps.seen, (std::vector<std::string>{"alone; another process: busy",
                                                  "let in; logs there: 1"}));
}

// A database in rollback mode holding the rows 7 and 8, the 8 written by a
// transaction killed after it wrote the database and before it let go of
// its journal: a hot journal, which must be rolled back to the 7 alone.
fs::path database_with_a_hot_journal(const testing::TempDir& tmp) {
  const fs::path db = tmp.file("hot.sqlite");
  {
    auto conn = sqlite::Connection::open(db.native(), sqlite::OpenMode::ReadWriteCreate, false);
    EXPECT_TRUE(conn && conn->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (7);"));
  }
  const pid_t child = ::fork();
  if (child == 0) {
    static sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs killing = *base;
    killing.zName = "killed-at-journal-deletion";
    killing.xDelete = [](sqlite3_vfs*, const char* name, int sync_dir) {
      if (std::string_view(name).ends_with("-journal")) ::_exit(77);
      return base->xDelete(base, name, sync_dir);
    };
    sqlite3_vfs_register(&killing, 0);
    sqlite3* conn = nullptr;
    sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, killing.zName);
    sqlite3_exec(conn, "INSERT INTO t VALUES (8)", nullptr, nullptr, nullptr);
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 77);
  EXPECT_TRUE(fs::exists(db.native() + "-journal"));
  return db;
}

// SQLite's test of a hot journal asks whether another connection holds the
// reserved lock: a writer holding the database alone answers for the
// others, none of whom can hold it, never for its own raised lock, so the
// journal is rolled back, and the database is held alone through the
// switch to the write-ahead log until the logs are open.
TEST(CatalogVfs, AWriterHoldingTheDatabaseAloneRollsBackAHotJournal) {
  testing::TempDir tmp;
  const fs::path db = database_with_a_hot_journal(tmp);
  OtherReader other(db);
  Steps steps(db, &other);
  sqlite::Connection conn = writer_keeping_logs(db, steps);
  EXPECT_EQ(rows_of(conn), "7;");
  EXPECT_FALSE(fs::exists(db.native() + "-journal"));
  // Still rollback mode, between statements: held alone all the same.
  EXPECT_EQ(other.reads(), "busy");
  ASSERT_TRUE(conn.execute_batch("PRAGMA journal_mode=WAL; INSERT INTO t VALUES (9);"));
  EXPECT_EQ(steps.seen, (std::vector<std::string>{"alone; another process: busy",
                                                  "let in; logs there: 1"}));
  EXPECT_EQ(other.reads(), "7");
}

// The engine ends the hold where SQLite opens no log: a database that stays
// in rollback mode lets others in once the engine is done with it.
TEST(CatalogVfs, TheEngineLetsOthersInWhereTheDatabaseStaysInRollbackMode) {
  testing::TempDir tmp;
  const fs::path db = tmp.file("r.sqlite");
  {
    auto conn = sqlite::Connection::open(db.native(), sqlite::OpenMode::ReadWriteCreate, false);
    ASSERT_TRUE(conn && conn->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (7);"));
  }
  OtherReader other(db);
  Steps steps;
  sqlite::Connection conn = writer_keeping_logs(db, steps);
  EXPECT_EQ(rows_of(conn), "7;");
  EXPECT_EQ(other.reads(), "busy");
  sqlite::stop_keeping_logs(conn.raw());
  EXPECT_EQ(other.reads(), "7");
  EXPECT_EQ(rows_of(conn), "7;");
}

// Outside a log's open through this VFS, SQLite's own calls that give a new
// log its database's bits act as they do without it: a log that another
// VFS's connection makes under umask 077 beside a 0640 database ends 0640.
TEST(CatalogVfs, OutsideItsOwnOpensSqlitesOwnGivingOfBitsActs) {
  testing::TempDir tmp;
  const fs::path db = tmp.file("u.sqlite");
  ::close(::open(db.c_str(), O_CREAT | O_WRONLY, 0640));
  ASSERT_EQ(::chmod(db.c_str(), 0640), 0);
  // Registers this VFS, and with it its calls.
  (void)sqlite::vfs_name(sqlite::Vfs::Locked);
  const mode_t old = ::umask(077);
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, "unix"), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(conn, "PRAGMA journal_mode=WAL; CREATE TABLE t (x);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((db.native() + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  sqlite3_close_v2(conn);
}

// SQLite opens a log it finds without O_NONBLOCK or O_NOFOLLOW: where
// something other than a regular file lies at a log's name, a connection
// through this VFS never opens it (it would block on a FIFO for good, and
// read and write another file through a link), and fails instead, whether
// it writes or reads; a linked file stays as it was.
TEST(CatalogVfs, NoLogNameHoldingSomethingOtherThanARegularFileIsOpened) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    for (const char* kind : {"a FIFO", "a directory", "a link to a file"}) {
      for (sqlite::Vfs vfs : {sqlite::Vfs::Locked, sqlite::Vfs::Unlocked}) {
        // A reader never maps a "-shm".
        if (vfs == sqlite::Vfs::Unlocked && std::string_view(suffix) == "-shm") continue;
        const bool writer = vfs == sqlite::Vfs::Locked;
        SCOPED_TRACE(::testing::Message() << kind << " at " << suffix
                                          << (writer ? ", a writer" : ", a reader"));
        testing::TempDir tmp;
        const fs::path db = database_without_its_log(tmp);
        const fs::path log = db.native() + suffix;
        const fs::path linked = tmp.file("linked");
        std::ofstream(linked) << std::string(4096, 'x');
        if (std::string_view(kind) == "a FIFO") {
          ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
        } else if (std::string_view(kind) == "a directory") {
          fs::create_directory(log);
        } else {
          fs::create_symlink(linked, log);
        }
        const pid_t child = ::fork();
        if (child == 0) {
          ::alarm(10);
          auto conn = sqlite::Connection::open(
              db.native(), writer ? sqlite::OpenMode::ReadWrite : sqlite::OpenMode::ReadOnly,
              false, vfs);
          if (conn && !writer && !conn->execute_batch("PRAGMA locking_mode=EXCLUSIVE;"))
            ::_exit(0);
          ::_exit(!conn || rows_of(*conn).starts_with("failed: ") ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << "blocked";
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "it was read";
        EXPECT_EQ(testing::read_bytes(linked), std::string(4096, 'x'));
      }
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
