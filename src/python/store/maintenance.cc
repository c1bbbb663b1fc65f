// The Store methods that keep a store's two files in shape: compaction,
// verification of the array file, and saving to another place (both halves,
// the array half alone, or a catalog held in memory).
#include "conversions/exceptions.h"
#include "conversions/paths.h"
#include "maintenance/maintenance.h"
#include "store/class.h"

namespace kestrava::pyext {

namespace {

// Takes no arguments, hence the empty parameter list and the unnamed Args in the handler. The keys
// listed under Returns are spelled out again in the handler's table, so the two have to change
// together.
constexpr py::Signature kCompact{"compact", "Store", py::Receiver::Self, {},
    "Reclaims space: deletes feature sets and time axes no association uses and,\n"
    "on disk, rewrites the array file from what the catalog references and\n"
    "swaps it in where the store's path leads (a symbolic link stays a link,\n"
    "to the new file); a catalog held in memory (catalog=\"memory\") is saved\n"
    "to its file first. The store, open for writing, keeps every other process\n"
    "out throughout.\n"
    "\n"
    "Returns: a dict of slots_reclaimed, datasets_dropped,\n"
    "feature_sets_reclaimed, timestamp_sets_reclaimed and bytes_reclaimed (int).\n"
    "Raises:\n"
    "  InvalidParameterError: a transaction is open.\n"
    "  IoError: the store's path no longer leads to its own files (its folder\n"
    "    renamed or moved, another file put in their place); nothing changed."};

py::Ref compact(PyStore& self, py::Args<kCompact>&) {
  // The whole compaction runs here, before any Python object is made. An error raised by unwrap
  // leaves no half-built dict, but a failure while building the dict below comes after the files
  // have already been compacted.
  const CompactReport report = unwrap(Maintenance(self.engine()).compact());
  // Pairs each key with its counter, so a new counter needs one more row here and no change to the
  // loop.
  const std::pair<const char*, uint64_t> items[] = {
      {"slots_reclaimed", report.slots_reclaimed},
      {"datasets_dropped", report.datasets_dropped},
      {"feature_sets_reclaimed", report.feature_sets_reclaimed},
      {"timestamp_sets_reclaimed", report.timestamp_sets_reclaimed},
      {"bytes_reclaimed", report.bytes_reclaimed},
  };
  py::Ref dict = py::check(PyDict_New());
  for (const auto& [key, value] : items) {
    // v owns the new int for one pass of the loop. The dict adds a reference of its own, so the
    // one held here is released when v goes out of scope.
    py::Ref v = py::to_py(value);
    py::check_status(PyDict_SetItemString(dict.get(), key, v.get()));
  }
  return dict;
}

constexpr py::Signature kVerify{"verify_integrity", "Store", py::Receiver::Self, {},
    "Reads and hashes again every array and time axis the catalog references.\n"
    "Only the array file is checked, not the catalog.\n"
    "\n"
    "Returns: {\"ok\": bool, \"errors\": [str, ...]}, ok being True when no\n"
    "problem was found."};

py::Ref verify_integrity(const PyStore& self, py::Args<kVerify>&) {
  // Damage that is found is data, not an exception: it comes back as a list of texts. unwrap
  // raises only when the check itself could not be carried out.
  const std::vector<std::string> problems = unwrap(Maintenance(self.engine()).verify_integrity());
  // Starts at length 0 because PyList_Append adds at the end; a list created at full size would
  // keep its unset slots in front of the appended texts.
  py::Ref errors = py::check(PyList_New(0));
  for (const std::string& problem : problems) {
    py::Ref text = py::message_to_py(problem);
    // PyList_Append takes its own reference, so text can release its reference at the end of each
    // pass.
    py::check_status(PyList_Append(errors.get(), text.get()));
  }
  py::Ref dict = py::check(PyDict_New());
  // ok is derived from the same vector as errors, so the two cannot disagree: no problems give
  // True and an empty list, two problems give False and two texts.
  py::Ref ok = py::to_py_bool(problems.empty());
  py::check_status(PyDict_SetItemString(dict.get(), "ok", ok.get()));
  py::check_status(PyDict_SetItemString(dict.get(), "errors", errors.get()));
  return dict;
}

// Shared by persist_to and persist_arrays_to, which both read the argument under the name "path".
constexpr py::Param kPathParams[] = {py::arg("path")};
constexpr py::Signature kPersistTo{"persist_to", "Store", py::Receiver::Self, kPathParams,
    "Saves the whole store (both files) as a new pair at `path` (str or\n"
    "os.PathLike), through temporary files renamed into place, replacing what is\n"
    "there; onto the store's own path with an attached catalog it only flushes.\n"
    "The store stays open where it was. Returns None.\n"
    "\n"
    "Raises:\n"
    "  InvalidParameterError: a transaction is open.\n"
    "  IoError: the files cannot be written; another process holds path (\"in\n"
    "    use\"); or, onto the store's own path, that path no longer leads to\n"
    "    its own files. Nothing is changed.\n"
    "  StoreExistsError: a log of a store lies at path without its file (its\n"
    "    files moved away)."};

py::Ref persist_to(PyStore& self, py::Args<kPersistTo>& args) {
  // Converted to a StorePath before engine() is called, so an argument that is no path is reported
  // before the store is looked at. The local keeps the path alive for the whole save.
  const auto path = args.get<"path", StorePath>();
  // The result carries no value to return, but unwrap is still needed: it is what turns a failed
  // save into a Python exception. Without it the method would return None as if the files had been
  // written.
  unwrap(Maintenance(self.engine()).persist_to(path.path));
  return py::none();
}

constexpr py::Signature kPersistArraysTo{"persist_arrays_to", "Store", py::Receiver::Self,
                                         kPathParams,
    "Saves only the array file at `path` (str or os.PathLike), with no catalog\n"
    "beside it (Store.open_without_catalog opens it). Returns None.\n"
    "\n"
    "Raises:\n"
    "  InvalidParameterError: path is the store's own array file, or a\n"
    "    transaction is open.\n"
    "  StoreExistsError: a catalog file is at path + \".sqlite\", or a log of a\n"
    "    store lies at path without its file.\n"
    "  IoError: another process holds path (\"in use\")."};

py::Ref persist_arrays_to(PyStore& self, py::Args<kPersistArraysTo>& args) {
  const auto path = args.get<"path", StorePath>();
  // Differs from persist_to only in the Maintenance call, which writes the array half alone. Its
  // errors likewise reach Python only through unwrap.
  unwrap(Maintenance(self.engine()).persist_arrays_to(path.path));
  return py::none();
}

constexpr py::Signature kPersistCatalog{"persist_catalog", "Store", py::Receiver::Self, {},
    "Writes a catalog held in memory (catalog=\"memory\") to the store's own\n"
    "path + \".sqlite\" where it leads (a symbolic link stays a link, to the new\n"
    "file), paired with its array file; later changes are again in memory\n"
    "only. With an attached catalog it flushes. Returns None.\n"
    "\n"
    "Raises:\n"
    "  InvalidParameterError: a transaction is open, or the store is in memory\n"
    "    (use persist_to).\n"
    "  IoError: the catalog is held in memory and the store's path no longer\n"
    "    leads to its own files; nothing changed."};

py::Ref persist_catalog(PyStore& self, py::Args<kPersistCatalog>&) {
  // Takes no path because the target is the store's own catalog file. None is returned only after
  // unwrap has let the write or flush through.
  unwrap(Maintenance(self.engine()).persist_catalog());
  return py::none();
}

}  // namespace

// Four of the methods take a non-const PyStore& and are registered as Exclusive, the two saves to
// another path included. verify_integrity only reads, takes const PyStore& and is Shared. A
// handler's constness and its access mode should be changed together.
void add_maintenance_methods(StoreClass& cls) {
  using py::Access;
  cls.method<kCompact, Access::Exclusive, &compact>()
      .method<kVerify, Access::Shared, &verify_integrity>()
      .method<kPersistTo, Access::Exclusive, &persist_to>()
      .method<kPersistArraysTo, Access::Exclusive, &persist_arrays_to>()
      .method<kPersistCatalog, Access::Exclusive, &persist_catalog>();
}

}  // namespace kestrava::pyext
