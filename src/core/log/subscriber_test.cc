/*
 * Drives the logging macros through a capturing subscriber and compares the lines that come out.
 * Each LogCapture is given a filter text and serves for its scope, while the callsites inside the
 * macros are static and outlive it. The expected lines start at the level, with no time in front.
 */
#include "log/subscriber.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "testing/log_capture.h"

namespace kestrava::log {
namespace {

using testing::LogCapture;

constexpr std::string_view kTarget = "kestrava_core::store";

int g_evaluations = 0;
// Counts its calls, which shows whether a macro evaluated its field arguments.
int counted(int v) {
  ++g_evaluations;
  return v;
}

// The quote in "path" checks escaping, and the last event checks that the inner span has left the
// line once its scope ended.
void add_requests(size_t count) {
  KESTRAVA_SPAN(span, Level::Info, kTarget, "add_requests", {"count", count}, {"path", "a\"b"});
  KESTRAVA_DEBUG(kTarget, "add committed", {"id", int64_t{-4}}, {"flushed", true});
  {
    KESTRAVA_SPAN(inner, Level::Debug, target::kHdf5, "put_array", {"ratio", 0.5});
    KESTRAVA_TRACE(target::kHdf5, "chunk written");
  }
  KESTRAVA_WARN(kTarget, "after the inner span");
}

TEST(Subscriber, WritesSpansTargetMessageAndFields) {
  LogCapture capture("trace");
  add_requests(3);
  const std::vector<std::string> want = {
      "DEBUG add_requests{count=3 path=\"a\\\"b\"}: kestrava_core::store: add committed id=-4 "
      "flushed=true\n",
      "TRACE add_requests{count=3 path=\"a\\\"b\"}:put_array{ratio=0.5}: "
      "kestrava_core::storage::hdf5: chunk written\n",
      " WARN add_requests{count=3 path=\"a\\\"b\"}: kestrava_core::store: after the inner span\n"};
  EXPECT_EQ(capture.lines(), want);
}

TEST(Subscriber, DisabledSpansAndEventsLeaveNoTraceAndEvaluateNoFields) {
  // Only the Hdf5 target lies under kestrava_core::storage, so of the three counted fields just
  // counted(3) is evaluated.
  LogCapture capture("warn,kestrava_core::storage=trace");
  g_evaluations = 0;
  {
    KESTRAVA_SPAN(span, Level::Info, kTarget, "add_requests", {"count", counted(1)});
    EXPECT_FALSE(span.entered());
    KESTRAVA_DEBUG(kTarget, "hidden", {"n", counted(2)});
    KESTRAVA_TRACE(target::kHdf5, "shown", {"n", counted(3)});
  }
  EXPECT_EQ(g_evaluations, 1);
  const std::vector<std::string> want = {"TRACE kestrava_core::storage::hdf5: shown n=3\n"};
  EXPECT_EQ(capture.lines(), want);
}

TEST(Subscriber, SpanSelectorEnablesEventsOnlyInsideTheSpan) {
  LogCapture capture("error,[add_requests{count=2}]=debug");
  // Both calls pass through the same static callsites, so an answer remembered from count=1 would
  // wrongly hide the events of count=2.
  add_requests(1);
  EXPECT_TRUE(capture.lines().empty());
  add_requests(2);
  ASSERT_EQ(capture.lines().size(), 2u);  // the debug and the warn event, not the trace one
  EXPECT_NE(capture.lines()[0].find("add committed"), std::string::npos);
}

TEST(Subscriber, ColoursOnlyWhenAsked) {
  {
    LogCapture plain("debug");
    KESTRAVA_ERROR(kTarget, "boom");
    ASSERT_EQ(plain.lines().size(), 1u);
    EXPECT_EQ(plain.lines()[0].find('\x1b'), std::string::npos);
  }
  LogCapture coloured("debug", true);
  KESTRAVA_ERROR(kTarget, "boom");
  ASSERT_EQ(coloured.lines().size(), 1u);
  EXPECT_NE(coloured.lines()[0].find("\x1b[31mERROR\x1b[0m"), std::string::npos);
}

TEST(Subscriber, CallsiteCacheFollowsSubscriberChanges) {
  // The lambda holds a single callsite used under both subscribers, so nothing from the quiet one
  // may stick to it.
  auto emit_once = [] { KESTRAVA_INFO(kTarget, "cached"); };
  {
    LogCapture quiet("error");
    emit_once();
    EXPECT_TRUE(quiet.lines().empty());
  }
  LogCapture loud("info");
  emit_once();
  EXPECT_EQ(loud.lines().size(), 1u);
}

TEST(Subscriber, InstallsOnlyOnce) {
  // Whatever ran first, after one install every later one is refused.
  install(std::make_unique<Subscriber>(Filter(), false, [](std::string_view) {}));
  EXPECT_FALSE(install(std::make_unique<Subscriber>(*Filter::parse("trace"), false,
                                                    [](std::string_view) {})));
  // Off belongs to the empty filter; the refused subscriber's trace filter must not have taken its
  // place.
  EXPECT_EQ(detail::current()->filter().max_level(), Level::Off);
}

}  // namespace
}  // namespace kestrava::log
