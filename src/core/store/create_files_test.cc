// What a create finds at a store path - the leftovers of a killed create,
// which it replaces, or someone's files, which it leaves byte for byte - and
// what a create that fails leaves there: nothing it made.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catalog_tables/store_attributes.h"
#include "file_name.h"
#include "metadata/sqlite/connection.h"
#include "storage/hdf5/backend.h"
#include "storage/hdf5/file.h"
#include "storage/hdf5/journal.h"
#include "store/create_files.h"
#include "store/generation.h"
#include "store/open_guard.h"
#include "store/store.h"
#include "testing/disk_store.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
namespace journal = hdf5::journal;
using testing::killed_after;
using testing::ok;
using K = TimeSeriesError::Kind;

using testing::read_bytes;

// Every entry of `dir` by name: a file's bytes, a link's target, or that it
// is a directory.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : testing::entries(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink()) out[name] = "link to " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory()) out[name] = "a directory";
    else out[name] = read_bytes(entry.path());
  }
  return out;
}

// Stops the process right after its first write of the array file's bytes.
class StopAfterFirstFileWrite : public journal::IoHook {
 public:
  size_t before(journal::IoOp, size_t len) override { return len; }
  void after(journal::IoOp op, std::string_view) override {
    if (op == journal::IoOp::FileWrite) stop();
  }
  [[noreturn]] void stop() override { ::_exit(77); }
};

class CreateFiles : public testing::DiskStoreTest {
 protected:
  fs::path catalog() const { return append_to_file_name(path_, ".sqlite"); }
  fs::path journal_file() const { return journal::journal_path(path_.native()); }

  // Empties the directory for the next case.
  void clear() {
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
  }

  Result<Store> create_here() {
    return Store::create_with_catalog(path_, false, CompressionPolicy::none(),
                                      CatalogMode::Attached);
  }

  // The array file a create makes before its catalog: stamped and flushed.
  void array_file_alone() {
    ok(Hdf5Backend::create(path_.string(), CompressionPolicy::none(), store::mint_generation()));
  }

  // The source of the copies below: a closed store holding four rows.
  const fs::path& source() {
    if (!fs::exists(source_)) {
      Store s = create(source_);
      fill(s);
    }
    return source_;
  }

  // A store's catalog at the store's catalog path and, beside it, its array
  // file under the temporary name "<path>{infix}0123456789abcdef"; with
  // `same_stamp` false, the array file of another store.
  void catalog_beside_a_temporary(std::string_view infix, bool same_stamp) {
    fs::copy_file(append_to_file_name(source(), ".sqlite"), catalog());
    fs::path array_from = source();
    if (!same_stamp) {
      array_from = other_dir_.file("other.h5");
      if (!fs::exists(array_from)) Store s = create(array_from);
    }
    fs::copy_file(array_from, append_to_file_name(path_, std::string(infix) + "0123456789abcdef"));
  }

  // What a copy stopped between putting its two files in place leaves: the
  // source's catalog in place and, as a second name of that file, under the
  // copy's temporary name; its array file still under the copy's temporary
  // name, of the same tag. With `same_stamp` false, the array file of
  // another store.
  void copy_stopped_between_renames(bool same_stamp) {
    const fs::path temp_catalog = append_to_file_name(catalog(), ".copy-0123456789abcdef");
    fs::copy_file(append_to_file_name(source(), ".sqlite"), temp_catalog);
    fs::create_hard_link(temp_catalog, catalog());
    fs::path array_from = source();
    if (!same_stamp) {
      array_from = other_dir_.file("other.h5");
      if (!fs::exists(array_from)) Store s = create(array_from);
    }
    fs::copy_file(array_from, append_to_file_name(path_, ".copy-0123456789abcdef"));
  }

  // A placeholder at the array file's name naming the catalog now at the
  // store's catalog path, as a copy stopped before its array file took the
  // placeholder's place, or an overwrite stopped once it had put it in the
  // array file's place, leaves it; with `named` false, naming another
  // catalog.
  void placeholder_beside_the_catalog(bool named) {
    std::optional<std::string> digest = std::string(64, '0');
    if (named) {
      const hdf5::journal::Fd fd(::open(catalog().c_str(), O_RDONLY | O_CLOEXEC));
      digest = store::digest_of(fd.get());
    }
    fs::remove(path_);
    HeldFile made = ok(store::make_placeholder(path_, FileAccess::fresh(),
                                               store::Placeholder{"0123456789abcdef", digest}));
  }

