/*
 * Creates, writes and reads HDF5 datasets as raw element bytes, and maps between Dtype and the
 * stored HDF5 types. For a partial read or write, sel turns the ranges into start and count
 * arrays, checked_space compares the ranges with the dataset's extent, and apply puts the
 * selection on that same dataspace before the transfer. The helpers that call the library take no
 * Guard themselves, so their callers must hold one first. Library failures come back as a Status
 * or Result.
 */
#include "storage/hdf5/typed_io.h"

#include <algorithm>

#include <fmt/format.h>

#include "storage/check_dtype.h"
#include "storage/hdf5/format.h"
#include "text.h"

namespace kestrava::hdf5 {

namespace {

// The library takes pointers to hsize_t, which need not be the same type as uint64_t, so the
// values are copied.
std::vector<hsize_t> to_hsize(std::span<const uint64_t> v) {
  return std::vector<hsize_t>(v.begin(), v.end());
}

// The product of `dims` times `factor`, or nothing on overflow.
std::optional<uint64_t> product(std::span<const uint64_t> dims, uint64_t factor = 1) {
  // Starting from factor means that empty dims, a scalar, count as one element: no axes with
  // factor 8 give 8, and {3, 4} with factor 8 gives 96.
  uint64_t p = factor;
  for (uint64_t d : dims)
    if (__builtin_mul_overflow(p, d, &p)) return std::nullopt;
  return p;
}

// The dimensions of a simple (or scalar: none) dataspace.
Result<std::vector<uint64_t>> extent_of(const Space& space) {
  int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank < 0) return fail(last_error("get dataspace rank"));
  std::vector<hsize_t> dims(static_cast<size_t>(rank));
  // A scalar has rank 0 and no extents to fetch, so the call is skipped and the result is an empty
  // vector.
  if (rank > 0 && H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) < 0)
    return fail(last_error("get dataspace extent"));
  return std::vector<uint64_t>(dims.begin(), dims.end());
}

// The dataset's dataspace and extent, after checking that `ranges` has one
// range per axis and stays within every axis.
struct FileSpace {
  Space space;
  std::vector<uint64_t> dims;
};
Result<FileSpace> checked_space(const Dataset& dataset, std::span<const Range> ranges) {
  KESTRAVA_TRY(Space space, own<Kind::Space>(H5Dget_space(dataset.get()), "get dataspace"));
  KESTRAVA_TRY(std::vector<uint64_t> extent, extent_of(space));
  // H5Sselect_hyperslab reads as many start and count entries as the dataspace has axes, so a
  // shorter list of ranges would be read past its end.
  if (ranges.size() != extent.size())
    return fail(map_h5(fmt::format("selection of {} ranges for a dataset of {} dimensions {}",
                                   ranges.size(), extent.size(), text::list(extent))));
  // A bound equal to the extent is allowed, so the empty range 5..5 passes on an axis of 5.
  for (size_t i = 0; i < ranges.size(); ++i)
    if (ranges[i].start > extent[i] || ranges[i].end > extent[i])
      return fail(map_h5(fmt::format("selection {}..{} on axis {} is outside the extent {}",
                                     ranges[i].start, ranges[i].end, i, text::list(extent))));
  return FileSpace{std::move(space), std::move(extent)};
}

// Puts `s` on `space`; a scalar dataspace is selected whole.
Status apply(const Selection& s, const Space& space) {
  // A hyperslab cannot be put on a scalar dataspace, hence the separate call.
  if (s.start.empty()) return check(H5Sselect_all(space.get()), "select all");
  // The null stride and block stand for 1 on every axis, so count is simply the number of elements
  // taken along each.
  return check(H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, s.start.data(), nullptr,
                                   s.count.data(), nullptr),
               "select hyperslab");
}

// A memory dataspace of `shape`; scalar for an empty shape.
Result<Space> memory_space(std::span<const uint64_t> shape) {
  if (shape.empty()) return own<Kind::Space>(H5Screate(H5S_SCALAR), "create scalar dataspace");
  auto dims = to_hsize(shape);
  return own<Kind::Space>(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr),
                          "create memory dataspace");
}

}  // namespace

