#include "store/open_guard.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "store/files.h"

namespace kestrava::store {
namespace {

namespace fs = std::filesystem;

struct OpenArtifacts {
  std::mutex mutex;
  // Order carries no meaning: removal moves the last entry into the gap.
  std::vector<fs::path> paths;
};

OpenArtifacts& open_artifacts() {
  // Never destroyed: guards of stores still alive at exit may outlive any
  // static destructor order.
  static OpenArtifacts* registry = new OpenArtifacts();
  return *registry;
}

// The first registered entry equal to `path`, or end.
std::vector<fs::path>::iterator find(std::vector<fs::path>& paths, const fs::path& path) {
  return std::find_if(paths.begin(), paths.end(),
                      [&](const fs::path& p) { return same_components(p, path); });
}

}  // namespace

Result<OpenGuard> OpenGuard::acquire(const fs::path& path) {
  // Resolved before the lock: it touches the file system.
  fs::path canonical = canonical_store_path(path);
  OpenArtifacts& reg = open_artifacts();
  std::lock_guard lock(reg.mutex);
  if (find(reg.paths, canonical) != reg.paths.end())
    return fail(TimeSeriesError::store_in_use(path.string()));
  reg.paths.push_back(canonical);
  return OpenGuard(std::move(canonical));
}

OpenGuard::OpenGuard(OpenGuard&& other) noexcept
    : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}

OpenGuard& OpenGuard::operator=(OpenGuard&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

OpenGuard::~OpenGuard() { release(); }

void OpenGuard::release() {
  if (!std::exchange(armed_, false)) return;
  OpenArtifacts& reg = open_artifacts();
  std::lock_guard lock(reg.mutex);
  auto it = find(reg.paths, path_);
  if (it == reg.paths.end()) return;
  if (it != reg.paths.end() - 1) *it = std::move(reg.paths.back());
  reg.paths.pop_back();
}

bool is_registered(const fs::path& canonical) {
  OpenArtifacts& reg = open_artifacts();
  std::lock_guard lock(reg.mutex);
  return find(reg.paths, canonical) != reg.paths.end();
}

}  // namespace kestrava::store
