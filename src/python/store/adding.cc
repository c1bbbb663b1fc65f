// The Store methods that create association rows: one add, a bulk add, a copy
// under another owner, and moving an owner's rows to another owner id.
#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "binding/calls.h"
#include "conversions/enums.h"
#include "conversions/exceptions.h"
#include "conversions/features.h"
#include "series/convert.h"
#include "store/class.h"

namespace kestrava::pyext {

namespace {

// The keys of a bulk item, in the order messages list them.
constexpr std::array<std::string_view, 5> kItemKeys = {"owner_id", "owner_type",
                                                       "owner_category", "time_series",
                                                       "features"};

// Unwraps each id to its plain integer, so Python gets a list of int in the same order as `ids`;
// an empty vector gives an empty list.
py::Ref id_list(const std::vector<TimeSeriesId>& ids) {
  return py::list_of(ids, [](TimeSeriesId id) { return py::to_py(id.value); });
}

// The features keyword: None or absent give none; a dict (or subclass) is
// converted; another kind is refused as the argument's extraction.
template <const py::Signature& Sig>
Features features_argument(const py::Args<Sig>& args) {
  // The optional is empty for None as well as for an omitted keyword, so both end in an empty
  // Features.
  const auto dict = args.template get_opt<"features", py::DictArg>();
  return dict ? features_from_dict(dict->object) : Features{};
}

// The functions below look arguments up by these exact strings, so a rename here must be made in
// the get calls too. The same five names are the keys of a bulk item in kItemKeys.
constexpr py::Param kAddParams[] = {py::arg("owner_id"), py::arg("owner_type"),
                                    py::arg("owner_category"), py::arg("time_series"),
                                    py::kwonly("features", "None")};
constexpr py::Signature kAdd{"add_time_series", "Store", py::Receiver::Self, kAddParams,
    "Adds one series for one owner and returns the new association's id.\n"
    "\n"
    "The name and every descriptor (units, element type, time reference, ...)\n"
    "come from the series object. Outside a transaction the series is in the\n"
    "store's files when the call returns.\n"
    "\n"
    "Arguments:\n"
    "  owner_id: the owner's id (int, signed 64-bit).\n"
    "  owner_type: the owner's type name, such as \"ThermalGenerator\".\n"
    "  owner_category: an OwnerCategory.\n"
    "  time_series: a SingleTimeSeries, NonSequentialTimeSeries,\n"
    "    PersistentTimeSeries, Deterministic, Probabilistic or Scenarios.\n"
    "  features: a dict of str to int, float, bool or str that tells apart\n"
    "    series of one owner and name ({\"scenario\": \"high\"}).\n"
    "Returns: the association id (int).\n"
    "Raises:\n"
    "  DuplicateTimeSeriesError: the owner already has a series of that name,\n"
    "    type, grid and features.\n"
    "  InvalidParameterError: a series the store refuses (its shape, element\n"
    "    type, instants or periods), a feature value of another kind, or not a\n"
    "    series object."};

// Converts the arguments into one AddRequest and hands it to the engine. The request borrows the
// series from the Python argument instead of owning it, so it must not outlive this call.
py::Ref add_time_series(PyStore& self, py::Args<kAdd>& args) {
  const auto owner_id = args.get<"owner_id", int64_t>();
  auto owner_type = args.get<"owner_type", std::string>();
  const auto category = args.get<"owner_category", OwnerCategory>();
  Features features = features_argument(args);
  AddRequest request = AddRequest{owner_id, std::move(owner_type), category,
                                  borrow_time_series(args.raw<"time_series">()), {}}
                           .with_features(std::move(features));
  // The engine is fetched after the conversions, so a bad argument raises before the store is
  // touched.
  Store& store = self.engine();
  return py::to_py(unwrap(store.add(std::move(request))).value);
}

// The items argument as a list of dicts: a sequence (a str never counts) or
// a collections.abc.Sequence, taken by iterating it.
std::vector<py::Ref> item_dicts(PyObject* items) {
  const py::Where where{"add_time_series_bulk", "items", "Store"};
  // This test has to come first: a str passes PySequence_Check and would otherwise be iterated as
  // one-character strings.
  if (PyUnicode_Check(items)) py::str_as_sequence();
  // PySequence_Check looks for item access by index and is false for a dict, a set or a generator.
  // Objects that fail it get a second chance through the abc, which also accepts classes merely
  // registered as a Sequence.
  if (!PySequence_Check(items)) {
    py::Ref abc = py::import_module("collections.abc");
    py::Ref sequence = py::attr(abc.get(), "Sequence");
    if (!py::is_instance(items, sequence.get())) py::wrong_kind(where, "a sequence", items);
  }
  std::vector<py::Ref> out;
  // The length only sizes the reservation; the iteration decides how many items there are.
  const Py_ssize_t hint = PyObject_Size(items);
  if (hint < 0) {
    // An object without a usable length leaves an exception set. It must be cleared here, or the
    // check after the loop would take it for a failed iteration.
    PyErr_Clear();
  } else {
    out.reserve(static_cast<size_t>(hint));
  }
  py::Ref it = py::check(PyObject_GetIter(items));
  // PyIter_Next returns a new reference, which `item` takes over. It returns null both at the end
  // and on an error, so the loop alone cannot tell the two apart.
  while (py::Ref item = py::Ref::steal(PyIter_Next(it.get()))) {
    if (!PyDict_Check(item.get())) py::wrong_kind(where, "dict", item.get());
    // Holding a reference keeps alive a dict that the iterator made on the fly and nobody else
    // owns.
    out.push_back(std::move(item));
  }
  // An exception raised inside the iterator ends the loop early; without this test a truncated
  // list would be returned as if complete.
  if (PyErr_Occurred() != nullptr) throw py::ErrorSet{};
  return out;
}

// The value under `key`, borrowed; null when absent. An error of the key
// lookup itself propagates.
PyObject* item_value(PyObject* dict, std::string_view key) {
  py::Ref k = py::to_py(key);
  // Unlike PyDict_GetItem, this call keeps an error from hashing or comparing keys. It also
  // bypasses __missing__, so a defaultdict does not invent a value for an absent key.
  PyObject* value = PyDict_GetItemWithError(dict, k.get());
  if (value == nullptr && PyErr_Occurred() != nullptr) throw py::ErrorSet{};
  return value;
}

// The Python exception now set as "ClassName: message", cleared.
std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Fetching clears the error indicator and passes ownership of the three references to this
  // function.
  PyErr_Fetch(&type, &value, &traceback);
  // The fetched value may be null or a bare argument instead of an exception instance. Normalizing
  // can replace the pointers, so it has to happen before the Refs take them over.
  PyErr_NormalizeException(&type, &value, &traceback);
  py::Ref type_ref = py::Ref::steal(type), value_ref = py::Ref::steal(value),
          traceback_ref = py::Ref::steal(traceback);
  std::string message;
  if (value != nullptr) {
    py::Ref text = py::Ref::steal(PyObject_Str(value));
    if (text) {
      message = py::utf8(text.get());
    } else {
      // If str() of the exception itself fails, that second error is dropped and the message stays
      // empty: a ValueError then reads "ValueError: ".
      PyErr_Clear();
    }
  }
  return fmt::format("{}: {}", value != nullptr ? py::type_name(value) : "Exception", message);
}

// Fetches and converts one mandatory key of a bulk item. Only an absent key counts as missing; an
// explicit None goes on to the conversion, which decides about it.
template <class T>
T required_item(PyObject* dict, std::string_view key) {
  PyObject* value = item_value(dict, key);
  if (value == nullptr)
    InvalidParameterError::new_err(fmt::format("bulk add item is missing '{}'", key)).raise();
  try {
    return py::FromPy<T>::extract(value, py::Where{});
  } catch (const py::ErrorSet&) {
    // The conversion's own exception is replaced by one that names the key. take_error_text clears
    // the old exception while its text goes into the new message: a ValueError "bad" under
    // owner_id gives "bulk add item key 'owner_id' is invalid: ValueError: bad".
    InvalidParameterError::new_err(
        fmt::format("bulk add item key '{}' is invalid: {}", key, take_error_text()))
        .raise();
  }
}

// Rejects any key outside kItemKeys. Without this, a misspelt optional key such as "feature" would
// be ignored and the series stored without its features. `index` counts from 0, so the first item
// is reported as item 0.
void check_item_keys(PyObject* dict, size_t index) {
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  // PyDict_Next hands out borrowed references and needs the dict unchanged during the walk.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      // str() of a foreign key can run Python code, but the walk ends here in either case: a
      // failing str() propagates its own error, otherwise the key is reported.
      py::Ref shown = py::check(PyObject_Str(key));
      InvalidParameterError::new_err(fmt::format("bulk add item {} has a non-string key {}",
                                                 index, py::utf8(shown.get())))
          .raise();
    }
    const std::string name = py::utf8(key);
    if (std::find(kItemKeys.begin(), kItemKeys.end(), name) == kItemKeys.end())
      InvalidParameterError::new_err(
          fmt::format("bulk add item {} has unknown key '{}'; expected one of {}", index, name,
                      fmt::join(kItemKeys, ", ")))
          .raise();
  }
}

