/*
 * Tests opening, creating, migrating, copying, backing up and retiring a catalog against real
 * SQLite files in a temporary directory, along with its savepoints, checkpoints and generation
 * stamp. Helpers build a catalog at a chosen revision, and the tests open it through MetadataStore
 * or the metadata functions. They then compare schema, rows or raw bytes with what was there
 * before. The fixtures build on one another: CatalogOpen supplies the path, and those derived from
 * it add an old catalog, a working directory or an open store. Many checks depend on when a
 * connection closes, because closing can move the log into the file, so the inner blocks matter.
 */
#include "metadata/metadata_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sqlite3.h>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_name.h"
#include "metadata/migrate/migrate.h"
#include "metadata/open.h"
#include "metadata/schema.h"
#include "testing/catalog.h"
#include "testing/log_capture.h"
#include "testing/power_cut.h"
#include "testing/temp_dir.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::insert_association;
using testing::open_raw;
using testing::query_i64;
using testing::schema_objects;
using testing::snapshot;
using testing::snapshot_file;
using testing::write_revision1;
using K = TimeSeriesError::Kind;

constexpr int kSqliteBusy = 5;
// SQLite's result code for a database that cannot grow, expected below when the page limit is
// reached.
constexpr int kSqliteFull = 13;

// Throws instead of asserting, because gtest's ASSERT macros cannot be used in a function that
// returns a value. This also lets a fixture call it in a member initialiser, where a failed open
// ends that test instead of dereferencing an error.
MetadataStore open_ok(const fs::path& path, bool read_only) {
  auto store = MetadataStore::open_path(path, read_only);
  if (!store) throw std::runtime_error(store.error().to_string());
  return std::move(*store);
}

// A current catalog whose schema_version says `revision`.
void write_with_revision(const fs::path& path, int64_t revision) {
  { open_ok(path, false); }
  // The store above is closed by now, so this connection edits a finished catalog. The edit
  // bypasses MetadataStore, which would not write a revision other than its own.
  auto conn = open_raw(path);
  ASSERT_TRUE(conn.execute("UPDATE schema_version SET version = ?1", revision));
}

// Returns the CREATE TABLE text SQLite keeps for the table. Its CHECK clause shows which range of
// type codes is in force, so callers search the text for the old or the new range.
std::string type_check_sql(sqlite::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT sql FROM sqlite_master WHERE name = 'time_series_associations'");
  EXPECT_TRUE(stmt && *stmt->step());
  return *stmt->get_text(0);
}

// Compared as a whole vector, so an extra, missing or misplaced name fails. Both lists are in name
// order, and a new table or index must be inserted at its sorted place.
const std::vector<std::string> kTables = {
    "catalog_identity",  "feature_sets",       "parent_child_associations",
    "schema_version",    "store_attributes",   "supplemental_attribute_associations",
    "time_series_associations"};
const std::vector<std::string> kIndexes = {
    "idx_category_owner", "idx_component_field",   "idx_hash",
    "idx_interval",       "idx_name",              "idx_owner",
    "idx_owner_type",     "idx_parent_child_child", "idx_resolution",
    "idx_sa_assoc_attribute", "idx_ts_type",        "uq_parent_child",
    "uq_sa_assoc",        "uq_ts_assoc",           "uq_ts_assoc_coalesced"};

// Holds for a new catalog and a migrated one alike, which is how the tests show that both routes
// end in the same schema at revision 2.
void expect_current_schema(sqlite::Connection& conn) {
  EXPECT_EQ(schema_objects(conn, "table"), kTables);
  EXPECT_EQ(schema_objects(conn, "index"), kIndexes);
  EXPECT_THAT(schema_objects(conn, "view"), ElementsAre("time_series_readable"));
  EXPECT_EQ(*metadata::migrate::read_revision(conn), 2);
}

// Members are built in this order, so `tmp` exists when `path` is derived from it, and the
// directory outlives whatever a derived fixture or a test body opens in it.
class CatalogOpen : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path path = tmp.file("run.h5.sqlite");
};

