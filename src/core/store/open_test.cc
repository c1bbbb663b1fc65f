/*
 * Drives Store through creating, opening and copying, mostly on disk, where a store is an array
 * file such as s.h5 beside a catalog s.h5.sqlite. The thread through the tests is the generation
 * stamp that both halves carry: a fixture helper makes and closes a store, a test alters or
 * removes one half, and the next open must accept the pair or refuse it with a precise error.
 * Stamps are read straight from disk after the Store's block has ended, so they show what a close
 * leaves behind. Refusals are also checked for side effects: changed bytes, stray files and
 * leftover registrations.
 */
#include <cerrno>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/open.h"
#include "file_name.h"
#include "storage/hdf5/attr.h"
#include "storage/hdf5/backend.h"
#include "storage/hdf5/file.h"
#include "storage/hdf5/format.h"
#include "store/files.h"
#include "store/generation.h"
#include "store/store.h"
#include "testing/catalog.h"
#include "testing/cwd.h"
#include "testing/temp_dir.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using K = TimeSeriesError::Kind;

constexpr CatalogMode kModes[] = {CatalogMode::Attached, CatalogMode::Memory};

const char* mode_name(CatalogMode m) { return m == CatalogMode::Attached ? "attached" : "memory"; }

// A function that returns a value cannot use ASSERT, so a failure is thrown with the error's text
// and gtest reports it as the test's failure. On success the Store is moved out, and the caller's
// scope decides when it closes.
Store must(Result<Store> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

using testing::read_bytes;

// The suffix is added to the whole file name: "s.h5" gives "s.h5.sqlite", not "s.sqlite".
fs::path catalog_of(const fs::path& p) { return append_to_file_name(p, ".sqlite"); }

// Reads the stamp from the array file itself, without a Store, so it can confirm what was saved
// instead of what an open handle reports. A file that cannot be opened throws.
std::optional<std::string> h5_stamp(const fs::path& p) {
  auto file = hdf5::open_file(p.string(), true);
  if (!file) throw std::runtime_error(file.error().to_string());
  return hdf5::read_str_attr(file->get(), hdf5::format::kCatalogGenerationAttr);
}

// Counterpart of h5_stamp for the catalog half, through a separate read-only connection. It throws
// when the catalog cannot be opened, so a test must know that the file exists before asking.
std::optional<std::string> catalog_stamp(const fs::path& p) {
  auto conn = metadata::open_read_only(catalog_of(p));
  if (!conn) throw std::runtime_error(conn.error().to_string());
  return *MetadataStore::generation(*conn);
}

// The number of association rows the store's catalog holds.
int64_t rows(Store& s) {
  return testing::query_i64(s.catalog().connection(),
                            "SELECT count(*) FROM time_series_associations");
}

// True for 32 lowercase hexadecimal digits. A missing stamp, a shorter one or one with "A" in it
// gives false. The check of s itself has to come first because the rest dereferences it.
bool is_stamp(const std::optional<std::string>& s) {
  return s && s->size() == 32 && s->find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Gives a test its own directory. root is canonical so that Store::path() compares equal to root /
// name, and tmp precedes it because members are initialised in the order of declaration.
class StoreFiles : public ::testing::Test {
 protected:
  // A created store with one association row, closed again.
  fs::path make_store(std::string_view name) {
    const fs::path p = root / name;
    // s closes when the function returns, so the caller gets the path of a store that is no longer
    // registered and can be reopened, copied or altered at once. The one row lets later tests tell
    // a kept catalog (rows gives 1) from a new one (0).
    Store s = must(Store::create_with_catalog(p, false, CompressionPolicy::none(),
                                              CatalogMode::Attached));
    testing::insert_association(s.catalog().connection(), "load");
    return p;
  }
  // An array file with no stamp, as an array file can be before its first
  // save; `catalog` decides whether an empty current catalog sits beside it.
  fs::path make_unstamped(std::string_view name) {
    const fs::path p = root / name;
    // The result is dropped with this statement, so the file is closed before the path is
    // returned. No catalog is written; a test that needs one makes it itself.
    EXPECT_TRUE(Hdf5Backend::create(p.string(), CompressionPolicy::none()));
    return p;
  }

  testing::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
};

TEST_F(StoreFiles, InMemoryStores) {
  std::ofstream(root / "ignored") << "keep";
  // With in_memory true, the path and the compression policy are both set aside: "ignored" keeps
  // its bytes, and deflate level 9 comes back as none.
  Store s = must(Store::create_with_catalog(root / "ignored", true,
                                            CompressionPolicy::deflate(9, true),
                                            CatalogMode::Memory));
  EXPECT_TRUE(s.catalog_in_memory());
  EXPECT_FALSE(s.read_only());
  EXPECT_FALSE(s.path());
  EXPECT_FALSE(s.in_transaction());
  EXPECT_EQ(s.backend().generation(), std::nullopt);
  EXPECT_EQ(s.backend().compression(), CompressionPolicy::none());
  EXPECT_EQ(*s.catalog().generation(), std::nullopt);
  // Nothing here sets a budget, so this is the default of 128 MiB: 128 * 1024 * 1024 = 134217728
  // bytes.
  EXPECT_EQ(s.write_buffer().budget(), 134'217'728u);
  EXPECT_EQ(read_bytes(root / "ignored"), "keep");
  EXPECT_FALSE(fs::exists(catalog_of(root / "ignored")));
  // Nothing registered: a second in-memory store and a disk store there open.
  EXPECT_TRUE(Store::create_with_catalog(root / "ignored", true, CompressionPolicy::none(),
                                         CatalogMode::Memory));

  auto attached = Store::create_with_catalog(std::nullopt, true, CompressionPolicy::none(),
                                             CatalogMode::Attached);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().to_string(),
            "invalid parameter: an in-memory store has no file for CatalogMode::Attached to sit "
            "beside");
}

TEST_F(StoreFiles, CompressionLevelIsCheckedWhereThePolicyIsMade) {
  auto bad = CompressionPolicy::checked_deflate(10, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "invalid parameter: deflate compression level must be 0-9, got 10");
  ASSERT_TRUE(CompressionPolicy::checked_deflate(9, false));
  EXPECT_EQ(CompressionPolicy::checked_deflate(9, false)->level(), 9u);
}

TEST_F(StoreFiles, CreateOnDiskStampsBothHalves) {
  for (CatalogMode mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    const fs::path p = root / fmt::format("new-{}.h5", mode_name(mode));
    std::optional<std::string> stamp;
    {
      Store s = must(Store::create_with_catalog(p, false, CompressionPolicy::deflate(4, false),
                                                mode));
      EXPECT_EQ(s.path(), p);
      EXPECT_EQ(s.catalog_in_memory(), mode == CatalogMode::Memory);
      EXPECT_FALSE(s.read_only());
      EXPECT_EQ(s.backend().compression(), CompressionPolicy::deflate(4, false));
      stamp = s.backend().generation();
      EXPECT_TRUE(is_stamp(stamp));
      EXPECT_EQ(*s.catalog().generation(), stamp);
      EXPECT_EQ(fs::exists(catalog_of(p)), mode == CatalogMode::Attached);
      EXPECT_TRUE(store::is_registered(p));
    }
    EXPECT_FALSE(store::is_registered(p));
    EXPECT_EQ(h5_stamp(p), stamp);
    if (mode == CatalogMode::Attached) {
      EXPECT_EQ(catalog_stamp(p), stamp);
    }
  }
}

TEST_F(StoreFiles, CreateRefusesWhatIsThere) {
  const fs::path store = make_store("s.h5");
  const std::string before = read_bytes(catalog_of(store));
  // A lone catalog counts as an existing store: half.h5 has no array file, and the refusal names
  // half.h5.sqlite as what is in the way.
  std::ofstream(catalog_of(root / "half.h5")) << "";

  // text holds the expected message for InvalidParameter and the expected path for StoreExists;
  // the check below picks which to compare by kind. The NUL case passes length 6 because a string
  // built from the bare literal would end at the NUL and become plain "s.h5".
  struct Case {
    std::optional<fs::path> path;
    K kind;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, K::InvalidParameter, "path is required when in_memory=false"},
      {fs::path(""), K::InvalidParameter, "the store path is empty"},
      {fs::path(std::string("s.h5\0x", 6)), K::InvalidParameter,
       R"(the store path "s.h5\0x" contains a NUL byte)"},
      {store, K::StoreExists, store.string()},
      {root / "half.h5", K::StoreExists, catalog_of(root / "half.h5").string()},
      {root, K::StoreExists, root.string()},
  };
  for (const Case& c : cases) {
    for (CatalogMode mode : kModes) {
      auto r = Store::create_with_catalog(c.path, false, CompressionPolicy::none(), mode);
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind(), c.kind) << c.text;
      EXPECT_EQ(c.kind == K::StoreExists ? r.error().path() : r.error().text(), c.text);
    }
  }
  EXPECT_EQ(read_bytes(catalog_of(store)), before);
  EXPECT_FALSE(fs::exists(root / "half.h5"));
  EXPECT_THAT(Store::create_with_catalog(store, false, CompressionPolicy::none(),
                                         CatalogMode::Attached)
                  .error()
                  .to_string(),
              StartsWith("a store already exists at " + store.string() +
                         "; creating one there would discard its arrays"));
}

