// A scratch directory for tests that write real HDF5 files: made fresh under
// $KESTRAVA_TEST_TMP (or the system temp dir) and removed with its contents.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrava::testing {

class Hdf5TempDir {
 public:
  Hdf5TempDir() {
    namespace fs = std::filesystem;
    const char* base = std::getenv("KESTRAVA_TEST_TMP");
    fs::path root = base && *base ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(root);
    std::string pattern = (root / "hdf5-XXXXXX").string();
    if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed under " << root;
    dir_ = pattern;
  }
  ~Hdf5TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Hdf5TempDir(const Hdf5TempDir&) = delete;
  Hdf5TempDir& operator=(const Hdf5TempDir&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The path of `name` inside the directory (not created).
  std::string path(std::string_view name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

}  // namespace kestrava::testing