// One zero count empties the whole selection. A scalar has no counts at all and is therefore not
// empty: it holds one element.
bool Selection::empty() const {
  return std::find(count.begin(), count.end(), hsize_t{0}) != count.end();
}

// Serves as the file type in create_ds and as the memory type in reads and writes, so callers'
// buffers hold little-endian elements whatever the host. Bool shares its type with U8.
hid_t h5_type(Dtype d) {
  switch (d) {
    case Dtype::F64: return H5T_IEEE_F64LE;
    case Dtype::F32: return H5T_IEEE_F32LE;
    case Dtype::I64: return H5T_STD_I64LE;
    case Dtype::I32: return H5T_STD_I32LE;
    case Dtype::U64: return H5T_STD_U64LE;
    case Dtype::Bool: return H5T_STD_U8LE;
    case Dtype::I16: return H5T_STD_I16LE;
    case Dtype::I8: return H5T_STD_I8LE;
    case Dtype::U32: return H5T_STD_U32LE;
    case Dtype::U16: return H5T_STD_U16LE;
    case Dtype::U8: return H5T_STD_U8LE;
  }
  // The switch has no default, so a value that is none of the enumerators ends up here.
  fatal(fmt::format("unknown dtype code {}", dtype::code(d)));
}

// Tries each Dtype in turn and yields nothing when none matches, as for a big-endian double.
std::optional<Dtype> dtype_of(hid_t type) {
  Guard guard;
  for (Dtype d : dtype::kAll) {
    if (d == Dtype::Bool) continue;  // stored as u8; never told apart
    htri_t eq = H5Tequal(type, h5_type(d));
    // A failed comparison counts as no match, and its error is cleared so that it does not linger
    // on the library's error stack.
    if (eq < 0) H5Eclear2(H5E_DEFAULT);
    if (eq > 0) return d;
  }
  return std::nullopt;
}

Result<Dataset> create_ds(hid_t parent, std::string_view name, Dtype dtype,
                          std::span<const uint64_t> shape,
                          std::optional<std::span<const uint64_t>> chunk,
                          const CompressionPolicy& compression) {
  // Locals are destroyed in reverse order, so a Guard declared first outlives the handles opened
  // below it.
  Guard guard;
  KESTRAVA_TRY(std::string cname, c_name(name));
  // Overflow is not an error at this point; it only rules out the compact layout below.
  auto bytes = product(shape, dtype::item_size(dtype));
  auto dims = to_hsize(shape);
  // Passing the dimensions as the maximum too fixes the dataset's size at creation.
  KESTRAVA_TRY(Space space,
               own<Kind::Space>(dims.empty() ? H5Screate(H5S_SCALAR)
                                             : H5Screate_simple(static_cast<int>(dims.size()),
                                                                dims.data(), dims.data()),
                                "create dataspace"));
  KESTRAVA_TRY(Plist dcpl, own<Kind::Plist>(H5Pcreate(H5P_DATASET_CREATE), "create dcpl"));
  if (chunk) {
    auto cdims = to_hsize(*chunk);
    KESTRAVA_TRY_VOID(check(H5Pset_chunk(dcpl.get(), static_cast<int>(cdims.size()), cdims.data()),
                            fmt::format("chunk shape {}", text::list(*chunk))));
    // HDF5 filters need a chunked layout, so compression has no effect without chunk. Filters run
    // in the order they are added, and shuffle must come first to regroup the bytes that deflate
    // then packs.
    if (!compression.is_none()) {
      if (compression.shuffle()) KESTRAVA_TRY_VOID(check(H5Pset_shuffle(dcpl.get()), "shuffle"));
      KESTRAVA_TRY_VOID(check(H5Pset_deflate(dcpl.get(), compression.level()), "deflate"));
    }
  } else if (bytes && *bytes >= 1 && *bytes <= format::kCompactLimit) {
    // Compact data lives in the object header itself. A dataset of no bytes keeps the default
    // layout.
    KESTRAVA_TRY_VOID(check(H5Pset_layout(dcpl.get(), H5D_COMPACT), "compact layout"));
  }
  // Tracked times would put timestamps in the object header, making files with equal contents
  // differ.
  KESTRAVA_TRY_VOID(check(H5Pset_obj_track_times(dcpl.get(), false), "object times"));
  KESTRAVA_TRY(Plist lcpl, own<Kind::Plist>(H5Pcreate(H5P_LINK_CREATE), "create lcpl"));
  // With this set, a name such as a/b/c creates the groups a and a/b when they do not exist yet.
  KESTRAVA_TRY_VOID(check(H5Pset_create_intermediate_group(lcpl.get(), 1), "intermediate groups"));
  return own<Kind::Dataset>(H5Dcreate2(parent, cname.c_str(), h5_type(dtype), space.get(),
                                       lcpl.get(), dcpl.get(), H5P_DEFAULT),
                            fmt::format("create dataset {}", cname));
}

