// OpenGuard: a store's registration in OPEN_ARTIFACTS, the process-wide list
// of open store paths that refuses a second handle on one store in one
// process. The registration lasts as long as the guard.
#pragma once

#include <filesystem>

#include "error.h"

namespace kestrava::store {

class OpenGuard {
 public:
  // Registers the canonical form of `path` (canonical_store_path). StoreInUse
  // naming `path` as given when a registered path equals it component by
  // component; a path that cannot be resolved is registered as it falls back.
  static Result<OpenGuard> acquire(const std::filesystem::path& path);

  OpenGuard(OpenGuard&& other) noexcept;
  OpenGuard& operator=(OpenGuard&& other) noexcept;
  OpenGuard(const OpenGuard&) = delete;
  OpenGuard& operator=(const OpenGuard&) = delete;
  // Unregisters the path.
  ~OpenGuard();

  // The canonical form held in the registry.
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit OpenGuard(std::filesystem::path path) : path_(std::move(path)), armed_(true) {}
  void release();

  std::filesystem::path path_;
  bool armed_ = false;
};

// Whether a path equal (component by component) to `path` is registered; for
// tests and diagnostics.
bool is_registered(const std::filesystem::path& canonical);

}  // namespace kestrava::store
