#include "store/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <span>

#include <gtest/gtest.h>

#include "file_name.h"
#include "file_locks.h"
#include "held_file.h"
#include "testing/cwd.h"
#include "testing/holder.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/users.h"

namespace kestrava::store {
namespace {

namespace fs = std::filesystem;
using K = TimeSeriesError::Kind;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

using testing::InDirectory;

TEST(PathComponents, ComparesAsStoresAreToldApart) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"a/b", "a//b", true},      {"a/b", "a/b/", true},     {"a/./b", "a/b", true},
      {"/x/./y", "/x/y", true},   {"a/b/.", "a/b", true},    {"./a", "a", false},
      {"a/../b", "b", false},     {"/a", "a", false},        {"a/b", "a/c", false},
      {"//a", "/a", true},        {"", "", true},            {".", "./", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(same_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(PathComponents, ParentDropsOnlyTheLastComponent) {
  EXPECT_EQ(parent_of("a/b"), fs::path("a"));
  EXPECT_EQ(parent_of("a//b/"), fs::path("a"));
  EXPECT_EQ(parent_of("x"), fs::path(""));
  EXPECT_EQ(parent_of("/x"), fs::path("/"));
  EXPECT_EQ(parent_of("a/.."), fs::path("a"));
  EXPECT_EQ(parent_of("./x"), fs::path("."));
  EXPECT_EQ(parent_of("/"), std::nullopt);
  EXPECT_EQ(parent_of(""), std::nullopt);
}

class Files : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
};

TEST_F(Files, CanonicalStorePathOfExistingAndMissingFiles) {
  touch(root / "there.h5");
  fs::create_directory(root / "dir");
  fs::create_symlink(root / "dir", root / "link");

  EXPECT_EQ(canonical_store_path(root / "dir/../there.h5"), root / "there.h5");
  // A missing file: the resolved directory joined with the name.
  EXPECT_EQ(canonical_store_path(root / "link/new.h5"), root / "dir/new.h5");
  EXPECT_EQ(canonical_store_path(root / "link//new.h5/"), root / "dir/new.h5");
  // Neither file nor directory: registered as given.
  EXPECT_EQ(canonical_store_path(root / "nowhere/new.h5"), root / "nowhere/new.h5");
  // A path ending in ".." is never joined with a name.
  EXPECT_EQ(canonical_store_path("nowhere/.."), fs::path("nowhere/.."));

  InDirectory in(root / "dir");
  EXPECT_EQ(canonical_store_path("new.h5"), root / "dir/new.h5");
  EXPECT_EQ(canonical_store_path("./new.h5"), root / "dir/new.h5");
}

TEST_F(Files, SameFile) {
  touch(root / "f");
  fs::create_symlink(root / "f", root / "alias");
  InDirectory in(root);
  EXPECT_TRUE(same_file(root / "f", "f"));
  EXPECT_TRUE(same_file("alias", "./f"));
  EXPECT_FALSE(same_file("f", "g"));
  // Missing files compare as written.
  EXPECT_TRUE(same_file("a/./b", "a/b"));
  EXPECT_FALSE(same_file("./a", "a"));
}

TEST_F(Files, RemoveIfExists) {
  touch(root / "f");
  EXPECT_TRUE(remove_if_exists(root / "f"));
  EXPECT_FALSE(fs::exists(root / "f"));
  EXPECT_TRUE(remove_if_exists(root / "f"));  // already gone

  // A directory is reported, never deleted.
  fs::create_directory(root / "d");
  auto dir = remove_if_exists(root / "d");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().is(K::Io));
  EXPECT_TRUE(fs::exists(root / "d"));
  // So is a path through a file, as if it were a directory.
  auto through_file = remove_if_exists(root / "g-missing");
  EXPECT_TRUE(through_file);
  touch(root / "plain");
  auto not_dir = remove_if_exists(root / "plain/child");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().code(), ENOTDIR);