// Keeps the axis order and checks nothing: 4..6 becomes start 4, count 2. The two arrays stay
// parallel.
Selection sel(std::span<const Range> ranges) {
  Selection s;
  for (const Range& r : ranges) {
    s.start.push_back(r.start);
    s.count.push_back(r.extent());
  }
  return s;
}

Status write_sel(const Dataset& dataset, Dtype dtype, std::span<const uint8_t> bytes,
                 std::span<const uint64_t> memory_shape, std::span<const Range> ranges) {
  Selection s = sel(ranges);
  const size_t item = dtype::item_size(dtype);
  auto needed = product(memory_shape);
  if (!needed)
    return integrity("shape error: memory shape {} has more elements than fit 64 bits",
                     text::list(memory_shape));
  // Dividing the byte count avoids a product that could overflow. 95 bytes hold 11 f64 elements,
  // too few for a shape of 12; spare bytes are accepted.
  if (bytes.size() / item < *needed)
    return integrity("shape error: {} bytes hold {} elements of {}, memory shape {} needs {}",
                     bytes.size(), bytes.size() / item, dtype::name(dtype),
                     text::list(memory_shape), *needed);
  Guard guard;
  KESTRAVA_TRY(FileSpace file, checked_space(dataset, ranges));
  // Rank and every axis must agree, so a memory shape {6} is refused for a 2 by 3 selection
  // although the element counts match.
  bool same = memory_shape.size() == ranges.size();
  for (size_t i = 0; same && i < ranges.size(); ++i) same = memory_shape[i] == ranges[i].extent();
  if (!same) {
    std::vector<uint64_t> sel_shape(s.count.begin(), s.count.end());
    return fail(map_h5(fmt::format("selection shape {} differs from memory shape {}",
                                   text::list(sel_shape), text::list(memory_shape))));
  }
  // Comes after the checks, so an empty write with a range outside the dataset still fails.
  if (s.empty()) return {};
  KESTRAVA_TRY_VOID(apply(s, file.space));
  KESTRAVA_TRY(Space mem, memory_space(memory_shape));
  // dtype describes the caller's bytes; the library converts if the dataset stores another numeric
  // type.
  return check(H5Dwrite(dataset.get(), h5_type(dtype), mem.get(), file.space.get(), H5P_DEFAULT,
                        bytes.data()),
               "write dataset");
}

namespace {

// The byte size of the selection `s` of `dtype`; "hdf5: ..." when it passes
// 64 bits.
Result<uint64_t> selection_bytes(const Selection& s, Dtype dtype) {
  std::vector<uint64_t> shape(s.count.begin(), s.count.end());
  auto size = product(shape, dtype::item_size(dtype));
  if (!size) return fail(map_h5(fmt::format("selection {} is too large", text::list(shape))));
  return *size;
}

}  // namespace

