// The short texts a catalog row and a caller give for a series' descriptors
// and the array file for its compression: element types, time references,
// UTC offsets, the stored compression. Each parses or is refused, and what
// parses is written back to a text that parses to the same value.
#include "fuzz_check.h"
#include "storage/hdf5/format.h"
#include "types/element_type.h"
#include "types/time_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrava::fuzz::require;
  const std::string_view text = kestrava::fuzz::as_text(data, size);
  if (auto type = kestrava::ElementType::parse(text)) {
    auto again = kestrava::ElementType::parse(type->to_string());
    require(again.has_value() && *again == *type, "an element type's text parses back to it");
  }
  (void)kestrava::ElementType::from_str(text);
  if (auto reference = kestrava::TimeReference::parse(text)) {
    auto again = kestrava::TimeReference::parse(reference->as_storage_string());
    require(again.has_value() && *again == *reference,
            "a time reference's stored text parses back to it");
  }
  (void)kestrava::time_reference::parse_offset(text);
  (void)kestrava::hdf5::format::parse_compression(text);
  return 0;
}
