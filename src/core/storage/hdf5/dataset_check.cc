/*
 * Compares a stored dataset's element type, extent, layout, filters and storage with what a
 * DatasetForm describes, and turns a mismatch into an integrity error that names the file and the
 * dataset. Only metadata is consulted; no elements are read. check_dataset runs the checks in a
 * fixed order, because the later ones index into dims and divide by chunk extents that the earlier
 * ones have established. The helpers in the unnamed namespace take no Guard and rely on the public
 * functions to hold one; since check_dataset holds its Guard while damaged takes another, Guard
 * has to allow nesting. Failed library calls leave entries on HDF5's error stack, which H5Eclear2
 * empties once the failure has been turned into a result.
 */
#include "storage/hdf5/dataset_check.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "storage/hdf5/format.h"
#include "storage/hdf5/typed_io.h"
#include "text.h"

namespace kestrava::hdf5 {

namespace {

using Kind = DatasetForm::Kind;

// The name the library gives `object` (its file, or its path) through
// `get`, or "?" when it gives none.
template <class Get>
std::string library_name(hid_t object, Get get) {
  // The first call, with no buffer, only asks for the length, which leaves out the terminator. The
  // second needs one byte more for it, and the resize below drops it again. A length of 0 means
  // the object has no name and ends as "?" like a failure.
  const ssize_t length = get(object, nullptr, 0);
  if (length <= 0) {
    H5Eclear2(H5E_DEFAULT);
    return "?";
  }
  std::string name(static_cast<size_t>(length) + 1, '\0');
  if (get(object, name.data(), name.size()) < 0) {
    H5Eclear2(H5E_DEFAULT);
    return "?";
  }
  name.resize(static_cast<size_t>(length));
  return name;
}

TimeSeriesError damaged_at(std::string_view file, std::string_view path, std::string_view what) {
  return TimeSeriesError::integrity(
      fmt::format("damaged data in {}: dataset {} {}", file, path, what));
}

// "4-byte little-endian float", "1-byte unsigned integer", ...: what a
// stored element type is, in the words a damaged-data message needs.
std::string describe_type(hid_t type) {
  const H5T_class_t cls = H5Tget_class(type);
  const size_t size = H5Tget_size(type);
  const H5T_order_t order = H5Tget_order(type);
  H5Eclear2(H5E_DEFAULT);
  const std::string_view order_text = order == H5T_ORDER_LE   ? "little-endian "
                                      : order == H5T_ORDER_BE ? "big-endian "
                                                              : "";
  std::string what;
  if (cls == H5T_INTEGER) {
    const bool is_signed = H5Tget_sign(type) == H5T_SGN_2;
    what = fmt::format("{}{} integer", order_text, is_signed ? "signed" : "unsigned");
  } else if (cls == H5T_FLOAT) {
    what = fmt::format("{}float", order_text);
  } else {
    what = fmt::format("type of class {}", static_cast<int>(cls));
  }
  // Precision is the number of significant bits, which can be smaller than the storage: a 2-byte
  // integer using 12 of its bits is described with "of 12 bits" at the end, and one using all 16
  // without it.
  const size_t precision = H5Tget_precision(type);
  H5Eclear2(H5E_DEFAULT);
  std::string out = fmt::format("{}-byte {}", size, what);
  if ((cls == H5T_INTEGER || cls == H5T_FLOAT) && precision != size * 8)
    out += fmt::format(" of {} bits", precision);
  return out;
}

Status check_type(const Dataset& dataset, const DatasetForm& form) {
  const Type type(H5Dget_type(dataset.get()));
  if (!type.valid()) {
    H5Eclear2(H5E_DEFAULT);
    return fail(damaged(dataset.get(), "has an element type that cannot be read"));
  }
  // A form with a dtype demands exactly that stored type. One without, as standalone() makes,
  // accepts whatever dtype_of recognises.
  if (form.dtype) {
    // H5Tequal returns a negative value on failure, so only a positive one counts as a match; a
    // plain truth test would let a failed comparison pass.
    if (H5Tequal(type.get(), h5_type(*form.dtype)) > 0) return {};
    H5Eclear2(H5E_DEFAULT);
    const Type want(H5Tcopy(h5_type(*form.dtype)));
    std::string found = describe_type(type.get());
    std::string expected = describe_type(want.get());
    // Types can differ in properties the description leaves out, such as the bit offset. Without
    // this suffix the message would name the same type on both sides.
    if (found == expected) found += " of another bit layout";
    return fail(damaged(dataset.get(),
                        fmt::format("stores elements as {} where the format has {} ({})", found,
                                    dtype::name(*form.dtype), expected)));
  }
  if (dtype_of(type.get())) return {};
  return fail(damaged(dataset.get(), fmt::format("stores elements as {}, none of the format's "
                                                 "element types",
                                                 describe_type(type.get()))));
}

// The dataset's dimensions (none for a scalar), after checking the kind of
// its dataspace.
Result<std::vector<uint64_t>> checked_dims(const Dataset& dataset, const DatasetForm& form) {
  const Space space(H5Dget_space(dataset.get()));
  // An invalid space becomes H5S_NO_CLASS, which the test below rejects and the message calls
  // unreadable.
  const H5S_class_t cls = space.valid() ? H5Sget_simple_extent_type(space.get()) : H5S_NO_CLASS;
  const bool scalar_allowed = form.kind == Kind::Standalone;
  if (cls != H5S_SIMPLE && !(cls == H5S_SCALAR && scalar_allowed)) {
    H5Eclear2(H5E_DEFAULT);
    const std::string_view what = cls == H5S_SCALAR ? "a scalar"
                                  : cls == H5S_NULL ? "a null"
                                                    : "an unreadable";
    return fail(damaged(dataset.get(), fmt::format("has {} dataspace", what)));
  }
  // No dimensions means one element: the byte product in check_dataset then stays at the item
  // size.
  if (cls == H5S_SCALAR) return std::vector<uint64_t>{};
  const int rank = H5Sget_simple_extent_ndims(space.get());
  // Rejecting a rank of 0 or less covers a failed call, keeps the cast to size_t below from
  // wrapping, and lets later code read dims[0] of a non-scalar dataset.
  if (rank <= 0 || rank > H5S_MAX_RANK) {
    H5Eclear2(H5E_DEFAULT);
    return fail(damaged(dataset.get(), fmt::format("has a dataspace of rank {}", rank)));
  }
  std::vector<hsize_t> dims(static_cast<size_t>(rank));
  if (H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) != rank) {
    H5Eclear2(H5E_DEFAULT);
    return fail(damaged(dataset.get(), "has dimensions that cannot be read"));
  }
  return std::vector<uint64_t>(dims.begin(), dims.end());
}

Status check_extent(const Dataset& dataset, const DatasetForm& form,
                    std::span<const uint64_t> dims) {
  // A form with dims needs an exact match. Without them, hash rows are held to a range and a time
  // axis to its rank, while a standalone array may have any shape here.
  if (form.dims && !std::ranges::equal(dims, *form.dims))
    return fail(damaged(dataset.get(), fmt::format("has dimensions {} where the format has {}",
                                                   text::list(dims), text::list(*form.dims))));
  // The rank is tested first, so dims[1] and dims[0] are read only when there are two of them.
  if (form.kind == Kind::HashRows && !form.dims &&
      (dims.size() != 2 || dims[1] != format::kHashRowWidth || dims[0] == 0 ||
       dims[0] > form.max_columns))
    return fail(damaged(dataset.get(),
                        fmt::format("has dimensions {} where the format has [1 to {}, {}]",
                                    text::list(dims), form.max_columns, format::kHashRowWidth)));
  if (form.kind == Kind::TimeAxis && dims.size() != 1)
    return fail(damaged(dataset.get(), fmt::format("has dimensions {} where a time axis has one",
                                                   text::list(dims))));
  return {};
}

// The chunk shape the format gives a dataset of `form` and `dims`, or none
// for an unchunked one. A standalone array may be chunked along any one
// axis, so it may have several: every one is listed.
std::vector<std::vector<uint64_t>> format_chunks(const DatasetForm& form,
                                                 std::span<const uint64_t> dims, size_t item) {
  switch (form.kind) {
    case Kind::Packed: {
      // dims (already checked) are [n, columns, *element shape].
      const std::vector<size_t> element(dims.begin() + 2, dims.end());
      // As the writer sizes it: an overflowing element is one column wide.
      const uint64_t e = format::element_bytes(*form.dtype, element).value_or(UINT64_MAX);
      std::vector<uint64_t> chunk(dims.begin(), dims.end());
      // Only the row axis is cut: a chunk spans all columns and the whole element shape, so the
      // chunks of a packed dataset follow one another along axis 0.
      chunk[0] = format::packed_chunk_rows(dims[1], e, dims[0]);
      return {chunk};
    }
    case Kind::HashRows: return {};
    case Kind::TimeAxis: {
      auto length = format::time_axis_chunk(dims[0]);
      if (!length) return {};
      return {{*length}};
    }
    case Kind::Standalone: {
      const std::vector<size_t> shape(dims.begin(), dims.end());
      // The shape for no particular axis comes first, and check_layout quotes the front entry in
      // its messages. Having none means the array is stored unchunked.
      auto whole = format::standalone_chunk(shape, item, std::nullopt);
      if (!whole) return {};
      std::vector<std::vector<uint64_t>> out{*whole};
      // One candidate per axis is added, so a three-axis array ends up with four entries, some of
      // which may be equal. The dereference relies on standalone_chunk giving a shape for each
      // axis once it has given one for std::nullopt.
      for (size_t a = 0; a < shape.size(); ++a)
        out.push_back(*format::standalone_chunk(shape, item, a));
      return out;
    }
  }
  return {};
}

std::string_view layout_name(H5D_layout_t layout) {
  switch (layout) {
    case H5D_COMPACT: return "compact";
    case H5D_CONTIGUOUS: return "contiguous";
    case H5D_CHUNKED: return "chunked";
    default: return "of an unknown layout";
  }
}

std::string filter_name(H5Z_filter_t id) {
  switch (id) {
    case H5Z_FILTER_DEFLATE: return "deflate";
    case H5Z_FILTER_SHUFFLE: return "shuffle";
    case H5Z_FILTER_FLETCHER32: return "fletcher32";
    case H5Z_FILTER_SZIP: return "szip";
    case H5Z_FILTER_NBIT: return "nbit";
    case H5Z_FILTER_SCALEOFFSET: return "scaleoffset";
    default: return fmt::format("filter {}", static_cast<int>(id));
  }
}

// A chunked dataset carries exactly the filters of the store's policy (the
// deflate level aside, which decoding never needs), the shuffle by the
// element size: a pipeline that lost its deflate would hand out the
// compressed bytes as elements.
Status check_filters(const Dataset& dataset, const Plist& dcpl, size_t item,
                     const CompressionPolicy& compression) {
  // The comparison below is sensitive to order, so this list follows the pipeline: shuffle first,
  // then deflate. Without compression it stays empty, and a stored filter of whatever kind is a
  // mismatch.
  std::vector<H5Z_filter_t> expected;
  if (!compression.is_none()) {
    if (compression.shuffle()) expected.push_back(H5Z_FILTER_SHUFFLE);
    expected.push_back(H5Z_FILTER_DEFLATE);
  }
  const int count = H5Pget_nfilters(dcpl.get());
  std::vector<H5Z_filter_t> stored;
  unsigned shuffle_size = 0;
  // A negative count from a failed call skips the loop and is caught by the count < 0 test below.
  // Without that test an uncompressed store, which expects no filters, would accept the failure as
  // an empty pipeline.
  for (int i = 0; i < std::min(count, 32); ++i) {
    unsigned flags = 0, config = 0;
    unsigned values[8] = {};
    size_t n = 8;
    // n goes in as the room in values and comes back as the number of parameters the filter has. A
    // failed call returns a negative id, which lands in stored and so fails the comparison.
    const H5Z_filter_t id = H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &n,
                                           values, 0, nullptr, &config);
    stored.push_back(id);
    // The shuffle filter's first parameter is the element size it works with. A missing one counts
    // as 0, which no element size equals.
    if (id == H5Z_FILTER_SHUFFLE) shuffle_size = n < 1 ? 0 : values[0];
  }
  H5Eclear2(H5E_DEFAULT);
  if (count < 0 || stored != expected) {
    std::vector<std::string> names, wanted;
    for (H5Z_filter_t id : stored) names.push_back(filter_name(id));
    for (H5Z_filter_t id : expected) wanted.push_back(filter_name(id));
    return fail(damaged(dataset.get(),
                        fmt::format("carries the filters [{}] where the store's compression "
                                    "\"{}\" has [{}]",
                                    fmt::join(names, ", "), format::compression_text(compression),
                                    fmt::join(wanted, ", "))));
  }
  // The library unshuffles by the size stored with the filter, not by the element type. Were the
  // two to disagree, bytes could be put back in the wrong places without an error from the
  // library.
  if (compression.shuffle() && !compression.is_none() && shuffle_size != item)
    return fail(damaged(dataset.get(), fmt::format("shuffles by {} bytes where its elements "
                                                   "have {}",
                                                   shuffle_size, item)));
  return {};
}

