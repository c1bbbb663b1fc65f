// What the array file's format says each kind of dataset holds (its element
// type, extent, layout and filters), and the one check of an open dataset's
// header against it, made before any of its bytes are read, converted or
// sized for: a damaged header must never reach the library's conversions or
// an allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "storage/compression.h"
#include "storage/hdf5/handle.h"
#include "types/array.h"

namespace kestrava::hdf5 {

// What one dataset of the array file must hold.
struct DatasetForm {
  enum class Kind : uint8_t { Packed, HashRows, Standalone, TimeAxis };
  Kind kind = Kind::Standalone;
  // The element type; none for a standalone array, which may hold any dtype
  // of the table (the one the catalog records is checked when it is read).
  std::optional<Dtype> dtype;
  // The exact extent, where the format fixes it: [n, columns, *element
  // shape] of a packed dataset, [columns, 64] of its hash rows.
  std::optional<std::vector<uint64_t>> dims;
  // Hash rows whose column count is not known yet: at most this many.
  uint64_t max_columns = 0;

  // A packed dataset of `columns` columns of arrays of [n, *element_shape].
  static DatasetForm packed(Dtype dtype, std::span<const size_t> element_shape, size_t n,
                            size_t columns);
  // The hash rows of a packed dataset of `columns` columns.
  static DatasetForm hash_rows(uint64_t columns);
  // The hash rows of a packed dataset of the key of `dtype` and
  // `element_shape`: from 1 to as many columns as one of its rows may hold.
  static DatasetForm hash_rows_of(Dtype dtype, std::span<const size_t> element_shape);
  static DatasetForm standalone();
  static DatasetForm time_axis();
};

// Nothing when the header of `dataset` holds what `form` says:
// - its element type is the dtype's little-endian type exactly (class,
//   size, byte order, sign, bit layout), or for a standalone array one of
//   the table's;
// - its dataspace is simple (scalar only for a standalone array), of the
//   form's extent: exact for packed datasets and hash rows, one axis for a
//   time axis; its elements' bytes fit 64 bits and no more than deflate's
//   greatest ratio (1,032) times the file's size;
// - its layout is the one the format gives that extent: chunked or not,
//   and exactly the format's chunk shape;
// - a chunked one carries exactly the filters of the store's `compression`
//   (shuffle by its element size when the policy shuffles, then deflate; or
//   none), an unchunked one none;
// - a standalone array's or time axis's storage, the only bound on an
//   extent nothing else in the file fixes, holds its elements: exactly
//   their bytes when unchunked, every chunk of its extent when chunked.
// Otherwise the IntegrityError of `damaged`, saying what differs.
Status check_dataset(const Dataset& dataset, const DatasetForm& form,
                     const CompressionPolicy& compression);

// IntegrityError "damaged data in {file}: dataset {path} {what}", with the
// file and the path as the library names them for `object`, an open
// dataset.
TimeSeriesError damaged(hid_t object, std::string_view what);

// The error for dataset `name` of `group` that failed to open with `why`:
// when the group holds a dataset of that name (a link to an object whose
// header says dataset, or whose header cannot be read at all), the dataset
// is damaged: the IntegrityError of `damaged`, "cannot be opened: {why}";
// otherwise (no such link, or another kind of object) `missing`.
TimeSeriesError open_failure(hid_t group, std::string_view name, const TimeSeriesError& why,
                             TimeSeriesError missing);

}  // namespace kestrava::hdf5
