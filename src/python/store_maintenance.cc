// The Store methods that keep a store's two files in shape: compaction,
// verification of the array file, and saving to another place (both halves,
// the array half alone, or a catalog held in memory).
#include "convert_paths.h"
#include "exceptions.h"
#include "store_class.h"

namespace kestrava::pyext {

namespace {

constexpr py::Signature kCompact{"compact", "Store", py::Receiver::Self};

// The engine has finished compacting before the first Python object is made. An exception raised
// while the dict is being built therefore does not mean that the store was left as it was.
py::Ref compact(PyStore& self, py::Args<kCompact>&) {
  const CompactReport report = unwrap(self.engine().compact());
  const std::pair<const char*, uint64_t> items[] = {
      {"slots_reclaimed", report.slots_reclaimed},
      {"datasets_dropped", report.datasets_dropped},
      {"feature_sets_reclaimed", report.feature_sets_reclaimed},
      {"timestamp_sets_reclaimed", report.timestamp_sets_reclaimed},
      {"bytes_reclaimed", report.bytes_reclaimed},
  };
  py::Ref dict = py::check(PyDict_New());
  // PyDict_SetItemString takes a reference of its own, so `v` can drop its reference at the end of
  // each turn while the dict keeps the number alive.
  for (const auto& [key, value] : items) {
    py::Ref v = py::to_py(value);
    py::check_status(PyDict_SetItemString(dict.get(), key, v.get()));
  }
  return dict;
}

constexpr py::Signature kVerify{"verify_integrity", "Store", py::Receiver::Self};

// Problems found in the data are a normal result and come back as text in the dict. The unwrap
// covers the other case, where the check itself returns an error in place of a list.
py::Ref verify_integrity(const PyStore& self, py::Args<kVerify>&) {
  const std::vector<std::string> problems = unwrap(self.engine().verify_integrity());
  py::Ref errors = py::check(PyList_New(0));
  for (const std::string& problem : problems) {
    py::Ref text = py::message_to_py(problem);
    py::check_status(PyList_Append(errors.get(), text.get()));
  }
  py::Ref dict = py::check(PyDict_New());
  // "ok" is derived from the same vector that fills "errors", so the two cannot disagree: no
  // problems give True and an empty list, two problems give False and two strings.
  py::Ref ok = py::to_py_bool(problems.empty());
  py::check_status(PyDict_SetItemString(dict.get(), "ok", ok.get()));
  py::check_status(PyDict_SetItemString(dict.get(), "errors", errors.get()));
  return dict;
}

// Shared by persist_to and persist_arrays_to, so a change here alters the Python signature of
// both.
constexpr py::Param kPathParams[] = {py::arg("path")};
constexpr py::Signature kPersistTo{"persist_to", "Store", py::Receiver::Self, kPathParams};

py::Ref persist_to(PyStore& self, py::Args<kPersistTo>& args) {
  // The conversion takes a str, or an object whose type has __fspath__ and yields a str; bytes are
  // refused. StorePath also carries a printable form of the path, but the engine gets only the
  // filesystem path.
  const auto path = args.get<"path", StorePath>();
  unwrap(self.engine().persist_to(path.path));
  return py::none();
}

constexpr py::Signature kPersistArraysTo{"persist_arrays_to", "Store", py::Receiver::Self,
                                         kPathParams};

py::Ref persist_arrays_to(PyStore& self, py::Args<kPersistArraysTo>& args) {
  const auto path = args.get<"path", StorePath>();
  unwrap(self.engine().persist_arrays_to(path.path));
  return py::none();
}

constexpr py::Signature kPersistCatalog{"persist_catalog", "Store", py::Receiver::Self};

py::Ref persist_catalog(PyStore& self, py::Args<kPersistCatalog>&) {
  unwrap(self.engine().persist_catalog());
  return py::none();
}

}  // namespace

// The access mode has to fit the handler. Those that may change the store or its files take a
// mutable PyStore and are registered Exclusive; verify_integrity only reads, takes a const one and
// is Shared.
void add_maintenance_methods(StoreClass& cls) {
  using py::Access;
  cls.method<kCompact, Access::Exclusive, &compact>(
         "Deletes feature sets and time axes no association uses and, on disk, rewrites\n"
         "the array file from the live set and swaps it in. Returns a dict of\n"
         "slots_reclaimed, datasets_dropped, feature_sets_reclaimed,\n"
         "timestamp_sets_reclaimed and bytes_reclaimed. Assumes no other process uses\n"
         "the store.")
      .method<kVerify, Access::Shared, &verify_integrity>(
          "Re-reads and re-hashes every array and time axis the catalog references;\n"
          "returns {\"ok\": bool, \"errors\": [str, ...]}. Checks the array half only.")
      .method<kPersistTo, Access::Exclusive, &persist_to>(
          "Saves both halves as a new pair at `path` through temporary files renamed\n"
          "into place; onto the store's own path with an attached catalog it flushes.")
      .method<kPersistArraysTo, Access::Exclusive, &persist_arrays_to>(
          "Saves only the array half at `path`, with no catalog beside it.")
      .method<kPersistCatalog, Access::Exclusive, &persist_catalog>(
          "Writes a catalog held in memory to the store's own \"<path>.sqlite\", paired\n"
          "with its array file; with an attached catalog it flushes.");
}

}  // namespace kestrava::pyext
