// The Peak class and the Reader method decode_peaks().
#include "classes.hpp"
#include "reader_object.hpp"
#include "types.hpp"

namespace py {
namespace {

using types::Peak;

// Borrows the Peak inside a Peak object, valid while `self` is alive.
const Peak& p(PyObject* self) { return unbox<Peak>(self); }

PyObject* get_scan(PyObject* self, void*) { return PyLong_FromUnsignedLong(p(self).scan); }
PyObject* get_tof(PyObject* self, void*) { return PyLong_FromUnsignedLong(p(self).tof); }
PyObject* get_intensity(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(p(self).intensity);
}

PyObject* peak_repr(PyObject* self) {
  const Peak& v = p(self);
  return str("Peak(scan=" + std::to_string(v.scan) + ", tof=" + std::to_string(v.tof) +
             ", intensity=" + std::to_string(v.intensity) + ")");
}

PyGetSetDef getset[] = {
    {"scan", get_scan, nullptr, nullptr, nullptr},
    {"tof", get_tof, nullptr, nullptr, nullptr},
    {"intensity", get_intensity, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<Peak>)},
    {Py_tp_repr, reinterpret_cast<void*>(peak_repr)},
    {Py_tp_getset, getset},
    {0, nullptr},
};

PyType_Spec spec = {"velmora.Peak", sizeof(Boxed<Peak>), 0, kNoInitFlags, slots};

PyObject* decode_peaks(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* frame_obj = one_arg(args, kwargs, "Reader.decode_peaks", "frame");
  if (!frame_obj) return nullptr;
  // Only a Frame instance is accepted; anything else raises TypeError with the 'frame' note.
  if (!arg_instance(frame_obj, frame_type(), "Frame", "frame")) return nullptr;
  // The argument tuple keeps the Frame alive for the whole call.
  const types::Frame& record = unbox<types::Frame>(frame_obj);
  // The lambda captures the record by reference, which holds because the call finishes before
  // decode_peaks returns.
  auto peaks = call_reader(self, [&record](reader::Reader& r) { return r.decode_peaks(record); });
  if (!peaks) return nullptr;

  // The Reader lock is released by now; build one object per peak.
  PyTypeObject* type = peak_type();
  if (!type) return nullptr;
  // The allocation slot is looked up once and used for every peak instead of going through box().
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (!alloc) return nullptr;
  Ref list(PyList_New(static_cast<Py_ssize_t>(peaks->size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < peaks->size(); ++i) {
    PyObject* item = alloc(type, 0);
    if (!item) return nullptr;
    // Placement new copies each Peak into the object's storage, which boxed_dealloc<Peak> later
    // destroys.
    new (&reinterpret_cast<Boxed<Peak>*>(item)->value) Peak((*peaks)[i]);
    // PyList_SetItem takes over `item` even on failure; an early return drops the list and every
    // peak already stored.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace

// The type is built on the first successful call and then kept in the static slot.
PyTypeObject* peak_type() {
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

// decode_peaks takes keywords, so it is cast through void(*)() to PyCFunction as METH_KEYWORDS
// requires.
PyMethodDef reader_peak_methods[] = {
    {"decode_peaks", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode_peaks)),
     METH_VARARGS | METH_KEYWORDS, "decode_peaks($self, frame)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace py
