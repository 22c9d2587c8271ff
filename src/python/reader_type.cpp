// The Reader class: construction, repr, bundle_dir, compression_type, metadata().
#include <vector>

#include "classes.hpp"
#include "reader_object.hpp"
#include "text.hpp"

namespace py {

// Tries the Reader's mutex without waiting first. If it is taken, the holder field tells a call
// back in on this same thread, which fails with RuntimeError, from another thread, which is waited
// for. After the lock is taken, the holder is recorded and a poisoned Reader is refused. The
// result is nullopt with a Python exception set on any failure.
std::optional<LockedReader> locked_inner(ReaderObject* self) {
  std::optional<LockedReader> locked(std::in_place, self);
  if (!locked->owns_lock()) {
    if (self->holder.load() == std::this_thread::get_id()) {
      // A call back into the Reader from inside one of its own calls (for
      // example from a warning handler): waiting would never end.
      runtime_error("reader lock is held by a call in progress on this thread");
      return std::nullopt;
    }
    // Another thread holds the mutex and has let the interpreter run (a
    // warning handler doing I/O): wait for it without the interpreter lock.
    Py_BEGIN_ALLOW_THREADS locked->lock_.lock();
    Py_END_ALLOW_THREADS
  }
  // Recorded on every successful lock, so a later call from this thread that finds the mutex taken
  // is caught by the comparison above.
  self->holder = std::this_thread::get_id();
  // The mutex is unlocked before raising, so a poisoned Reader never stays locked by the refused
  // call.
  if (self->poisoned) {
    locked->unlock();
    runtime_error("reader lock poisoned");
    return std::nullopt;
  }
  return locked;
}

// Poisoning the Reader makes every later locked_inner call fail, so no call goes on with a bundle
// reader whose operation was cut short by an exception.
PyObject* internal_fault(ReaderObject* self, const std::exception* e) {
  self->poisoned = true;
  PyErr_Format(PyExc_SystemError, "internal fault: %s", e ? e->what() : "unknown");
  return nullptr;
}

namespace {

// The bundle is opened before the Python object is allocated, so a failed open leaves nothing to
// free. An exception escaping open becomes SystemError without poisoning, since there is no object
// yet.
PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* path_obj = one_arg(args, kwargs, "Reader.__new__", "path");
  if (!path_obj) return nullptr;
  std::string path;
  if (!arg_str(path_obj, "path", &path)) return nullptr;

  std::optional<reader::Reader> opened;
  try {
    auto r = reader::Reader::open(path);
    if (!r) return to_py_err(r.error());
    opened.emplace(std::move(*r));
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "internal fault: %s", e.what());
    return nullptr;
  }

  // tp_alloc gives raw memory, so each C++ field is built with placement new; reader_dealloc must
  // destroy exactly these fields.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (!obj) return nullptr;
  ReaderObject* self = as_reader(obj);
  new (&self->bundle_dir) std::string(std::move(path));
  new (&self->mutex) std::mutex();
  new (&self->holder) std::atomic<std::thread::id>();
  self->poisoned = false;
  new (&self->inner) std::optional<reader::Reader>(std::move(opened));
  new (&self->calibration_cache) std::optional<calibration::BundleCalibration>();
  return obj;
}

// Fields are destroyed in reverse order of construction, then the memory goes back through the
// type's own tp_free.
void reader_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  ReaderObject* self = as_reader(obj);
  self->calibration_cache.~optional();
  self->inner.~optional();
  self->holder.~atomic();
  self->mutex.~mutex();
  self->bundle_dir.~basic_string();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(obj);
  // Instances of a heap type hold a reference to their type, which is dropped last, after the
  // memory is freed.
  Py_DECREF(type);
}

PyObject* reader_repr(PyObject* self) {
  return str("Reader(bundle_dir=" + text::quoted(as_reader(self)->bundle_dir) + ")");
}

PyObject* get_bundle_dir(PyObject* self, void*) { return str(as_reader(self)->bundle_dir); }

PyObject* get_compression_type(PyObject* self, void*) {
  auto value = call_reader(
      self, [](reader::Reader& r) -> reader::Result<uint32_t> { return r.compression_type(); });
  // A failed call_reader leaves the Python exception to propagate as nullptr.
  if (!value) return nullptr;
  return PyLong_FromUnsignedLong(*value);
}

PyObject* metadata(PyObject* self, PyObject*) {
  auto m = call_reader(self, [](reader::Reader& r) { return r.metadata(); });
  if (!m) return nullptr;
  return box(metadata_type(), std::move(*m));
}

PyGetSetDef reader_getset[] = {
    {"bundle_dir", get_bundle_dir, nullptr, nullptr, nullptr},
    {"compression_type", get_compression_type, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef reader_own_methods[] = {
    {"metadata", metadata, METH_NOARGS, "metadata($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The Reader's methods, gathered from the class families.
PyMethodDef* build_method_table() {
  // The table is filled once, on the first call. Python keeps the returned pointer, so the vector
  // is never touched again after that.
  static std::vector<PyMethodDef> table;
  if (!table.empty()) return table.data();
  for (PyMethodDef* family :
       {reader_run_methods, reader_record_methods, reader_own_methods, reader_calibration_methods,
        reader_frame_methods, reader_peak_methods, reader_acquisition_methods}) {
    // Each family ends with an entry whose ml_name is null. Entries are copied up to it, and a
    // single terminating entry is appended after all families.
    for (PyMethodDef* d = family; d->ml_name; ++d) table.push_back(*d);
  }
  table.push_back({nullptr, nullptr, 0, nullptr});
  return table.data();
}

const char kReaderDoc[] =
    "Reader(path)\n"
    "--\n"
    "\n"
    "Open a `.d/` (TDF) bundle and read its metadata and peak data.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    Path to the `.d/` directory.";

}  // namespace

PyTypeObject* reader_type() {
  static PyTypeObject* type = nullptr;
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kReaderDoc)},
      {Py_tp_new, reinterpret_cast<void*>(reader_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(reader_repr)},
      {Py_tp_getset, reader_getset},
      {Py_tp_methods, nullptr},
      {0, nullptr},
  };
  static PyType_Spec spec = {"velmora.Reader", sizeof(ReaderObject), 0, kClassFlags, slots};
  // Index 5 is the Py_tp_methods entry. It must be filled before type_once builds the type, so
  // reordering the slots array breaks this.
  if (!type) slots[5].pfunc = build_method_table();
  return type_once(&type, &spec);
}

}  // namespace py
