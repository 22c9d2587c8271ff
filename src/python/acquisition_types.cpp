// The acquisition-table classes (PASEF, DIA, PRM) and the Reader methods that query them.
#include "classes.hpp"
#include "types.hpp"

namespace py {

PyTypeObject* dia_window_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("")},
      {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<types::DiaWindow>)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"velmora.DiaWindow", sizeof(Boxed<types::DiaWindow>), 0, kNoInitFlags, slots};
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

PyTypeObject* dia_frame_windows_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("")},
      {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<types::DiaFrameWindows>)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"velmora.DiaFrameWindows", sizeof(Boxed<types::DiaFrameWindows>), 0, kNoInitFlags, slots};
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

PyTypeObject* pasef_msms_info_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("")},
      {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<types::PasefMsMsInfo>)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"velmora.PasefMsMsInfo", sizeof(Boxed<types::PasefMsMsInfo>), 0, kNoInitFlags, slots};
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

PyTypeObject* prm_msms_info_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("")},
      {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<types::PrmMsMsInfo>)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"velmora.PrmMsMsInfo", sizeof(Boxed<types::PrmMsMsInfo>), 0, kNoInitFlags, slots};
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

PyTypeObject* prm_target_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("")},
      {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<types::PrmTarget>)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"velmora.PrmTarget", sizeof(Boxed<types::PrmTarget>), 0, kNoInitFlags, slots};
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

PyTypeObject* precursor_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("")},
      {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<types::Precursor>)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"velmora.Precursor", sizeof(Boxed<types::Precursor>), 0, kNoInitFlags, slots};
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

PyMethodDef reader_acquisition_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace py
