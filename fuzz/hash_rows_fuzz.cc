// A packed dataset's hash rows as read from the array file: any bytes give
// the used columns or an error, and each used column's text is its hash's.
#include <cctype>
#include <span>

#include "fuzz_check.h"
#include "storage/hdf5/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrava::fuzz::require;
  namespace f = kestrava::hdf5::format;
  auto rows = f::parse_hash_rows(std::span<const uint8_t>(data, size), "fuzz_h");
  if (!rows) return 0;
  size_t previous = 0;
  for (size_t i = 0; i < rows->size(); ++i) {
    const f::HashRow& row = (*rows)[i];
    require(row.column < size / f::kHashRowWidth, "a used column lies within the rows");
    require(i == 0 || row.column > previous, "used columns come in order");
    previous = row.column;
    std::string lower = row.text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    require(kestrava::hash::hash_hex(row.hash) == lower, "a row's text is its hash's");
  }
  return 0;
}
