// The process-wide log subscriber: the filter, the line formatter and the
// sink, plus the callsites and spans that engine code opens through log.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/field.h"
#include "log/filter.h"
#include "log/level.h"

namespace kestrava::log {

class Callsite;

// Receives each finished log line, line break included.
using Writer = std::function<void(std::string_view line)>;

class Subscriber {
 public:
  Subscriber(Filter filter, bool color, Writer writer);

  // The standard subscriber: lines to standard output, coloured with ANSI
  // escapes unless NO_COLOR holds a non-empty text now.
  static std::unique_ptr<Subscriber> to_stdout(Filter filter);

  const Filter& filter() const { return filter_; }
  bool color() const { return color_; }

  // Writes one event line: time, level, the open spans with their fields,
  // target, message and the event's fields.
  void event(const Callsite& site, std::string_view message,
             std::initializer_list<Field> fields) const;

 private:
  Filter filter_;
  bool color_;
  Writer writer_;
};

// Installs the process-wide subscriber unless one is installed already;
// false (and the subscriber dropped) when refused. Never replaced afterwards.
bool install(std::unique_ptr<Subscriber> subscriber);

namespace detail {
// The most verbose level of the installed filter, as a number; the one check
// every disabled span or event pays.
extern std::atomic<uint8_t> g_max_level;
// Bumped whenever the subscriber changes, to invalidate callsite caches.
extern std::atomic<uint32_t> g_generation;
const Subscriber* current();
// Puts `next` in place of the current subscriber and returns the old one;
// only for tests, which restore the old one before they end.
const Subscriber* swap_subscriber(const Subscriber* next);
}  // namespace detail

// Whether any directive lets `level` through at all.
inline bool level_enabled(Level level) {
  return static_cast<uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// One place in the code that opens a span or writes an event. Its target and
// level are fixed; whether the filter lets it through is cached per
// subscriber unless the filter looks at the open spans.
class Callsite {
 public:
  constexpr Callsite(std::string_view target, Level level, std::string_view name)
      : target_(target), level_(level), name_(name) {}

  std::string_view target() const { return target_; }
  Level level() const { return level_; }
  std::string_view name() const { return name_; }

  // Whether the current subscriber lets this callsite through inside the
  // calling thread's open spans.
  bool enabled() const;
  // Like enabled(), but answers true where the answer depends on the span's
  // own fields; Span::enter decides those.
  bool interested() const;

 private:
  bool static_interest(const Subscriber& sub) const;

  std::string_view target_;
  Level level_;
  std::string_view name_;
  mutable std::atomic<uint32_t> cache_{0};
};

// An open span: while it lives, events of this thread carry its name and
// fields. A Span that was never entered (disabled) does nothing.
class Span {
 public:
  Span() = default;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

  // Records the fields and opens the span when the filter lets it through.
  void enter(const Callsite& site, std::initializer_list<Field> fields);
  bool entered() const { return entered_; }

  struct Record {
    std::string_view name;
    std::string rendered;  // name{a=1 b="x"}, as log lines show it
    std::vector<std::pair<std::string, std::string>> fields;  // for field selectors
  };

 private:
  bool entered_ = false;
  Record record_;
};

// Writes one event through the current subscriber (after the caller's checks).
void emit(const Callsite& site, std::string_view message, std::initializer_list<Field> fields);

}  // namespace kestrava::log