  // A NUL byte would make the system delete the shorter path.
  touch(root / "g");
  auto nul = remove_if_exists(fs::path((root / "g").string() + std::string("\0x", 2)));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().is(K::Io));
  EXPECT_TRUE(fs::exists(root / "g"));
}

// Root may delete in any folder: the deletion runs as another user.
TEST(FilesOfAnotherUser, RemoveInAReadOnlyDirectoryIsIoNamingTheFile) {
  testing::TempDir dir(testing::reachable_by_any_user());
  const fs::path locked = dir.file("locked");
  fs::create_directory(locked);
  std::ofstream(locked / "f") << "x";
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const int code = testing::as_user(testing::kNobody, [&] {
    auto r = remove_if_exists(locked / "f");
    if (r) return 10;
    if (!r.error().is(K::Io) || r.error().code() != EACCES) return 11;
    if (r.error().text() != "cannot delete " + (locked / "f").string() + ": " +
                                os_error(EACCES).text())
      return 12;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::exists(locked / "f"));
}

// Only a cause the operating system names is reported; a path where a file
// can be made, or where the failed call already made one, has none, and the
// probe leaves nothing behind.
TEST_F(Files, ExplainCreateFailureNamesTheOperatingSystemsCause) {
  touch(root / "there");
  touch(root / "file");
  EXPECT_FALSE(explain_create_failure(root / "new"));
  EXPECT_FALSE(fs::exists(root / "new"));
  EXPECT_FALSE(explain_create_failure(root / "there"));
  EXPECT_TRUE(fs::exists(root / "there"));
  struct Case {
    fs::path path;
    int code;
  };
  const Case cases[] = {{root / "missing" / "new", ENOENT}, {root / "file" / "new", ENOTDIR}};
  for (const Case& c : cases) {
    const auto cause = explain_create_failure(c.path);
    ASSERT_TRUE(cause) << c.path;
    EXPECT_TRUE(cause->is(K::Io));
    EXPECT_EQ(cause->code(), c.code);
    EXPECT_EQ(cause->text(), "cannot create " + c.path.string() + ": " + os_error(c.code).text());
  }
}

TEST_F(Files, SyncFileAndDirectory) {
  touch(root / "f");
  EXPECT_TRUE(sync_file(root / "f"));
  EXPECT_TRUE(sync_parent_dir(root / "f"));
  EXPECT_TRUE(sync_parent_dir(root / "missing-but-dir-exists"));
  {
    InDirectory in(root);
    EXPECT_TRUE(sync_parent_dir("f"));  // the current directory
  }
  auto missing = sync_file(root / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(K::Io));
  EXPECT_EQ(missing.error().code(), ENOENT);
  EXPECT_FALSE(sync_parent_dir(root / "no/such/dir/f"));
}

// A failed file operation is Io naming its file (both names of a rename or
// a link), with the operating system's error.
TEST_F(Files, EachFailureIsIoNamingItsFiles) {
  const fs::path absent = root / "absent", there = root / "there", other = root / "other";
  touch(there);
  touch(other);
  struct Case {
    const char* what;
    std::function<Status()> call;
    std::string text;
    int code;
  };
  const Case cases[] = {
      {"a sync", [&] { return sync_file(absent); },
       "cannot open " + absent.string() + " to flush it to the disk", ENOENT},
      {"a folder's sync", [&] { return sync_parent_dir(root / "none" / "f"); },
       "cannot open " + (root / "none").string() + " to flush it to the disk", ENOENT},
      {"a rename", [&] { return rename_file(absent, other); },
       "cannot rename " + absent.string() + " to " + other.string(), ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status failed = c.call();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(K::Io));
    EXPECT_EQ(failed.error().code(), c.code);
    EXPECT_EQ(failed.error().text(), c.text + ": " + os_error(c.code).text());
  }
}

// --- holds, and the sweep of killed calls' temporaries ------------------------------

// What another process's held_by_another_process answers for the file at `p`.
std::string seen_elsewhere(const fs::path& p) {
  return testing::processes::in_other_process([&] {
    const Result<bool> held = held_by_another_process(p, true);
    return std::string(!held ? "cannot tell" : *held ? "held" : "free");
  });
}

TEST_F(Files, AFileThisProcessHoldsIsHeldOnlyForOtherProcesses) {
  const fs::path p = root / "f";
  Result<HeldFile> made = make_held_file(p, FileAccess::fresh());
  ASSERT_TRUE(made) << made.error().to_string();
  const Result<bool> here = held_by_another_process(p, true);
  ASSERT_TRUE(here);
  EXPECT_FALSE(*here);
  EXPECT_EQ(seen_elsewhere(p), "held");
  made->release();
  EXPECT_EQ(seen_elsewhere(p), "free");
}

// A call's temporaries (one tag: its array file's, its catalog's and their
// logs) go together or stay together: the sweep passes over a call any file
// of which another process holds, or a call of this process holds (at work
// in another thread), and takes the free calls' away whole.
TEST_F(Files, TheSweepTakesEachCallsTemporariesAllOrNone) {
  const fs::path store = root / "s.h5";
  touch(store);
  touch(catalog_file(store));
  const auto of_call = [&](std::string_view tag) {
    const fs::path array_file = temporary_path(store, kCopyTemporary, tag);
    const fs::path catalog = temporary_path(catalog_file(store), kCopyTemporary, tag);
    return std::vector<fs::path>{array_file, append_to_file_name(array_file, "-journal"), catalog,
                                 append_to_file_name(catalog, "-wal")};
  };
  struct Case {
    const char* name;
    const char* tag;
    int held = -1;  // which of its files is held: another process's lock, or this one's
    bool own = false;
    bool stays = true;
  };
  const Case cases[] = {
      {.name = "a killed call's", .tag = "0000000000000001", .stays = false},
      {.name = "one whose array file another process holds", .tag = "0000000000000002", .held = 0},
      {.name = "one whose catalog's log another process holds", .tag = "0000000000000003",
       .held = 3},
      {.name = "one of this process's own calls", .tag = "0000000000000004", .held = 2,
       .own = true},
  };
  std::vector<fs::path> theirs;
  std::list<HeldFile> own;
  for (const Case& c : cases) {
    const std::vector<fs::path> files = of_call(c.tag);
    for (size_t i = 0; i < files.size(); ++i) {
      if (static_cast<int>(i) == c.held && c.own) {
        Result<HeldFile> made = make_held_file(files[i], FileAccess::fresh());
        ASSERT_TRUE(made) << made.error().to_string();
        own.push_back(std::move(*made));
        continue;
      }
      touch(files[i]);
      if (static_cast<int>(i) == c.held) theirs.push_back(files[i]);
    }
  }
  // One other process holds every file the cases give another process.
  const testing::Holder other([&] {
    for (const fs::path& file : theirs) {
      const int fd = ::open(file.c_str(), O_RDONLY);
      if (fd < 0 || ::flock(fd, LOCK_SH | LOCK_NB) != 0) return false;
    }
    return true;
  });
  ASSERT_TRUE(other.took());
  ASSERT_TRUE(remove_killed_temporaries(store));
  for (const Case& c : cases)
    for (const fs::path& f : of_call(c.tag))
      EXPECT_EQ(fs::exists(f), c.stays) << c.name << ": " << f.filename();
  EXPECT_TRUE(fs::exists(store));
  EXPECT_TRUE(fs::exists(catalog_file(store)));
}

// A file at a private name (private_name_of) beside a store: how it is made
// (`make`, given its path), and whether the sweep, or a writer holding the
// catalog alone, takes it away.
struct AtPrivateName {
  const char* name;
  fs::path path;
  std::function<void(const fs::path&)> make;
  bool taken;
};

fs::path private_beside(const fs::path& file, std::string_view tag) {
  return fs::path(private_name_of(file.native(), tag));
}

std::function<void(const fs::path&)> holding(std::string bytes) {
  return [bytes](const fs::path& p) { std::ofstream(p) << bytes; };
}

std::function<void(const fs::path&)> second_name_of(fs::path file) {
  return [file](const fs::path& p) { fs::create_hard_link(file, p); };
}

// Makes each case's file, runs `sweep`, and checks which went; a file that
// stays holds what it held.
void expect_taken_as_said(std::span<const AtPrivateName> cases,
                          const std::function<void()>& sweep) {
  std::vector<std::string> before;
  for (const AtPrivateName& c : cases) {
    c.make(c.path);
    before.push_back(testing::read_bytes(c.path));
  }
  sweep();
  for (size_t i = 0; i < cases.size(); ++i) {
    const AtPrivateName& c = cases[i];
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.taken) << c.name;
    if (!c.taken && fs::exists(c.path)) EXPECT_EQ(testing::read_bytes(c.path), before[i]) << c.name;
  }
}

