// TempDir: a fresh directory for one test, removed with everything in it when
// the object is dropped. It lives under $KESTRAVA_TEST_TMP when that is set
// (the build points it into the build tree), else under the system's
// temporary directory, unless the test names another base.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrava::testing {

class TempDir {
 public:
  // Creates the directory; a failure to create it is fatal to the test.
  TempDir();
  // The same under `base` (created when missing).
  explicit TempDir(const std::filesystem::path& base);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory (nothing is created).
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The entries of `dir` that tests look at: every one but the folder's store
// lock file (store::kLockFileName), which calls make once and never delete.
std::vector<std::filesystem::directory_entry> entries(const std::filesystem::path& dir);

// The bytes of the file at `p`, read at once; empty when it cannot be read.
std::string read_bytes(const std::filesystem::path& p);

// A base for the folders of a test whose child process gives up root: the
// first of the system's temporary directory, /tmp and /var/tmp that any user
// may enter (every directory on its way searchable by others). The build
// tree does not do, since a checkout can lie where only its owner may go,
// such as root's home directory. Throws when none qualifies.
std::filesystem::path reachable_by_any_user();

}  // namespace kestrava::testing