TEST_F(CatalogOpen, FreshFileGetsTheWholeSchemaAndReopeningChangesNothing) {
  std::string before;
  {
    auto store = open_ok(path, false);
    expect_current_schema(store.connection());
    EXPECT_TRUE(store.has_supplemental_attribute_associations());
    EXPECT_TRUE(store.has_parent_child_associations());
    EXPECT_TRUE(store.has_store_attributes());
    EXPECT_FALSE(store.read_only());
    EXPECT_EQ(query_i64(store.connection(), "PRAGMA foreign_keys"), 1);
    // A row is added before the snapshot so that the reopening has data to preserve, not just an
    // empty schema.
    insert_association(store.connection(), "load");
    before = snapshot(store.connection());
  }
  auto again = open_ok(path, false);
  EXPECT_EQ(snapshot(again.connection()), before);
  // `again` is still open for writing here, so this also covers a reader opening beside a live
  // writer.
  auto read_only = open_ok(path, true);
  EXPECT_EQ(snapshot(read_only.connection()), before);
  EXPECT_TRUE(read_only.read_only());
}

// What SQLite's own program answers to its integrity check of the database
// at `path`, opened for writing through the system's VFS (which rolls back
// a journal left hot).
std::string stock_integrity_check(const fs::path& path) {
  // Calls SQLite directly, so neither the store's connection set-up nor its file handling can
  // influence the verdict. A failure comes back as text, which the caller's comparison with "ok"
  // then prints.
  sqlite3* db = nullptr;
  std::string out = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, "unix") == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    // A sound database gives a single row reading "ok"; otherwise the first row describes a
    // problem. The text belongs to the statement, so it is copied into `out` before the statement
    // is finalized.
    out = rc == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))
                           : sqlite3_errstr(rc);
    sqlite3_finalize(stmt);
  }
  // Runs after a failed open too, since SQLite usually hands back a handle even then, and closing
  // a null one does nothing.
  sqlite3_close_v2(db);
  return out;
}