  // A copy killed before it put anything in place, its temporaries left;
  // then the source store moved to the copy's path by hand and written to,
  // then its array file moved away: the catalog holds the temporary array
  // file's stamp, but it is the source's own, not the copy's.
  void source_moved_over_a_killed_copy() {
    fs::copy_file(append_to_file_name(source(), ".sqlite"),
                  append_to_file_name(catalog(), ".copy-0123456789abcdef"));
    fs::copy_file(source(), append_to_file_name(path_, ".copy-0123456789abcdef"));
    const fs::path moved = other_dir_.file("moved.h5");
    fs::copy_file(source(), moved);
    fs::copy_file(append_to_file_name(source(), ".sqlite"), append_to_file_name(moved, ".sqlite"));
    fs::rename(moved, path_);
    fs::rename(append_to_file_name(moved, ".sqlite"), catalog());
    {
      Store s = open();
      fill(s, 500, 9);
    }
    fs::rename(path_, other_dir_.file("away.h5"));
  }

  // The logs of a writer killed after commits, beside no store: its array
  // file and catalog moved away by hand. `keep` names the logs left.
  void logs_without_their_files(const std::vector<std::string>& keep) {
    { Store s = create(); fill(s); }
    testing::kill_a_writer(path_);
    for (const char* suffix : {"-journal", ".sqlite-wal", ".sqlite-shm"})
      if (std::find(keep.begin(), keep.end(), suffix) == keep.end())
        fs::remove(append_to_file_name(path_, suffix));
    fs::rename(path_, other_dir_.file("away.h5"));
    fs::rename(catalog(), other_dir_.file("away.h5.sqlite"));
  }

  // What SQLite's making of a catalog leaves when it is cut short, beside no
  // array file: the catalog and its hot rollback journal; then the catalog
  // moved away.
  void hot_catalog_journal_alone() {
    testing::leave_hot_rollback_journal(catalog());
    fs::rename(catalog(), other_dir_.file("away.h5.sqlite"));
  }

  // What a save onto the store's own path with its catalog held in memory
  // leaves when it is killed between its renames, and its array file is
  // then moved away by hand: the saved catalog, rows and all, and the
  // rewritten array file under the save's temporary name, with the store's
  // stamp; the old array file elsewhere.
  void own_save_killed_then_array_file_moved() {
    catalog_beside_a_temporary(".persist-", true);
    fs::copy_file(source(), dir_.file("moved.h5"));
  }

  // What a save to a new place stopped between its renames leaves: the new
  // array file at the store path, the catalog under a temporary name.
  void save_stopped_between_renames() {
    fs::copy_file(source(), path_);
    fs::copy_file(append_to_file_name(source(), ".sqlite"),
                  append_to_file_name(catalog(), ".persist-0123456789abcdef"));
  }

  testing::TempDir other_dir_;
  fs::path source_ = other_dir_.file("source.h5");
};

// --- leftovers -------------------------------------------------------------------