// Unchunked: the storage holds exactly the elements' bytes. Chunked: every
// chunk of the extent is stored (the writer writes each one). Only hash rows
// may have no storage yet: a packed dataset's rows stay all zero, as the
// library fills them in, until a column is written.
Status check_storage(const Dataset& dataset, const DatasetForm& form, H5D_layout_t layout,
                     std::span<const uint64_t> dims, std::span<const uint64_t> chunk,
                     uint64_t bytes) {
  if (layout != H5D_CHUNKED) {
    const hsize_t stored = H5Dget_storage_size(dataset.get());
    H5Eclear2(H5E_DEFAULT);
    // The exemption is for contiguous storage, which can stay unallocated until the first write.
    // Compact data lies in the object header, so there a size of 0 is a mismatch.
    const bool unwritten =
        stored == 0 && layout == H5D_CONTIGUOUS && form.kind == Kind::HashRows;
    if (stored != bytes && !unwritten)
      return fail(damaged(dataset.get(), fmt::format("holds {} bytes of storage for {} bytes of "
                                                     "elements",
                                                     stored, bytes)));
    return {};
  }
  // Counts the chunks that cover the extent, rounding up on each axis: dims [13, 1000] in chunks
  // of [5, 1000] need 3 * 1 = 3. An axis of length 0 makes the count 0. The division needs one
  // nonzero chunk extent per axis, which is why check_layout first matches the stored shape
  // against the format's.
  uint64_t grid = 1;
  for (size_t i = 0; i < dims.size(); ++i)
    if (__builtin_mul_overflow(grid, (dims[i] + chunk[i] - 1) / chunk[i], &grid))
      return fail(damaged(dataset.get(), "has more chunks than fit 64 bits"));
  hsize_t stored = 0;
  const Space space(H5Dget_space(dataset.get()));
  if (!space.valid() || H5Dget_num_chunks(dataset.get(), space.get(), &stored) < 0) {
    H5Eclear2(H5E_DEFAULT);
    return fail(damaged(dataset.get(), "has a chunk index that cannot be read"));
  }
  if (stored != grid)
    return fail(damaged(dataset.get(), fmt::format("stores {} chunks where its extent {} needs {}",
                                                   stored, text::list(dims), grid)));
  return {};
}

