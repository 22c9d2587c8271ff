// The RecordIter class and the Reader method iter_records().
#include "classes.hpp"

namespace py {

struct RecordStream {};

PyTypeObject* record_iter_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Bounded stream of canonical spectrum records, decoded one frame at a time.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<RecordStream>)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"velmora.RecordIter", sizeof(Boxed<RecordStream>), 0, kNoInitFlags, slots};
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

PyMethodDef reader_record_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace py
