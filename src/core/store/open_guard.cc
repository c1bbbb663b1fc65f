#include "store/open_guard.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "store/files.h"

namespace kestrava::store {
namespace {

namespace fs = std::filesystem;

// The identities of a store's array file and catalog file, where they exist.
using StoreFiles = std::array<std::optional<FileId>, 2>;

StoreFiles files_at(const fs::path& path) { return {file_id(path), file_id(catalog_file(path))}; }

struct Registration {
  uint64_t token = 0;
  // The process that opened the store: a forked child keeps its parent's
  // registrations only as the handles it inherited.
  pid_t owner = 0;
  fs::path path;
  StoreFiles files;

  // Takes the files now at the store's path; a name that leads nowhere keeps
  // the identity seen before.
  void look_again() {
    const StoreFiles now = files_at(path);
    for (size_t i = 0; i < files.size(); ++i)
      if (now[i]) files[i] = now[i];
  }

  // Whether a store at `canonical` with `theirs` is this one: the same path,
  // or a file in common. A file that is one store's array file and another's
  // catalog is refused too: no store opens that way on purpose.
  bool same_store(const fs::path& canonical, const StoreFiles& theirs) const {
    if (same_components(path, canonical)) return true;
    return std::any_of(theirs.begin(), theirs.end(), [&](const std::optional<FileId>& id) {
      return id && std::find(files.begin(), files.end(), id) != files.end();
    });
  }
};

struct OpenArtifacts {
  std::mutex mutex;
  // Order carries no meaning: removal moves the last entry into the gap.
  std::vector<Registration> stores;
  uint64_t next_token = 1;
};

OpenArtifacts& open_artifacts() {
  // Never destroyed: guards of stores still alive at exit may outlive any
  // static destructor order.
  static OpenArtifacts* registry = [] {
    auto* made = new OpenArtifacts();
    // Held across a fork, so that the child's copy of the list is whole and
    // its mutex free.
    ::pthread_atfork([] { open_artifacts().mutex.lock(); },
                     [] { open_artifacts().mutex.unlock(); },
                     [] { open_artifacts().mutex.unlock(); });
    return made;
  }();
  return *registry;
}

// The registration of the store at `canonical`, whose files are `files`;
// null when there is none. Call with the registry's mutex held.
Registration* registered(OpenArtifacts& reg, const fs::path& canonical, const StoreFiles& files) {
  for (Registration& open : reg.stores) {
    open.look_again();
    if (open.same_store(canonical, files)) return &open;
  }
  return nullptr;
}

}  // namespace

Result<OpenGuard> OpenGuard::acquire(const fs::path& path, LockMode mode) {
  KESTRAVA_TRY(OpenGuard guard, register_store(path));
  KESTRAVA_TRY(guard.lock_, PathLock::take(guard.path_, path, mode));
  return guard;
}

Result<PathLock> OpenGuard::lock_for_reading(const fs::path& path) {
  const fs::path canonical = canonical_store_path(path);
  const StoreFiles files = files_at(canonical);
  {
    OpenArtifacts& reg = open_artifacts();
    std::lock_guard lock(reg.mutex);
    if (const Registration* open = registered(reg, canonical, files);
        open && open->owner == ::getpid())
      return PathLock();
  }
  return PathLock::take(canonical, path, LockMode::Shared);
}

Result<OpenGuard> OpenGuard::register_store(const fs::path& path) {
  // Resolved before the lock: it touches the file system.
  fs::path canonical = canonical_store_path(path);
  const StoreFiles files = files_at(canonical);
  const pid_t self = ::getpid();
  OpenArtifacts& reg = open_artifacts();
  std::lock_guard lock(reg.mutex);
  if (const Registration* open = registered(reg, canonical, files)) {
    if (open->owner == self) return fail(TimeSeriesError::store_in_use(path.string()));
    // The library would hand a new open the inherited file, whose writes go
    // nowhere in this process.
    return fail(TimeSeriesError::io(
        fmt::format("the store at {} is open in this process through the handle it inherited "
                    "from process {}, which cannot write it; close that handle, then open the "
                    "store again once process {} has closed it",
                    path.string(), open->owner, open->owner),
        EBUSY));
  }
  const uint64_t token = reg.next_token++;
  reg.stores.push_back(Registration{token, self, canonical, files});
  return OpenGuard(std::move(canonical), token);
}

OpenGuard::OpenGuard(OpenGuard&& other) noexcept
    : path_(std::move(other.path_)),
      token_(std::exchange(other.token_, 0)),
      lock_(std::move(other.lock_)) {}

OpenGuard& OpenGuard::operator=(OpenGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    path_ = std::move(other.path_);
    token_ = std::exchange(other.token_, 0);
  }
  return *this;
}

OpenGuard::~OpenGuard() { release(); }

void OpenGuard::release() {
  lock_ = PathLock();
  const uint64_t token = std::exchange(token_, 0);
  if (token == 0) return;
  OpenArtifacts& reg = open_artifacts();
  std::lock_guard lock(reg.mutex);
  auto it = std::find_if(reg.stores.begin(), reg.stores.end(),
                         [&](const Registration& r) { return r.token == token; });
  if (it == reg.stores.end()) return;
  if (it != reg.stores.end() - 1) *it = std::move(reg.stores.back());
  reg.stores.pop_back();
}

bool is_registered(const fs::path& canonical) {
  OpenArtifacts& reg = open_artifacts();
  std::lock_guard lock(reg.mutex);
  return std::any_of(reg.stores.begin(), reg.stores.end(),
                     [&](const Registration& r) { return same_components(r.path, canonical); });
}

}  // namespace kestrava::store
