// The Frame class and the Reader methods frame() and frames().
#include "classes.hpp"
#include "reader_object.hpp"
#include "text.hpp"
#include "types.hpp"

namespace py {
namespace {

using types::Frame;

// Borrows the Frame stored inside a Frame object; the reference is valid only while `self` is
// alive.
const Frame& f(PyObject* self) { return unbox<Frame>(self); }

PyObject* u32(uint32_t v) { return PyLong_FromUnsignedLong(v); }

PyObject* get_id(PyObject* self, void*) { return u32(f(self).id); }
PyObject* get_time(PyObject* self, void*) { return f64(f(self).time); }
PyObject* get_num_scans(PyObject* self, void*) { return u32(f(self).num_scans); }
PyObject* get_num_peaks(PyObject* self, void*) { return u32(f(self).num_peaks); }
PyObject* get_tims_id(PyObject* self, void*) { return u64(f(self).tims_id); }
PyObject* get_polarity_symbol(PyObject* self, void*) { return str(f(self).polarity_symbol); }
PyObject* get_scan_mode(PyObject* self, void*) { return u32(f(self).scan_mode); }
PyObject* get_msms_type(PyObject* self, void*) { return u32(f(self).msms_type); }
PyObject* get_mz_calibration_id(PyObject* self, void*) { return u32(f(self).mz_calibration_id); }
// Optional fields come back as None when the record has no value, otherwise as a float or int.
PyObject* get_accumulation_time(PyObject* self, void*) {
  return opt(f(self).accumulation_time, f64);
}
PyObject* get_summed_intensities(PyObject* self, void*) {
  return opt(f(self).summed_intensities, u64);
}
PyObject* get_max_intensity(PyObject* self, void*) { return opt(f(self).max_intensity, u64); }

// Only the exact strings "+" and "-" map to a word; any other stored value, empty included, reads
// as "unknown".
PyObject* get_polarity(PyObject* self, void*) {
  const std::string& symbol = f(self).polarity_symbol;
  if (symbol == "+") return str("positive");
  if (symbol == "-") return str("negative");
  return str("unknown");
}

PyObject* frame_repr(PyObject* self) {
  const Frame& v = f(self);
  return str("Frame(id=" + std::to_string(v.id) + ", time=" + text::format_fixed(v.time, 3) +
             ", num_scans=" + std::to_string(v.num_scans) + ", num_peaks=" +
             std::to_string(v.num_peaks) + ", msms_type=" + std::to_string(v.msms_type) + ")");
}

// Every entry has a null setter, so all attributes are read-only and assigning one raises
// AttributeError.
PyGetSetDef getset[] = {
    {"id", get_id, nullptr, nullptr, nullptr},
    {"time", get_time, nullptr, "Retention time in seconds.", nullptr},
    {"num_scans", get_num_scans, nullptr, nullptr, nullptr},
    {"num_peaks", get_num_peaks, nullptr, nullptr, nullptr},
    {"tims_id", get_tims_id, nullptr, nullptr, nullptr},
    {"polarity_symbol", get_polarity_symbol, nullptr,
     "`Frames.Polarity` as stored (`\"+\"` or `\"-\"`).", nullptr},
    {"scan_mode", get_scan_mode, nullptr, nullptr, nullptr},
    {"msms_type", get_msms_type, nullptr, nullptr, nullptr},
    {"mz_calibration_id", get_mz_calibration_id, nullptr, nullptr, nullptr},
    {"accumulation_time", get_accumulation_time, nullptr, nullptr, nullptr},
    {"summed_intensities", get_summed_intensities, nullptr, nullptr, nullptr},
    {"max_intensity", get_max_intensity, nullptr, nullptr, nullptr},
    {"polarity", get_polarity, nullptr, "Ion polarity read from `Frames.Polarity`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<Frame>)},
    {Py_tp_repr, reinterpret_cast<void*>(frame_repr)},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// kNoInitFlags forbids calling the class from Python, so Frame objects are only made from C++, as
// box() does in the methods below.
PyType_Spec spec = {"velmora.Frame", sizeof(Boxed<Frame>), 0, kNoInitFlags, slots};

PyObject* frame(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* id_obj = one_arg(args, kwargs, "Reader.frame", "id");
  if (!id_obj) return nullptr;
  uint32_t id;
  if (!arg_u32(id_obj, "id", &id)) return nullptr;
  // call_reader holds the Reader's mutex only while r.frame runs; an empty result means the Python
  // exception is already set.
  auto record = call_reader(self, [id](reader::Reader& r) { return r.frame(id); });
  if (!record) return nullptr;
  // box moves the record into the new object and returns nullptr with an exception if the type or
  // the allocation fails.
  return box(frame_type(), std::move(*record));
}

PyObject* frames(PyObject* self, PyObject*) {
  auto records = call_reader(self, [](reader::Reader& r) { return r.frames(); });
  if (!records) return nullptr;
  PyTypeObject* type = frame_type();
  if (!type) return nullptr;
  // The list is created with empty slots and filled in order; on an early return the Ref drops it
  // together with the items already stored.
  Ref list(PyList_New(static_cast<Py_ssize_t>(records->size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < records->size(); ++i) {
    PyObject* item = box(type, std::move((*records)[i]));
    if (!item) return nullptr;
    // PyList_SetItem takes over `item` even when it fails, so no extra release is needed.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace

PyTypeObject* frame_type() {
  // The static slot keeps the type once type_once has built it; a failed build leaves it null, so
  // the next call tries again.
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

// frame takes keyword arguments, so its three-parameter pointer is cast through void(*)() to the
// PyCFunction type that METH_KEYWORDS expects.
PyMethodDef reader_frame_methods[] = {
    {"frame", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(frame)),
     METH_VARARGS | METH_KEYWORDS, "frame($self, id)\n--\n\n"},
    {"frames", frames, METH_NOARGS, "frames($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace py
