/*
 * Converts record text and number sequences into new Python objects: JSON goes through the json
 * module's loads, while float lists are built element by element without passing through text.
 */
#include "json_bridge.hpp"

namespace py {
namespace {

template <class Float>
PyObject* make_float_list(std::span<const Float> values) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const Float v : values) {
    PyObject* item = PyFloat_FromDouble(static_cast<double>(v));
    if (!item) return nullptr;
    if (PyList_SetItem(list.get(), i++, item) < 0) return nullptr;  // steals `item`
  }
  return list.release();
}

}  // namespace

PyObject* json_loads(std::string_view text) {
  Ref module(PyImport_ImportModule("json"));
  if (!module) return nullptr;
  Ref loads(PyObject_GetAttrString(module.get(), "loads"));
  if (!loads) return nullptr;
  // Decoding is strict here, so invalid UTF-8 raises UnicodeDecodeError instead of being replaced
  // as str() does.
  Ref arg(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
  if (!arg) return nullptr;
  return PyObject_CallFunctionObjArgs(loads.get(), arg.get(), nullptr);
}

PyObject* float_list(std::span<const double> values) { return make_float_list(values); }
PyObject* float_list(std::span<const float> values) { return make_float_list(values); }

}  // namespace py
