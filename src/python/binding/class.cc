#include "binding/class.h"

#include <deque>
#include <mutex>

#include <fmt/format.h>

namespace kestrava::py {

const char* persist(std::string text) {
  // Never freed: what it holds belongs to classes that live until exit.
  static auto* texts = new std::deque<std::string>();
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  texts->push_back(std::move(text));
  return texts->back().c_str();
}

void undocumented_property(std::string_view name) {
  raise(PyExc_SystemError, fmt::format("the property {} was registered without a docstring", name));
}

}  // namespace kestrava::py
