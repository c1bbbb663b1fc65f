// The kestrava extension module: built once against Python's stable ABI
// (3.11 and later) as kestrava.abi3.so. Importing it runs one execution step
// that fills the module in a fixed order.
#include <Python.h>

#include <vector>

#include "associations.h"
#include "binding/errors.h"
#include "convert_element_values.h"
#include "enums.h"
#include "exceptions.h"
#include "series_nonsequential.h"
#include "series_persistent.h"
#include "series_forecast.h"
#include "logging_setup.h"
#include "reader_static.h"
#include "series_single.h"
#include "store_class.h"
#include "test_hooks/module.h"

namespace kestrava::pyext {

namespace {

constexpr const char* kVersion = "0.14.1";

// The classes in the order the module adds them. An entry without a
// registration is a class still to be written; it is skipped.
struct ClassEntry {
  const char* name;
  PyTypeObject* (*register_class)();
};
constexpr ClassEntry kClasses[] = {
    {"Store", register_store},
    {"Transaction", nullptr},
    {"SingleTimeSeries", register_single_time_series},
    {"NonSequentialTimeSeries", register_non_sequential_time_series},
    {"PersistentTimeSeries", register_persistent_time_series},
    {"Deterministic", register_deterministic},
    {"Probabilistic", register_probabilistic},
    {"Scenarios", register_scenarios},
    {"TimeSeriesType", register_time_series_type},
    {"OwnerCategory", register_owner_category},
    {"SupplementalAttributeAssociation", register_supplemental_attribute_association},
    {"ParentChildAssociation", register_parent_child_association},
    {"StaticReader", register_static_reader},
    {"ForecastReader", nullptr},
};

// The module functions in order, with the same convention.
struct FunctionEntry {
  const char* name;
  PyMethodDef (*definition)();
};
constexpr FunctionEntry kFunctions[] = {
    {"init_tracing", init_tracing_def},
    {"decode_element_values", decode_element_values_def},
    {"encode_element_values", encode_element_values_def},
};

const PyMethodDef* function_table() {
  // Module functions keep pointing at their definitions: built once, kept.
  static const std::vector<PyMethodDef>* table = [] {
    auto* defs = new std::vector<PyMethodDef>();
    for (const auto& f : kFunctions) {
      if (f.definition != nullptr) defs->push_back(f.definition());
    }
    defs->push_back({nullptr, nullptr, 0, nullptr});
    return defs;
  }();
  return table->data();
}

void add(PyObject* module, const char* name, PyObject* value) {
  py::check_status(PyModule_AddObjectRef(module, name, value));
}

int exec_module(PyObject* module) {
  return py::guarded<int>(-1, [&] {
    install_logging_from_environment();
    for (const auto& entry : kClasses) {
      if (entry.register_class == nullptr) continue;
      add(module, entry.name, reinterpret_cast<PyObject*>(entry.register_class()));
    }
    for (size_t i = 0; i < kExcClassCount; ++i) {
      const auto cls = static_cast<ExcClass>(i);
      const std::string name(exc_class_name(cls));
      add(module, name.c_str(), exception_class(cls));
    }
    py::check_status(PyModule_AddStringConstant(module, "__version__", kVersion));
    py::check_status(PyModule_AddFunctions(module, const_cast<PyMethodDef*>(function_table())));
    py::Ref hooks = make_testing_module();
    add(module, "_testing", hooks.get());
    return 0;
  });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "kestrava", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace kestrava::pyext

PyMODINIT_FUNC PyInit_kestrava(void) { return PyModuleDef_Init(&kestrava::pyext::kModule); }
