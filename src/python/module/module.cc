// The kestrava extension module: built once against Python's stable ABI
// (3.11 and later) as kestrava.abi3.so. Importing it runs one execution step
// that fills the module in a fixed order. KESTRAVA_VERSION, the version the
// build names in its project(), comes from the build.
#include <Python.h>

#include <vector>

#include "binding/errors.h"
#include "catalog_log_steps.h"
#include "conversions/element_values.h"
#include "conversions/exceptions.h"
#include "log/subscriber.h"
#include "module/classes.h"
#include "module/logging_setup.h"
#include "module/state.h"

namespace kestrava::pyext {

namespace {

// The module functions in order; an entry without a definition is skipped.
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
    for (const auto& entry : module_classes()) {
      if (entry.register_class == nullptr) continue;
      add(module, entry.name, reinterpret_cast<PyObject*>(entry.register_class()));
    }
    for (size_t i = 0; i < kExcClassCount; ++i) {
      const auto cls = static_cast<ExcClass>(i);
      const std::string name(exc_class_name(cls));
      add(module, name.c_str(), exception_class(cls));
    }
    py::check_status(PyModule_AddStringConstant(module, "__version__", KESTRAVA_VERSION));
    py::check_status(PyModule_AddFunctions(module, const_cast<PyMethodDef*>(function_table())));
    auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (state == nullptr) throw py::ErrorSet{};
    state->fatal_error_class = py::fatal_error_class();
    if (state->fatal_error_class == nullptr) throw py::ErrorSet{};
    state->log_subscriber = log::detail::current();
    state->set_make_steps = &set_make_steps;
    state->set_lock_steps = &locks::set_lock_steps;
    state->set_catalog_log_steps = &set_catalog_log_steps;
    return 0;
  });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "kestrava", "", sizeof(ModuleState), nullptr, kSlots, nullptr, nullptr,
    nullptr,
};

}  // namespace

}  // namespace kestrava::pyext

PyMODINIT_FUNC PyInit_kestrava(void) { return PyModuleDef_Init(&kestrava::pyext::kModule); }
