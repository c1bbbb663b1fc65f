/*
 * Reads pyarrow tables into plain columns and builds pyarrow tables from such columns, through
 * pyarrow's Python API. On the way in, arrow_parts gathers the schema metadata, the timestamps as
 * int64 milliseconds with their zone, and the values as one numpy array; arrow_name and
 * arrow_descriptor_args then combine the metadata with what the caller gave. On the way out,
 * exact_millis turns instants into counts, arrow_column nests the values into fixed-size lists,
 * and arrow_table_from_column joins both under the metadata. Nulls and instants that would need
 * rounding are refused with InvalidParameterError.
 */
#include "conversions/arrow.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "binding/buffer.h"
#include "binding/calls.h"
#include "binding/convert.h"
#include "conversions/arrays.h"
#include "conversions/exceptions.h"
#include "conversions/instants.h"
#include "error.h"
#include "text.h"

namespace kestrava::pyext {

namespace {

constexpr const char* kInstallText =
    "to_arrow() requires pyarrow, which kestrava does not install by default. Install it with "
    "`pip install 'kestrava[arrow]'` (or `pip install pyarrow`).";

[[noreturn]] void refuse(std::string message) {
  InvalidParameterError::new_err(std::move(message)).raise();
}

[[noreturn]] void nulls_refused() {
  refuse(
      "the `value` column has nulls; the store holds no nulls, and NaN is a value rather than an "
      "absence, so this is refused rather than coerced");
}

// Python's truth value of a call's result.
bool truthy(const py::Ref& o) {
  const int t = PyObject_IsTrue(o.get());
  if (t < 0) throw py::ErrorSet{};
  return t == 1;
}

int64_t int_of(PyObject* o) {
  const long long v = PyLong_AsLongLong(o);
  // A real -1 leaves no error set, so it is returned as a value.
  if (v == -1 && PyErr_Occurred() != nullptr) throw py::ErrorSet{};
  return v;
}

int64_t int_attr(PyObject* o, const char* name) {
  py::Ref value = py::attr(o, name);
  return int_of(value.get());
}

std::string str_of(PyObject* o) {
  py::Ref text = py::check(PyObject_Str(o));
  return py::utf8(text.get());
}

// types.<predicate>(type), pyarrow's own type test.
bool type_is(PyObject* types, const char* predicate, PyObject* type) {
  return truthy(py::call_method(types, predicate, type));
}

// "utc" in any mix of upper and lower case.
bool is_utc_text(std::string_view zone) {
  constexpr std::string_view kUtc = "utc";
  if (zone.size() != kUtc.size()) return false;
  for (size_t i = 0; i < zone.size(); ++i) {
    // Setting bit 0x20 lowers an ASCII capital: 'U' is 0x55 and becomes 0x75, 'u'. Each letter of
    // "utc" already has that bit, so only its two cases match.
    if ((zone[i] | 0x20) != kUtc[i]) return false;
  }
  return true;
}

// callable(*args, **{key: value}).
py::Ref call_with_keyword(PyObject* callable, const py::Ref& args, const char* key,
                          PyObject* value) {
  py::Ref kwargs = py::check(PyDict_New());
  py::check_status(PyDict_SetItemString(kwargs.get(), key, value));
  return py::call_with(callable, args.get(), kwargs.get());
}

// Metadata that is None gives an empty map. pyarrow hands keys and values over as bytes; a pair in
// which either side is not UTF-8 text is left out without an error.
ArrowMetadata read_metadata(PyObject* metadata) {
  ArrowMetadata out;
  if (metadata == Py_None) return out;
  if (!PyDict_Check(metadata)) refuse("table.schema.metadata is not a mapping");
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(metadata, &pos, &key, &value)) {
    auto k = bytes_to_string(key);
    auto v = bytes_to_string(value);
    // Keys that differ as Python objects can give the same text, such as b"a" and "a"; the later
    // one wins.
    if (k && v) out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return out;
}

// table.column(name), or the refusal naming the columns the table has when
// it has no column of that name, or more than one.
py::Ref table_column(PyObject* table, const char* name) {
  py::Ref names_obj = py::attr(table, "column_names");
  const auto names = py::FromPy<std::vector<std::string>>::extract(names_obj.get(), py::Where{});
  // Arrow allows several columns of one name, so the names are counted: one match is fetched,
  // while none or several are refused.
  const auto count = std::ranges::count(names, std::string_view(name));
  if (count == 1) return py::call_method(table, "column", py::to_py(std::string_view(name)).get());
  std::string listed;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) listed += ", ";
    listed += text::quoted(names[i]);
  }
  if (count == 0) refuse(fmt::format("the table has no `{}` column (it has [{}])", name, listed));
  refuse(fmt::format("the table has {} `{}` columns (it has [{}]); a series is read from one",
                     count, name, listed));
}

