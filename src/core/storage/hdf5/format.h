// The array file's fixed vocabulary: root attribute names and values, group
// and dataset names with their parsers, the compression text, and the size
// rules that choose each dataset's layout and chunk shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "storage/compression.h"
#include "storage/pack_key.h"
#include "types/array.h"
#include "types/hash.h"

namespace kestrava::hdf5::format {

// Root attributes (scalar variable-length UTF-8 strings on "/").
inline constexpr std::string_view kDataFormatVersionAttr = "data_format_version";
inline constexpr std::string_view kCompressionAttr = "compression";
inline constexpr std::string_view kStorageBackendAttr = "storage_backend";
inline constexpr std::string_view kCatalogGenerationAttr = "catalog_generation";
// The one data format this build reads and writes.
inline constexpr std::string_view kDataFormatVersion = "0.19.0";
inline constexpr std::string_view kStorageBackendValue = "hdf5";

// Groups: /time_series holds single (array datasets) and timestamps.
inline constexpr std::string_view kTimeSeriesGroup = "time_series";
inline constexpr std::string_view kSingleGroup = "single";
inline constexpr std::string_view kTimestampsGroup = "timestamps";

// Dataset name prefixes and suffixes.
inline constexpr std::string_view kStandalonePrefix = "arr_";
inline constexpr std::string_view kRegularPrefix = "sts_";
inline constexpr std::string_view kIrregularPrefix = "nsts_";
inline constexpr std::string_view kTimeAxisPrefix = "tsv_";
inline constexpr std::string_view kHashRowSuffix = "_h";
inline constexpr std::string_view kNumberSeparator = "__";

// Up to this many bytes an unchunked dataset is compact; kept below HDF5's
// 64 KiB limit for one object-header message.
inline constexpr uint64_t kCompactLimit = 0xE000;
// The local heap of each array group starts at the library's own size (no
// hint): a heap that fills up moves to a larger block, and the journal rolls
// a move a kill interrupted back like any other write. A heap made large up
// front would be written, and compared with what it held, whole at every
// flush.
inline constexpr size_t kArrayGroupHeapBytes = 0;
// Bytes of one hash row: the hex text of a hash.
inline constexpr uint64_t kHashRowWidth = 64;
// Columns of a packed dataset that grows one array at a time.
inline constexpr uint64_t kDefaultColumns = 1000;
// Upper bound on the bytes of one packed row of elements and of one window
// chunk of a standalone array.
inline constexpr uint64_t kMaxChunkBytes = 1 << 20;
// Packed chunks aim at this many bytes of rows.
inline constexpr uint64_t kPackedChunkTarget = 32768;
// Entries of one time-axis chunk at most.
inline constexpr uint64_t kTimeAxisChunkEntries = 131072;

// The raw-data chunk cache every open of the file sets.
inline constexpr size_t kChunkCacheSlots = 8209;
inline constexpr size_t kChunkCacheBytes = 64 << 20;
inline constexpr double kChunkCachePreemption = 0.75;

// "none", or "deflate:{level}:shuffle" / "deflate:{level}:noshuffle".
std::string compression_text(const CompressionPolicy& policy);

// Reads a "compression" attribute back; never fails. An absent attribute and
// any text that is not "none" or "deflate:{0-9}:{third}" (only the first
// three ':'-pieces count; level as an unsigned number of at most 255 before
// the range test) give deflate level 3 with shuffle; shuffle is off only when
// the third piece is exactly "noshuffle".
CompressionPolicy parse_compression(std::optional<std::string_view> text);

// "arr_{hex}": the dataset of one standalone array.
std::string standalone_name(const ContentHash& hash);
// "tsv_{hex}": the dataset of one time axis.
std::string time_axis_name(const ContentHash& hash);
// "{packed}_h": the hash-row companion of a packed dataset.
std::string hash_row_name(std::string_view packed_name);
// The k-th dataset of a pack key: the base name for k = 0, else "{base}__{k}".
std::string numbered_name(std::string_view base, size_t k);
// "/time_series/single/{name}": the absolute path of an array dataset.
std::string single_path(std::string_view name);
// "time_series/{inner}": the path of an inner group below the root.
std::string inner_group_path(std::string_view inner);

// An element shape as names spell it: "s" for the empty shape, otherwise the
// lengths joined by 'x' ("2x3").
std::string encode_shape(std::span<const size_t> shape);

// Reads encode_shape's text back; each 'x'-separated piece must pass
// text::parse_unsigned. Otherwise IntegrityError "bad element shape '{text}'".
Result<std::vector<size_t>> decode_shape(std::string_view text);

// The base name of a pack key's packed datasets: "{prefix}{dtype}_{shape}_{n}_{group}"
// with prefix "sts_" (regular group, whose period's ISO 8601 text ends it) or
// "nsts_" (irregular group, ended by the time axis's hex hash), and the
// element shape as encode_shape writes it. Cannot fail.
std::string dataset_base_name(Dtype dtype, std::span<const size_t> element_shape, size_t n,
                              const PackGroup& group);

// Reads a packed dataset's name (base name, optionally followed by "__" and
// anything) back into its pack key. The caller has set aside "_h" and "arr_"
// names. IntegrityError naming the whole name: "dataset {} has neither a
// 'sts_' nor an 'nsts_' prefix", "bad dataset name {}", "bad dtype in {}",
// "bad length in {}", "bad timestamps hash in {}", "bad resolution in {}";
// and decode_shape's "bad element shape '{piece}'".
Result<PackKey> parse_dataset_name(std::string_view name);

// One used column of a packed dataset's hash rows: its index, its hash and
// the row's text as stored.
struct HashRow {
  size_t column = 0;
  ContentHash hash;
  std::string text;
};

// Reads the hash rows of the packed dataset whose hash dataset is
// `rows_name`: kHashRowWidth bytes each (a shorter tail is ignored), a row
// whose first byte is 0 a free column whatever the rest holds. IntegrityError
// "bad hash row {r} in {rows_name}" for a row that is not UTF-8, and
// parse_hex_hash's error for one that is no hash.
Result<std::vector<HashRow>> parse_hash_rows(std::span<const uint8_t> rows,
                                             std::string_view rows_name);

// Bytes of one element of a packed column: the item size times the element
// shape's product; nothing when that overflows.
std::optional<uint64_t> element_bytes(Dtype dtype, std::span<const size_t> element_shape);

// The column count of a new packed dataset whose elements take
// `element_bytes`: `requested` (kDefaultColumns when absent, 1 for 0) capped
// so one row of elements stays within kMaxChunkBytes, but at least 1.
uint64_t packed_columns(std::optional<uint64_t> requested, uint64_t element_bytes);

// Rows per chunk of a packed dataset of `columns` columns of `element_bytes`
// and length n: about kPackedChunkTarget bytes of rows, at least 1, at most n.
uint64_t packed_chunk_rows(uint64_t columns, uint64_t element_bytes, uint64_t n);

// The chunk shape of a standalone array of `shape` and `item_size`, or
// nothing for an unchunked (compact or empty) dataset. Without a count axis
// one chunk holds the whole array; with one that is an axis of the shape,
// chunks are cut along it to about kMaxChunkBytes.
std::optional<std::vector<uint64_t>> standalone_chunk(std::span<const size_t> shape,
                                                      size_t item_size,
                                                      std::optional<size_t> count_axis);

// The chunk length of a time axis of `length` entries, or nothing when it is
// small enough to stay unchunked.
std::optional<uint64_t> time_axis_chunk(uint64_t length);

}  // namespace kestrava::hdf5::format
