#include "testing/disk_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "metadata/metadata_store.h"
#include "metadata/open.h"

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

}  // namespace kestrava::testing