// What a make_held_file stopped at a private name beside a file of the store
// leaves is swept: an empty file, or a second name of the very file at the
// name it was made for, by identity (whoever holds that file: it stays at
// its own name). Whatever merely looks like it stays: a store named like a
// private name whose array file has a second name, a user's file with a
// second name there, a second name of another file of the store, a file
// with content (a catalog's log among them: only a writer holding the
// catalog alone may judge that), an empty private name of another store,
// and a private name a live make holds.
TEST_F(Files, TheSweepTakesOnlyWhatAStoppedMakeProvablyLeftAtAPrivateName) {
  const fs::path store = root / "s.h5";
  std::ofstream(store) << "arrays";
  std::ofstream(catalog_file(store)) << "rows";
  const fs::path wal = append_to_file_name(catalog_file(store), "-wal");
  std::ofstream(wal) << "frames";
  const fs::path shm = append_to_file_name(catalog_file(store), "-shm");
  std::ofstream(shm) << "index";
  const fs::path temp = temporary_path(store, kSaveTemporary, "00000000000000aa");
  std::ofstream(temp) << "a save's arrays";
  // The temporary's call is still at work in another process.
  const testing::Holder saving = testing::file_holder(temp, LOCK_SH);
  ASSERT_TRUE(saving.took());
  std::ofstream(root / "backup.h5") << "another store's arrays";
  std::ofstream(root / "notes.txt") << "a user's notes";
  const AtPrivateName cases[] = {
      {"an empty file", private_beside(store, "00000000000000e1"), holding(""), true},
      {"a second name of the log it was made for", private_beside(wal, "00000000000000e2"),
       second_name_of(wal), true},
      {"an empty file made for a temporary", private_beside(temp, "00000000000000e3"),
       holding(""), true},
      {"a second name of the temporary it was made for, which another process holds",
       private_beside(temp, "00000000000000e4"), second_name_of(temp), true},
      {"a store named so, whose array file has a second name",
       private_beside(store, "00000000000000b2"), second_name_of(root / "backup.h5"), false},
      {"a user's file with a second name there", private_beside(store, "00000000000000a1"),
       second_name_of(root / "notes.txt"), false},
      {"a second name of another file of the store", private_beside(shm, "00000000000000e5"),
       second_name_of(wal), false},
      {"a file with content", private_beside(store, "00000000000000e6"), holding("arrays"),
       false},
      {"a catalog's log with content", private_beside(wal, "00000000000000e7"),
       holding("frames"), false},
      {"an empty file of another store", private_beside(root / "t.h5", "00000000000000e8"),
       holding(""), false},
  };
  // A make that is still at work holds its private name, empty, until it
  // names its file.
  const fs::path live = root / "s.h5.sqlite-journal";
  locks::set_lock_steps(
      [](locks::LockStep s) { return s == locks::LockStep::Unnamed ? EOPNOTSUPP : 0; });
  std::optional<fs::path> held_private;
  set_make_steps([&](MakeStep s) {
    if (s != MakeStep::Name) return 0;
    for (const fs::directory_entry& e : fs::directory_iterator(root))
      if (e.path().native().starts_with(live.native() + ".new-")) held_private = e.path();
    EXPECT_TRUE(held_private);
    expect_taken_as_said(cases, [&] { EXPECT_TRUE(remove_killed_temporaries(store)); });
    EXPECT_TRUE(held_private && fs::exists(*held_private));
    return 0;
  });
  Result<HeldFile> made = make_held_file(live, FileAccess::fresh());
  locks::set_lock_steps({});
  set_make_steps({});
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(testing::read_bytes(wal), "frames");
  EXPECT_EQ(testing::read_bytes(temp), "a save's arrays");
  EXPECT_EQ(testing::read_bytes(store), "arrays");
}