// An older catalog in rollback mode, as an older build left it, opened for
// writing (switched to the write-ahead log through a rollback journal, then
// migrated) and killed after each of its writes, syncs and deletions: the
// next open rolls back whatever journal the kill left hot and migrates it,
// every row kept, and SQLite's own open then finds it whole.
TEST_F(CatalogOpen, AMigrationKilledAnywhereIsFinishedByTheNextOpen) {
  const fs::path base = tmp.file("base") / "c.sqlite";
  fs::create_directories(base.parent_path());
  // Ten rows are written and ids 9 and 10 deleted, leaving the 8 rows counted after every
  // recovery.
  write_revision1(base, 10, {9, 10});
  // Opens a new copy of the old catalog in a child process that is stopped after `stop` disk
  // operations, and returns the child's exit code. That is 77 when the stop was reached and 0 when
  // the open ran to its end, as it does for `stop` 0. A child process is needed because a stop
  // must skip every destructor and close.
  const auto run = [&](const fs::path& dir, uint64_t stop) {
    fs::create_directories(dir);
    fs::copy_file(base, dir / "c.sqlite");
    const pid_t child = ::fork();
    if (child == 0) {
      testing::power_cut::Recorder recorder(dir);
      recorder.stop_after(stop, 77);
      (void)MetadataStore::open_path(dir / "c.sqlite", false);
      // The store from the line above was a temporary and is already closed, so the count includes
      // the operations of its close as well as those of the migration.
      std::ofstream(dir / "ops") << testing::power_cut::disk_ops(recorder.ops());
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal gives -1, which matches neither expected code, so a crash is not
    // mistaken for a planned stop.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // An uninterrupted run first, to learn how many operations there are. The loop below then stops
  // once after each of them.
  ASSERT_EQ(run(tmp.file("whole"), 0), 0);
  uint64_t ops = 0;
  std::ifstream(tmp.file("whole") / "ops") >> ops;
  // Guards against a recorder that saw nothing: with a count of 0 the loop would not run and the
  // test would pass without testing a single stop.
  ASSERT_GT(ops, 3u);
  for (uint64_t n = 1; n <= ops; ++n) {
    SCOPED_TRACE(n);
    const fs::path dir = tmp.file("p" + std::to_string(n));
    // Requiring 77 proves that the child really stopped at operation n and did not finish the
    // migration first.
    ASSERT_EQ(run(dir, n), 77);
    {
      // The block closes this store before the checks after it, so that the journal test and the
      // independent integrity check see the file at rest.
      auto store = MetadataStore::open_path(dir / "c.sqlite", false);
      ASSERT_TRUE(store) << store.error().to_string();
      expect_current_schema(store->connection());
      EXPECT_EQ(query_i64(store->connection(), "SELECT count(*) FROM time_series_associations"), 8);
    }
    EXPECT_FALSE(fs::exists(dir / "c.sqlite-journal"));
    EXPECT_EQ(stock_integrity_check(dir / "c.sqlite"), "ok");
  }
}

TEST_F(CatalogOpen, InMemoryCatalogHasTheWholeSchema) {
  auto store = MetadataStore::open_in_memory();
  ASSERT_TRUE(store) << store.error().to_string();
  expect_current_schema(store->connection());
  // The guard is a temporary that is dropped at once, so its savepoint rolls back. What counts is
  // that the write guard lets an in-memory catalog through.
  EXPECT_TRUE(store->savepoint());
}

TEST_F(CatalogOpen, Revision1MigratesKeepingIdsAndHighWaterMark) {
  write_revision1(path, 10, {9, 10});
  {
    testing::LogCapture log("kestrava_core::metadata=info");
    auto store = open_ok(path, false);
    // One line for one step: going from revision 1 to 2 applies a single migration.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], ::testing::HasSubstr("applying catalog migration"));
    EXPECT_THAT(log.lines()[0], ::testing::HasSubstr("revision"));
    auto& conn = store.connection();
    expect_current_schema(conn);
    // The revision 1 table allows codes 0 to 5, as the failed migration test below shows, so
    // finding the current check proves that the table definition itself was replaced.
    EXPECT_THAT(type_check_sql(conn), ::testing::HasSubstr(metadata::kTimeSeriesTypeCheck));
    // Each id must still carry its own name, so a migration that copied the rows but renumbered
    // them would fail here even with the right count.
    for (int64_t id = 1; id <= 8; ++id) {
      auto stmt = conn.prepare("SELECT name FROM time_series_associations WHERE id = ?1");
      ASSERT_TRUE(stmt->bind(1, id));
      ASSERT_TRUE(*stmt->step()) << id;
      EXPECT_EQ(*stmt->get_text(0), "series" + std::to_string(id));
    }
    EXPECT_EQ(query_i64(conn, "SELECT count(*) FROM time_series_associations"), 8);
    // Ids 9 and 10 were freed and must never be issued again.
    EXPECT_EQ(insert_association(conn, "persistent", 6), 11);
    // SQLite ignores a change of this setting inside a transaction, so it has to be restored
    // outside the migration's own.
    EXPECT_EQ(query_i64(conn, "PRAGMA foreign_keys"), 1);
  }
  // Once migrated, a read-only open accepts it.
  EXPECT_TRUE(MetadataStore::open_path(path, true));
}

TEST_F(CatalogOpen, Revision1WithoutRowsMigratesWithoutInventingAMark) {
  write_revision1(path, 0, {});
  auto store = open_ok(path, false);
  expect_current_schema(store.connection());
  // SQLite keeps the highest id issued per AUTOINCREMENT table in sqlite_sequence, and adds the
  // entry at the first insert. With no rows in the old catalog there is no mark to carry over, so
  // the next id must be 1.
  EXPECT_EQ(query_i64(store.connection(), "SELECT count(*) FROM sqlite_sequence WHERE name = "
                                          "'time_series_associations'"),
            0);
  EXPECT_EQ(insert_association(store.connection(), "first"), 1);
}

TEST_F(CatalogOpen, Revision1ReadOnlyIsRefusedWithMigrationRequired) {
  write_revision1(path, 3, {});
  const std::string before = snapshot_file(path);
  auto store = MetadataStore::open_path(path, true);
  ASSERT_FALSE(store);
  // The arguments are the revision found and the revision this code needs.
  EXPECT_EQ(store.error(), TimeSeriesError::catalog_migration_required(1, 2));
  EXPECT_EQ(snapshot_file(path), before);
}

TEST_F(CatalogOpen, NewerRevisionIsRefusedInEveryModeAndLeftAlone) {
  // Revision 3 is one above the current 2, the smallest step that must be refused.
  write_with_revision(path, 3);
  const std::string before = snapshot_file(path);
  const auto expected = TimeSeriesError::catalog_too_new(3, 2);
  for (const bool read_only : {false, true}) {
    auto store = MetadataStore::open_path(path, read_only);
    ASSERT_FALSE(store) << read_only;
    EXPECT_EQ(store.error(), expected) << read_only;
  }
  // The copy is made in memory, where a migration could do the file no harm, yet a newer revision
  // is still refused because its schema is unknown here.
  auto copy = MetadataStore::open_in_memory_copy(path);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), expected);
  EXPECT_EQ(snapshot_file(path), before);
}