// The request of one bulk item. Its series is borrowed, so the object is
// also kept in `held` for the length of the call: the dict alone might let
// it go while other items are converted.
AddRequest bulk_request(PyObject* dict, size_t index, std::vector<py::Ref>& held) {
  // The keys are checked before any value is read, so an unknown key is reported ahead of a
  // missing or invalid one.
  check_item_keys(dict, index);
  const auto owner_id = required_item<int64_t>(dict, "owner_id");
  auto owner_type = required_item<std::string>(dict, "owner_type");
  const auto category = required_item<OwnerCategory>(dict, "owner_category");
  // The series skips required_item because it is borrowed from the Python object, not extracted as
  // a value; the absence test is therefore repeated here.
  PyObject* series = item_value(dict, "time_series");
  if (series == nullptr)
    InvalidParameterError::new_err("bulk add item is missing 'time_series'").raise();
  Features features;
  PyObject* features_value = item_value(dict, "features");
  // A None value means the same as leaving the key out, as in add_time_series.
  if (features_value != nullptr && features_value != Py_None) {
    if (!PyDict_Check(features_value))
      InvalidParameterError::new_err("'features' must be a dict").raise();
    features = features_from_dict(features_value);
  }
  // `held` must live until the engine has consumed the request, which is why the caller owns the
  // vector.
  held.push_back(py::Ref::borrow(series));
  return AddRequest{owner_id, std::move(owner_type), category, borrow_time_series(series), {}}
      .with_features(std::move(features));
}