// Deflate's greatest ratio: zlib never makes fewer than one byte of
// 1,032 of its input.
constexpr uint64_t kMaxDeflateRatio = 1032;

// A packed dataset's extent is fixed only by its name and its hash rows,
// both read from the same file: whatever else they say, its elements cannot
// take more than the file's bytes inflated at deflate's greatest ratio.
Status check_bound(const Dataset& dataset, std::span<const uint64_t> dims, uint64_t bytes) {
  const File file(H5Iget_file_id(dataset.get()));
  hsize_t size = 0;
  if (!file.valid() || H5Fget_filesize(file.get(), &size) < 0) {
    H5Eclear2(H5E_DEFAULT);
    return fail(damaged(dataset.get(), "lies in a file whose size cannot be read"));
  }
  uint64_t most = 0;
  // If the limit itself exceeds 64 bits, no 64-bit byte count can pass it, so there is nothing
  // left to compare. Otherwise a file of 1,000 bytes allows at most 1,032,000 bytes of elements,
  // or 129,000 values of 8 bytes.
  if (__builtin_mul_overflow(uint64_t{size}, kMaxDeflateRatio, &most)) return {};
  if (bytes > most)
    return fail(damaged(dataset.get(),
                        fmt::format("has dimensions {} of {} bytes, more than a file of {} bytes "
                                    "holds",
                                    text::list(dims), bytes, size)));
  return {};
}

