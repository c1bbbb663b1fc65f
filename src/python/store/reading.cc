// The Store methods that give stored series and arrays back to Python: by id
// (whole or a checked window), many ids whole or clipped to a time range, and
// one array by its content hash.
#include <fmt/format.h>

#include "conversions/arrays.h"
#include "conversions/enums.h"
#include "conversions/exceptions.h"
#include "conversions/instants.h"
#include "conversions/metadata.h"
#include "series/convert.h"
#include "store/class.h"

namespace kestrava::pyext {

namespace {

// True for a datetime given without a timezone. The answer has to travel with the instant in
// ReadWindow and TimeRange, since an Instant alone does not carry it.
bool is_naive(const PyInstant& instant) { return instant.time_reference.is_zoneless(); }

// Wraps raw integers in the engine's id type, keeping order and repeats. No value is refused here,
// so an id that does not exist is found out by the engine, and an empty input gives an empty list.
std::vector<TimeSeriesId> series_ids(const std::vector<int64_t>& raw) {
  std::vector<TimeSeriesId> ids;
  ids.reserve(raw.size());
  for (const int64_t id : raw) ids.push_back(TimeSeriesId{id});
  return ids;
}

// The vector is taken by value so that each element can be moved into its Python object and not
// copied. The list keeps the vector's order, which the by-ids methods promise to be the order of
// `ids`.
py::Ref series_list(std::vector<TimeSeriesData> values) {
  return py::list_of(values,
                     [](TimeSeriesData& value) { return time_series_data_to_py(std::move(value)); });
}

// All but `id` are keyword-only, so a call has to say whether a number means timesteps, windows or
// an owner.
constexpr py::Param kReadByIdParams[] = {
    py::arg("id"),
    py::kwonly("start_time", "None"),
    py::kwonly("len", "None"),
    py::kwonly("count", "None"),
    py::kwonly("owner_id", "None"),
    py::kwonly("owner_category", "None"),
};
constexpr py::Signature kReadById{"read_by_id", "Store", py::Receiver::Self, kReadByIdParams,
    "Reads the series of association `id`, whole or a part of it. The part is\n"
    "checked, never clamped.\n"
    "\n"
    "Arguments:\n"
    "  id: the association id.\n"
    "  start_time: a datetime on the series' grid (or one of its timestamps, or\n"
    "    a window's issue time for a forecast) to start from; aware for a series\n"
    "    that records instants, naive for a zoneless one.\n"
    "  len: the number of timesteps to read (static series only).\n"
    "  count: the number of windows to read (forecasts only).\n"
    "  owner_id, owner_category: given together, the owner the association must\n"
    "    belong to.\n"
    "Returns: a series object of the stored class (a view derived by\n"
    "  transform_single_time_series reads as a Deterministic).\n"
    "Raises:\n"
    "  NotFoundError: no association has that id.\n"
    "  OwnerMismatchError: the association belongs to another owner.\n"
    "  InvalidParameterError: a start off the grid or past the end, a length\n"
    "    past the end or 0, len for a forecast or count for a static series,\n"
    "    only one of owner_id and owner_category."};

// Converts all arguments first, then gets the engine store, and only then checks that the owner
// arguments form a pair. A value of the wrong type is therefore reported before a missing partner.
py::Ref read_by_id(const PyStore& self, py::Args<kReadById>& args) {
  const TimeSeriesId id{args.get<"id", int64_t>()};
  const auto start = args.get_opt<"start_time", PyInstant>();
  // Left as it is, the window asks for the whole series. Each argument given below narrows it.
  ReadWindow window;
  if (start) {
    window.start = start->instant;
    window.zoneless = is_naive(*start);
  }
  // Both limits are passed on even when only one can apply. Whether the id names a static series
  // or a forecast is not known here, so the engine has to refuse the wrong one.
  window.len = args.get_opt<"len", uint64_t>();
  window.count = args.get_opt<"count", uint64_t>();
  const auto owner_id = args.get_opt<"owner_id", int64_t>();
  const auto owner_category = args.get_opt<"owner_category", OwnerCategory>();
  Store& store = self.engine();
  // The two flags differ exactly when one argument is missing: owner_id=7 alone gives true !=
  // false and raises, while both or neither pass. After this, testing owner_id is enough to know
  // that owner_category can be dereferenced.
  if (owner_id.has_value() != owner_category.has_value())
    InvalidParameterError::new_err(
        "read_by_id requires both owner_id and owner_category, or neither")
        .raise();
  // With an owner, the check and the read are one engine call, so a series of another owner is not
  // read first and refused later.
  TimeSeriesData value =
      owner_id ? unwrap(store.read_by_id_for_owner(id, *owner_id, *owner_category, window))
               : unwrap(store.read_by_id(id, window));
  return time_series_data_to_py(std::move(value));
}

constexpr py::Param kIdsParams[] = {py::arg("ids")};
constexpr py::Signature kReadByIds{"read_by_ids", "Store", py::Receiver::Self, kIdsParams,
    "Reads the series of every id of `ids` (a sequence of int) whole, reading\n"
    "each stored dataset once. Returns a list of series objects in the order of\n"
    "`ids`.\n"
    "\n"
    "Raises:\n"
    "  NotFoundError: an id that no association has."};

py::Ref read_by_ids(const PyStore& self, py::Args<kReadByIds>& args) {
  // The whole sequence is converted before the store is used, so one element that is no int stops
  // the call before any read.
  const auto ids = series_ids(args.get<"ids", std::vector<int64_t>>());
  Store& store = self.engine();
  // The default ReadWindow asks for each series whole. The ids go over in one call, which lets the
  // engine read a dataset that several of them share once.
  return series_list(unwrap(store.read_by_ids(ids, ReadWindow{})));
}

// The time_range argument: a tuple of exactly two datetimes.
std::pair<PyInstant, PyInstant> range_bounds(PyObject* o) {
  // Subclasses of tuple, such as named tuples, pass this check. A list does not, even with two
  // datetimes in it.
  if (!PyTuple_Check(o)) py::wrong_kind({"read_by_ids_range", "time_range", "Store"}, "tuple", o);
  const Py_ssize_t n = PyTuple_Size(o);
  // The length must be settled before the items are fetched, as PyTuple_GetItem gives null for an
  // index past the end.
  if (n != 2)
    py::raise(PyExc_ValueError,
              fmt::format("expected tuple of length 2, but got tuple of length {}", n));
  // The items are borrowed references, kept alive by the tuple. Braces evaluate from left to
  // right, so if both bounds are bad the start is the one reported.
  return {extract_instant(PyTuple_GetItem(o, 0)), extract_instant(PyTuple_GetItem(o, 1))};
}

constexpr py::Param kRangeParams[] = {py::arg("ids"), py::arg("time_range")};
constexpr py::Signature kReadByIdsRange{"read_by_ids_range", "Store", py::Receiver::Self,
                                        kRangeParams,
    "Reads the part of each series of `ids` that lies within `time_range`.\n"
    "\n"
    "Arguments:\n"
    "  ids: a sequence of association ids.\n"
    "  time_range: a tuple (start, end) of datetimes, end excluded, spelled as\n"
    "    the series are: aware for series that record instants, naive for\n"
    "    zoneless ones. A forecast keeps the windows issued in the range.\n"
    "Returns: a list of series objects in the order of `ids`.\n"
    "Raises:\n"
    "  NotFoundError: an id that no association has.\n"
    "  InvalidParameterError: bounds spelled differently from each other or\n"
    "    from the series, end before start, a forecast range off its windows."};

py::Ref read_by_ids_range(const PyStore& self, py::Args<kReadByIdsRange>& args) {
  const auto ids = series_ids(args.get<"ids", std::vector<int64_t>>());
  const auto [start, end] = args.convert<"time_range">(range_bounds);
  // TimeRange holds one zoneless flag for both ends, so mixed bounds cannot be expressed. Without
  // this check, a naive start with an aware end would be passed on as if both were naive.
  if (is_naive(start) != is_naive(end))
    InvalidParameterError::new_err(
        "the two time_range bounds are spelled differently: one is timezone-aware and the other "
        "is naive. A range is one request; spell both bounds the way the series is.")
        .raise();
  // The flag is taken from `start`, which now stands for `end` too. The order of the bounds is not
  // checked here but by the engine.
  const TimeRange range{start.instant, end.instant, is_naive(start)};
  Store& store = self.engine();
  return series_list(unwrap(store.read_by_ids_range(ids, range)));
}

constexpr py::Param kHashParams[] = {py::arg("data_hash")};
constexpr py::Signature kGetArrayByHash{"get_array_by_hash", "Store", py::Receiver::Self,
                                        kHashParams,
    "The stored array whose SHA-256 content hash is `data_hash` (64 hexadecimal\n"
    "digits, as the metadata dicts give it), as a new numpy array of its stored\n"
    "dtype and shape.\n"
    "\n"
    "Raises:\n"
    "  InvalidParameterError: data_hash is not 64 hexadecimal digits.\n"
    "  NotFoundError: no stored array has that hash."};

py::Ref get_array_by_hash(const PyStore& self, py::Args<kGetArrayByHash>& args) {
  // The text is parsed before the store is asked, which keeps two failures apart: malformed text
  // is an invalid parameter, and a well-formed hash that matches nothing is not found.
  const ContentHash hash = parse_data_hash(args.get<"data_hash", std::string>());
  Store& store = self.engine();
  return numpy_from_typed(unwrap(store.get_array_by_hash(hash)));
}

}  // namespace

// All four only read and take a const PyStore&, so Shared access is enough for them.
void add_reading_methods(StoreClass& cls) {
  using py::Access;
  cls.method<kReadById, Access::Shared, &read_by_id>()
      .method<kReadByIds, Access::Shared, &read_by_ids>()
      .method<kReadByIdsRange, Access::Shared, &read_by_ids_range>()
      .method<kGetArrayByHash, Access::Shared, &get_array_by_hash>();
}

}  // namespace kestrava::pyext