constexpr py::Param kBulkParams[] = {py::arg("items")};
constexpr py::Signature kBulk{"add_time_series_bulk", "Store", py::Receiver::Self, kBulkParams,
    "Adds many series in one call: all or nothing, with one commit and one flush\n"
    "of the array file outside a transaction.\n"
    "\n"
    "Arguments:\n"
    "  items: a list or tuple of dicts, each with the keys owner_id, owner_type,\n"
    "    owner_category and time_series and optionally features, as the\n"
    "    arguments of add_time_series.\n"
    "Returns: the new association ids (list of int), in item order.\n"
    "Raises:\n"
    "  InvalidParameterError: an item with a missing, unknown or invalid key\n"
    "    (the message gives the item number), or a series the store refuses.\n"
    "  DuplicateTimeSeriesError: an item repeats an existing series or another\n"
    "    item."};

// Works in two phases: every item becomes a request first, then the engine gets them all in one
// call. If the second of three items is malformed, the error is raised before the store has seen
// the first.
py::Ref add_time_series_bulk(PyStore& self, py::Args<kBulk>& args) {
  const std::vector<py::Ref> items = args.convert<"items">(item_dicts);
  std::vector<AddRequest> requests;
  // Keeps the borrowed series objects alive until the bulk call below has returned.
  std::vector<py::Ref> series;
  requests.reserve(items.size());
  series.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    requests.push_back(bulk_request(items[i].get(), i, series));
  Store& store = self.engine();
  return id_list(unwrap(store.add_time_series_bulk(requests)));
}