Status check_layout(const Dataset& dataset, const DatasetForm& form,
                    std::span<const uint64_t> dims, size_t item, uint64_t bytes,
                    const CompressionPolicy& compression) {
  const Plist dcpl(H5Dget_create_plist(dataset.get()));
  if (!dcpl.valid()) {
    H5Eclear2(H5E_DEFAULT);
    return fail(damaged(dataset.get(), "has creation properties that cannot be read"));
  }
  const H5D_layout_t layout = H5Pget_layout(dcpl.get());
  H5Eclear2(H5E_DEFAULT);
  // The format's answer, not the stored layout, picks the branch: an empty list demands an
  // unchunked dataset without filters, a filled one a chunked dataset whose shape is in the list.
  const auto chunks = format_chunks(form, dims, item);
  if (chunks.empty()) {
    if (layout != H5D_COMPACT && layout != H5D_CONTIGUOUS)
      return fail(damaged(dataset.get(), fmt::format("is {} where the format has it unchunked",
                                                     layout_name(layout))));
    // A failed call gives a negative count, which is refused here along with a positive one.
    const int filters = H5Pget_nfilters(dcpl.get());
    H5Eclear2(H5E_DEFAULT);
    if (filters != 0)
      return fail(damaged(dataset.get(), fmt::format("is unchunked but carries {} filters",
                                                     filters)));
    return check_storage(dataset, form, layout, dims, {}, bytes);
  }
  if (layout != H5D_CHUNKED)
    return fail(damaged(dataset.get(), fmt::format("is {} where the format has it chunked as {}",
                                                   layout_name(layout),
                                                   text::list(chunks.front()))));
  hsize_t stored_chunk[H5S_MAX_RANK] = {};
  const int rank = H5Pget_chunk(dcpl.get(), H5S_MAX_RANK, stored_chunk);
  H5Eclear2(H5E_DEFAULT);
  // A failed H5Pget_chunk returns a negative rank. Clamping it to 0 yields an empty shape instead
  // of an end pointer before the start, and the search below then reports the mismatch.
  const std::vector<uint64_t> chunk(stored_chunk, stored_chunk + std::max(rank, 0));
  if (std::ranges::find(chunks, chunk) == chunks.end())
    return fail(damaged(dataset.get(), fmt::format("is chunked as {} where the format has {}",
                                                   text::list(chunk), text::list(chunks.front()))));
  KESTRAVA_TRY_VOID(check_filters(dataset, dcpl, item, compression));
  // A packed dataset's extent is fixed by its name and its hash rows.
  if (form.kind == Kind::Packed) return {};
  // Time axes and standalone arrays get this far, as hash rows are unchunked. Their forms carry no
  // dims to compare with, so the number of stored chunks is what has to bear out the extent.
  return check_storage(dataset, form, layout, dims, chunk, bytes);
}

}  // namespace