// What a create killed before its catalog committed leaves holds no store,
// nor does a copy stopped between its renames (its source holds it all):
// the next create or copy deletes it and makes a store in its place.
// Anything that holds what a store put there, or that a create does not
// make, is refused and stays byte for byte: a catalog beside a save's or a
// compaction's temporary is no copy's, whatever stamp the temporary holds,
// and only the copy's own catalog, still one file with its temporary name,
// proves a copy; a log whose file was moved away holds someone's last
// commits; a database with tables of its own is no catalog a create left.
// Where a catalog or such a log is there, a rebuild of the catalog is
// refused too.
TEST_F(CreateFiles, LeftoversOfAKilledCreateAreReplacedAndAnythingElseIsKept) {
  struct Case {
    std::string name;
    std::function<void()> make;
    bool replaced;
    // A catalog holding a stamp or rows, or a log of someone's, is there,
    // so a rebuild of the catalog (open_without_catalog) is refused too,
    // changing nothing.
    bool catalog_kept = false;
    // What the refusal names when it is not the array file, or the catalog
    // file where that lies alone (for a rebuild: the catalog file).
    std::string named = {};
  };
  const std::string wal = append_to_file_name(catalog(), "-wal").string();
  const std::vector<Case> cases = {
      {"an empty array file", [this] { std::ofstream(path_) << ""; }, true},
      {"an array file its journal rolls back to nothing",
       [this] {
         ASSERT_TRUE(killed_after([&] {
           StopAfterFirstFileWrite rig;
           journal::set_io_hook(&rig);
           (void)Hdf5Backend::create(path_.string(), CompressionPolicy::none(),
                                     store::mint_generation());
         }));
         ASSERT_GT(fs::file_size(path_), 0u);
         ASSERT_TRUE(fs::exists(journal_file()));
       },
       true},
      {"an empty array file beside an empty catalog file",
       [this] {
         std::ofstream(path_) << "";
         std::ofstream(catalog()) << "";
       },
       true},
      {"a create's array file, closed", [this] { array_file_alone(); }, true},
      {"a create's array file, killed with its journal beside it",
       [this] {
         ASSERT_TRUE(killed_after([&] {
           auto backend = Hdf5Backend::create(path_.string(), CompressionPolicy::none(),
                                              store::mint_generation());
           ::_exit(backend ? 77 : 1);
         }));
         ASSERT_TRUE(fs::exists(journal_file()));
       },
       true},
      {"a create's array file beside the catalog it was killed before stamping",
       [this] {
         ASSERT_TRUE(killed_after([&] {
           auto backend = Hdf5Backend::create(path_.string(), CompressionPolicy::none(),
                                              store::mint_generation());
           auto meta = MetadataStore::open_path(catalog(), false);
           ::_exit(backend && meta ? 77 : 1);
         }));
       },
       true},

      {"a copy by an earlier build stopped between putting its catalog and its array file in "
       "place",
       [this] { copy_stopped_between_renames(true); }, true, true},
      {"a copy stopped between putting its catalog and its array file in place, its "
       "placeholder at the array file's name",
       [this] {
         fs::copy_file(append_to_file_name(source(), ".sqlite"), catalog());
         fs::copy_file(source(), append_to_file_name(path_, ".copy-0123456789abcdef"));
         placeholder_beside_the_catalog(true);
       },
       true, true},
      {"an overwrite stopped once its placeholder took the array file's place",
       [this] {
         {
           Store s = create();
           fill(s);
         }
         placeholder_beside_the_catalog(true);
       },
       true, true},
      {"a copy stopped once it had put its placeholder in place",
       [this] {
         HeldFile made = ok(store::make_placeholder(
             path_, FileAccess::fresh(), store::Placeholder{"0123456789abcdef", std::nullopt}));
       },
       true},
      {"a placeholder beside a catalog it does not name",
       [this] {
         {
           Store s = create();
           fill(s);
         }
         placeholder_beside_the_catalog(false);
       },
       false, true, catalog().string()},
      {"a copy by an earlier build stopped once its array file took the store's name by a link, "
       "the array file then moved away",
       [this] {
         copy_stopped_between_renames(true);
         fs::create_hard_link(append_to_file_name(path_, ".copy-0123456789abcdef"), path_);
         fs::rename(path_, other_dir_.file("moved-away.h5"));
       },
       false, true},
      {"a copy killed before it put anything in place",
       [this] {
         fs::copy_file(append_to_file_name(source(), ".sqlite"),
                       append_to_file_name(catalog(), ".copy-0123456789abcdef"));
         fs::copy_file(source(), append_to_file_name(path_, ".copy-0123456789abcdef"));
       },
       true},

      {"a store's catalog beside the temporary array file of another store",
       [this] { copy_stopped_between_renames(false); }, false, true},
      {"a store's catalog beside a hand copy of its array file under a copy's temporary name",
       [this] { catalog_beside_a_temporary(".copy-", true); }, false, true},
      {"a store's catalog beside a dated backup of its array file",
       [this] {
         fs::copy_file(append_to_file_name(source(), ".sqlite"), catalog());
         fs::copy_file(source(), append_to_file_name(path_, ".copy-2024-06-01T12:00"));
       },
       false, true},
      {"a copy killed before its first rename, then the source moved there by hand, written "
       "to, and its array file moved away",
       [this] { source_moved_over_a_killed_copy(); }, false, true},
      {"a killed writer's logs, its array file and catalog moved away",
       [this] { logs_without_their_files({"-journal", ".sqlite-wal", ".sqlite-shm"}); }, false,
       true, journal_file().string()},
      {"a killed writer's array file journal alone",
       [this] { logs_without_their_files({"-journal"}); }, false, true, journal_file().string()},
      {"a killed writer's catalog log alone",
       [this] { logs_without_their_files({".sqlite-wal", ".sqlite-shm"}); }, false, true, wal},
      {"a catalog's hot rollback journal alone", [this] { hot_catalog_journal_alone(); }, false,
       true, append_to_file_name(catalog(), "-journal").string()},
      {"a create's array file beside someone's database with an empty table",
       [this] {
         array_file_alone();
         sqlite::Connection conn = ok(sqlite::Connection::open(
             catalog().string(), sqlite::OpenMode::ReadWriteCreate, false));
         ok(conn.execute_batch("CREATE TABLE readings (at TEXT, value REAL);"));
       },
       false, true},
      {"a save onto the store's own path killed between its renames, the array file then "
       "moved away",
       [this] { own_save_killed_then_array_file_moved(); }, false, true},
      {"a store's catalog beside a compaction's temporary of its array file",
       [this] { catalog_beside_a_temporary(".repack-", true); }, false, true},
      {"a save to a new place stopped between its renames",
       [this] { save_stopped_between_renames(); }, false},
      {"a store's array file whose catalog is gone",
       [this] {
         { Store s = create(); fill(s); }
         fs::remove(catalog());
       },
       false},
      {"a store holding a row",
       [this] {
         Store s = create();
         fill(s);
       },
       false, true},
      {"a store whose catalog holds an attribute",
       [this] {
         Store s = create();
         ok(StoreAttributes(s).set_store_attribute("who", "me"));
       },
       false, true},
      {"a store holding nothing", [this] { Store s = create(); }, false, true},
      {"an unstamped catalog holding an attribute beside a create's array file",
       [this] {
         array_file_alone();
         MetadataStore meta = ok(MetadataStore::open_path(catalog(), false));
         ok(meta.put_store_attribute("who", "me"));
       },
       false},
      {"an empty array file beside a store's catalog",
       [this] {
         { Store s = create(); }
         fs::resize_file(path_, 0);
       },
       false},
      {"an array file with a group of someone's beside no catalog",
       [this] {
         array_file_alone();
         hdf5::File file = ok(hdf5::open_file(path_.string(), false));
         ok(hdf5::create_group(file.get(), "mine"));
         ok(hdf5::flush(file));
       },
       false},
      {"a file that is not HDF5", [this] { std::ofstream(path_) << "my notes"; }, false},
      {"a symbolic link to an empty file",
       [this] {
         std::ofstream(dir_.file("elsewhere")) << "";
         fs::create_symlink("elsewhere", path_);
       },
       false},
  };
  // A create and a copy to the same path tell leftovers alike.
  for (bool copy : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (copy ? ", then a copy" : ", then a create"));
      clear();
      c.make();
      if (HasFatalFailure()) return;
      const auto before = snapshot(dir_.path());
      auto made = copy ? Store::open_copy(source(), path_, CatalogMode::Attached) : create_here();
      if (!c.replaced) {
        ASSERT_FALSE(made);
        EXPECT_TRUE(made.error().is(K::StoreExists)) << made.error().to_string();
        // The catalog file is named when it is there alone.
        EXPECT_EQ(made.error().path(),
                  !c.named.empty()      ? c.named
                  : fs::exists(path_) ? path_.string()
                                      : catalog().string());
        EXPECT_EQ(snapshot(dir_.path()), before);
        continue;
      }
      ASSERT_TRUE(made) << made.error().to_string();
      const std::optional<std::string> stamp = made->backend().generation();
      { Store closed = std::move(*made); }
      // No temporary is left: what a copy left went with what it replaced.
      EXPECT_EQ(files(), (std::vector<std::string>{"store.h5", "store.h5.sqlite"}));
      Store s = open();
      EXPECT_EQ(s.backend().generation(), stamp);
      EXPECT_EQ(read_all(s).size(), copy ? 4u : 0u);
    }
  }
  for (const Case& c : cases) {
    if (!c.catalog_kept) continue;
    SCOPED_TRACE(c.name + ", then open_without_catalog");
    clear();
    c.make();
    const auto before = snapshot(dir_.path());
    auto rebuilt = Store::open_without_catalog(path_, CatalogMode::Attached);
    ASSERT_FALSE(rebuilt);
    EXPECT_TRUE(rebuilt.error().is(K::StoreExists)) << rebuilt.error().to_string();
    EXPECT_EQ(rebuilt.error().path(), c.named.empty() ? catalog().string() : c.named);
    EXPECT_EQ(snapshot(dir_.path()), before);
  }
}

