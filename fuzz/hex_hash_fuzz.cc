// Content hashes as dataset names and catalog rows carry them: only 64 hex
// characters parse, and the hash's own text is the input in lowercase.
#include <cctype>
#include <string>

#include "fuzz_check.h"
#include "types/hash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrava::fuzz::require;
  const std::string_view text = kestrava::fuzz::as_text(data, size);
  auto hash = kestrava::hash::parse_hex_hash(text);
  if (!hash) return 0;
  require(text.size() == 64, "only 64 characters parse");
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  require(kestrava::hash::hash_hex(*hash) == lower, "the hash's text is the input in lowercase");
  return 0;
}
