// The Peak class and the Reader method decode_peaks().
#include "classes.hpp"
#include "types.hpp"

namespace py {

PyTypeObject* peak_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("")},
      {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<types::Peak>)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"velmora.Peak", sizeof(Boxed<types::Peak>), 0, kNoInitFlags, slots};
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

PyMethodDef reader_peak_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace py