// SQLite would say only "unable to open database file": the refusal names
// the store, the directory and the operating system's cause, and leaves
// nothing behind.
TEST_F(StoreFiles, CreateNamesADirectoryItCannotUse) {
  std::ofstream(root / "plain") << "x";
  // dir is the direct parent, the one the message must blame: for absent/deeper/s.h5 it is
  // absent/deeper, though absent is missing too. plain is a regular file, so using it as a
  // directory gives ENOTDIR instead of ENOENT.
  struct Case {
    fs::path path;
    fs::path dir;
    int err;
    std::string cause;
  };
  const Case cases[] = {
      {root / "absent" / "s.h5", root / "absent", ENOENT, "No such file or directory (os error 2)"},
      {root / "absent" / "deeper" / "s.h5", root / "absent" / "deeper", ENOENT,
       "No such file or directory (os error 2)"},
      {root / "plain" / "s.h5", root / "plain", ENOTDIR, "Not a directory (os error 20)"},
  };
  for (const Case& c : cases)
    for (CatalogMode mode : kModes) {
      SCOPED_TRACE(fmt::format("{} {}", c.path.string(), mode_name(mode)));
      for (bool replacing : {false, true}) {
        auto r = replacing
                     ? Store::create_replacing(c.path, CompressionPolicy::none(), mode)
                     : Store::create_with_catalog(c.path, false, CompressionPolicy::none(), mode);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(K::Io));
        EXPECT_EQ(r.error().code(), c.err);
        EXPECT_EQ(r.error().text(), "cannot create store " + c.path.string() + ": directory " +
                                        c.dir.string() + ": " + c.cause);
      }
      EXPECT_FALSE(store::is_registered(c.path));
    }
  std::vector<std::string> left;
  for (const auto& e : testing::entries(root)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"plain"});
}

