#include "testing/disk_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <csignal>

#include "metadata/metadata_store.h"
#include "metadata/open.h"
#include "storage/hdf5/journal.h"

namespace kestrava::testing {

std::optional<std::string> DiskStoreTest::catalog_stamp(const std::filesystem::path& path) {
  sqlite::Connection conn = ok(metadata::open_read_only(path.string() + ".sqlite"));
  return ok(MetadataStore::generation(conn));
}

bool DiskStoreTest::killed_at(store::SaveStep step, const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    store::set_save_fault([step](store::SaveStep now) -> Status {
      if (now == step) std::raise(SIGKILL);
      return {};
    });
    work();
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

namespace {

// Runs `work` in a child process that ends without closing anything, as a
// kill would; whether the child got to that end.
bool ended_after(const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(77);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 77;
}

// Ends the process once the journal holds records.
class StopAtFirstRecord : public hdf5::journal::IoHook {
 public:
  size_t before(hdf5::journal::IoOp, size_t len) override { return len; }
  void after(hdf5::journal::IoOp op, std::string_view) override {
    if (op == hdf5::journal::IoOp::JournalRecord) stop();
  }
  [[noreturn]] void stop() override { ::_exit(77); }
};

}  // namespace

void DiskStoreTest::kill_a_writer(const std::filesystem::path& path) {
  const bool killed = ended_after([&] {
    Store s = ok(Store::open_with_catalog(path, false, CatalogMode::Attached));
    fill(s, 1000, 8);
    StopAtFirstRecord rig;
    hdf5::journal::set_io_hook(&rig);
    // Over every packed block the store holds: its chunks change in place.
    ok(s.remove_by_ids(std::vector<TimeSeriesId>{ok(s.list_metadata(ListFilter{})).front().id.value()}));
    fill(s, 2000, 9);
    ::_exit(1);
  });
  if (!killed) throw std::runtime_error("the writer was not killed with records in its journal");
}

void DiskStoreTest::leave_hot_rollback_journal(const std::filesystem::path& db) {
  const bool killed = ended_after([&] {
    sqlite3* conn = nullptr;
    if (sqlite3_open(db.c_str(), &conn) != SQLITE_OK) ::_exit(1);
    // A one-page cache spills the transaction's pages into the file, its
    // journal written and synced first: from then on the journal is hot.
    const char* sql =
        "PRAGMA journal_mode=DELETE; PRAGMA cache_size=1; BEGIN; "
        "CREATE TABLE IF NOT EXISTS spill (x BLOB); "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 64) "
        "INSERT INTO spill SELECT randomblob(2000) FROM n;";
    if (sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(1);
  });
  if (!killed) throw std::runtime_error("no hot rollback journal was left");
}

}  // namespace kestrava::testing
