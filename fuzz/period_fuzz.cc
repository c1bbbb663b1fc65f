// ISO 8601 periods as callers and catalog rows spell them: any text either
// parses or is refused, and a parsed period's own text parses back to it.
#include "fuzz_check.h"
#include "types/period.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrava::fuzz::require;
  auto period = kestrava::Period::from_iso8601(kestrava::fuzz::as_text(data, size));
  if (!period) return 0;
  const std::string text = period->to_iso8601();
  auto again = kestrava::Period::from_iso8601(text);
  require(again.has_value(), "a period's own text parses");
  require(*again == *period, "a period's own text parses back to the same period");
  return 0;
}