TEST_F(CatalogOpen, EmptyFileOpensReadOnlyWithoutTables) {
  // SQLite accepts a file of zero bytes as an empty database. A read-only open cannot add tables
  // to it, so the store opens with its table flags false and reads as having no stamp.
  std::ofstream(path).close();
  auto store = MetadataStore::open_path(path, true);
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_FALSE(store->has_supplemental_attribute_associations());
  EXPECT_FALSE(store->has_parent_child_associations());
  EXPECT_FALSE(store->has_store_attributes());
  EXPECT_EQ(*store->generation(), std::nullopt);
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(CatalogOpen, MissingFileReadOnlyIsASqliteError) {
  auto store = MetadataStore::open_path(path, true);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), K::Sqlite);
  // A read-only open must not leave an empty file behind, which a later open would take for a
  // catalog.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(CatalogOpen, ForeignFileIsASqliteErrorWithItsCode) {
  // The content does not start with SQLite's header, so the file is refused as not being a
  // database, whichever way it is opened.
  std::ofstream(path) << std::string(4096, 'x');
  for (const bool read_only : {false, true}) {
    auto store = MetadataStore::open_path(path, read_only);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), K::Sqlite);
    EXPECT_EQ(store.error().code(), 26) << store.error().debug();  // SQLITE_NOTADB
  }
}

TEST_F(CatalogOpen, InMemoryCopyMigratesWithoutTouchingTheFile) {
  write_revision1(path, 2, {});
  const std::string before = snapshot_file(path);
  auto copy = MetadataStore::open_in_memory_copy(path);
  ASSERT_TRUE(copy) << copy.error().to_string();
  expect_current_schema(copy->connection());
  EXPECT_EQ(query_i64(copy->connection(), "SELECT count(*) FROM time_series_associations"), 2);
  // The copy is at revision 2 by now while the file still holds revision 1, so the migration ran
  // on the copy alone.
  EXPECT_EQ(snapshot_file(path), before);
}

// A step that fails part-way leaves the first revision as it was: same
// tables, same rows, same type check, foreign keys back on.
class FailedMigration : public CatalogOpen {
 protected:
  void SetUp() override {
    write_revision1(path, 4, {4});
    before = snapshot_file(path);
  }
  // `conn` must have foreign keys on, since that setting belongs to the connection. The rows and
  // schema are read through a second connection, which sees what was committed to the file and not
  // what `conn` may still hold.
  void expect_untouched(sqlite::Connection& conn) {
    EXPECT_EQ(query_i64(conn, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*metadata::migrate::read_revision(conn), 1);
    // Opened below MetadataStore, because its own read-only open refuses revision 1 with a
    // migration error.
    auto fresh = metadata::open_read_only(path);
    std::string after = snapshot(*fresh);
    EXPECT_EQ(after, before);
  }
  std::string before;
};

TEST_F(FailedMigration, FullDiskRollsTheStepBack) {
  auto conn = open_raw(path.string());
  // Any new page fails the write, as a full disk would.
  const int64_t pages = query_i64(conn, "PRAGMA page_count");
  // The limit belongs to this connection and is not stored in the file. That is why the test calls
  // init on the same connection instead of opening the path again.
  ASSERT_TRUE(conn.execute_batch(fmt::format("PRAGMA max_page_count = {};", pages)));
  const Status s = MetadataStore::init(conn);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), K::Sqlite);
  EXPECT_EQ(s.error().code(), kSqliteFull) << s.error().debug();
  // No transaction may be left open after the failure, or the connection would go on holding its
  // locks.
  EXPECT_TRUE(conn.is_autocommit());
  expect_untouched(conn);
  EXPECT_THAT(type_check_sql(conn), ::testing::HasSubstr("BETWEEN 0 AND 5"));
}

