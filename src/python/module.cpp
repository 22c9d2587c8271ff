// Module entry point: multi-phase initialisation registering __version__ and
// the thirteen classes.
#include "classes.hpp"

namespace py {
namespace {

// A getter returns nullptr with its exception set when its type cannot be built, so that failure
// is passed on as -1.
int add_type(PyObject* module, PyTypeObject* type) {
  if (!type) return -1;
  return PyModule_AddType(module, type);
}

// Runs once per module object: adds the record iterator, then __version__, then the twelve classes
// from the table; the first failure stops it and returns -1.
int velmora_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "velmora: module initialisation expects a module object");
    return -1;
  }
  if (add_type(module, record_iter_type()) < 0) return -1;
  if (PyModule_AddStringConstant(module, "__version__", "3.0.0") < 0) return -1;
  PyTypeObject* (*const classes[])() = {
      reader_type,        calibration_type,       frame_type,           peak_type,
      decoded_spectrum_type, metadata_type,       dia_window_type,      dia_frame_windows_type,
      pasef_msms_info_type,  prm_msms_info_type,  prm_target_type,      precursor_type,
  };
  for (auto get : classes) {
    if (add_type(module, get()) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(velmora_exec)},
    {0, nullptr},
};

// m_size 0: the module keeps no per-module state, and all setup happens in the exec slot.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "velmora", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace py

PyMODINIT_FUNC PyInit_velmora(void) { return PyModuleDef_Init(&py::module_def); }