// The first bytes SQLite writes to a write-ahead log (its magic number and
// format version), to a rollback journal, and to a log index (its version
// in this machine's byte order, the header written twice).
const std::string kWalHeader{"\x37\x7f\x06\x82\x00\x2d\xe2\x18", 8};
const std::string kJournalHeader{"\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8};
std::string index_header() {
  std::string header(48, '\x01');
  const uint32_t version = 3007000;
  std::memcpy(header.data(), &version, sizeof version);
  return header + header + "index";
}

// A writer that holds the store and its catalog alone takes away what
// stopped makes left at the private names of the store's logs: empty files,
// second names of the log at its name, and a catalog's log that nothing
// else names (SQLite deleted it at its name once every frame was in the
// catalog) and that opens with SQLite's header for that log. Any other file
// with content stays: the array file's journal has no such account; a file
// another process holds, a user's file with a second name there, a file
// with another header (or another log's), and files at private names of
// other files or of another store's logs stay.
TEST_F(Files, AWriterTakesWhatStoppedMakesLeftAtItsLogsPrivateNames) {
  const fs::path store = root / "s.h5";
  std::ofstream(store) << "arrays";
  std::ofstream(catalog_file(store)) << "rows";
  const fs::path catalog_log = append_to_file_name(catalog_file(store), "-wal");
  const fs::path shm = append_to_file_name(catalog_file(store), "-shm");
  const fs::path rollback = append_to_file_name(catalog_file(store), "-journal");
  const fs::path journal = append_to_file_name(store, "-journal");
  std::ofstream(journal) << "records";
  std::ofstream(shm) << "index";
  std::ofstream(root / "notes.txt") << "a user's notes";
  // A spent log another process holds, as a live call holds its files.
  const fs::path held = private_beside(catalog_log, "00000000000000e9");
  std::ofstream(held) << kWalHeader + "frames";
  const testing::Holder other = testing::file_holder(held, LOCK_SH);
  ASSERT_TRUE(other.took());
  const AtPrivateName cases[] = {
      {"a spent write-ahead log", private_beside(catalog_log, "00000000000000c1"),
       holding(kWalHeader + "frames"), true},
      {"a spent index", private_beside(shm, "00000000000000c2"), holding(index_header()), true},
      {"a spent rollback journal", private_beside(rollback, "00000000000000c3"),
       holding(kJournalHeader + "pages"), true},
      {"a spent rollback journal, its header zeroed", private_beside(rollback, "00000000000000d1"),
       holding(std::string(28, '\0') + "pages"), true},
      // Files with content that open with no log's header: no log's, whoever
      // left them there.
      {"a file at a write-ahead log's private name", private_beside(catalog_log, "00000000000000d2"),
       holding("frames"), false},
      {"an array file at a write-ahead log's private name",
       private_beside(catalog_log, "00000000000000d3"), holding("\x89HDF\r\n\x1a\n arrays"), false},
      {"a rollback journal's header at the index's private name",
       private_beside(shm, "00000000000000d4"), holding(kJournalHeader + "pages"), false},
      {"a write-ahead log's header at a rollback journal's private name",
       private_beside(rollback, "00000000000000d5"), holding(kWalHeader + "frames"), false},
      {"a catalog at a rollback journal's private name",
       private_beside(rollback, "00000000000000d6"), holding("SQLite format 3" + std::string(1, '\0')), false},
      {"a second name of the index at its name", private_beside(shm, "00000000000000c4"),
       second_name_of(shm), true},
      {"a second name of the array file's journal", private_beside(journal, "00000000000000c5"),
       second_name_of(journal), true},
      {"an empty file made for the array file's journal",
       private_beside(journal, "00000000000000c6"), holding(""), true},
      {"the array file's journal with records, named by nothing else",
       private_beside(journal, "00000000000000c7"), holding("records"), false},
      {"a user's file with a second name there", private_beside(catalog_log, "00000000000000c8"),
       second_name_of(root / "notes.txt"), false},
      {"a spent log another process holds", held, [](const fs::path&) {}, false},
      {"a file with content made for the array file", private_beside(store, "00000000000000ca"),
       holding("arrays"), false},
      {"another store's spent log",
       private_beside(append_to_file_name(root / "t.h5.sqlite", "-wal"), "00000000000000cb"),
       holding(kWalHeader + "frames"), false},
  };
  expect_taken_as_said(cases, [&] { remove_logs_left_at_private_names(store); });
  EXPECT_EQ(testing::read_bytes(journal), "records");
  EXPECT_EQ(testing::read_bytes(shm), "index");
}

// A temporary's name that is a second name of the store's own array file
// or catalog (what a call stopped between linking its temporary to the
// store's name and taking the temporary's name away leaves, or the mark a
// copy of an earlier build kept on its catalog) goes with the next sweep,
// the store's files staying, and so do the other temporaries of its call;
// without an array file at the store's path, a catalog's mark stays with
// its call's temporaries, for a create to judge.
TEST_F(Files, TheSweepTakesATemporarysNameOnTheStoresOwnFiles) {
  const fs::path store = root / "s.h5";
  const fs::path catalog = catalog_file(store);
  const auto temp_of = [](const fs::path& f) {
    return temporary_path(f, kCopyTemporary, "0123456789abcdef");
  };
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "a whole store" : "a catalog alone");
    std::ofstream(catalog) << "rows";
    fs::create_hard_link(catalog, temp_of(catalog));
    if (whole) {
      std::ofstream(store) << "arrays";
      fs::create_hard_link(store, temp_of(store));
    } else {
      std::ofstream(temp_of(store)) << "the copy's arrays";
    }
    ASSERT_TRUE(remove_killed_temporaries(store));
    EXPECT_EQ(fs::exists(temp_of(catalog)), !whole);
    EXPECT_EQ(fs::exists(temp_of(store)), !whole);
    EXPECT_EQ(testing::read_bytes(catalog), "rows");
    if (whole) EXPECT_EQ(testing::read_bytes(store), "arrays");
    for (const fs::path& f : {store, catalog, temp_of(store), temp_of(catalog)}) fs::remove(f);
  }
}

// A temporary the sweep took stays held until it is deleted, and only that
// file goes: a file another process put at its name since is left alone.
TEST_F(Files, TheSweepDeletesOnlyTheFilesItTook) {
  const fs::path store = root / "s.h5";
  const fs::path temp = temporary_path(store, kSaveTemporary, "00000000000000aa");
  touch(temp);
  const std::vector<TakenFile> taken = stale_temporaries(store, {kSaveTemporary});
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(seen_elsewhere(temp), "held");
  fs::rename(temp, root / "moved");
  std::ofstream(temp) << "theirs";
  EXPECT_TRUE(remove_files(taken));
  EXPECT_EQ(testing::read_bytes(temp), "theirs");
  EXPECT_TRUE(fs::exists(root / "moved"));
}

}  // namespace
}  // namespace kestrava::store
