#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_name.h"
#include "store/open_checks.h"

#include "store/create_files.h"
#include "store/store.h"
#include "testing/temp_dir.h"
#include "testing/users.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using K = TimeSeriesError::Kind;

fs::path catalog_of(const fs::path& p) { return append_to_file_name(p, ".sqlite"); }

void make_store(const fs::path& p) {
  auto s = Store::create_with_catalog(p, false, CompressionPolicy::none(), CatalogMode::Attached);
  ASSERT_TRUE(s) << s.error().to_string();
}

// The names in `dir` with their sizes: what a failed call must leave as it was.
std::set<std::pair<std::string, uintmax_t>> listing(const fs::path& dir) {
  std::set<std::pair<std::string, uintmax_t>> out;
  for (const auto& e : testing::entries(dir)) {
    std::error_code ec;
    const uintmax_t size = e.is_regular_file() ? e.file_size() : 0;
    out.emplace(e.path().filename().string(), ec ? 0 : size);
  }
  return out;
}

// Runs `body` in a child process that is killed after `seconds`: a call that
// blocks fails the test instead of hanging it. The child's exit code is
// body's result; -1 means it was killed.
int in_child(const std::function<int()>& body, unsigned seconds = 20) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(seconds);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

enum class Special { Fifo, Socket, Directory };

const char* kind_words(Special s) {
  switch (s) {
    case Special::Fifo: return "a FIFO (named pipe)";
    case Special::Socket: return "a socket";
    case Special::Directory: return "a directory";
  }
  return "";
}

void make_special(const fs::path& p, Special s) {
  switch (s) {
    case Special::Fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); return;
    case Special::Directory: fs::create_directory(p); return;
    case Special::Socket: {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(p.native().size(), sizeof(addr.sun_path));
      std::copy(p.native().begin(), p.native().end(), addr.sun_path);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
      ::close(fd);
      return;
    }
  }
}

// Which of a store's paths holds the special file.
enum class Where { ArrayFile, Catalog, CatalogWal };

TEST(SpecialFileAtStorePath, IsRefusedAtOnceNamingPathAndKind) {
  for (Where where : {Where::ArrayFile, Where::Catalog, Where::CatalogWal}) {
    for (Special special : {Special::Fifo, Special::Socket, Special::Directory}) {
      for (bool read_only : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "where " << int(where) << " kind "
                                          << kind_words(special) << " read_only " << read_only);
        testing::TempDir dir;
        // Short names: a socket's path has a small limit.
        const fs::path p = dir.file("s.h5");
        fs::path target;
        if (where == Where::ArrayFile) {
          target = p;
        } else {
          make_store(p);
          target = catalog_of(p);
          if (where == Where::CatalogWal) target = append_to_file_name(target, "-wal");
          fs::remove(target);
        }
        make_special(target, special);
        const auto before = listing(dir.path());
        const int code = in_child([&] {
          auto opened = Store::open_with_catalog(p, read_only, CatalogMode::Attached);
          if (opened) return 10;
          const TimeSeriesError& e = opened.error();
          if (!e.is(K::Io)) return 11;
          if (e.text().find(target.string()) == std::string::npos) return 12;
          if (e.text().find(kind_words(special)) == std::string::npos) return 13;
          return 0;
        });
        EXPECT_EQ(code, 0) << "(10 opened, 11 wrong class, 12 path not named, 13 kind not "
                              "named, -1 blocked)";
        EXPECT_EQ(listing(dir.path()), before);
      }
    }
  }
}

TEST(SpecialFileAtStorePath, OpenWithoutCatalogAndOpenCopyRefuseAFifoToo) {
  testing::TempDir dir;
  const fs::path p = dir.file("s.h5");
  make_special(p, Special::Fifo);
  const int code = in_child([&] {
    auto a = Store::open_without_catalog(p, CatalogMode::Attached);
    auto b = Store::open_copy(p, dir.file("copy.h5"), CatalogMode::Attached);
    return !a && a.error().is(K::Io) && !b && b.error().is(K::Io) ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(dir.file("copy.h5")));
}

TEST(FailedOpen, MissingCatalogLeavesTheDirectoryAsItWasAndRecoveryWorks) {
  for (CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
    testing::TempDir dir;
    const fs::path p = dir.file("store.h5");
    make_store(p);
    fs::remove(catalog_of(p));
    const auto before = listing(dir.path());
    for (int attempt = 0; attempt < 2; ++attempt) {
      for (bool read_only : {false, true}) {
        auto opened = Store::open_with_catalog(p, read_only, mode);
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().is(K::MismatchedArtifact)) << opened.error().to_string();
        EXPECT_EQ(listing(dir.path()), before);
      }
    }
    auto recovered = Store::open_without_catalog(p, CatalogMode::Attached);
    EXPECT_TRUE(recovered) << recovered.error().to_string();
  }
}