TEST_F(StoreFiles, CreateReplacingDeletesBothHalvesAndTheLogFiles) {
  const fs::path half = root / "half.h5";
  for (const char* suffix : {".sqlite", ".sqlite-wal", ".sqlite-shm"})
    std::ofstream(append_to_file_name(half, suffix)) << "old";
  const fs::path full = make_store("full.h5");
  const auto old_stamp = h5_stamp(full);

  for (const fs::path& p : {half, full}) {
    Store s = must(Store::create_replacing(p, CompressionPolicy::none(), CatalogMode::Attached));
    EXPECT_TRUE(is_stamp(s.backend().generation()));
    EXPECT_EQ(rows(s), 0);
  }
  // A replaced store is a new generation: if the old stamp were kept, a catalog left from before
  // would still seem to match.
  EXPECT_NE(h5_stamp(full), old_stamp);
  EXPECT_EQ(catalog_stamp(full), h5_stamp(full));
  // SQLite may make its own -shm file or remove it on close, so the file need not be absent; what
  // must not survive is the old content.
  EXPECT_FALSE(fs::exists(append_to_file_name(half, ".sqlite-shm")) &&
               read_bytes(append_to_file_name(half, ".sqlite-shm")) == "old");
}

TEST_F(StoreFiles, CreateReplacingLeavesAStoreItMayNotReplaceIntact) {
  const fs::path p = make_store("s.h5");
  const std::string h5 = read_bytes(p);
  const std::string cat = read_bytes(catalog_of(p));
  auto unchanged = [&] {
    EXPECT_EQ(read_bytes(p), h5);
    EXPECT_EQ(read_bytes(catalog_of(p)), cat);
  };

  {  // Open in this process, under another spelling.
    Store open = must(Store::open_with_catalog(p, true, CatalogMode::Attached));
    // The doubled slash makes this differ as text from the open store's path, so the refusal has
    // to rest on the resolved path.
    auto r = Store::create_replacing(root.string() + "//s.h5", CompressionPolicy::none(),
                                     CatalogMode::Attached);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(K::StoreInUse));
    unchanged();
  }
  // A bad level is refused while the policy is made, before the store is
  // reached, as the Python layer chains the two.
  auto replace_with_level = [&](uint64_t level) -> Result<Store> {
    // KESTRAVA_TRY returns the error at once, so level 12 ends here and create_replacing is not
    // called.
    KESTRAVA_TRY(CompressionPolicy c, CompressionPolicy::checked_deflate(level, true));
    return Store::create_replacing(p, c, CatalogMode::Attached);
  };
  auto bad = replace_with_level(12);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "deflate compression level must be 0-9, got 12");
  unchanged();

  // A directory where a companion file belongs would stop the deletions
  // half-way; it is found before the first.
  const fs::path wal = append_to_file_name(p, ".sqlite-wal");
  fs::remove(wal);
  fs::create_directory(wal);
  auto dir = Store::create_replacing(p, CompressionPolicy::none(), CatalogMode::Attached);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().is(K::Io));
  EXPECT_THAT(dir.error().text(), HasSubstr("is a directory"));
  unchanged();
  EXPECT_FALSE(store::is_registered(p));
}