TEST_F(FailedMigration, ForeignKeyViolationsRollTheStepBack) {
  {
    auto conn = open_raw(path.string());
    // The note names owner 5, but `owners` is empty, which gives the one violation reported below.
    // The insert succeeds because foreign keys are not enforced on this connection.
    ASSERT_TRUE(conn.execute_batch(R"(
      CREATE TABLE owners (id INTEGER PRIMARY KEY);
      CREATE TABLE notes (owner INTEGER REFERENCES owners(id));
      INSERT INTO notes VALUES (5);
    )"));
    // Taken again because the fixture's snapshot predates the two added tables.
    before = snapshot(conn);
  }
  auto store = MetadataStore::open_path(path, false);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(),
            TimeSeriesError::integrity("catalog migration to revision 2 left 1 foreign-key "
                                       "violations behind; the catalog was not modified"));
  auto conn = open_raw(path.string());
  // Enforcement is set per connection and this one is new, so it is switched on here to meet the
  // check in expect_untouched.
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = ON;"));
  expect_untouched(conn);
}

TEST_F(CatalogOpen, SchemaAndRevisionCommitTogether) {
  {
    auto conn = open_raw(path.string());
    // An empty schema_version table gives no revision, so the open goes on to create the schema
    // and then records the revision. The trigger makes that last insert fail.
    ASSERT_TRUE(conn.execute_batch(R"(
      CREATE TABLE schema_version (version INTEGER NOT NULL);
      CREATE TRIGGER refuse BEFORE INSERT ON schema_version
        BEGIN SELECT RAISE(ABORT, 'revision write refused'); END;
    )"));
  }
  const std::string before = snapshot_file(path);
  auto store = MetadataStore::open_path(path, false);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().text().find("revision write refused"), std::string::npos);
  // The schema batch ran before the failing write and went with it.
  EXPECT_EQ(snapshot_file(path), before);
}

