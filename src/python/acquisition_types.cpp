// The acquisition-table classes (PASEF, DIA, PRM) and the Reader methods that query them.
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "classes.hpp"
#include "reader_object.hpp"
#include "types.hpp"

namespace py {
namespace {

// Python values of the record fields.
PyObject* value(uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* value(double v) { return f64(v); }
PyObject* value(const std::string& v) { return str(v); }
// An empty optional field reads as None; a filled one is converted by the overload for its inner
// type.
template <class T>
PyObject* value(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return value(*v);
}

// A read-only attribute that converts one field of the boxed record on every read.
template <class Record, auto Field>
PyObject* get(PyObject* self, void*) {
  // Field is a pointer to a data member, so `.*Field` reads that member of the boxed record. The
  // overload of value() chosen by the member's C++ type does the conversion.
  return value(unbox<Record>(self).*Field);
}

template <class Record, auto Field>
constexpr PyGetSetDef attr(const char* name) {
  // No setter is given, so Python can read the attribute but not assign it; there is no docstring
  // and no closure.
  return {name, get<Record, Field>, nullptr, nullptr, nullptr};
}

// Ends each PyGetSetDef array; the C API stops at the first entry whose name is null.
constexpr PyGetSetDef kEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};

// A new list holding one new object of `type` per record, in order.
template <class T>
PyObject* list_of(PyTypeObject* type, const std::vector<T>& records) {
  // A null type, as when building the type failed, is passed on as a null result.
  if (!type) return nullptr;
  // Until release(), the list is held by `list`, so an early error return never hands a partly
  // filled list to the caller.
  Ref list(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    PyObject* item = box(type, records[i]);
    if (!item) return nullptr;
    // Steals the item, also on failure.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) < 0) return nullptr;
  }
  // Hands the list's reference to the caller.
  return list.release();
}

using types::DiaFrameWindows;
using types::DiaWindow;
using types::PasefMsMsInfo;
using types::Precursor;
using types::PrmMsMsInfo;
using types::PrmTarget;

// Attribute table for velmora.Precursor. Each entry converts its field on every read, using the
// field's C++ type, so optional fields read as None when empty.
PyGetSetDef precursor_getset[] = {
    attr<Precursor, &Precursor::id>("id"),
    attr<Precursor, &Precursor::largest_peak_mz>("largest_peak_mz"),
    attr<Precursor, &Precursor::average_mz>("average_mz"),
    attr<Precursor, &Precursor::monoisotopic_mz>("monoisotopic_mz"),
    attr<Precursor, &Precursor::charge>("charge"),
    attr<Precursor, &Precursor::scan_number>("scan_number"),
    attr<Precursor, &Precursor::intensity>("intensity"),
    attr<Precursor, &Precursor::parent_frame_id>("parent_frame_id"),
    kEnd,
};

// Attribute table for velmora.PrmTarget, built the same way as the Precursor table.
PyGetSetDef prm_target_getset[] = {
    attr<PrmTarget, &PrmTarget::id>("id"),
    attr<PrmTarget, &PrmTarget::external_id>("external_id"),
    attr<PrmTarget, &PrmTarget::time>("time"),
    attr<PrmTarget, &PrmTarget::one_over_k0>("one_over_k0"),
    attr<PrmTarget, &PrmTarget::monoisotopic_mz>("monoisotopic_mz"),
    attr<PrmTarget, &PrmTarget::charge>("charge"),
    attr<PrmTarget, &PrmTarget::description>("description"),
    kEnd,
};

// Attribute table for velmora.PasefMsMsInfo. Its precursor_id can be passed to Reader.precursor.
PyGetSetDef pasef_msms_info_getset[] = {
    attr<PasefMsMsInfo, &PasefMsMsInfo::frame_id>("frame_id"),
    attr<PasefMsMsInfo, &PasefMsMsInfo::scan_num_begin>("scan_num_begin"),
    attr<PasefMsMsInfo, &PasefMsMsInfo::scan_num_end>("scan_num_end"),
    attr<PasefMsMsInfo, &PasefMsMsInfo::isolation_mz>("isolation_mz"),
    attr<PasefMsMsInfo, &PasefMsMsInfo::isolation_width>("isolation_width"),
    attr<PasefMsMsInfo, &PasefMsMsInfo::collision_energy>("collision_energy"),
    attr<PasefMsMsInfo, &PasefMsMsInfo::precursor_id>("precursor_id"),
    kEnd,
};

// Attribute table for velmora.PrmMsMsInfo. Its target_id can be passed to Reader.prm_target.
PyGetSetDef prm_msms_info_getset[] = {
    attr<PrmMsMsInfo, &PrmMsMsInfo::frame_id>("frame_id"),
    attr<PrmMsMsInfo, &PrmMsMsInfo::scan_num_begin>("scan_num_begin"),
    attr<PrmMsMsInfo, &PrmMsMsInfo::scan_num_end>("scan_num_end"),
    attr<PrmMsMsInfo, &PrmMsMsInfo::isolation_mz>("isolation_mz"),
    attr<PrmMsMsInfo, &PrmMsMsInfo::isolation_width>("isolation_width"),
    attr<PrmMsMsInfo, &PrmMsMsInfo::collision_energy>("collision_energy"),
    attr<PrmMsMsInfo, &PrmMsMsInfo::target_id>("target_id"),
    kEnd,
};

PyGetSetDef dia_window_getset[] = {
    attr<DiaWindow, &DiaWindow::window_group>("window_group"),
    attr<DiaWindow, &DiaWindow::scan_num_begin>("scan_num_begin"),
    attr<DiaWindow, &DiaWindow::scan_num_end>("scan_num_end"),
    attr<DiaWindow, &DiaWindow::isolation_mz>("isolation_mz"),
    attr<DiaWindow, &DiaWindow::isolation_width>("isolation_width"),
    attr<DiaWindow, &DiaWindow::collision_energy>("collision_energy"),
    kEnd,
};

// The windows are kept as records; every read builds a new list of new objects.
PyObject* get_windows(PyObject* self, void*) {
  return list_of(dia_window_type(), unbox<DiaFrameWindows>(self).windows);
}

// The windows attribute goes through get_windows instead of attr, because a vector of records
// needs a list of objects rather than one value.
PyGetSetDef dia_frame_windows_getset[] = {
    attr<DiaFrameWindows, &DiaFrameWindows::frame_id>("frame_id"),
    attr<DiaFrameWindows, &DiaFrameWindows::window_group>("window_group"),
    {"windows", get_windows, nullptr, nullptr, nullptr},
    kEnd,
};

template <class Record>
PyTypeObject* record_type(PyTypeObject** slot, const char* name, PyGetSetDef* getset) {
  // After the first call, the type cached in the caller's function-local static is returned.
  if (*slot) return *slot;
  // One slot table per record type, kept for the life of the process with its type.
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("")},
      {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<Record>)},
      {Py_tp_getset, getset},
      {0, nullptr},
  };
  // These statics are initialized on the first call for each Record, so the name and getset of
  // that first call are the ones kept. Each Record here is used by only one *_type function, which
  // always passes the same arguments.
  static PyType_Spec spec = {name, sizeof(Boxed<Record>), 0, kNoInitFlags, slots};
  return type_once(slot, &spec);
}