// --- failed creates -----------------------------------------------------------

// A create refused, or failing halfway, leaves the directory exactly as it
// found it: what it made is deleted, what was there stays.
TEST_F(CreateFiles, AFailedCreateLeavesWhatWasThereAndNothingElse) {
  const fs::path gone = dir_.file("gone");
  const fs::path wal = append_to_file_name(catalog(), "-wal");
  struct Case {
    std::string name;
    fs::path at;
    // A symbolic link to nothing at `at`, else a directory.
    bool link;
    K kind;
  };
  const Case cases[] = {
      {"a link to nothing at the array file", path_, true, K::Io},
      {"a link to nothing at the catalog", catalog(), true, K::Io},
      {"a link to nothing at the journal", journal_file(), true, K::Io},
      {"a link to nothing at the catalog's log", wal, true, K::Io},
      {"a directory at the catalog", catalog(), false, K::StoreExists},
      // Found only once the array file is made, which goes again.
      {"a directory at the journal", journal_file(), false, K::Io},
      // Refused before anything is made, naming it: SQLite would meet it.
      {"a directory at the catalog's log", wal, false, K::Io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    if (c.link) fs::create_symlink(gone, c.at);
    else fs::create_directory(c.at);
    const auto before = snapshot(dir_.path());
    for (CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
      auto created = Store::create_with_catalog(path_, false, CompressionPolicy::none(), mode);
      ASSERT_FALSE(created);
      EXPECT_TRUE(created.error().is(c.kind)) << created.error().to_string();
      if (c.link) {
        EXPECT_EQ(created.error().text(), "cannot create store " + path_.string() + ": " +
                                              c.at.string() + " is a symbolic link to " +
                                              gone.string() + ", which does not exist");
        EXPECT_EQ(created.error().code(), EEXIST);
      }
      if (c.at == wal && !c.link)
        EXPECT_EQ(created.error().text(), "cannot create a store with " + wal.string() +
                                              ": it is a directory, not a regular file");
      EXPECT_EQ(snapshot(dir_.path()), before);
      EXPECT_FALSE(store::is_registered(path_));
    }
  }
}

// A disk that fills up (here a file-size limit: a write past it fails with
// EFBIG) at any point of a create, in the array file, its journal or the
// catalog, fails the create and leaves nothing behind.
TEST_F(CreateFiles, ACreateThatMeetsAFullDiskLeavesNothing) {
  std::map<std::string, size_t> failures_by_kind;
  for (rlim_t limit = 0;; limit += limit < 16384 ? 256 : 4096) {
    ASSERT_LT(limit, rlim_t{16} << 20) << "the create never succeeded";
    SCOPED_TRACE(limit);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit cap{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &cap);
      std::string report = "ok";
      if (auto r = create_here(); !r)
        report = fmt::format("{}\t{}", TimeSeriesError::kind_name(r.error().kind()),
                             r.error().to_string());
      (void)!::write(pipe_fds[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child died: " << report;
    if (report == "ok") {
      EXPECT_EQ(files(), (std::vector<std::string>{"store.h5", "store.h5.sqlite"}));
      EXPECT_TRUE(Store::open_with_catalog(path_, false, CatalogMode::Attached));
      break;
    }
    ++failures_by_kind[report.substr(0, report.find('\t'))];
    EXPECT_EQ(files(), std::vector<std::string>{}) << report;
    clear();
  }
  for (const auto& [kind, n] : failures_by_kind)
    std::printf("full disk at create: %zu failures of kind %s\n", n, kind.c_str());
  // Both halves met the limit: the array file and its journal first, then
  // the catalog.
  EXPECT_TRUE(failures_by_kind.contains("Sqlite"));
  EXPECT_GT(failures_by_kind.size(), 1u);
}

}  // namespace
}  // namespace kestrava