// Paths are file names, never URIs or special names: each one below must
// create, reopen and copy exactly the file it spells.
class CatalogPaths : public CatalogOpen,
                     public ::testing::WithParamInterface<std::string> {
 protected:
  // The working directory belongs to the whole process, so TearDown restores it. That happens
  // before `tmp` is destroyed, so the process is not left inside a removed directory.
  void SetUp() override {
    old_cwd = fs::current_path();
    fs::current_path(tmp.path());  // relative names are where "file:" matters
  }
  void TearDown() override { fs::current_path(old_cwd); }
  // Sorted because a directory lists its entries in no fixed order, while the tests compare exact
  // sequences.
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& e : testing::entries(tmp.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path old_cwd;
};

TEST_P(CatalogPaths, NameExactlyThatFile) {
  const fs::path name = GetParam();
  {
    auto store = open_ok(name, false);
    ASSERT_TRUE(store.set_generation("0123456789abcdef0123456789abcdef"));
    ASSERT_TRUE(store.checkpoint());
    EXPECT_TRUE(store.backup_to(name.native() + ".copy"));
  }
  // Checked after the store has closed: a leftover "-wal" or "-shm", or a file under a
  // reinterpreted name, would show up as an extra entry.
  EXPECT_THAT(entries(), ElementsAre(name.native(), name.native() + ".copy"));
  for (const auto& target : {name, fs::path(name.native() + ".copy")}) {
    auto store = open_ok(target, true);
    EXPECT_EQ(*store.generation(), "0123456789abcdef0123456789abcdef") << target;
  }
}

TEST_P(CatalogPaths, AReaderReadsThatFileAndMakesNothingBesideIt) {
  const fs::path name = GetParam();
  {
    auto store = open_ok(name, false);
    ASSERT_TRUE(store.set_generation("0123456789abcdef0123456789abcdef"));
  }
  // Without a log beside it the file alone is the catalog, read without
  // SQLite's locks (the store's own keep writers out): a rollback-journal
  // writer holding the exclusive lock does not stop it. An empty log, as
  // another program's reader leaves one, holds nothing.
  auto writer = open_raw(fs::absolute(name).string());
  // Changing the journal mode first folds the log into the file and removes it, leaving the file
  // as the whole catalog. The lock is then held until the end of the test, across both reads.
  ASSERT_TRUE(writer.execute_batch("PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE;"));
  for (const bool empty_log : {false, true}) {
    if (empty_log) std::ofstream(name.native() + "-wal").close();
    // Listed after the empty log is made, so that the log counts as already there and must neither
    // vanish nor gain a companion.
    const std::vector<std::string> there = entries();
    {
      auto store = MetadataStore::open_path(name, true);
      ASSERT_TRUE(store) << store.error().to_string();
      EXPECT_EQ(*store->generation(), "0123456789abcdef0123456789abcdef");
    }
    EXPECT_EQ(entries(), there);
  }
}

// Several names would mean something else if read as a URI or a special name. For example,
// "file:x?mode=memory" and ":memory:" would make no file, and "a%41b.sqlite" would become
// "aAb.sqlite". The last one is not valid UTF-8, so its bytes must pass through unchanged.
INSTANTIATE_TEST_SUITE_P(Names, CatalogPaths,
                         ::testing::Values("plain.sqlite", "file:x?mode=memory", ":memory:",
                                           "a#b.sqlite", "a%41b.sqlite", "a?immutable=0",
                                           "back\\slash.sqlite", "sp ace.sqlite",
                                           std::string("bytes\xff\xfe.sqlite")));

TEST_F(CatalogOpen, AKilledWritersLogIsReadAsItStandsAndNothingIsMadeOrMovedIntoTheFile) {
  {
    auto store = open_ok(path, false);
    ASSERT_TRUE(store.set_generation("0123456789abcdef0123456789abcdef"));
    // Puts the first stamp into the database file itself. A reader that ignored the log would then
    // return this older stamp, so the checks below can tell the two apart.
    ASSERT_TRUE(store.checkpoint());
  }
  // A writer's last commit, in its log only, copied as a kill leaves it.
  const fs::path killed = tmp.path() / "killed";
  fs::create_directory(killed);
  const fs::path copy = killed / path.filename();
  {
    auto writer = open_ok(path, false);
    ASSERT_TRUE(writer.set_generation("fedcba9876543210fedcba9876543210"));
    // Copied while the writer is still open, because its close would move the log into the file
    // and delete it.
    fs::copy_file(path, copy);
    fs::copy_file(path.native() + "-wal", copy.native() + "-wal");
  }
  ASSERT_GT(fs::file_size(copy.native() + "-wal"), 0u);
  // Pairs each file name with its full contents, so a new file, a removed one or a single changed
  // byte makes the comparison fail.
  const auto files = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : testing::entries(killed))
      out.emplace_back(e.path().filename(), testing::read_bytes(e.path()));
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = files();
  const std::string stamp = "fedcba9876543210fedcba9876543210";
  {
    auto attached = MetadataStore::open_path(copy, true);
    ASSERT_TRUE(attached) << attached.error().to_string();
    EXPECT_EQ(*attached->generation(), stamp);
    auto in_memory = MetadataStore::open_in_memory_copy(copy, true);
    ASSERT_TRUE(in_memory) << in_memory.error().to_string();
    EXPECT_EQ(*in_memory->generation(), stamp);
  }
  EXPECT_EQ(*MetadataStore::generation_of_file(copy), stamp);
  EXPECT_EQ(*MetadataStore::peek_generation(copy), stamp);
  EXPECT_EQ(files(), before);
}