// A column's chunks as one Arrow array (a column of no chunks gives an
// empty array of its type).
py::Ref one_array(PyObject* pyarrow, PyObject* column) {
  py::Ref array = py::call_method(column, "combine_chunks");
  py::Ref chunks = py::attr_if_present(array.get(), "num_chunks");
  // An array has no num_chunks, so it is already in one piece.
  if (!chunks) return array;
  // Still chunked: pyarrow versions that keep a combined column chunked.
  if (int_of(chunks.get()) == 0) {
    py::Ref type = py::attr(column, "type");
    py::Ref empty = py::check(PyList_New(0));
    return py::call_method(pyarrow, "array", empty.get(), type.get());
  }
  py::Ref zero = py::to_py(int64_t{0});
  return py::call_method(array.get(), "chunk", zero.get());
}

// Raw counts in `unit` turned into whole milliseconds in place; the first
// count that would overflow or need rounding is refused.
void to_millis(std::span<int64_t> counts, std::string_view unit) {
  if (unit == "ms") return;
  if (unit == "s") {
    for (int64_t& v : counts) {
      if (__builtin_mul_overflow(v, int64_t{1000}, &v)) {
        refuse("a timestamp in seconds overflows milliseconds");
      }
    }
    return;
  }
  const int64_t per_milli = unit == "us" ? 1000 : 1'000'000;
  for (int64_t& v : counts) {
    // The remainder test works for counts before the epoch too: -3000 us gives -3 and -3001 is
    // refused.
    if (v % per_milli != 0) {
      refuse(fmt::format(
          "the `timestamp` column is in {} and {} is not a whole millisecond; the store records "
          "millisecond instants and will not round one",
          unit, v));
    }
    v /= per_milli;
  }
}

// The timestamp column's milliseconds and zone; the values are read as one
// int64 buffer.
void read_timestamps(PyObject* pyarrow, PyObject* types, PyObject* table, ArrowParts& out) {
  py::Ref column = table_column(table, "timestamp");
  py::Ref type = py::attr(column.get(), "type");
  if (!type_is(types, "is_timestamp", type.get())) {
    refuse(fmt::format("the `timestamp` column is {}, not a timestamp", str_of(type.get())));
  }
  // Checked before the values are read: the store needs an instant in each row, and to_numpy in
  // its default zero-copy mode does not accept nulls.
  if (int_attr(column.get(), "null_count") != 0) {
    refuse("the `timestamp` column has nulls; the store records an instant for every row");
  }
  py::Ref unit_obj = py::attr(type.get(), "unit");
  const std::string unit = str_of(unit_obj.get());
  py::Ref tz = py::attr(type.get(), "tz");
  // A column without a zone leaves out.zone unset, which arrow_descriptor_args later reads as
  // zoneless.
  if (tz.get() != Py_None) out.zone = str_of(tz.get());
  // to_millis relies on this check, since it takes a unit it does not know for nanoseconds.
  if (unit != "s" && unit != "ms" && unit != "us" && unit != "ns") {
    refuse(fmt::format("unsupported timestamp unit \"{}\"", unit));
  }

  // The timestamps reinterpreted as their int64 counts, without a cast.
  py::Ref int64_type = py::call_method(pyarrow, "int64");
  py::Ref array = one_array(pyarrow, column.get());
  py::Ref raw = py::call_method(array.get(), "view", int64_type.get());
  py::Ref numbers = py::call_method(raw.get(), "to_numpy");
  py::Ref numpy = py::import_module("numpy");
  py::Ref contiguous = py::call_method(numpy.get(), "ascontiguousarray", numbers.get());
  const py::Buffer buffer(contiguous.get(), PyBUF_C_CONTIGUOUS);
  if (buffer.itemsize() != sizeof(int64_t) || buffer.size() % sizeof(int64_t) != 0) {
    fatal(fmt::format("an int64 cast of the timestamp column gave items of {} bytes",
                      buffer.itemsize()));
  }
  const size_t rows = buffer.size() / sizeof(int64_t);
  out.millis.resize(rows);
  if (rows > 0) std::memcpy(out.millis.data(), buffer.data(), buffer.size());
  to_millis(out.millis, unit);
}

