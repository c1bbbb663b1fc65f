/*
 * Holds one process-wide callback in a function-local static: the setter replaces it, and each
 * stage call runs it unless it is empty.
 */
#include "catalog_log_steps.h"

namespace kestrava {
namespace {

std::function<void(std::string_view)>& steps() {
  static std::function<void(std::string_view)> installed;
  return installed;
}

}  // namespace

void set_catalog_log_steps(std::function<void(std::string_view stage)> step) {
  steps() = std::move(step);
}

void catalog_log_step(std::string_view stage) {
  if (const auto& step = steps()) step(stage);
}

}  // namespace kestrava
