// Packed dataset names as the array file lists them: any name parses to a
// pack key or is refused, and a key's own base name parses back to it.
#include "fuzz_check.h"
#include "storage/hdf5/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrava::fuzz::require;
  namespace f = kestrava::hdf5::format;
  const std::string_view text = kestrava::fuzz::as_text(data, size);
  (void)f::decode_shape(text);
  auto key = f::parse_dataset_name(text);
  if (!key) return 0;
  const std::string base = f::dataset_base_name(key->dtype, key->element_shape, key->n, key->group);
  auto again = f::parse_dataset_name(base);
  require(again.has_value(), "a key's base name parses");
  require(*again == *key, "a key's base name parses back to the same key");
  return 0;
}
