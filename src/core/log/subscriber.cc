/*
 * Decides for each callsite whether its span or event passes the filter, and turns passing events
 * into text lines. The current subscriber sits in an atomic pointer; swapping it also bumps a
 * generation number and publishes the new filter's most verbose level, which callsite caches and
 * the inline level check read. Each thread keeps a stack of its open spans, pushed by Span::enter
 * and popped by the destructor. An event line is put together from that stack and the event's own
 * fields, then handed to the writer in one call.
 */
#include "log/subscriber.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace kestrava::log {

namespace detail {
std::atomic<uint8_t> g_max_level{0};
std::atomic<uint32_t> g_generation{1};
namespace {
std::atomic<const Subscriber*> g_current{nullptr};
std::mutex g_install_mutex;
}  // namespace

const Subscriber* current() { return g_current.load(std::memory_order_acquire); }

const Subscriber* swap_subscriber(const Subscriber* next) {
  std::lock_guard lock(g_install_mutex);
  const Subscriber* old = g_current.exchange(next, std::memory_order_acq_rel);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  g_max_level.store(next ? static_cast<uint8_t>(next->filter().max_level()) : 0,
                    std::memory_order_release);
  return old;
}
}  // namespace detail

namespace {

// Outermost span first. The pointers lead into live Span objects, so a Span must not move while it
// is open and has to take its record off before it dies.
thread_local std::vector<const Span::Record*> t_spans;

// Copies the open spans for the filter, outermost first. `extra` is a span still being entered: it
// is not on the stack yet, but its own name and fields must count in the decision.
std::vector<SpanContext> span_contexts(const Span::Record* extra) {
  std::vector<SpanContext> out;
  out.reserve(t_spans.size() + 1);
  for (const auto* r : t_spans) out.push_back({r->name, r->fields});
  if (extra != nullptr) out.push_back({extra->name, extra->fields});
  return out;
}

constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

// Without colour the text comes back bare, without even the reset sequence.
std::string styled(bool color, std::string_view style, std::string_view text) {
  if (!color) return std::string(text);
  return fmt::format("{}{}{}", style, text, kReset);
}

void append_fields(std::string& out, bool color, std::initializer_list<Field> fields,
                   std::string_view separator) {
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += separator;
    first = false;
    out += styled(color, "\x1b[3m", f.name);
    out += '=';
    out += render_value(f.value);
  }
}

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Seconds and fraction come from one clock reading, so they belong together: 1500000
  // microseconds give second 1 and the fraction .500000.
  const std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1000000);
}

// The mutex is shared by all callers, so lines from different threads do not mix.
void write_stdout(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Subscriber::Subscriber(Filter filter, bool color, Writer writer)
    : filter_(std::move(filter)), color_(color), writer_(std::move(writer)) {}

std::unique_ptr<Subscriber> Subscriber::to_stdout(Filter filter) {
  const char* no_color = std::getenv("NO_COLOR");
  const bool color = no_color == nullptr || no_color[0] == '\0';
  return std::make_unique<Subscriber>(std::move(filter), color, write_stdout);
}

void Subscriber::event(const Callsite& site, std::string_view message,
                       std::initializer_list<Field> fields) const {
  std::string line = styled(color_, "\x1b[2m", utc_now());
  line += ' ';
  // Padded before it is styled, because escape bytes would otherwise count towards the width of
  // five: WARN becomes " WARN".
  const auto level = fmt::format("{:>5}", level_name(site.level()));
  line += styled(color_, level_color(site.level()), level);
  line += ' ';
  for (size_t i = 0; i < t_spans.size(); ++i) {
    line += t_spans[i]->rendered;
    // Spans a and b give "a:b: "; with no span open nothing is added.
    line += i + 1 < t_spans.size() ? ":" : ": ";
  }
  line += styled(color_, "\x1b[2m", site.target());
  line += styled(color_, "\x1b[2m", ":");
  line += ' ';
  line += message;
  if (fields.size() > 0) {
    line += ' ';
    append_fields(line, color_, fields, " ");
  }
  line += '\n';
  writer_(line);
}

bool install(std::unique_ptr<Subscriber> subscriber) {
  {
    std::lock_guard lock(detail::g_install_mutex);
    if (detail::current() != nullptr) return false;
  }
  // Installed subscribers live for the rest of the process.
  detail::swap_subscriber(subscriber.release());
  return true;
}

// The cache holds the low 30 bits of the generation above a two-bit answer: 0 for not asked yet, 1
// for no, 2 for yes. At generation 5 a yes is stored as 22 and a no as 21; once the generation
// moves on, the upper bits differ and the filter is asked again.
bool Callsite::static_interest(const Subscriber& sub) const {
  const uint32_t generation = detail::g_generation.load(std::memory_order_acquire);
  const uint32_t cached = cache_.load(std::memory_order_relaxed);
  if ((cached >> 2) == (generation & 0x3fffffffu) && (cached & 3u) != 0) return (cached & 3u) == 2;
  const bool on = sub.filter().enabled(target_, level_, {});
  cache_.store(((generation & 0x3fffffffu) << 2) | (on ? 2u : 1u), std::memory_order_relaxed);
  return on;
}

bool Callsite::enabled() const {
  const Subscriber* sub = detail::current();
  if (sub == nullptr) return false;
  if (!sub->filter().has_dynamic()) return static_interest(*sub);
  // Here the answer depends on the spans open right now, so it is worked out afresh and not
  // cached.
  return sub->filter().enabled(target_, level_, span_contexts(nullptr));
}

bool Callsite::interested() const {
  const Subscriber* sub = detail::current();
  if (sub == nullptr) return false;
  return sub->filter().has_dynamic() || static_interest(*sub);
}

void Span::enter(const Callsite& site, std::initializer_list<Field> fields) {
  const Subscriber* sub = detail::current();
  if (entered_ || sub == nullptr) return;
  record_.name = site.name();
  record_.fields.clear();
  for (const auto& f : fields) record_.fields.emplace_back(std::string(f.name), match_text(f.value));
  // Asked only after the fields are recorded, since a selector may match their values. A refusal
  // leaves entered_ false, so the destructor keeps off the stack.
  if (sub->filter().has_dynamic() &&
      !sub->filter().enabled(site.target(), site.level(), span_contexts(&record_))) {
    return;
  }
  // Rendered once on entry; events inside the span reuse the text.
  record_.rendered = styled(sub->color(), "\x1b[1m", site.name());
  if (fields.size() > 0) {
    record_.rendered += styled(sub->color(), "\x1b[1m", "{");
    append_fields(record_.rendered, sub->color(), fields, " ");
    record_.rendered += styled(sub->color(), "\x1b[1m", "}");
  }
  t_spans.push_back(&record_);
  entered_ = true;
}

Span::~Span() {
  if (!entered_) return;
  // Spans close in reverse order of opening on their own thread, so this
  // one is on top; anything else is a scoping bug in the caller.
  if (!t_spans.empty() && t_spans.back() == &record_) {
    t_spans.pop_back();
  } else {
    std::erase(t_spans, &record_);
  }
}

void emit(const Callsite& site, std::string_view message, std::initializer_list<Field> fields) {
  if (const Subscriber* sub = detail::current()) sub->event(site, message, fields);
}

}  // namespace kestrava::log