constexpr py::Param kCopyParams[] = {py::arg("src"), py::arg("dst_owner_id"),
                                     py::arg("dst_owner_type"), py::kwonly("new_name", "None")};
constexpr py::Signature kCopy{"copy_time_series", "Store", py::Receiver::Self, kCopyParams,
    "Files the series of association `src` again under another owner, sharing\n"
    "its data (nothing is written to the array file).\n"
    "\n"
    "Arguments:\n"
    "  src: the id of the association to copy.\n"
    "  dst_owner_id, dst_owner_type: the new owner; the category stays.\n"
    "  new_name: the copy's name; by default the source's.\n"
    "Returns: the new association's id.\n"
    "Raises:\n"
    "  NotFoundError: no association has the id `src`.\n"
    "  DuplicateTimeSeriesError: the new owner already has that series."};

py::Ref copy_time_series(PyStore& self, py::Args<kCopy>& args) {
  // The wrapper type keeps the association id apart from the owner id, which is a plain int64_t as
  // well.
  const TimeSeriesId src{args.get<"src", int64_t>()};
  const auto owner_id = args.get<"dst_owner_id", int64_t>();
  const auto owner_type = args.get<"dst_owner_type", std::string>();
  // Stays empty when the keyword is omitted or None and is passed on that way, leaving the engine
  // to keep the source's name.
  const auto new_name = args.get_opt<"new_name", std::string>();
  Store& store = self.engine();
  return py::to_py(unwrap(store.copy_time_series(src, owner_id, owner_type, new_name)).value);
}

constexpr py::Param kReplaceOwnerParams[] = {py::arg("old_owner"), py::arg("new_owner"),
                                             py::arg("owner_category")};
constexpr py::Signature kReplaceOwner{"replace_owner", "Store", py::Receiver::Self,
                                      kReplaceOwnerParams,
    "Moves every association of (old_owner, owner_category) to new_owner,\n"
    "keeping their ids.\n"
    "\n"
    "Arguments:\n"
    "  old_owner, new_owner: owner ids (int).\n"
    "  owner_category: the OwnerCategory of both.\n"
    "Returns: the number of associations moved (0 when old_owner has none).\n"
    "Raises:\n"
    "  InvalidParameterError: the move would put a Deterministic and a\n"
    "    DeterministicSingleTimeSeries into one series family.\n"
    "  DuplicateTimeSeriesError: new_owner already has one of the series."};

// Both owner ids are int64_t and adjacent in the engine call, so swapping them would compile and
// move rows the wrong way.
py::Ref replace_owner(PyStore& self, py::Args<kReplaceOwner>& args) {
  const auto old_owner = args.get<"old_owner", int64_t>();
  const auto new_owner = args.get<"new_owner", int64_t>();
  const auto category = args.get<"owner_category", OwnerCategory>();
  Store& store = self.engine();
  return py::to_py(unwrap(store.replace_owner(old_owner, new_owner, category)));
}

}  // namespace

// Binds each signature to its function; the signature named here must be the one in the function's
// py::Args parameter. All four methods change the store, hence Access::Exclusive throughout.
void add_adding_methods(StoreClass& cls) {
  using py::Access;
  cls.method<kAdd, Access::Exclusive, &add_time_series>()
      .method<kBulk, Access::Exclusive, &add_time_series_bulk>()
      .method<kCopy, Access::Exclusive, &copy_time_series>()
      .method<kReplaceOwner, Access::Exclusive, &replace_owner>();
}

}  // namespace kestrava::pyext
