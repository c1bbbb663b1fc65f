// RFC 3339 instants as the catalog stores them and callers give them: any
// text parses or is refused, and an instant written out reads back the same.
#include "fuzz_check.h"
#include "timestamps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrava::fuzz::require;
  namespace ts = kestrava::timestamps;
  const std::string_view text = kestrava::fuzz::as_text(data, size);
  auto with_offset = ts::parse_rfc3339_with_offset(text);
  auto instant = ts::parse_rfc3339(text);
  require(with_offset.has_value() == instant.has_value(), "both parsers agree on acceptance");
  if (!instant) return 0;
  require(with_offset->utc == *instant, "both parsers agree on the instant");
  auto again = ts::parse_rfc3339(ts::to_rfc3339(*instant));
  require(again.has_value() && *again == *instant, "an instant's own text reads back to it");
  return 0;
}
