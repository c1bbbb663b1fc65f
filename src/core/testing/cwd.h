// InDirectory: runs a test's relative paths from another working directory,
// restoring the previous one when dropped.
#pragma once

#include <filesystem>

namespace kestrava::testing {

class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir)
      : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;
  ~InDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

}  // namespace kestrava::testing
