// Entry point of velmora_tools._native: multi-phase initialisation that
// registers the Engine and Loaded classes and the module functions.
#include "tools_module.hpp"

namespace py {
namespace {

int native_exec(PyObject* module) {
  if (PyModule_AddFunctions(module, convert_methods()) < 0 ||
      PyModule_AddFunctions(module, extraction_methods()) < 0) {
    return -1;
  }
  PyTypeObject* type = engine_type();
  if (!type || PyModule_AddType(module, type) < 0) return -1;
  PyTypeObject* loaded = loaded_type();
  if (!loaded) return -1;
  return PyModule_AddType(module, loaded);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(native_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "velmora_tools._native",
    "Whole-run reads and conversion of timsTOF bundles on worker threads (used by "
    "velmora_tools).",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace py

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&py::module_def); }
