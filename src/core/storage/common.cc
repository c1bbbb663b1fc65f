/*
 * Turns pack keys into dataset names and back. dataset_base_name joins the parts with underscores;
 * parse_dataset_name takes the group kind from the prefix, drops the suffix, splits the rest and
 * hands the pieces to decode_shape, parse_hex_hash and the other parsers. The readers accept more
 * spellings than the writers produce, so a parsed key may write back to a different name.
 */
#include "storage/common.h"
#include "storage/hdf5/format.h"
#include "text.h"
#include "types/period.h"

#include <fmt/format.h>

namespace kestrava::common {

namespace {

// Answers -1 for anything but a hex digit, so callers must test the sign before combining two
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode_shape(std::span<const size_t> shape) {
  // Joining no lengths would give an empty piece, which decode_shape refuses.
  if (shape.empty()) return "s";
  return fmt::format("{}", fmt::join(shape, "x"));
}

Result<std::vector<size_t>> decode_shape(std::string_view text) {
  if (text == "s") return std::vector<size_t>{};
  std::vector<size_t> shape;
  size_t pos = 0;
  // For "2x3" the first pass takes "2" and moves `pos` to 2, the second takes "3" and stops. After
  // a trailing 'x', `pos` equals the text's size, so one more pass sees an empty piece and refuses
  // it.
  while (true) {
    size_t cut = text.find('x', pos);
    auto piece = text.substr(pos, cut == std::string_view::npos ? std::string_view::npos : cut - pos);
    auto v = text::parse_unsigned<size_t>(piece);
    if (!v) return integrity("bad element shape '{}'", text);
    shape.push_back(*v);
    if (cut == std::string_view::npos) break;
    pos = cut + 1;
  }
  return shape;
}

Result<ContentHash> parse_hex_hash(std::string_view text) {
  ContentHash out{};
  if (text.size() != 64) return integrity("expected 64 hex chars, got {}", text::quoted(text));
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return integrity("expected 64 hex chars, got {}", text::quoted(text));
    // The first digit fills the high four bits: "ab" gives 10 << 4 | 11 = 171.
    out.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

using hdf5::format::kIrregularPrefix;
using hdf5::format::kNumberSeparator;
using hdf5::format::kRegularPrefix;

std::string dataset_base_name(Dtype dtype, std::span<const size_t> element_shape, size_t n,
                              const PackGroup& group) {
  return fmt::format("{}{}_{}_{}_{}", group.is_regular() ? kRegularPrefix : kIrregularPrefix,
                     dtype::name(dtype), encode_shape(element_shape), n, group.to_string());
}

Result<PackKey> parse_dataset_name(std::string_view name) {
  bool irregular = false;
  std::string_view rest;
  if (name.starts_with(kIrregularPrefix)) {
    irregular = true;
    rest = name.substr(kIrregularPrefix.size());
  } else if (name.starts_with(kRegularPrefix)) {
    rest = name.substr(kRegularPrefix.size());
  } else {
    return integrity("dataset {} has neither a '{}' nor an '{}' prefix", name, kRegularPrefix,
                     kIrregularPrefix);
  }
  // The "__k" suffix only keeps names unique; it carries no meaning.
  if (size_t cut = rest.find(kNumberSeparator); cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string_view pieces[4];
  // Cuts three times only, so the fourth piece keeps any further underscore and the group's parser
  // gets to refuse it.
  for (int i = 0; i < 3; ++i) {
    size_t cut = rest.find('_');
    if (cut == std::string_view::npos) return integrity("bad dataset name {}", name);
    pieces[i] = rest.substr(0, cut);
    rest.remove_prefix(cut + 1);
  }
  pieces[3] = rest;
  auto dtype = dtype::parse(pieces[0]);
  if (!dtype) return integrity("bad dtype in {}", name);
  // This error passes through as it is and names only the shape text, not the dataset.
  KESTRAVA_TRY(auto element_shape, decode_shape(pieces[1]));
  auto n = text::parse_unsigned<size_t>(pieces[2]);
  if (!n) return integrity("bad length in {}", name);
  if (irregular) {
    // The hash parser's own message is dropped for one that names the dataset.
    auto hash = parse_hex_hash(pieces[3]);
    if (!hash) return integrity("bad timestamps hash in {}", name);
    return PackKey{*dtype, std::move(element_shape), *n, PackGroup::irregular(*hash)};
  }
  auto period = Period::from_iso8601(pieces[3]);
  if (!period) return integrity("bad resolution in {}", name);
  return PackKey{*dtype, std::move(element_shape), *n, PackGroup::regular(*period)};
}

}  // namespace kestrava::common