TEST_F(StoreFiles, OpenKeepsTheStampInEveryModeAndReadOnlyRefusesWrites) {
  const fs::path p = make_store("s.h5");
  const auto stamp = h5_stamp(p);
  ASSERT_TRUE(is_stamp(stamp));
  for (CatalogMode mode : kModes)
    for (bool read_only : {false, true}) {
      SCOPED_TRACE(fmt::format("{} read_only={}", mode_name(mode), read_only));
      // The store closes at the end of the pass; otherwise the next combination would be refused
      // as StoreInUse.
      Store s = must(Store::open_with_catalog(p, read_only, mode));
      EXPECT_EQ(s.read_only(), read_only);
      EXPECT_EQ(s.catalog_in_memory(), mode == CatalogMode::Memory);
      EXPECT_EQ(s.path(), p);
      EXPECT_EQ(s.backend().generation(), stamp);
      EXPECT_EQ(*s.catalog().generation(), stamp);
      EXPECT_EQ(rows(s), 1);
      if (read_only) {
        // The catalog refuses the savepoint itself, not just a write inside it. The array file is
        // asked separately, because a stamp accepted by one half alone would split the pair.
        auto sp = s.catalog().savepoint();
        ASSERT_FALSE(sp);
        EXPECT_TRUE(sp.error().is(K::ReadOnlyStore));
        EXPECT_TRUE(s.catalog().set_generation("x").error().is(K::ReadOnlyStore));
        EXPECT_FALSE(s.backend().set_generation("x"));
      }
    }
  // An open keeps the generation, even a read-write one; a fresh stamp on one half alone would
  // make the pair mismatched.
  EXPECT_EQ(h5_stamp(p), stamp);
  EXPECT_EQ(catalog_stamp(p), stamp);
}

TEST_F(StoreFiles, MemoryCatalogNeverWritesTheCatalogFile) {
  const fs::path p = make_store("s.h5");
  // Settle the attached store's log into the file first, as a closed store is.
  { must(Store::open_with_catalog(p, false, CatalogMode::Attached)).catalog().checkpoint(); }
  // Taken after the checkpoint: with write-ahead logging, committed rows can sit in the -wal file,
  // and moving them into the catalog later would change these bytes for a reason this test is not
  // about.
  const std::string before = read_bytes(catalog_of(p));
  {
    Store s = must(Store::open_with_catalog(p, false, CatalogMode::Memory));
  }
  EXPECT_EQ(read_bytes(catalog_of(p)), before);
  {
    Store s = must(Store::open_with_catalog(p, false, CatalogMode::Memory));
    // The row goes into the in-memory catalog alone: rows gives 2 while the store is open, yet the
    // catalog file must still equal before.
    testing::insert_association(s.catalog().connection(), "more");
    EXPECT_EQ(rows(s), 2);
  }
  EXPECT_EQ(read_bytes(catalog_of(p)), before);
}

