#include "binding/class.h"

#include <deque>
#include <mutex>

namespace kestrava::py {

const char* persist(std::string text) {
  // Never freed: what it holds belongs to classes that live until exit.
  static auto* texts = new std::deque<std::string>();
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  texts->push_back(std::move(text));
  return texts->back().c_str();
}

}  // namespace kestrava::py
