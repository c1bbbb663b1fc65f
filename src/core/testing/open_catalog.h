// Opening a writable catalog file in a test, where a failure to open ends the
// test rather than being an outcome to check.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "metadata/metadata_store.h"

namespace kestrava::testing {

// The catalog file at `path`, opened writable and created when missing.
inline MetadataStore open_catalog(const std::filesystem::path& path) {
  auto opened = MetadataStore::open_path(path, false);
  if (!opened) throw std::runtime_error(opened.error().to_string());
  return std::move(*opened);
}

}  // namespace kestrava::testing
