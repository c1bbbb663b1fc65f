/*
 * Makes uniquely named directories for tests and reads back what ends up in them. The default
 * constructor asks base_dir() for a base and passes it to the other constructor, which creates the
 * directory and records its path; the destructor removes the tree through that same path. The free
 * functions share no state and work on whatever path they are given.
 */
#include "testing/temp_dir.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "store/path_lock.h"

namespace kestrava::testing {
namespace {

std::filesystem::path base_dir() {
  // A variable set to an empty text counts as unset and falls through to the system's directory.
  if (const char* env = std::getenv("KESTRAVA_TEST_TMP"); env != nullptr && *env != '\0')
    return env;
  return std::filesystem::temp_directory_path();
}

// Whether every directory from the root down to `dir` lets others search it.
bool searchable_by_others(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    // Grows one component at a time: /var/tmp is checked as /, /var and /var/tmp, since one closed
    // parent blocks everything below it.
    at /= part;
    std::error_code ec;
    const auto status = std::filesystem::status(at, ec);
    if (ec || !std::filesystem::is_directory(status) ||
        (status.permissions() & std::filesystem::perms::others_exec) ==
            std::filesystem::perms::none)
      return false;
  }
  return true;
}

}  // namespace

std::filesystem::path reachable_by_any_user() {
  std::error_code ec;
  std::filesystem::path system = std::filesystem::temp_directory_path(ec);
  for (const std::filesystem::path& candidate :
       {ec ? std::filesystem::path("/tmp") : system, std::filesystem::path("/tmp"),
        std::filesystem::path("/var/tmp")}) {
    // The walk must start at the root, so a relative path is made absolute. The call also resets
    // ec, so an earlier failure to find the system's directory does not rule out the fixed
    // candidates.
    const std::filesystem::path absolute = std::filesystem::absolute(candidate, ec);
    if (!ec && searchable_by_others(absolute)) return absolute;
  }
  throw std::runtime_error("no temporary directory that every user may enter");
}

TempDir::TempDir() : TempDir(base_dir()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::create_directories(base);
  std::random_device random;
  // Tests of one binary may run in parallel processes: the process id, a
  // counter and a random word keep their directories apart.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto candidate = base / ("kestrava-" + std::to_string(getpid()) + "-" +
                             std::to_string(counter++) + "-" + std::to_string(random()));
    std::error_code ec;
    // False without an error when the name is already taken, so an existing directory is never
    // adopted; the next attempt draws a new name.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary test directory under " + base.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write permission that a test may have taken away, so removal works.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // Failures go to ec rather than out of the destructor as an exception.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::filesystem::directory_entry> entries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::directory_entry> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename() != store::kLockFileName) out.push_back(e);
  return out;
}

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Keeps only what was really read, so a file that shrank after it was sized leaves no trailing
  // zero bytes.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

}  // namespace kestrava::testing
