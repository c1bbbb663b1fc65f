// LogCapture: puts a subscriber that collects its lines in place of the
// process-wide one for the length of a test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "log/subscriber.h"

namespace kestrava::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view directives, bool color = false)
      : subscriber_(*log::Filter::parse(directives), color,
                    [this](std::string_view line) { lines_.emplace_back(line); }) {
    previous_ = log::detail::swap_subscriber(&subscriber_);
  }
  ~LogCapture() { log::detail::swap_subscriber(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The captured lines without their leading timestamp.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }

 private:
  std::vector<std::string> lines_;
  log::Subscriber subscriber_;
  const log::Subscriber* previous_ = nullptr;
};

}  // namespace kestrava::testing
