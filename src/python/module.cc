// The kestrava extension module: built once against Python's stable ABI
// (3.11 and later) as kestrava.abi3.so.
#include <Python.h>

namespace {

constexpr const char* kVersion = "0.14.1";

int kestrava_exec(PyObject* module) {
  return PyModule_AddStringConstant(module, "__version__", kVersion);
}

PyModuleDef_Slot kestrava_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(kestrava_exec)},
    {0, nullptr},
};

PyModuleDef kestrava_module = {
    PyModuleDef_HEAD_INIT,
    "kestrava",
    "Storage engine for the time series of energy-system models.",
    0,
    nullptr,
    kestrava_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_kestrava(void) { return PyModuleDef_Init(&kestrava_module); }
