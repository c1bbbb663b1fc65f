/*
 * Converts between stored text and typed values, and computes column counts and chunk shapes,
 * without calling HDF5 or keeping state. A packed dataset's name is built by dataset_base_name,
 * numbered by numbered_name, and read back by parse_dataset_name, which drops the number. For
 * sizes, element_bytes gives the unit that packed_columns and packed_chunk_rows work in.
 * Compression text that cannot be read falls back to a default, while a bad name, shape or hash
 * row is an integrity error.
 */
#include "storage/hdf5/format.h"

#include <algorithm>

#include <fmt/format.h>

#include "text.h"
#include "types/period.h"

namespace kestrava::hdf5::format {

namespace {

// The product of `values` times `factor`, or nothing on overflow.
std::optional<uint64_t> checked_product(std::span<const size_t> values, uint64_t factor) {
  // An empty list gives `factor` itself. Multiplication stops at the first overflow, so with
  // factor 1 the lengths {2^62, 4, 0} give nothing although a zero follows.
  uint64_t p = factor;
  for (size_t v : values)
    if (__builtin_mul_overflow(p, static_cast<uint64_t>(v), &p)) return std::nullopt;
  return p;
}

}  // namespace

std::string compression_text(const CompressionPolicy& policy) {
  if (policy.is_none()) return "none";
  return fmt::format("deflate:{}:{}", policy.level(), policy.shuffle() ? "shuffle" : "noshuffle");
}

CompressionPolicy parse_compression(std::optional<std::string_view> text) {
  const auto fallback = CompressionPolicy::deflate(3, true);
  if (!text) return fallback;
  if (*text == "none") return CompressionPolicy::none();
  std::string_view pieces[3];
  std::string_view rest = *text;
  // The third piece ends at a further ':' if there is one, so "deflate:2:noshuffle:extra" yields
  // "noshuffle" and the rest is dropped.
  for (int i = 0; i < 3; ++i) {
    size_t cut = rest.find(':');
    if (cut == std::string_view::npos) {
      if (i < 2) return fallback;  // fewer than three pieces
      pieces[i] = rest;
    } else {
      pieces[i] = rest.substr(0, cut);
      rest.remove_prefix(cut + 1);
    }
  }
  if (pieces[0] != "deflate") return fallback;
  auto level = text::parse_unsigned<uint8_t>(pieces[1]);
  // 256 already fails to parse as uint8_t; this range test refuses values such as 10 that do fit.
  if (!level || *level > CompressionPolicy::kMaxLevel) return fallback;
  return CompressionPolicy::deflate(*level, pieces[2] != "noshuffle");
}

std::string standalone_name(const ContentHash& hash) {
  return fmt::format("{}{}", kStandalonePrefix, hash::hash_hex(hash));
}

std::string time_axis_name(const ContentHash& hash) {
  return fmt::format("{}{}", kTimeAxisPrefix, hash::hash_hex(hash));
}

std::string hash_row_name(std::string_view packed_name) {
  return fmt::format("{}{}", packed_name, kHashRowSuffix);
}

std::string numbered_name(std::string_view base, size_t k) {
  if (k == 0) return std::string(base);
  return fmt::format("{}{}{}", base, kNumberSeparator, k);
}

std::string single_path(std::string_view name) {
  return fmt::format("/{}/{}/{}", kTimeSeriesGroup, kSingleGroup, name);
}

std::string inner_group_path(std::string_view inner) {
  return fmt::format("{}/{}", kTimeSeriesGroup, inner);
}

std::optional<uint64_t> element_bytes(Dtype dtype, std::span<const size_t> element_shape) {
  return checked_product(element_shape, dtype::item_size(dtype));
}

uint64_t packed_columns(std::optional<uint64_t> requested, uint64_t element_bytes) {
  // Elements of 2,048 bytes give a cap of 1,048,576 / 2,048 = 512 columns. An element above 1 MiB
  // divides to 0, which is raised to 1 so that the clamp below has a valid range; a zero-byte
  // element counts as one byte.
  uint64_t cap = std::max<uint64_t>(1, kMaxChunkBytes / std::max<uint64_t>(element_bytes, 1));
  uint64_t want = requested.value_or(kDefaultColumns);
  return std::clamp<uint64_t>(want, 1, cap);
}

uint64_t packed_chunk_rows(uint64_t columns, uint64_t element_bytes, uint64_t n) {
  uint64_t row = 0;
  if (__builtin_mul_overflow(columns, element_bytes, &row) || row >= kPackedChunkTarget) return 1;
  uint64_t r = std::max<uint64_t>(row, 1);
  // Rounds up: 1,000 columns of 8 bytes make an 8,000-byte row, and (32,768 + 7,999) / 8,000 is 5
  // rows. The early return keeps r below the target, so the sum cannot overflow.
  uint64_t rows = (kPackedChunkTarget + r - 1) / r;
  return std::min(rows, std::max<uint64_t>(n, 1));
}

std::optional<std::vector<uint64_t>> standalone_chunk(std::span<const size_t> shape,
                                                      size_t item_size,
                                                      std::optional<size_t> count_axis) {
  auto bytes = checked_product(shape, item_size);
  // Tested apart from the product, because lengths multiplied before a zero may already have
  // overflowed and left `bytes` empty.
  bool any_empty = std::find(shape.begin(), shape.end(), size_t{0}) != shape.end();
  if ((bytes && *bytes <= kCompactLimit) || any_empty) return std::nullopt;
  std::vector<uint64_t> chunk(shape.begin(), shape.end());
  if (count_axis && *count_axis < shape.size()) {
    size_t a = *count_axis;
    std::vector<size_t> others(shape.begin(), shape.end());
    others.erase(others.begin() + static_cast<ptrdiff_t>(a));
    // An overflowing window size is far above the bound: one window per chunk.
    auto window = checked_product(others, item_size);
    // A window is one step along the count axis. For shape {24, 50, 365} with 8-byte items and
    // axis 2 it takes 24 * 50 * 8 = 9,600 bytes, so 1,048,576 / 9,600 gives 109 steps per chunk. A
    // window larger than the bound gives 0, raised to 1 below.
    uint64_t per = window ? kMaxChunkBytes / std::max<uint64_t>(*window, 1) : 0;
    chunk[a] = std::min<uint64_t>(shape[a], std::max<uint64_t>(per, 1));
  }
  return chunk;
}

std::optional<uint64_t> time_axis_chunk(uint64_t length) {
  // Counts 8 bytes per entry: 57,344 / 8 = 7,168 entries is the longest axis left unchunked.
  if (length <= kCompactLimit / 8) return std::nullopt;
  return std::min(length, kTimeAxisChunkEntries);
}

std::string encode_shape(std::span<const size_t> shape) {
  // Joining no lengths would give an empty text, which decode_shape refuses, so the empty shape
  // needs a spelling of its own.
  if (shape.empty()) return "s";
  return fmt::format("{}", fmt::join(shape, "x"));
}

Result<std::vector<size_t>> decode_shape(std::string_view text) {
  if (text == "s") return std::vector<size_t>{};
  std::vector<size_t> shape;
  size_t pos = 0;
  while (true) {
    size_t cut = text.find('x', pos);
    auto piece = text.substr(pos, cut == std::string_view::npos ? std::string_view::npos : cut - pos);
    auto v = text::parse_unsigned<size_t>(piece);
    if (!v) return integrity("bad element shape '{}'", text);
    shape.push_back(*v);
    // Leaves only after the last piece was parsed, so a trailing 'x' as in "2x" yields an empty
    // piece and is refused.
    if (cut == std::string_view::npos) break;
    pos = cut + 1;
  }
  return shape;
}

std::string dataset_base_name(Dtype dtype, std::span<const size_t> element_shape, size_t n,
                              const PackGroup& group) {
  return fmt::format("{}{}_{}_{}_{}", group.is_regular() ? kRegularPrefix : kIrregularPrefix,
                     dtype::name(dtype), encode_shape(element_shape), n, group.to_string());
}

Result<std::vector<HashRow>> parse_hash_rows(std::span<const uint8_t> rows,
                                             std::string_view rows_name) {
  std::vector<HashRow> out;
  const size_t columns = rows.size() / kHashRowWidth;
  for (size_t r = 0; r < columns; ++r) {
    const std::string_view row(reinterpret_cast<const char*>(rows.data()) + r * kHashRowWidth,
                               kHashRowWidth);
    if (row[0] == 0) continue;  // a free column, whatever the rest holds
    if (!text::is_utf8(row)) return integrity("bad hash row {} in {}", r, rows_name);
    KESTRAVA_TRY(ContentHash hash, hash::parse_hex_hash(row));
    // Keeps the original index r, so columns after a free one are not renumbered. The text stays
    // as stored and may differ in letter case from what hash_hex writes.
    out.push_back(HashRow{r, hash, std::string(row)});
  }
  return out;
}

// Hash-row names must be filtered out beforehand: "sts_f64_s_8760_PT1H__1_h" is cut at "__" and
// would pass as an ordinary packed dataset.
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
  // Splits off dtype, shape and length only. The fourth piece keeps any further '_', so "PT1H_x"
  // reaches the period parser whole and is refused there.
  for (int i = 0; i < 3; ++i) {
    size_t cut = rest.find('_');
    if (cut == std::string_view::npos) return integrity("bad dataset name {}", name);
    pieces[i] = rest.substr(0, cut);
    rest.remove_prefix(cut + 1);
  }
  pieces[3] = rest;
  auto dtype = dtype::parse(pieces[0]);
  if (!dtype) return integrity("bad dtype in {}", name);
  KESTRAVA_TRY(auto element_shape, decode_shape(pieces[1]));
  auto n = text::parse_unsigned<size_t>(pieces[2]);
  if (!n) return integrity("bad length in {}", name);
  if (irregular) {
    auto hash = hash::parse_hex_hash(pieces[3]);
    if (!hash) return integrity("bad timestamps hash in {}", name);
    return PackKey{*dtype, std::move(element_shape), *n, PackGroup::irregular(*hash)};
  }
  auto period = Period::from_iso8601(pieces[3]);
  if (!period) return integrity("bad resolution in {}", name);
  return PackKey{*dtype, std::move(element_shape), *n, PackGroup::regular(*period)};
}

}  // namespace kestrava::hdf5::format