TEST_F(StoreFiles, OldCatalogRevisionMigratesOnlyInMemory) {
  const fs::path p = make_unstamped("old.h5");
  testing::write_revision1(catalog_of(p), 2, {});
  const std::string before = read_bytes(catalog_of(p));
  {
    // Read-only does not stand in the way of the migration here, since it changes the in-memory
    // catalog and leaves the file as it was. The attached open below works on the file itself, so
    // it reports that a migration is required instead.
    Store s = must(Store::open_with_catalog(p, true, CatalogMode::Memory));
    EXPECT_TRUE(s.read_only());
    EXPECT_EQ(testing::query_i64(s.catalog().connection(),
                                 "SELECT version FROM schema_version"),
              2);
    EXPECT_TRUE(s.catalog().has_store_attributes());
  }
  EXPECT_EQ(read_bytes(catalog_of(p)), before);
  auto attached = Store::open_with_catalog(p, true, CatalogMode::Attached);
  ASSERT_FALSE(attached);
  EXPECT_TRUE(attached.error().is(K::CatalogMigrationRequired));
  EXPECT_EQ(read_bytes(catalog_of(p)), before);
  EXPECT_FALSE(store::is_registered(p));
}

TEST_F(StoreFiles, OpenRefusesWhatIsNotAStore) {
  std::ofstream(root / "text.h5") << "hello, not hdf5\n";
  std::ofstream(root / "empty.h5");
  const fs::path no_attr = root / "no_attr.h5";
  const fs::path other = root / "other.h5";
  {
    // f and g stay open until the block ends. They must be closed before the loop, as HDF5 may
    // lock a file that is open for writing.
    auto f = hdf5::create_file(no_attr.string());
    ASSERT_TRUE(f);
    auto g = hdf5::create_file(other.string());
    ASSERT_TRUE(g);
    ASSERT_TRUE(hdf5::write_str_attr(g->get(), hdf5::format::kStorageBackendAttr, "HDF5"));
  }
  const std::string not_store_tail =
      " is not an kestrava hdf5 store: it is an HDF5 file without the `storage_backend` root "
      "attribute every store carries";
  for (CatalogMode mode : kModes)
    for (bool read_only : {false, true}) {
      SCOPED_TRACE(fmt::format("{} read_only={}", mode_name(mode), read_only));
      auto missing = Store::open_with_catalog(root / "missing.h5", read_only, mode);
      ASSERT_FALSE(missing);
      EXPECT_TRUE(missing.error().is(K::Io));
      EXPECT_EQ(missing.error().code(), ENOENT);
      EXPECT_THAT(missing.error().text(),
                  StartsWith("cannot open store " + (root / "missing.h5").string() + ": "));
      for (const char* name : {"text.h5", "empty.h5"}) {
        auto r = Store::open_with_catalog(root / name, read_only, mode);
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().is(K::InvalidParameter));
        EXPECT_THAT(r.error().text(),
                    StartsWith((root / name).string() +
                               " could not be opened as an HDF5 file, so whether it is an "
                               "kestrava store is unknown. If another process has it open for "
                               "writing, close that one first — HDF5 takes an exclusive lock on "
                               "a store it is writing. libhdf5 reported: hdf5: "));
      }
      for (const fs::path& p : {no_attr, other}) {
        auto r = Store::open_with_catalog(p, read_only, mode);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), p.string() + not_store_tail);
      }
    }
  // No refusal created a catalog file or kept a registration.
  for (const char* name : {"text.h5", "empty.h5", "no_attr.h5", "other.h5", "missing.h5"}) {
    EXPECT_FALSE(fs::exists(catalog_of(root / name))) << name;
    EXPECT_FALSE(store::is_registered(root / name)) << name;
  }
  EXPECT_EQ(read_bytes(root / "text.h5"), "hello, not hdf5\n");
  // Read-write opens were tried as well, and a size of zero shows that none of them turned the
  // empty file into a new HDF5 file.
  EXPECT_EQ(fs::file_size(root / "empty.h5"), 0u);
}