TEST(FailedOpen, ForeignArrayFileWithoutCatalogLeavesNoCatalog) {
  testing::TempDir dir;
  const fs::path p = dir.file("store.h5");
  {
    std::ofstream out(p);
    out << "not an array file";
  }
  const auto before = listing(dir.path());
  EXPECT_FALSE(Store::open_with_catalog(p, false, CatalogMode::Attached));
  EXPECT_FALSE(Store::open_without_catalog(p, CatalogMode::Attached));
  EXPECT_EQ(listing(dir.path()), before);
}

// A failed call takes away the catalog it made, with that catalog's logs,
// and nothing else: not a file another process put at the name since, not
// the logs beside a catalog that was there before.
TEST(FailedOpen, TakesAwayOnlyTheCatalogItMadeItself) {
  const fs::path names[] = {"s.h5.sqlite", "s.h5.sqlite-wal", "s.h5.sqlite-shm"};
  struct Case {
    std::string name;
    bool noted;        // the call made the catalog
    bool replaced;     // another file took the catalog's name since
    bool removed;      // what the call's failure leaves: all gone, or all kept
  };
  const Case cases[] = {
      {"the call's own catalog", true, false, true},
      {"a catalog put at the name since", true, true, false},
      {"a catalog that was there", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    store::NewStoreFiles made(dir.file("s.h5"));
    if (c.noted) {
      Status catalog_made = made.make_catalog(FileAccess::fresh());
      ASSERT_TRUE(catalog_made) << catalog_made.error().to_string();
    }
    if (c.replaced || !c.noted) {
      fs::remove(dir.file("s.h5.sqlite"));
      std::ofstream(dir.file("s.h5.sqlite")) << "x";
    }
    for (const fs::path& n : names) std::ofstream(dir.path() / n, std::ios::app) << "x";
    made.remove_new();
    for (const fs::path& n : names) EXPECT_EQ(fs::exists(dir.path() / n), !c.removed) << n;
  }
}

TEST(ArrayOpenFailure, ALockHeldElsewhereIsReportedAsInUse) {
  testing::TempDir dir;
  const fs::path p = dir.file("store.h5");
  make_store(p);
  // A lock on another open file description conflicts as another
  // process's would.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  for (bool read_only : {false, true}) {
    auto opened = Store::open_with_catalog(p, read_only, CatalogMode::Attached);
    ASSERT_FALSE(opened);
    const TimeSeriesError& e = opened.error();
    EXPECT_TRUE(e.is(K::Io)) << e.to_string();
    EXPECT_EQ(e.code(), EWOULDBLOCK);
    EXPECT_THAT(e.text(), HasSubstr(p.string() + " is in use by another process"));
    EXPECT_THAT(e.text(), HasSubstr("libhdf5 reported: "));
  }
  ::close(fd);
  EXPECT_TRUE(Store::open_with_catalog(p, false, CatalogMode::Attached));
}

TEST(ArrayOpenFailure, NothingToExplainForAnOpenableUnlockedFile) {
  testing::TempDir dir;
  const fs::path p = dir.file("store.h5");
  make_store(p);
  EXPECT_FALSE(store::explain_array_open_failure(p, true, "detail"));
  EXPECT_FALSE(store::explain_array_open_failure(dir.file("absent"), false, "detail"));
}

// Permission is only missing for a process that is not root: the check runs
// in a child that gives up root first where the test runs as root. Its files
// lie where that child can reach them, wherever the build tree is.
TEST(ArrayOpenFailure, MissingPermissionIsNamed) {
  testing::TempDir dir(testing::reachable_by_any_user());
  const fs::path p = dir.file("store.h5");
  make_store(p);
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const int code = testing::as_user(testing::kNobody, [&] {
    auto opened = Store::open_with_catalog(p, false, CatalogMode::Attached);
    if (opened) return 10;
    const TimeSeriesError& e = opened.error();
    if (!e.is(K::Io) || e.code() != EACCES) return 11;
    const std::string want = "cannot open the store's array file " + p.string() + " for writing";
    if (e.text().find(want) == std::string::npos) return 12;
    if (e.text().find("libhdf5 reported: ") == std::string::npos) return 13;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kestrava