// The value column as one numpy array of shape (rows, *list sizes): nested
// fixed-size lists are peeled level by level down to the plain values,
// which leave Arrow through one to_numpy.
py::Ref read_values(PyObject* pyarrow, PyObject* types, PyObject* table, size_t rows) {
  py::Ref column = table_column(table, "value");
  py::Ref array = one_array(pyarrow, column.get());
  // Each list level adds one dimension: with 4 rows of fixed-size lists of 3 holding lists of 2,
  // the shape grows from {4} to {4, 3} to {4, 3, 2}, and 24 plain values remain.
  std::vector<size_t> shape{rows};
  for (;;) {
    py::Ref type = py::attr(array.get(), "type");
    if (type_is(types, "is_fixed_size_list", type.get())) {
      // Nulls are tested at each level before flatten, which drops null lists and would leave too
      // few values for the shape.
      if (int_attr(array.get(), "null_count") != 0) nulls_refused();
      shape.push_back(static_cast<size_t>(int_attr(type.get(), "list_size")));
      array = py::call_method(array.get(), "flatten");
      continue;
    }
    const char* decoded = nullptr;
    if (type_is(types, "is_struct", type.get())) {
      decoded = "a struct";
    } else if (type_is(types, "is_list", type.get()) ||
               type_is(types, "is_large_list", type.get())) {
      decoded = "a variable-length list";
    }
    if (decoded != nullptr) {
      refuse(fmt::format("the `value` column is {}; this reads the packed form composite element "
                         "types are stored in, not a decoded one",
                         decoded));
    }
    if (int_attr(array.get(), "null_count") != 0) nulls_refused();
    break;
  }
  py::Ref to_numpy = py::attr(array.get(), "to_numpy");
  py::Ref no_args = py::tuple_of();
  // Some types cannot be shared with numpy without a copy, such as Arrow's bit-packed booleans, so
  // copying is allowed.
  py::Ref flat = call_with_keyword(to_numpy.get(), no_args, "zero_copy_only", Py_False);
  py::Ref dims = py::check(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  for (size_t i = 0; i < shape.size(); ++i) {
    PyTuple_SetItem(dims.get(), static_cast<Py_ssize_t>(i),
                    py::to_py(static_cast<uint64_t>(shape[i])).release());
  }
  return py::call_method(flat.get(), "reshape", dims.get());
}

// The timestamp type that spells a time reference.
py::Ref timestamp_type(PyObject* pyarrow, const std::optional<TimeReference>& reference) {
  py::Ref timestamp = py::attr(pyarrow, "timestamp");
  py::Ref unit = py::to_py(std::string_view("ms"));
  // UTC is the starting value and stays when no reference is given, or when it is a kind the visit
  // does not change.
  std::optional<std::string> zone = "UTC";
  if (reference) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, TimeReference::FixedOffset>) {
            zone = reference->as_storage_string();
          } else if constexpr (std::is_same_v<V, TimeReference::Zone>) {
            try {
              // The lookup is made for its failure alone and its result is dropped: the name
              // replaces UTC only once it has succeeded. Otherwise the Python error is cleared, a
              // warning is issued and the column is labelled UTC.
              zone_info(v.name);
              zone = v.name;
            } catch (const py::ErrorSet&) {
              PyErr_Clear();
              warn_unknown_zone(v.name);
            }
          } else if constexpr (std::is_same_v<V, TimeReference::Zoneless>) {
            zone.reset();
          }
        },
        reference->value());
  }
  if (!zone) return py::call(timestamp.get(), unit.get());
  py::Ref tz = py::to_py(*zone);
  return py::call(timestamp.get(), unit.get(), tz.get());
}

}  // namespace