// Reader methods: one unsigned 32-bit argument, one core call, a new result.

template <class Op>
auto query(PyObject* self, PyObject* args, PyObject* kwargs, const char* fname,
           const char* arg_name, Op op) {
  using Value = typename std::invoke_result_t<Op, reader::Reader&, uint32_t>::value_type;
  // Value is the value_type of what op returns. An empty optional means the call failed at
  // argument parsing, id conversion or the reader call; the caller then returns null.
  std::optional<Value> none;
  PyObject* arg = one_arg(args, kwargs, fname, arg_name);
  if (!arg) return none;
  uint32_t id;
  if (!arg_u32(arg, arg_name, &id)) return none;
  // The id parsed above is captured by reference, and the core call goes through call_reader.
  return call_reader(self, [&](reader::Reader& r) { return op(r, id); });
}

template <class T>
PyObject* optional_object(PyTypeObject* type, std::optional<std::optional<T>> answer) {
  // An empty outer optional means the query failed, so the result is null. An empty inner optional
  // means there is no record, so the result is None.
  if (!answer) return nullptr;
  if (!*answer) Py_RETURN_NONE;
  return box(type, std::move(**answer));
}

PyObject* precursor(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto answer = query(self, args, kwargs, "Reader.precursor", "precursor_id",
                      [](reader::Reader& r, uint32_t id) { return r.precursor(id); });
  // Moves the found record into a new velmora.Precursor object.
  return optional_object(precursor_type(), std::move(answer));
}