TEST_F(CatalogOpen, PathWithNulByteIsRefusedBeforeSqlite) {
  // The explicit length keeps the NUL inside the string. Passed on as a C string the name would
  // end at "a", and a file of that name would be created; the empty directory checked at the end
  // rules that out.
  const fs::path bad(std::string("a\0b", 3));
  for (const bool read_only : {false, true}) {
    auto store = MetadataStore::open_path(tmp.path() / bad, read_only);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), K::Sqlite);
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// The logs of a catalog no other program has left beside it: nothing to
// ready.
struct NoOtherLogs : sqlite::LogsForWriting {
  Status ready_alone() override { return {}; }
  Status check_shared() override { return {}; }
};

// A catalog retired before it is replaced holds what a writer killed before
// its close left in the log, alone: in rollback mode, without its log or a
// journal beside it. One in rollback mode already is left as it is.
TEST_F(CatalogOpen, RetireMovesAKilledWritersLogIntoTheFileAndLeavesItInRollbackMode) {
  const fs::path wal = append_to_file_name(path, "-wal");
  { open_ok(path, false); }
  // The writer lives in a child process so that it can end without running destructors. Closing it
  // normally would empty the log that this test needs.
  const pid_t child = ::fork();
  if (child == 0) {
    MetadataStore writer = open_ok(path, false);
    (void)writer.set_generation("dddd");
    insert_association(writer.connection(), "a");
    ::_exit(0);  // killed: no close, no checkpoint
  }
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  ASSERT_GT(fs::file_size(wal), 0u);
  NoOtherLogs logs;
  ASSERT_TRUE(metadata::retire(path, logs));
  EXPECT_FALSE(fs::exists(wal));
  EXPECT_FALSE(fs::exists(append_to_file_name(path, "-journal")));
  const std::string retired = testing::read_bytes(path);
  // Byte 18 of a SQLite header is the file format's write version: 1 for a rollback journal, 2 for
  // a write-ahead log.
  EXPECT_EQ(retired.at(18), 1);  // rollback mode
  // The file alone, copied without anything beside it.
  const fs::path alone = tmp.file("alone.sqlite");
  fs::copy_file(path, alone);
  EXPECT_EQ(*MetadataStore::peek_generation(alone), "dddd");
  auto conn = open_raw(alone);
  EXPECT_EQ(query_i64(conn, "SELECT count(*) FROM time_series_associations"), 1);

  // The second retirement must change no byte, so repeating it after an interrupted replacement
  // does no harm.
  NoOtherLogs again;
  ASSERT_TRUE(metadata::retire(path, again));
  EXPECT_EQ(testing::read_bytes(path), retired);
  EXPECT_FALSE(fs::exists(wal));
}

class CatalogServices : public CatalogOpen {
 protected:
  // Opened anew for each test. As a member of the derived fixture it is destroyed, and so closed,
  // before the base removes the directory.
  MetadataStore store = open_ok(path, false);
};

TEST_F(CatalogServices, SavepointCommitsOrRollsBack) {
  {
    auto guard = store.savepoint();
    ASSERT_TRUE(guard);
    insert_association(store.connection(), "kept");
    ASSERT_TRUE(guard->commit());
  }
  {
    auto guard = store.savepoint();
    ASSERT_TRUE(guard);
    insert_association(store.connection(), "dropped");
  }
  // Rolling back to a savepoint leaves it open in SQLite, so being back in autocommit shows that
  // the dropped guard released it as well.
  EXPECT_TRUE(store.connection().is_autocommit());
  EXPECT_EQ(query_i64(store.connection(), "SELECT count(*) FROM time_series_associations"), 1);
}