// A failed import of any kind, not just a missing module, becomes an ImportError with the install
// text.
py::Ref import_pyarrow() {
  if (PyObject* module = PyImport_ImportModule("pyarrow")) return py::Ref::steal(module);
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing turns the fetched triple into a real exception instance, which
  // PyException_SetTraceback and PyException_SetCause need.
  PyErr_NormalizeException(&type, &value, &traceback);
  py::Ref type_ref = py::Ref::steal(type);
  py::Ref cause = py::Ref::steal(value);
  py::Ref traceback_ref = py::Ref::steal(traceback);
  if (cause && traceback_ref) PyException_SetTraceback(cause.get(), traceback_ref.get());
  py::Ref text = py::to_py(std::string_view(kInstallText));
  py::Ref error = py::call(PyExc_ImportError, text.get());
  // The failed import stays visible as the ImportError's cause.
  PyException_SetCause(error.get(), cause.release());
  PyErr_SetObject(PyExc_ImportError, error.get());
  throw py::ErrorSet{};
}

// No Python error is left set on any path: a str that has no UTF-8 form, an object without a
// buffer and bytes that are not UTF-8 each give nullopt. An empty bytes object gives an empty
// string, not nullopt.
std::optional<std::string> bytes_to_string(PyObject* o) {
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (data == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    return std::string(data, static_cast<size_t>(size));
  }
  if (!PyObject_CheckBuffer(o)) return std::nullopt;
  Py_buffer view{};
  if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Decoding checks the bytes are UTF-8; the text is then taken as it was.
  PyObject* decoded = PyUnicode_DecodeUTF8(static_cast<const char*>(view.buf), view.len, "strict");
  std::optional<std::string> out;
  if (decoded == nullptr) {
    PyErr_Clear();
  } else {
    // The decoded str was needed only for the test; the bytes are copied before PyBuffer_Release,
    // after which view.buf may no longer be read.
    Py_DECREF(decoded);
    out.emplace(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
  }
  PyBuffer_Release(&view);
  return out;
}

ArrowParts arrow_parts(PyObject* given) {
  py::Ref pyarrow = import_pyarrow();
  py::Ref types = py::attr(pyarrow.get(), "types");
  // A record batch is read as the table of that one batch: its columns are
  // arrays, not the chunked columns of a table.
  py::Ref batch_type = py::attr(pyarrow.get(), "RecordBatch");
  const int is_batch = PyObject_IsInstance(given, batch_type.get());
  if (is_batch < 0) throw py::ErrorSet{};
  // Declared outside the branch because table below borrows from it for the rest of the function.
  py::Ref as_table;
  if (is_batch == 1) {
    py::Ref table_type = py::attr(pyarrow.get(), "Table");
    py::Ref batches = py::check(PyList_New(1));
    PyList_SetItem(batches.get(), 0, py::Ref::borrow(given).release());
    as_table = py::call_method(table_type.get(), "from_batches", batches.get());
  }
  PyObject* table = is_batch == 1 ? as_table.get() : given;
  ArrowParts out;
  py::Ref schema = py::attr(table, "schema");
  py::Ref metadata = py::attr(schema.get(), "metadata");
  out.metadata = read_metadata(metadata.get());
  read_timestamps(pyarrow.get(), types.get(), table, out);
  // Needs the row count, so it runs after read_timestamps has filled out.millis.
  out.values = read_values(pyarrow.get(), types.get(), table, out.millis.size());
  return out;
}

std::string arrow_name(const ArrowMetadata& metadata, std::optional<std::string> given) {
  // A given name wins over the recorded one, even when it is empty; the metadata is consulted only
  // when none was passed.
  if (given) return std::move(*given);
  if (auto it = metadata.find("name"); it != metadata.end()) return it->second;
  refuse(
      "the table records no series name and none was given; a name is part of a series' "
      "identity");
}

// Fields the caller set are kept and unset ones are filled from the metadata, so the table does
// not override the caller. element_type is stricter: two differing texts are refused rather than
// one being chosen.
DescriptorArgs arrow_descriptor_args(const ArrowParts& parts, DescriptorArgs given) {
  auto recorded = [&](const char* key) -> std::optional<std::string> {
    if (auto it = parts.metadata.find(key); it != parts.metadata.end()) return it->second;
    return std::nullopt;
  };
  auto fill = [&](std::optional<std::string>& field, const char* key) {
    if (!field) field = recorded(key);
  };
  fill(given.application_data, "application_data");
  fill(given.units, "units");
  fill(given.quantity_kind, "quantity_kind");
  fill(given.unit_system, "unit_system");
  fill(given.component_field, "component_field");

  const auto declared = recorded("element_type");
  if (given.element_type && declared && *given.element_type != *declared) {
    refuse(fmt::format("the table declares element_type {}, but {} was asserted",
                       text::quoted(*declared), text::quoted(*given.element_type)));
  }
  fill(given.element_type, "element_type");

  // The order is the caller's value, then the recorded text, then the column's zone. A recorded
  // "unspecified" ends the search with the field unset, so the zone is not used as a guess in its
  // place. A column zone such as "Utc" becomes "utc", and other zones are passed on as written.
  if (!given.time_reference) {
    if (const auto text = recorded("time_reference")) {
      if (*text != "unspecified") given.time_reference = *text;
    } else if (!parts.zone) {
      given.time_reference = "zoneless";
    } else if (is_utc_text(*parts.zone)) {
      given.time_reference = "utc";
    } else {
      given.time_reference = *parts.zone;
    }
  }
  return given;
}

std::optional<Instant> instant_of_millis(int64_t ms) {
  // Floor division keeps the sub-second part non-negative before the epoch.
  int64_t seconds = ms / 1000;
  int64_t rest = ms % 1000;
  // C++ division truncates toward zero: -1 ms gives 0 seconds and rest -1, which is moved to -1
  // seconds and 999 ms, or 999000000 nanoseconds.
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  return Instant::from_unix(seconds, static_cast<uint32_t>(rest) * 1'000'000);
}

std::vector<Instant> arrow_instant_vec(std::span<const int64_t> millis) {
  std::vector<Instant> out;
  out.reserve(millis.size());
  for (const int64_t ms : millis) {
    auto t = instant_of_millis(ms);
    if (!t) refuse(fmt::format("timestamp {} ms is not representable", ms));
    out.push_back(*t);
  }
  return out;
}

void check_representable(std::span<const int64_t> millis) {
  if (millis.empty()) return;
  // The instants cover one interval: when its extremes are inside, all are.
  const auto [low, high] = std::minmax_element(millis.begin(), millis.end());
  if (instant_of_millis(*low) && instant_of_millis(*high)) return;
  // Reached only when an extreme is out of range. The vector is dropped; the call walks the counts
  // in order and refuses the first bad one, so the message names the earliest row at fault.
  arrow_instant_vec(millis);
}

// The inverse of instant_of_millis: -1 seconds and 999000000 nanoseconds give -1000 + 999, so -1
// ms.
std::vector<int64_t> exact_millis(std::span<const Instant> instants) {
  std::vector<int64_t> out;
  out.reserve(instants.size());
  for (const Instant& t : instants) {
    if (t.is_leap_second()) {
      refuse(fmt::format(
          "the instant {} is a leap second, which a pyarrow timestamp cannot hold; it is refused "
          "rather than moved to the next minute",
          t));
    }
    if (t.has_sub_millisecond()) {
      refuse(fmt::format(
          "the instant {} has a part below a millisecond; a pyarrow table records millisecond "
          "timestamps, so it is refused rather than rounded",
          t));
    }
    // Whole milliseconds with no leap second: the count is exact in 64 bits.
    out.push_back(t.unix_seconds() * 1000 + t.raw_nanos() / 1'000'000);
  }
  return out;
}

// Only a fixed period has its span tested here; another kind passes without a check.
void require_whole_millis(const Period& period, std::string_view what) {
  if (period.is_fixed() && period.span().has_sub_millisecond()) {
    refuse(fmt::format(
        "the {} {} has a part below a millisecond; a pyarrow table records whole "
        "milliseconds, so it is refused rather than rounded",
        what, period.span()));
  }
}

py::Ref arrow_table(std::span<const int64_t> millis,
                    const std::optional<TimeReference>& reference, const TypedArray& array,
                    const ArrowMetadata& metadata) {
  py::Ref pyarrow = import_pyarrow();
  py::Ref values = numpy_from_typed(array);
  const auto& shape = array.shape();
  // The first dimension is the row count, so the element shape is the rest: {4, 3, 2} gives {3,
  // 2}. An empty shape is handled apart because subspan(1) needs at least one element.
  const std::span<const size_t> element_shape =
      shape.empty() ? std::span<const size_t>() : std::span<const size_t>(shape).subspan(1);
  py::Ref column = arrow_column(pyarrow.get(), values.get(), element_shape);
  return arrow_table_from_column(pyarrow.get(), millis, reference, column.get(), metadata);
}

py::Ref arrow_column(PyObject* pyarrow, PyObject* values, std::span<const size_t> element_shape) {
  py::Ref dtype = py::attr(values, "dtype");
  // numpy_from_typed gives little-endian arrays, and pyarrow does not take byte-swapped ones, so
  // the dtype is set to the machine's own order first; on a little-endian machine this changes
  // nothing.
  py::Ref native = py::call_method(dtype.get(), "newbyteorder", py::to_py("=").get());
  py::Ref astype = py::attr(values, "astype");
  py::Ref args = py::tuple_of(native.get());
  // The array handed in is the caller's own copy: no second copy is needed.
  py::Ref converted = call_with_keyword(astype.get(), args, "copy", Py_False);
  py::Ref flat_shape = py::tuple_of(py::to_py(int64_t{-1}).get());
  py::Ref flat = py::call_method(converted.get(), "reshape", flat_shape.get());
  py::Ref column = py::call_method(pyarrow, "array", flat.get());
  py::Ref fixed_size_list = py::attr(pyarrow, "FixedSizeListArray");
  // Lists are built from the innermost dimension outward. With element shape {3, 2} and 4 rows, 24
  // values become 12 lists of 2, then 4 lists of 3, which is the reverse of the peeling in
  // read_values. Scalar elements have an empty shape and skip the loop.
  for (size_t i = element_shape.size(); i-- > 0;) {
    py::Ref size = py::to_py(static_cast<uint64_t>(element_shape[i]));
    column = py::call_method(fixed_size_list.get(), "from_arrays", column.get(), size.get());
  }
  return column;
}

py::Ref arrow_table_from_column(PyObject* pyarrow, std::span<const int64_t> millis,
                                const std::optional<TimeReference>& reference, PyObject* column,
                                const ArrowMetadata& metadata) {
  // The milliseconds go into one new numpy buffer.
  py::Ref numpy = py::import_module("numpy");
  py::Ref rows = py::to_py(static_cast<uint64_t>(millis.size()));
  py::Ref code = py::to_py(std::string_view("<i8"));
  py::Ref numbers = py::call_method(numpy.get(), "empty", rows.get(), code.get());
  {
    const py::Buffer target(numbers.get(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
    if (target.size() != millis.size_bytes()) {
      fatal(fmt::format("numpy allocated {} bytes for {} timestamps", target.size(),
                        millis.size()));
    }
    if (!millis.empty()) std::memcpy(target.data(), millis.data(), millis.size_bytes());
  }
  // An int64 Arrow array over that buffer, reinterpreted as timestamps in
  // place: pyarrow's own datetime64 conversion costs several times more.
  py::Ref type = timestamp_type(pyarrow, reference);
  py::Ref integers = py::call_method(pyarrow, "array", numbers.get());
  py::Ref stamps = py::call_method(integers.get(), "view", type.get());

  // The dict keeps insertion order, so timestamp comes first and value second in the table.
  // PyDict_SetItemString takes its own reference, so the Refs here still release theirs.
  py::Ref columns = py::check(PyDict_New());
  py::check_status(PyDict_SetItemString(columns.get(), "timestamp", stamps.get()));
  py::check_status(PyDict_SetItemString(columns.get(), "value", column));
  py::Ref meta = py::check(PyDict_New());
  for (const auto& [key, value] : metadata) {
    py::Ref k = py::to_py(key);
    py::Ref v = py::to_py(value);
    py::check_status(PyDict_SetItem(meta.get(), k.get(), v.get()));
  }
  py::Ref table_fn = py::attr(pyarrow, "table");
  py::Ref table_args = py::tuple_of(columns.get());
  return call_with_keyword(table_fn.get(), table_args, "metadata", meta.get());
}

// Gives compact JSON without spaces: {3, 2} becomes "[3,2]" and an empty span becomes "[]".
std::string json_int_list(std::span<const size_t> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  out += ']';
  return out;
}

}  // namespace kestrava::pyext
