// TempDir: a fresh directory for one test, removed with everything in it when
// the object is dropped. It lives under $KESTRAVA_TEST_TMP when that is set
// (the build points it into the build tree), else under the system's
// temporary directory.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrava::testing {

class TempDir {
 public:
  // Creates the directory; a failure to create it is fatal to the test.
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory (nothing is created).
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrava::testing
