// The logging calls of engine code: spans named after an operation, with
// typed fields, and events with a short message. A span or event that the
// filter turns away costs one level check; its fields are not evaluated.
//
//   KESTRAVA_SPAN(span, kestrava::log::Level::Info, log::target::kStore,
//                 "add_requests", {"count", requests.size()});
//   KESTRAVA_DEBUG(log::target::kStore, "transaction begun", {"depth", depth});
#pragma once

#include "log/level.h"
#include "log/subscriber.h"
#include "log/targets.h"

// Opens the span `var` until the end of the enclosing scope.
#define KESTRAVA_SPAN(var, level, target, name, ...)                                       \
  ::kestrava::log::Span var;                                                              \
  do {                                                                                    \
    static constexpr ::kestrava::log::Level kestrava_span_level_ = (level);              \
    static ::kestrava::log::Callsite kestrava_span_site_{(target), kestrava_span_level_,  \
                                                          (name)};                        \
    if (::kestrava::log::level_enabled(kestrava_span_level_) &&                          \
        kestrava_span_site_.interested())                                                 \
      var.enter(kestrava_span_site_, {__VA_ARGS__});                                      \
  } while (0)

// Writes one event with an optional list of {"name", value} fields.
#define KESTRAVA_EVENT(level, target, message, ...)                                         \
  do {                                                                                     \
    static constexpr ::kestrava::log::Level kestrava_event_level_ = (level);              \
    static ::kestrava::log::Callsite kestrava_event_site_{(target), kestrava_event_level_, \
                                                           (message)};                     \
    if (::kestrava::log::level_enabled(kestrava_event_level_) &&                          \
        kestrava_event_site_.enabled())                                                    \
      ::kestrava::log::emit(kestrava_event_site_, (message), {__VA_ARGS__});               \
  } while (0)

#define KESTRAVA_ERROR(target, message, ...) \
  KESTRAVA_EVENT(::kestrava::log::Level::Error, target, message, __VA_ARGS__)
#define KESTRAVA_WARN(target, message, ...) \
  KESTRAVA_EVENT(::kestrava::log::Level::Warn, target, message, __VA_ARGS__)
#define KESTRAVA_INFO(target, message, ...) \
  KESTRAVA_EVENT(::kestrava::log::Level::Info, target, message, __VA_ARGS__)
#define KESTRAVA_DEBUG(target, message, ...) \
  KESTRAVA_EVENT(::kestrava::log::Level::Debug, target, message, __VA_ARGS__)
#define KESTRAVA_TRACE(target, message, ...) \
  KESTRAVA_EVENT(::kestrava::log::Level::Trace, target, message, __VA_ARGS__)
