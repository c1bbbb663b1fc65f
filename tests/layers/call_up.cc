// Planted as a file of the types layer: it declares and calls a function that
// only the store layer, above types, defines, so the layer must not link.
#include <filesystem>

#include "error.h"

namespace kestrava::store {
Status reject_existing_artifact(const std::filesystem::path& path);
}  // namespace kestrava::store

bool kestrava_planted_call_up(const std::filesystem::path& path) {
  return static_cast<bool>(kestrava::store::reject_existing_artifact(path));
}