// Returns the number of bytes filled from the start of out, which may be larger than needed; the
// rest is left as it was.
Result<size_t> read_sel_into(const Dataset& dataset, Dtype dtype, std::span<const Range> ranges,
                             std::span<uint8_t> out) {
  Selection s = sel(ranges);
  Guard guard;
  KESTRAVA_TRY(FileSpace file, checked_space(dataset, ranges));
  if (s.empty()) return 0;
  KESTRAVA_TRY(const uint64_t size, selection_bytes(s, dtype));
  // H5Dread is given only a pointer and cannot see where the buffer ends, so the size has to be
  // settled before the call.
  if (out.size() < size)
    return fail(map_h5(fmt::format("a buffer of {} bytes cannot take a selection of {} bytes",
                                   out.size(), size)));
  KESTRAVA_TRY_VOID(apply(s, file.space));
  // Memory takes the selection's own shape, so the elements land packed and row-major: ranges 2..4
  // and 3..6 of i32 fill 2 * 3 * 4 = 24 bytes, row 2 first.
  std::vector<uint64_t> shape(s.count.begin(), s.count.end());
  KESTRAVA_TRY(Space mem, memory_space(shape));
  KESTRAVA_TRY_VOID(check(H5Dread(dataset.get(), h5_type(dtype), mem.get(), file.space.get(),
                                  H5P_DEFAULT, out.data()),
                          "read dataset"));
  return size;
}

Result<std::vector<uint8_t>> read_sel(const Dataset& dataset, Dtype dtype,
                                      std::span<const Range> ranges) {
  Selection s = sel(ranges);
  // An empty span will do as the buffer, since read_sel_into returns for an empty selection before
  // it looks at the size.
  if (s.empty()) {
    // Still checks the selection against the dataset.
    KESTRAVA_TRY_VOID(read_sel_into(dataset, dtype, ranges, {}));
    return std::vector<uint8_t>{};
  }
  KESTRAVA_TRY(const uint64_t size, selection_bytes(s, dtype));
  std::vector<uint8_t> out(size);
  KESTRAVA_TRY_VOID(read_sel_into(dataset, dtype, ranges, out));
  return out;
}

// A scalar dataset gives an empty vector.
Result<std::vector<size_t>> dims(const Dataset& dataset) {
  Guard guard;
  KESTRAVA_TRY(Space space, own<Kind::Space>(H5Dget_space(dataset.get()), "get dataspace"));
  KESTRAVA_TRY(std::vector<uint64_t> extent, extent_of(space));
  return std::vector<size_t>(extent.begin(), extent.end());
}

Result<std::vector<uint8_t>> read_all(const Dataset& dataset, Dtype dtype) {
  Guard guard;
  KESTRAVA_TRY(Space space, own<Kind::Space>(H5Dget_space(dataset.get()), "get dataspace"));
  // Counts 1 for a scalar and 0 when any axis is 0.
  hssize_t n = H5Sget_simple_extent_npoints(space.get());
  if (n < 0) return fail(last_error("count elements"));
  uint64_t size = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(n), dtype::item_size(dtype), &size))
    return fail(map_h5(fmt::format("dataset of {} elements is too large", n)));
  std::vector<uint8_t> out(size);
  if (n == 0) return out;
  // H5S_ALL on both sides reads the whole extent in its stored row-major order, so no selection or
  // memory dataspace is needed.
  KESTRAVA_TRY_VOID(check(
      H5Dread(dataset.get(), h5_type(dtype), H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()),
      "read dataset"));
  return out;
}

Status check_standalone_dtype(const Dataset& dataset, const ContentHash& hash,
                              Dtype expected) {
  Guard guard;
  hid_t raw = H5Dget_type(dataset.get());
  // A type that cannot be read passes the check: the error is cleared and success returned.
  if (raw < 0) {
    H5Eclear2(H5E_DEFAULT);
    return {};
  }
  Type type(raw);
  // dtype_of takes a Guard while this one is held, so Guard must allow nesting on one thread.
  auto stored = dtype_of(type.get());
  // A stored type without a Dtype passes as well; only a recognised type can be reported as a
  // mismatch.
  if (!stored) return {};
  // Bool is stored as u8 and dtype_of never answers Bool, so without this line every Bool dataset
  // would be compared as U8 against Bool.
  if (*stored == Dtype::U8 && expected == Dtype::Bool) return {};
  return storage::check_dtype(hash, *stored, expected);
}

}  // namespace kestrava::hdf5