TEST_F(StoreFiles, MismatchedStampsAreRefusedBeforeTheCatalogIsOpened) {
  const fs::path p = make_store("s.h5");
  const auto catalog_before = catalog_stamp(p);
  const std::string other = store::mint_generation();
  // Restamps the array file alone, so the halves now disagree: other in s.h5, catalog_before in
  // s.h5.sqlite. The error must carry each stamp in its own field.
  ASSERT_TRUE(hdf5::stamp_generation(p.string(), other));
  const std::string cat_bytes = read_bytes(catalog_of(p));
  for (CatalogMode mode : kModes)
    for (bool read_only : {false, true}) {
      auto r = Store::open_with_catalog(p, read_only, mode);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(K::MismatchedArtifact));
      EXPECT_EQ(r.error().h5(), other);
      EXPECT_EQ(r.error().sqlite_stamp(), *catalog_before);
    }
  EXPECT_EQ(read_bytes(catalog_of(p)), cat_bytes);

  // One half without a stamp.
  {
    auto conn = testing::open_raw(catalog_of(p).string());
    // With the identity row gone the catalog has no stamp, which the error reports as the word
    // "none". One stamped half beside an unstamped one is a mismatch, unlike a pair in which
    // neither is stamped.
    ASSERT_TRUE(conn.execute("DELETE FROM catalog_identity"));
  }
  auto half = Store::open_with_catalog(p, false, CatalogMode::Attached);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().sqlite_stamp(), "none");

  // Neither half: the pair opens.
  const fs::path bare = make_unstamped("bare.h5");
  { must(Store::open_with_catalog(bare, false, CatalogMode::Attached)); }
  // The attached read-write open above made the catalog file that the read-only and Memory opens
  // in this loop need, as they do not create one.
  for (CatalogMode mode : kModes)
    for (bool read_only : {false, true})
      EXPECT_TRUE(Store::open_with_catalog(bare, read_only, mode));
}

TEST_F(StoreFiles, MissingCatalogFile) {
  const fs::path bare = make_unstamped("bare.h5");
  // A read-only open does not create the missing catalog, whichever mode is asked for, so the
  // failure comes back as a Sqlite error.
  for (CatalogMode mode : kModes) {
    auto r = Store::open_with_catalog(bare, true, mode);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(K::Sqlite));
  }
  // Memory mode needs a catalog file to load from even when writing is allowed: a missing one is
  // an error, not an empty catalog.
  auto memory = Store::open_with_catalog(bare, false, CatalogMode::Memory);
  ASSERT_FALSE(memory);
  EXPECT_TRUE(memory.error().is(K::Sqlite));
  EXPECT_FALSE(fs::exists(catalog_of(bare)));
  // Attached and read-write: an empty catalog is made for the unstamped file.
  {
    Store s = must(Store::open_with_catalog(bare, false, CatalogMode::Attached));
    EXPECT_EQ(*s.catalog().generation(), std::nullopt);
  }
  EXPECT_TRUE(fs::exists(catalog_of(bare)));

  // A stamped file without its catalog is half a pair, refused before any
  // catalog is made: the way to recover it stays open.
  const fs::path p = make_store("s.h5");
  fs::remove(catalog_of(p));
  auto r = Store::open_with_catalog(p, false, CatalogMode::Attached);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(K::MismatchedArtifact));
  EXPECT_EQ(r.error().sqlite_stamp(), "none");
  EXPECT_FALSE(fs::exists(catalog_of(p)));
  EXPECT_TRUE(Store::open_without_catalog(p, CatalogMode::Attached));
}

TEST_F(StoreFiles, OpenWithoutCatalogAdoptsTheFilesStamp) {
  const fs::path p = make_store("s.h5");
  const auto stamp = h5_stamp(p);

  // Memory mode would write no catalog file, yet one that holds data beside the array file still
  // leads to a refusal, so its contents are not passed over in silence.
  auto refused = Store::open_without_catalog(p, CatalogMode::Memory);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(K::StoreExists));
  EXPECT_EQ(refused.error().path(), catalog_of(p).string());

  fs::remove(catalog_of(p));
  {
    Store s = must(Store::open_without_catalog(p, CatalogMode::Memory));
    EXPECT_TRUE(s.catalog_in_memory());
    EXPECT_EQ(*s.catalog().generation(), stamp);
  }
  EXPECT_FALSE(fs::exists(catalog_of(p)));
  {
    Store s = must(Store::open_without_catalog(p, CatalogMode::Attached));
    EXPECT_FALSE(s.read_only());
    EXPECT_EQ(*s.catalog().generation(), stamp);
    // The stamp is recovered but the contents are not: the association row from make_store was
    // lost with the old catalog.
    EXPECT_EQ(rows(s), 0);
  }
  EXPECT_EQ(catalog_stamp(p), stamp);
  EXPECT_TRUE(Store::open_with_catalog(p, false, CatalogMode::Attached));

  const fs::path bare = make_unstamped("bare.h5");
  {
    Store s = must(Store::open_without_catalog(bare, CatalogMode::Attached));
    EXPECT_EQ(*s.catalog().generation(), std::nullopt);
  }
  EXPECT_TRUE(Store::open_with_catalog(bare, true, CatalogMode::Attached));
}

