// kestrava_testing: an extension module of its own, built only for the
// tests, through which the Python tests reach paths that no public class
// exercises (every engine error variant, fatal errors, the argument parser,
// thread binding and borrows, what a store holds below its methods). It
// links its own copy of the binding and the engine and shares the loaded
// kestrava module's classes and process-wide objects (binding/shared.h).
#include <Python.h>

#include <new>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "associations/classes.h"
#include "binding/args.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "binding/shared.h"
#include "conversions/exceptions.h"
#include "error.h"
#include "log/level.h"
#include "log/subscriber.h"
#include "module/classes.h"
#include "module/state.h"
#include "test_hooks/conversions.h"
#include "test_hooks/series.h"
#include "test_hooks/steps.h"
#include "test_hooks/store.h"

namespace kestrava::pyext {

namespace {

using K = TimeSeriesError::Kind;

// One representative error of each engine variant.
TimeSeriesError sample_error(K kind) {
  // Each case goes through the engine's own factory, so the texts that tests see are the engine's
  // and only the sample arguments are fixed here. A new variant needs a case here as well as its
  // enumerator.
  switch (kind) {
    case K::NotFound: return TimeSeriesError::not_found();
    case K::OwnerMismatch:
      return TimeSeriesError::owner_mismatch(7, 3, "Component", 5, "SupplementalAttribute");
    case K::DuplicateTimeSeries: return TimeSeriesError::duplicate_time_series();
    case K::DuplicateAssociation:
      return TimeSeriesError::duplicate_association("attribute 4 is already attached to component 2");
    case K::DuplicateAssociationId: return TimeSeriesError::duplicate_association_id(12);
    case K::InvalidParameter: return TimeSeriesError::invalid_parameter("length must be positive");
    case K::IntegrityError: return TimeSeriesError::integrity("array hash mismatch");
    case K::IncompatibleFormat: return TimeSeriesError::incompatible_format("2.0.0", "1.1.0");
    case K::CatalogMigrationRequired: return TimeSeriesError::catalog_migration_required(1, 2);
    case K::CatalogTooNew: return TimeSeriesError::catalog_too_new(3, 2);
    case K::MismatchedArtifact: return TimeSeriesError::mismatched_artifact("aa", "bb");
    case K::StoreExists: return TimeSeriesError::store_exists("/data/s.h5");
    case K::StoreInUse: return TimeSeriesError::store_in_use("/data/s.h5");
    case K::ReadOnlyStore: return TimeSeriesError::read_only_store();
    case K::ConnectionError: return TimeSeriesError::connection("the connection was lost");
    case K::Io: return TimeSeriesError::io("No such file or directory (os error 2)", 2);
    case K::Sqlite: return TimeSeriesError::sqlite("database is locked", 5);
    case K::Serde: return TimeSeriesError::serde("expected value at line 1 column 1");
  }
  // Reached only by a kind without a case above, which the integer cast in sample_error_named can
  // produce. Nothing is returned after it, so fatal must not come back.
  fatal("unknown variant");
}

// Finds the variant by comparing names exactly, case included, with those of kind_name, the same
// names that engine_error_variants lists.
TimeSeriesError sample_error_named(const std::string& name) {
  for (int i = 0; i < TimeSeriesError::kVariantCount; ++i) {
    // The cast relies on the enumerators running from 0 to kVariantCount - 1 without gaps.
    const auto kind = static_cast<K>(i);
    if (TimeSeriesError::kind_name(kind) == name) return sample_error(kind);
  }
  // raise() leaves by an exception, which is why no return follows the loop.
  InvalidParameterError::new_err("unknown variant " + name).raise();
}

constexpr py::Param kWithIdParams[] = {py::arg("association"), py::arg("id")};
// A signature is a named constant because it serves as a template argument of py::Args. The body
// looks its parameters up by the same names at compile time, so a rename has to be made in both
// places.
constexpr py::Signature kWithId{"with_id", "", py::Receiver::None, kWithIdParams,
    "Copy an association with a catalog id."};

// A copy of an association value carrying a catalog id, as rows read back do.
py::Ref with_id(py::Args<kWithId>& args) {
  // Read before the association is looked at, so an unusable id is reported ahead of an object of
  // the wrong class.
  const int64_t id = args.get<"id", int64_t>();
  PyObject* o = args.raw<"association">();
  // The two association classes are tried in turn; a null cast means that the object is not of
  // that class. The value is copied before its id is set, so with_id(a, 7) returns a new object
  // with id 7 and leaves a as it was.
  if (auto* s = py::cast<PySupplementalAttributeAssociation>(o)) {
    AssociationValue v = s->value;
    v.id = id;
    return make_supplemental_attribute_association(std::move(v));
  }
  if (auto* p = py::cast<PyParentChildAssociation>(o)) {
    AssociationValue v = p->value;
    v.id = id;
    return make_parent_child_association(std::move(v));
  }
  // Names the function and the parameter for the message, and does not return.
  py::wrong_kind({"with_id", "association"}, "an association", o);
}

constexpr py::Param kVariantParams[] = {py::arg("variant")};
constexpr py::Signature kRaiseEngineError{"raise_engine_error", "", py::Receiver::None,
                                          kVariantParams,
    "Raise a sample engine error."};

// Passes the sample through map_err, so what Python catches is the exception that the binding
// chooses for the variant. An unknown name never gets that far: sample_error_named raises
// InvalidParameterError itself.
py::Ref raise_engine_error(py::Args<kRaiseEngineError>& args) {
  map_err(sample_error_named(args.get<"variant", std::string>())).raise();
}

constexpr py::Signature kEngineErrorDisplay{"engine_error_display", "", py::Receiver::None,
                                            kVariantParams,
    "The engine's own text of that sample."};

// Builds the same sample as raise_engine_error but returns its text without map_err, so a test can
// compare the engine's wording with the message of the raised exception.
py::Ref engine_error_display(py::Args<kEngineErrorDisplay>& args) {
  return py::to_py(sample_error_named(args.get<"variant", std::string>()).to_string());
}

constexpr py::Signature kEngineErrorVariants{"engine_error_variants", "", py::Receiver::None, {},
    "The engine variants in order."};

// Each name returned is accepted by the two hooks above, so a test can loop over the variants
// without keeping a list of its own.
py::Ref engine_error_variants(py::Args<kEngineErrorVariants>&) {
  py::Ref list = py::check(PyList_New(0));
  for (int i = 0; i < TimeSeriesError::kVariantCount; ++i) {
    py::Ref name = py::to_py(TimeSeriesError::kind_name(static_cast<K>(i)));
    // PyList_Append takes its own reference, so name can drop its own at the end of each pass.
    py::check_status(PyList_Append(list.get(), name.get()));
  }
  return list;
}

constexpr py::Param kMessageParams[] = {py::arg("message")};
constexpr py::Signature kRaiseFatal{"raise_fatal", "", py::Receiver::None, kMessageParams,
    "Break an invariant."};

py::Ref raise_fatal(py::Args<kRaiseFatal>& args) { fatal(args.get<"message", std::string>()); }
constexpr py::Signature kRaiseInvalid{"raise_invalid_parameter", "", py::Receiver::None,
                                      kMessageParams,
    "Refuse an argument."};

// Raises the Python exception directly, unlike raise_engine_error with the InvalidParameter
// variant, which starts from an engine error and goes through map_err.
py::Ref raise_invalid(py::Args<kRaiseInvalid>& args) {
  InvalidParameterError::new_err(args.get<"message", std::string>()).raise();
}
constexpr py::Signature kRaiseBadAlloc{"raise_bad_alloc", "", py::Receiver::None, {},
    "Run out of memory."};

// Throws a C++ exception and sets no Python error, so turning it into one is left to the wrapper
// around the hook.
py::Ref raise_bad_alloc(py::Args<kRaiseBadAlloc>&) { throw std::bad_alloc(); }
constexpr py::Signature kRaiseClosed{"raise_closed_store", "", py::Receiver::None, {},
    "Use a closed store."};

py::Ref raise_closed(py::Args<kRaiseClosed>&) { closed_store_error().raise(); }

// One parameter of each sort the parser has to tell apart: required, optional, required by
// keyword, and by keyword with a default. The "3" is only the default as text; the value used when
// level is absent is the 3 passed to get_or in probe, and the two must agree.
constexpr py::Param kProbeParams[] = {py::arg("a"), py::opt("b", "None"), py::kwonly("c"),
                                      py::kwonly("level", "3")};
constexpr py::Signature kProbe{"probe", "", py::Receiver::None, kProbeParams,
    "Echo the bound arguments."};

// Echoes what the parser bound: (a, b, c, level), b None when absent.
py::Ref probe(py::Args<kProbe>& args) {
  // For example, probe(1, c=True) returns (1, None, True, 3), and probe(1, "x", c=False, level=9)
  // returns (1, "x", False, 9).
  py::Ref a = py::to_py(args.get<"a", int64_t>());
  py::Ref b = args.given<"b">() ? py::to_py(args.get<"b", std::string>()) : py::none();
  py::Ref c = py::to_py_bool(args.get<"c", bool>());
  // Read as uint8_t to exercise a narrow range: 255 is the largest level that fits. It is widened
  // only for the conversion back to Python.
  py::Ref level = py::to_py(static_cast<int64_t>(args.get_or<"level", uint8_t>(3)));
  return py::check(PyTuple_Pack(4, a.get(), b.get(), c.get(), level.get()));
}

constexpr py::Param kEmitParams[] = {py::arg("level"), py::arg("target"), py::arg("message")};
constexpr py::Signature kEmitLog{"emit_log", "", py::Receiver::None, kEmitParams,
    "Write one engine log event."};

py::Ref emit_log(py::Args<kEmitLog>& args) {
  const auto level_text = args.get<"level", std::string>();
  const auto target = args.get<"target", std::string>();
  const auto message = args.get<"message", std::string>();
  auto level = log::parse_level(level_text);
  // The parser hands back its complaint as text, which becomes the message of a ValueError.
  if (!level) py::raise(PyExc_ValueError, level.error());
  // Built anew on each call because target and level come from the caller.
  const log::Callsite site(target, *level, message);
  // The general level is tested first, then the callsite with its target. An event that either one
  // turns down is dropped silently, and the hook returns None in both cases, so a test has to look
  // at the log itself.
  if (log::level_enabled(*level) && site.enabled()) log::emit(site, message, {});
  return py::none();
}

// A thread-bound object holding one integer, to exercise the thread check
// and the borrow counter the way the store and reader classes use them.
struct BoundCell {
  static constexpr std::string_view kPythonName = "BoundCell";
  static constexpr std::string_view kBindingName = "kestrava_py::BoundCell";
  static constexpr bool kThreadBound = true;
  int64_t value = 0;
};

constexpr py::Param kCellNewParams[] = {py::opt("value", "0")};
constexpr py::Signature kCellNew{"BoundCell", "", py::Receiver::None, kCellNewParams};

// The 0 here is the value used when the argument is absent and must match the "0" in
// kCellNewParams, which is text.
BoundCell cell_new(py::Args<kCellNew>& args) { return BoundCell{args.get_or<"value", int64_t>(0)}; }
constexpr py::Signature kCellGet{"get", "BoundCell", py::Receiver::Self, {},
    "The value."};

py::Ref cell_get(const BoundCell& cell, py::Args<kCellGet>&) { return py::to_py(cell.value); }
constexpr py::Param kCellSetParams[] = {py::arg("value")};
constexpr py::Signature kCellSet{"set", "BoundCell", py::Receiver::Self, kCellSetParams,
    "Replace the value."};

// Changes the cell, so it takes a non-const reference and is registered with exclusive access,
// where get needs only shared access.
py::Ref cell_set(BoundCell& cell, py::Args<kCellSet>& args) {
  cell.value = args.get<"value", int64_t>();
  return py::none();
}
constexpr py::Param kCallbackParams[] = {py::arg("callback")};
constexpr py::Signature kCallShared{"call_shared", "BoundCell", py::Receiver::Self, kCallbackParams,
    "Call back under a shared borrow."};

// The cell is unused: what matters is that its shared borrow is still held while the callback
// runs. A callback that calls get then asks for a second shared borrow, and one that calls set
// asks for an exclusive borrow on top of the shared one.
py::Ref cell_call(const BoundCell&, py::Args<kCallShared>& args) {
  // A callback that raises gives null here, which check passes on as the same Python error.
  return py::check(PyObject_CallNoArgs(args.raw<"callback">()));
}
constexpr py::Signature kCallExclusive{"call_exclusive", "BoundCell", py::Receiver::Self,
                                       kCallbackParams,
    "Call back under an exclusive borrow."};

// As cell_call, but under an exclusive borrow, so even a callback that only reads the cell meets a
// borrow that is already held.
py::Ref cell_call_mut(BoundCell&, py::Args<kCallExclusive>& args) {
  return py::check(PyObject_CallNoArgs(args.raw<"callback">()));
}
py::Ref cell_value(const BoundCell& cell) { return py::to_py(cell.value); }

// The access named for each method has to agree with its function: Shared goes with a const
// BoundCell&, Exclusive with a mutable one.
PyTypeObject* register_bound_cell() {
  using py::Access;
  return py::ClassBuilder<BoundCell>("A thread-bound integer cell holding value, for tests.")
      .constructor<kCellNew, &cell_new>()
      .method<kCellGet, Access::Shared, &cell_get>()
      .method<kCellSet, Access::Exclusive, &cell_set>()
      .method<kCallShared, Access::Shared, &cell_call>()
      .method<kCallExclusive, Access::Exclusive, &cell_call_mut>()
      .property<Access::Shared, &cell_value>("value", "The value (int).")
      .build();
}

const PyMethodDef* hook_table() {
  // Built once and kept: module functions keep pointing at their definitions.
  static std::vector<PyMethodDef>* defs = [] {
    // Allocated with new and never deleted, so the definitions also outlive the destruction of
    // static objects at exit.
    auto* v = new std::vector<PyMethodDef>{
        py::function_def<kRaiseEngineError, raise_engine_error>(),
        py::function_def<kEngineErrorDisplay, engine_error_display>(),
        py::function_def<kEngineErrorVariants, engine_error_variants>(),
        py::function_def<kRaiseFatal, raise_fatal>(),
        py::function_def<kRaiseInvalid, raise_invalid>(),
        py::function_def<kRaiseBadAlloc, raise_bad_alloc>(),
        py::function_def<kRaiseClosed, raise_closed>(),
        py::function_def<kProbe, probe>(),
        py::function_def<kEmitLog, emit_log>(),
        py::function_def<kWithId, with_id>(),
    };
    // The hooks of the other files come as lists without a terminating entry, so they can be
    // appended one after another.
    for (const auto& def : conversion_hook_defs()) v->push_back(def);
    for (const auto& def : series_hook_defs()) v->push_back(def);
    for (const auto& def : store_hook_defs()) v->push_back(def);
    for (const auto& def : step_hook_defs()) v->push_back(def);
    // PyModule_AddFunctions reads up to an entry with a null name, so this one must stay last;
    // hooks added after it would be ignored.
    v->push_back({nullptr, nullptr, 0, nullptr});
    return v;
  }();
  // Taken only once the vector is complete, since growing it could move the entries.
  return defs->data();
}

// Makes this extension's copy of the binding and the engine use the loaded
// kestrava module's classes, exception classes, fatal error class and log
// subscriber, after checking that both were built from one version.
void share_with(PyObject* kestrava) {
  // Compared before anything else is shared, because the steps below read the other module's
  // memory through this build's own type definitions.
  py::Ref version = py::check(PyObject_GetAttrString(kestrava, "__version__"));
  if (py::utf8(version.get()) != KESTRAVA_VERSION) {
    py::raise(PyExc_ImportError,
              fmt::format("kestrava_testing {} cannot test kestrava {}", KESTRAVA_VERSION,
                          py::utf8(version.get())));
  }
  // A plain cast of the module's raw state: it holds only if both builds lay out ModuleState
  // alike, which the version check above stands for.
  const auto* state = static_cast<const ModuleState*>(PyModule_GetState(kestrava));
  if (state == nullptr || state->fatal_error_class == nullptr) {
    py::raise(PyExc_ImportError, "kestrava was not initialised");
  }
  py::share_fatal_error_class(state->fatal_error_class);
  // From here on, what emit_log writes reaches the subscriber that the kestrava module uses.
  log::detail::swap_subscriber(state->log_subscriber);
  py::share_classes_of(kestrava);
  // Runs after share_classes_of, so that the binding's class lookups in this extension lead to the
  // loaded module's classes. Entries without a register function are passed over.
  for (const auto& entry : module_classes()) {
    if (entry.register_class != nullptr) entry.register_class();
  }
}

// The module's exec step. guarded turns an exception from any step into a set Python error and the
// result -1, which makes the import fail.
int exec_module(PyObject* module) {
  return py::guarded<int>(-1, [&] {
    // The hooks' own class, made before the classes are shared.
    PyTypeObject* cell = register_bound_cell();
    // Loads kestrava if it is not loaded yet; its own import error, if any, ends this import too.
    py::Ref kestrava = py::check(PyImport_ImportModule("kestrava"));
    share_with(kestrava.get());
    // Added after share_with, so no hook can be called on classes that are not shared yet. The
    // cast is needed because the C API takes a non-const table.
    py::check_status(PyModule_AddFunctions(module, const_cast<PyMethodDef*>(hook_table())));
    py::check_status(
        PyModule_AddObjectRef(module, "BoundCell", reinterpret_cast<PyObject*>(cell)));
    // Read after share_with, so this is the class of the kestrava module, and an except clause
    // naming it catches fatal errors raised by either module.
    py::check_status(
        PyModule_AddObjectRef(module, "FatalInternalError", py::fatal_error_class()));
    return 0;
  });
}

// The list of initialisation steps ends at the entry with slot 0.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The 0 after the empty docstring is the state size: the module keeps no state of its own, and
// what the hooks share lives in process-wide objects.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "kestrava_testing", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace kestrava::pyext

// Returns only the definition; the interpreter then creates the module and runs exec_module. The
// part of the name after PyInit_ must equal the module's name.
PyMODINIT_FUNC PyInit_kestrava_testing(void) {
  return PyModuleDef_Init(&kestrava::pyext::kModule);
}
