// The Frame class and the Reader methods frame() and frames().
#include "classes.hpp"
#include "types.hpp"

namespace py {

PyTypeObject* frame_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("")},
      {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<types::Frame>)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"velmora.Frame", sizeof(Boxed<types::Frame>), 0, kNoInitFlags, slots};
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

PyMethodDef reader_frame_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace py