// A catalog that holds nothing beside the array file is what an earlier
// rebuild left when it was cut short: it is replaced. One holding anything
// is refused and stays as it is.
TEST_F(StoreFiles, OpenWithoutCatalogReplacesOnlyACatalogThatHoldsNothing) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool replaced;
  };
  // The call sites drop the returned MetadataStore within their own statement, so it is gone
  // before the test reads the file's bytes.
  const auto made = [](const fs::path& cat) {
    auto meta = MetadataStore::open_path(cat, false);
    if (!meta) throw std::runtime_error(meta.error().to_string());
    return std::move(*meta);
  };
  // What counts is content, not whether the file is a valid catalog. An empty file or a catalog
  // opened once and left without data is replaced, while a single store attribute or a few bytes
  // of unrelated text is enough to protect the file.
  const std::vector<Case> cases = {
      {"an empty file", [](const fs::path& cat) { std::ofstream(cat) << ""; }, true},
      {"a catalog made but never stamped", [&](const fs::path& cat) { (void)made(cat); }, true},
      {"an unstamped catalog holding a store attribute",
       [&](const fs::path& cat) { ASSERT_TRUE(made(cat).put_store_attribute("who", "me")); },
       false},
      {"a file that is not a catalog", [](const fs::path& cat) { std::ofstream(cat) << "notes"; },
       false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path p = make_store(fmt::format("rebuilt-{}.h5", i));
    const auto stamp = h5_stamp(p);
    fs::remove(catalog_of(p));
    c.make(catalog_of(p));
    const std::string before = read_bytes(catalog_of(p));
    {
      auto opened = Store::open_without_catalog(p, CatalogMode::Attached);
      if (!c.replaced) {
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().is(K::StoreExists)) << opened.error().to_string();
        EXPECT_EQ(read_bytes(catalog_of(p)), before);
        continue;
      }
      ASSERT_TRUE(opened) << opened.error().to_string();
      EXPECT_EQ(*opened->catalog().generation(), stamp);
      EXPECT_EQ(rows(*opened), 0);
    }
    // Read after opened has closed: the new catalog must hold the adopted stamp on disk, or the
    // open that follows would be refused as a mismatch.
    EXPECT_EQ(catalog_stamp(p), stamp);
    EXPECT_TRUE(Store::open_with_catalog(p, true, CatalogMode::Attached));
  }
}

TEST_F(StoreFiles, OpenCopyCopiesBothHalvesAndLeavesTheSource) {
  const fs::path src = make_store("src.h5");
  const std::string src_h5 = read_bytes(src);
  const std::string src_cat = read_bytes(catalog_of(src));
  const auto stamp = h5_stamp(src);
  for (CatalogMode mode : kModes) {
    const fs::path dest = root / fmt::format("copy-{}.h5", mode_name(mode));
    {
      Store s = must(Store::open_copy(src, dest, mode));
      EXPECT_FALSE(s.read_only());
      EXPECT_EQ(s.path(), dest);
      // A copy keeps the source's stamp instead of minting one, so the two copied halves still
      // match. Of the two paths, the destination is the one registered; the source is not held
      // while the copy is open.
      EXPECT_EQ(s.backend().generation(), stamp);
      EXPECT_EQ(*s.catalog().generation(), stamp);
      EXPECT_EQ(rows(s), 1);
      EXPECT_TRUE(store::is_registered(dest));
      EXPECT_FALSE(store::is_registered(src));
    }
    // Checked for both modes: a copy opened in Memory mode still gets its catalog file on disk,
    // unlike a store created in that mode.
    EXPECT_EQ(catalog_stamp(dest), stamp);
  }
  EXPECT_EQ(read_bytes(src), src_h5);
  EXPECT_EQ(read_bytes(catalog_of(src)), src_cat);

  // Copying a store that is open in this process works; its source is read only.
  {
    Store open = must(Store::open_with_catalog(src, false, CatalogMode::Attached));
    EXPECT_TRUE(Store::open_copy(src, root / "while-open.h5", CatalogMode::Attached));
  }
}