PyObject* prm_target(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto answer = query(self, args, kwargs, "Reader.prm_target", "target_id",
                      [](reader::Reader& r, uint32_t id) { return r.prm_target(id); });
  return optional_object(prm_target_type(), std::move(answer));
}

PyObject* dia_windows_for_frame(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto answer = query(self, args, kwargs, "Reader.dia_windows_for_frame", "frame_id",
                      [](reader::Reader& r, uint32_t id) { return r.dia_windows_for_frame(id); });
  return optional_object(dia_frame_windows_type(), std::move(answer));
}

PyObject* prm_msms_info_for_frame(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto answer = query(self, args, kwargs, "Reader.prm_msms_info_for_frame", "frame_id",
                      [](reader::Reader& r, uint32_t id) { return r.prm_msms_info_for_frame(id); });
  // A frame with no entries gives an empty list, not None.
  if (!answer) return nullptr;
  return list_of(prm_msms_info_type(), *answer);
}

PyObject* pasef_msms_info_for_frame(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto answer =
      query(self, args, kwargs, "Reader.pasef_msms_info_for_frame", "frame_id",
            [](reader::Reader& r, uint32_t id) { return r.pasef_msms_info_for_frame(id); });
  if (!answer) return nullptr;
  return list_of(pasef_msms_info_type(), *answer);
}

}  // namespace

// Builds the type on its first call and returns the same type object on every later call. list_of
// uses it for each element of DiaFrameWindows.windows.
PyTypeObject* dia_window_type() {
  static PyTypeObject* type = nullptr;
  return record_type<DiaWindow>(&type, "velmora.DiaWindow", dia_window_getset);
}

PyTypeObject* dia_frame_windows_type() {
  static PyTypeObject* type = nullptr;
  return record_type<DiaFrameWindows>(&type, "velmora.DiaFrameWindows", dia_frame_windows_getset);
}

PyTypeObject* pasef_msms_info_type() {
  static PyTypeObject* type = nullptr;
  return record_type<PasefMsMsInfo>(&type, "velmora.PasefMsMsInfo", pasef_msms_info_getset);
}

PyTypeObject* prm_msms_info_type() {
  static PyTypeObject* type = nullptr;
  return record_type<PrmMsMsInfo>(&type, "velmora.PrmMsMsInfo", prm_msms_info_getset);
}

PyTypeObject* prm_target_type() {
  static PyTypeObject* type = nullptr;
  return record_type<PrmTarget>(&type, "velmora.PrmTarget", prm_target_getset);
}

PyTypeObject* precursor_type() {
  static PyTypeObject* type = nullptr;
  return record_type<Precursor>(&type, "velmora.Precursor", precursor_getset);
}

namespace {

// Every method here takes one argument, by position or by keyword.
PyMethodDef one_arg_method(const char* name, PyObject* (*fn)(PyObject*, PyObject*, PyObject*),
                           const char* signature) {
  // The three-argument function is cast, through a generic function pointer, to the PyCFunction
  // type the table requires; METH_KEYWORDS makes Python call it with args and kwargs.
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
          METH_VARARGS | METH_KEYWORDS, signature};
}

}  // namespace

// The methods Reader exposes for acquisition tables. Each docstring holds only a text signature,
// marked by the "--" line.
PyMethodDef reader_acquisition_methods[] = {
    one_arg_method("precursor", precursor, "precursor($self, precursor_id)\n--\n\n"),
    one_arg_method("prm_target", prm_target, "prm_target($self, target_id)\n--\n\n"),
    one_arg_method("dia_windows_for_frame", dia_windows_for_frame,
                   "dia_windows_for_frame($self, frame_id)\n--\n\n"),
    one_arg_method("prm_msms_info_for_frame", prm_msms_info_for_frame,
                   "prm_msms_info_for_frame($self, frame_id)\n--\n\n"),
    one_arg_method("pasef_msms_info_for_frame", pasef_msms_info_for_frame,
                   "pasef_msms_info_for_frame($self, frame_id)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace py