TEST_F(CatalogServices, SavepointNestsInsideAnOuterTransaction) {
  // Opened with plain SQL, not begin_level, so the store counts no level of its own and must nest
  // correctly from SQLite's state alone.
  ASSERT_TRUE(store.connection().execute_batch("SAVEPOINT kestrava_txn_0;"));
  {
    auto guard = store.savepoint();
    insert_association(store.connection(), "inner");
    ASSERT_TRUE(guard->commit());
  }
  // Committing the inner guard merged its row into the outer savepoint without ending the
  // transaction. The rollback that follows therefore removes the row too.
  EXPECT_FALSE(store.connection().is_autocommit());
  ASSERT_TRUE(store.connection().execute_batch("ROLLBACK TO kestrava_txn_0; RELEASE kestrava_txn_0;"));
  EXPECT_EQ(query_i64(store.connection(), "SELECT count(*) FROM time_series_associations"), 0);
}

TEST_F(CatalogServices, ReadOnlyCatalogRefusesWritesButCheckpoints) {
  auto read_only = open_ok(path, true);
  EXPECT_EQ(read_only.savepoint().error(), TimeSeriesError::read_only_store());
  EXPECT_EQ(read_only.set_generation("x").error(), TimeSeriesError::read_only_store());
  // This tests that the call succeeds, not the bool it carries, which is false for a read-only
  // catalog.
  EXPECT_TRUE(read_only.checkpoint());
}

TEST_F(CatalogServices, CheckpointEmptiesTheLogOutsideTransactionsOnly) {
  const fs::path wal = append_to_file_name(path, "-wal");
  insert_association(store.connection(), "a");
  ASSERT_GT(fs::file_size(wal), 0u);
  {
    auto guard = store.savepoint();
    // True here means that no error came back; the unchanged log size on the next line shows that
    // nothing was moved.
    EXPECT_TRUE(store.checkpoint());  // does nothing inside a transaction
    EXPECT_GT(fs::file_size(wal), 0u);
  }
  EXPECT_TRUE(store.checkpoint());
  // The log file stays in place at zero length while the store is open, so its size is tested and
  // not its absence.
  EXPECT_EQ(fs::file_size(wal), 0u);
}

TEST_F(CatalogServices, GenerationIsReplacedAndReadBack) {
  EXPECT_EQ(*store.generation(), std::nullopt);
  ASSERT_TRUE(store.set_generation("aaaa"));
  ASSERT_TRUE(store.set_generation("bbbb"));
  EXPECT_EQ(*store.generation(), "bbbb");
  EXPECT_EQ(query_i64(store.connection(), "SELECT count(*) FROM catalog_identity"), 1);
  // A value with quotes is data, not SQL.
  ASSERT_TRUE(store.set_generation("'); DROP TABLE catalog_identity; --"));
  EXPECT_EQ(*store.generation(), "'); DROP TABLE catalog_identity; --");
}

TEST_F(CatalogServices, GenerationOfACatalogWithoutIdentityTableIsAbsent) {
  // Stands for a catalog that predates the table: the read must report no stamp, not fail on the
  // missing table.
  ASSERT_TRUE(store.connection().execute_batch("DROP TABLE catalog_identity;"));
  EXPECT_EQ(*store.generation(), std::nullopt);
}

TEST_F(CatalogServices, BackupIsACompleteCopyAndRefusesAnExistingFile) {
  insert_association(store.connection(), "a");
  ASSERT_TRUE(store.set_generation("cccc"));
  const fs::path copy = tmp.file("copy.sqlite");
  ASSERT_TRUE(store.backup_to(copy));
  {
    auto reopened = open_ok(copy, true);
    EXPECT_EQ(snapshot(reopened.connection()), snapshot(store.connection()));
  }
  // The first backup now occupies the target and is not empty, so a second one must fail instead
  // of overwriting it.
  const auto again = store.backup_to(copy);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), K::Sqlite);

  // An in-memory catalog has no file to copy, so this shows that the backup is written from the
  // connection's contents.
  auto memory = MetadataStore::open_in_memory();
  insert_association(memory->connection(), "in memory");
  const fs::path saved = tmp.file("saved.sqlite");
  ASSERT_TRUE(memory->backup_to(saved));
  auto reopened = open_ok(saved, true);
  EXPECT_EQ(query_i64(reopened.connection(), "SELECT count(*) FROM time_series_associations"), 1);
}

}  // namespace
}  // namespace kestrava