// For n = 100, 7 columns and an element shape of [3] the expected dims are [100, 7, 3]. The
// trailing 0 is max_columns, which is read only for hash rows without dims.
DatasetForm DatasetForm::packed(Dtype dtype, std::span<const size_t> element_shape, size_t n,
                                size_t columns) {
  std::vector<uint64_t> dims{n, columns};
  dims.insert(dims.end(), element_shape.begin(), element_shape.end());
  return {Kind::Packed, dtype, std::move(dims), 0};
}

DatasetForm DatasetForm::hash_rows(uint64_t columns) {
  return {Kind::HashRows, Dtype::U8, std::vector<uint64_t>{columns, format::kHashRowWidth}, 0};
}

// For use when the column count is not known: dims stay open and check_extent accepts 1 to
// max_columns rows. That limit is what packed_columns gives for the largest possible request, with
// an element size that overflows taken as UINT64_MAX, as in format_chunks.
DatasetForm DatasetForm::hash_rows_of(Dtype dtype, std::span<const size_t> element_shape) {
  return {Kind::HashRows, Dtype::U8, std::nullopt,
          format::packed_columns(UINT64_MAX,
                                 format::element_bytes(dtype, element_shape).value_or(UINT64_MAX))};
}

// Leaves both type and dims open, and is the one kind for which checked_dims accepts a scalar.
DatasetForm DatasetForm::standalone() { return {Kind::Standalone, std::nullopt, std::nullopt, 0}; }

