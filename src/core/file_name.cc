#include "file_name.h"

#include <string>

namespace kestrava {

std::filesystem::path append_to_file_name(const std::filesystem::path& path,
                                          std::string_view suffix) {
  // Worked on the path's bytes: a name that is not valid UTF-8 keeps them.
  std::string bytes = path.native();
  // Trailing separators do not end a name ("x/y/" names y), but a path made
  // only of separators is a root.
  const size_t last = bytes.find_last_not_of('/');
  const std::string_view trimmed =
      last == std::string::npos ? std::string_view() : std::string_view(bytes).substr(0, last + 1);
  const size_t slash = trimmed.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    std::filesystem::path out = path;
    out /= "store" + std::string(suffix);
    return out;
  }
  return std::filesystem::path(std::string(trimmed) + std::string(suffix));
}

}  // namespace kestrava