TEST_F(StoreFiles, OpenCopyRefusalsAndCleanUp) {
  const fs::path src = make_store("src.h5");
  const fs::path taken = make_store("taken.h5");
  const std::string taken_bytes = read_bytes(taken);
  // taken is a complete store and half.h5 further down is just a catalog; either is enough to
  // refuse the destination, and what is already there stays as it was.
  auto exists = Store::open_copy(src, taken, CatalogMode::Attached);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(exists.error().is(K::StoreExists));
  EXPECT_EQ(read_bytes(taken), taken_bytes);
  std::ofstream(catalog_of(root / "half.h5")) << "";
  EXPECT_TRUE(
      Store::open_copy(src, root / "half.h5", CatalogMode::Attached).error().is(K::StoreExists));
  EXPECT_FALSE(fs::exists(root / "half.h5"));

  // A missing source: nothing is left at the destination.
  auto missing = Store::open_copy(root / "nope.h5", root / "d1.h5", CatalogMode::Attached);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(K::Io));
  // A stamped source without its catalog: the copy fails its stamp check and
  // both destination files are removed.
  fs::remove(catalog_of(src));
  auto half = Store::open_copy(src, root / "d2.h5", CatalogMode::Attached);
  ASSERT_FALSE(half);
  EXPECT_TRUE(half.error().is(K::MismatchedArtifact));
  // A source that is not a store.
  std::ofstream(root / "text.h5") << "text";
  auto text = Store::open_copy(root / "text.h5", root / "d3.h5", CatalogMode::Memory);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().is(K::InvalidParameter));
  // The three copies fail for different reasons: a missing source, stamps that do not match, and
  // an array file that is not HDF5. The outcome must be the same for each: neither half at the
  // destination and no registration.
  for (const char* d : {"d1.h5", "d2.h5", "d3.h5"}) {
    EXPECT_FALSE(fs::exists(root / d)) << d;
    EXPECT_FALSE(fs::exists(catalog_of(root / d))) << d;
    EXPECT_FALSE(store::is_registered(root / d)) << d;
  }
}

TEST_F(StoreFiles, ASecondHandleIsRefusedWhateverThePathsSpelling) {
  const fs::path p = make_store("s.h5");
  fs::create_directory(root / "sub");
  fs::create_symlink(p, root / "sub/link.h5");
  // The catalog is found beside the path as given, so the link needs its own.
  fs::create_symlink(catalog_of(p), root / "sub/link.h5.sqlite");
  // Relative spellings such as "s.h5" and "sub/../s.h5" are resolved from the working directory,
  // so the test has to run inside root.
  testing::InDirectory in(root);
  const std::string spellings[] = {"s.h5", "./s.h5", (root.string() + "//s.h5"),
                                   "sub/../s.h5", "sub/link.h5", (root / "s.h5").string()};
  {
    Store first = must(Store::open_with_catalog("s.h5", false, CatalogMode::Attached));
    for (const std::string& spelling : spellings)
      for (CatalogMode mode : kModes) {
        auto r = Store::open_with_catalog(spelling, true, mode);
        ASSERT_FALSE(r) << spelling;
        EXPECT_TRUE(r.error().is(K::StoreInUse)) << spelling;
        EXPECT_EQ(r.error().to_string(),
                  "the store at " + spelling +
                      " is already open in this process; a second handle would read and write "
                      "the wrong packed columns. Close the existing handle first");
        // The catalog exists and holds data, so without the open handle this call would give
        // StoreExists, and so would the create below. Getting StoreInUse shows that the
        // registration is checked before the files are.
        EXPECT_TRUE(Store::open_without_catalog(spelling, mode).error().is(K::StoreInUse));
        EXPECT_TRUE(Store::create_with_catalog(fs::path(spelling), false,
                                               CompressionPolicy::none(), mode)
                        .error()
                        .is(K::StoreInUse));
      }
    // A copy onto the open store's path is refused as an existing store.
    EXPECT_TRUE(Store::open_copy(root / "s.h5", "./s.h5", CatalogMode::Attached)
                    .error()
                    .is(K::StoreExists));
  }
  for (const std::string& spelling : spellings)
  {
    // r closes at the end of the pass, so the spellings do not block one another. first is gone by
    // now, and a registration left behind by it would show here.
    auto r = Store::open_with_catalog(spelling, true, CatalogMode::Attached);
    EXPECT_TRUE(r) << spelling << ": " << r.error().to_string();
  }
}

}  // namespace
}  // namespace kestrava
