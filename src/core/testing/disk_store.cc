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

bool killed_after(const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(77);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 77;
}

namespace {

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

void kill_a_writer(const std::filesystem::path& path) {
  const bool killed = killed_after([&] {
    Store s = ok(Store::open_with_catalog(path, false, CatalogMode::Attached));
    ok(s.add_time_series_bulk(std::vector<AddRequest>{
        add_request(single_series("killed-a", Period::fixed_millis(kHourMs), 24, 1000), {}, 8),
        add_request(single_series("killed-b", Period::fixed_millis(kHourMs), 24, 1100), {}, 8)}));
    StopAtFirstRecord rig;
    hdf5::journal::set_io_hook(&rig);
    // Over every packed block the store holds: its chunks change in place.
    ok(s.remove_by_ids(std::vector<TimeSeriesId>{ok(s.list_metadata(ListFilter{})).front().id.value()}));
    ok(s.add_time_series_bulk(std::vector<AddRequest>{
        add_request(single_series("killed-c", Period::fixed_millis(kHourMs), 24, 2000), {}, 9)}));
    ::_exit(1);
  });
  if (!killed) throw std::runtime_error("the writer was not killed with records in its journal");
}

namespace {

sqlite3_vfs* g_default_vfs = nullptr;

// A deletion of a rollback journal ends the process instead: a kill after
// the transaction wrote the database and before it let go of the journal.
int killed_at_journal_deletion(sqlite3_vfs*, const char* name, int sync_dir) {
  if (std::string_view(name).ends_with("-journal")) ::_exit(77);
  return g_default_vfs->xDelete(g_default_vfs, name, sync_dir);
}

}  // namespace

void leave_hot_rollback_journal(const std::filesystem::path& db) {
  const bool killed = killed_after([&] {
    g_default_vfs = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs killing;
    killing = *g_default_vfs;
    killing.zName = "kestrava-killed-at-journal-deletion";
    killing.xDelete = killed_at_journal_deletion;
    sqlite3_vfs_register(&killing, 1);
    // The catalog's making: its schema written, and its switch to the
    // write-ahead log, each through a rollback journal.
    (void)MetadataStore::open_path(db, false);
    ::_exit(1);
  });
  if (!killed) throw std::runtime_error("no hot rollback journal was left");
}

}  // namespace kestrava::testing