// Fixes the element type to I64 and, through check_extent, the rank to one; the length is left
// open.
DatasetForm DatasetForm::time_axis() { return {Kind::TimeAxis, Dtype::I64, std::nullopt, 0}; }

TimeSeriesError damaged(hid_t object, std::string_view what) {
  Guard guard;
  return damaged_at(library_name(object, H5Fget_name), library_name(object, H5Iget_name), what);
}

// Chooses between two errors after a failed open. The caller's missing error is returned when
// there is no such link or it leads to something other than a dataset. A dataset that is there but
// does not open, or a link whose target cannot be examined, is reported as damage with the reason
// from why.
TimeSeriesError open_failure(hid_t group, std::string_view name, const TimeSeriesError& why,
                             TimeSeriesError missing) {
  Guard guard;
  const std::string c_name(name);
  // A name with a NUL inside would be cut short by c_str() and could match a different link, so it
  // counts as missing before the library is asked. H5Lexists returns 0 for no link and a negative
  // value on failure, and both end here.
  if (name.find('\0') != std::string_view::npos ||
      H5Lexists(group, c_name.c_str(), H5P_DEFAULT) <= 0) {
    H5Eclear2(H5E_DEFAULT);
    return missing;
  }
  H5O_info_t info{};
  const bool readable = H5Oget_info_by_name2(group, c_name.c_str(), &info, H5O_INFO_BASIC,
                                             H5P_DEFAULT) >= 0;
  H5Eclear2(H5E_DEFAULT);
  // An unreadable object is not treated as missing: a soft link whose target is gone exists as a
  // link but gives no info, and goes on to the damage report.
  if (readable && info.type != H5O_TYPE_DATASET) return missing;
  std::string path = library_name(group, H5Iget_name);
  // The root group's path is "/", which is dropped so that a dataset "a" in it reads "/a" and not
  // "//a".
  path = fmt::format("{}/{}", path == "/" ? "" : path, name);
  return damaged_at(library_name(group, H5Fget_name), path,
                    fmt::format("cannot be opened: {}", why.text()));
}

// The type comes first because the item size is taken from it, then the dims, which the extent,
// the byte count and the chunk shapes build on. The first failing check ends the call, so one
// error is reported even when several things are wrong.
Status check_dataset(const Dataset& dataset, const DatasetForm& form,
                     const CompressionPolicy& compression) {
  Guard guard;
  KESTRAVA_TRY_VOID(check_type(dataset, form));
  KESTRAVA_TRY(const std::vector<uint64_t> dims, checked_dims(dataset, form));
  KESTRAVA_TRY_VOID(check_extent(dataset, form, dims));
  // The stored type is one of the table's: its size is the item size.
  const Type type(H5Dget_type(dataset.get()));
  const size_t item = H5Tget_size(type.get());
  // Starts from one element and multiplies by each dimension: 2-byte items with dims [9, 700, 3]
  // give 37,800. A product that wrapped around could look small enough to pass check_bound, hence
  // the overflow test at each step.
  uint64_t bytes = item;
  for (uint64_t d : dims)
    if (__builtin_mul_overflow(bytes, d, &bytes))
      return fail(damaged(dataset.get(), fmt::format("has dimensions {} whose bytes do not fit "
                                                     "64 bits",
                                                     text::list(dims))));
  // Has to run for packed datasets in particular: check_layout returns for them before
  // check_storage, so this is the one check that weighs their extent against bytes actually
  // present.
  KESTRAVA_TRY_VOID(check_bound(dataset, dims, bytes));
  return check_layout(dataset, form, dims, item, bytes, compression);
}

}  // namespace kestrava::hdf5
