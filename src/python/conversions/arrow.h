// The pyarrow bridge: series taken apart from, and written into, pyarrow
// tables of two columns, `timestamp` (millisecond instants whose zone spells
// the time reference) and `value` (the stored numbers, one fixed-size-list
// level per element axis), with the descriptive attributes as schema
// metadata. pyarrow is optional and reached only here, on demand. Bulk data
// crosses as whole buffers (numpy arrays and Arrow arrays built over them),
// never as one Python object per row.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding/ref.h"
#include "conversions/descriptors.h"
#include "timestamps.h"
#include "types/array.h"
#include "types/period.h"
#include "types/time_reference.h"

namespace kestrava::pyext {

// Schema metadata: text keys and values, handed to pyarrow in key order.
using ArrowMetadata = std::map<std::string, std::string>;

// The pyarrow module. When it cannot be imported: ImportError with the
// install text, carrying the import's own failure as its __cause__.
py::Ref import_pyarrow();

// What arrow_parts takes out of one table.
struct ArrowParts {
  // Milliseconds since the Unix epoch, one per row, in row order.
  std::vector<int64_t> millis;
  // The timestamp column's zone; nothing for a column without one.
  std::optional<std::string> zone;
  // A numpy array of shape (rows, *element shape).
  py::Ref values;
  ArrowMetadata metadata;
};

// A table taken apart (a pyarrow.RecordBatch is read as the table of that
// one batch): pyarrow imported first, then the metadata, the timestamp
// column and the value column read and checked, each refusal an
// InvalidParameterError in its own words (missing or repeated columns, a
// timestamp column that is no timestamp, nulls, units below a millisecond
// that would need rounding, decoded or variable-length value columns).
// Errors of pyarrow and numpy themselves propagate.
ArrowParts arrow_parts(PyObject* table);

// A metadata key or value as text: a str as it is, anything readable as
// bytes decoded as UTF-8; nothing for anything else or invalid UTF-8.
std::optional<std::string> bytes_to_string(PyObject* o);

// The series name: the given one, else the metadata's "name"; refused when
// neither says.
std::string arrow_name(const ArrowMetadata& metadata, std::optional<std::string> given);

// The descriptor texts of a table: each given keyword wins over the metadata
// value of the same key; an element_type keyword must equal the metadata's
// text; without a time_reference anywhere the column's zone decides
// ("zoneless" without one, "utc" for any case of utc, else the zone text),
// and the metadata value "unspecified" means none.
DescriptorArgs arrow_descriptor_args(const ArrowParts& parts, DescriptorArgs given);

// The UTC instant of a millisecond count; nothing outside the instants' years.
std::optional<Instant> instant_of_millis(int64_t ms);

// UTC instants of millisecond counts; "timestamp {} ms is not representable"
// for the first count outside the instants' years.
std::vector<Instant> arrow_instant_vec(std::span<const int64_t> millis);

// The refusal of arrow_instant_vec, without building the instants.
void check_representable(std::span<const int64_t> millis);

// The milliseconds of instants a table can hold exactly. An instant with a
// part below a millisecond, or a leap second, is refused rather than
// rounded or moved, so that no table is written that reads back otherwise.
std::vector<int64_t> exact_millis(std::span<const Instant> instants);

// Refuses a period with a part below a millisecond for the same reason
// (`what` names it: "resolution").
void require_whole_millis(const Period& period, std::string_view what);

// A whole static series as a table: pyarrow imported, the array made the
// value column, the instants the timestamp column, the metadata attached.
py::Ref arrow_table(std::span<const int64_t> millis,
                    const std::optional<TimeReference>& reference, const TypedArray& array,
                    const ArrowMetadata& metadata);

// The value column of a numpy array of shape (rows, *element_shape): one
// flat Arrow array over the values, wrapped in a fixed-size list per element
// axis, the innermost first.
py::Ref arrow_column(PyObject* pyarrow, PyObject* values, std::span<const size_t> element_shape);

// A table of the timestamp column (millisecond timestamps in the time
// reference's zone; UTC after a UserWarning for a zone this interpreter does
// not know), the given value column and the metadata.
py::Ref arrow_table_from_column(PyObject* pyarrow, std::span<const int64_t> millis,
                                const std::optional<TimeReference>& reference, PyObject* column,
                                const ArrowMetadata& metadata);

// "[2,3]": decimal integers between brackets, commas only; "[]" when empty.
std::string json_int_list(std::span<const size_t> values);

}  // namespace kestrava::pyext
