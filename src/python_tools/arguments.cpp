/*
 * Turns Python arguments of the engine binding into engine values, and engine failures into Python
 * exceptions. to_query reads each optional key through dict_item, which treats a missing key and
 * None alike, then fills the matching optional field of the Query through pair_f64, pair_u32,
 * arg_u32 or a Buffer. Buffer holds a C-contiguous view checked against an element kind from
 * format_kind and an item size, and releases it on destruction. Every converter returns false or
 * nullptr with a Python exception set; failed tuple parses pass the key name to add_argument_note.
 */
#include "arguments.hpp"

#include <cmath>
#include <cstring>

#include "signal_watch.hpp"

namespace py {
namespace {

// Reads `key` of a dict: nullptr when absent or None (no error), the
// borrowed value otherwise; -1 on error.
int dict_item(PyObject* dict, const char* key, PyObject** out) {
  // The key is made into a str on each call; a failed allocation is reported as -1.
  Ref name(PyUnicode_FromString(key));
  if (!name) return -1;
  // This returns a borrowed reference, and null with no error for a missing key, so PyErr_Occurred
  // tells a real failure from absence.
  PyObject* value = PyDict_GetItemWithError(dict, name.get());
  if (!value) {
    *out = nullptr;
    return PyErr_Occurred() ? -1 : 0;
  }
  *out = value == Py_None ? nullptr : value;
  return 0;
}

bool pair_f64(PyObject* obj, const char* key, engine::Range<double>* out) {
  // The "dd" format takes a two-item tuple of numbers; for example (1.5, 3.0) gives low 1.5 and
  // high 3.0.
  if (!PyArg_ParseTuple(obj, "dd", &out->low, &out->high)) {
    add_argument_note(key);
    return false;
  }
  return true;
}

bool pair_u32(PyObject* obj, const char* key, engine::Range<uint32_t>* out) {
  PyObject *lo, *hi;
  if (!PyArg_ParseTuple(obj, "OO", &lo, &hi)) {
    add_argument_note(key);
    return false;
  }
  // low is converted first, so an invalid low is reported before high is looked at.
  return arg_u32(lo, key, &out->low) && arg_u32(hi, key, &out->high);
}

// Element kinds of the buffer protocol's formats (with an optional byte-order
// prefix): unsigned, signed or floating, by size.
char format_kind(const char* format) {
  if (!format) return 'B';
  char c = format[0];
  // Only the '@', '=' and '<' prefixes are skipped, so "<d" gives 'd' and then 'f', while '>' or
  // '!' formats fall to '?' and are rejected.
  if (c == '@' || c == '=' || c == '<') c = format[1];
  // The kind comes from the letter alone; the byte size is checked separately against itemsize,
  // since for example 'L' may be 4 or 8 bytes.
  switch (c) {
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q':
    case 'N':
      return 'u';
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q':
    case 'n':
      return 'i';
    case 'f':
    case 'd':
      return 'f';
    default:
      return '?';
  }
}

}  // namespace

Buffer::~Buffer() {
  // The view is released only if get acquired it.
  if (held_) PyBuffer_Release(&view_);
}

bool Buffer::get(PyObject* obj, const char* name, char kind, size_t itemsize, bool writable) {
  const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
  if (PyObject_GetBuffer(obj, &view_, flags) < 0) {
    add_argument_note(name);
    return false;
  }
  // This is set right after acquisition, so a view rejected below is still released by the
  // destructor.
  held_ = true;
  // A numpy uint32 array (itemsize 4, format "I") passes get(…, 'u', 4). An int64 array there
  // fails with "expected a one-dimensional array of uint32". A zero-dimensional view is not
  // rejected by this check.
  if (view_.ndim > 1 || static_cast<size_t>(view_.itemsize) != itemsize ||
      format_kind(view_.format) != kind) {
    PyErr_Format(PyExc_TypeError, "%s: expected a one-dimensional array of %s%d", name,
                 kind == 'u'   ? "uint"
                 : kind == 'i' ? "int"
                               : "float",
                 static_cast<int>(itemsize * 8));
    return false;
  }
  return true;
}

// Only fields whose keys are present and not None are written. On a failure the Query may be left
// partly filled.
bool to_query(PyObject* dict, engine::Query* q) {
  if (!PyDict_Check(dict)) {
    PyErr_SetString(PyExc_TypeError, "query: expected a dict");
    return false;
  }
  PyObject* v;
  if (dict_item(dict, "frames", &v) < 0) return false;
  if (v) {
    Buffer b;
    if (!b.get(v, "frames", 'u', 4)) return false;
    auto ids = b.values<uint32_t>();
    // The ids are copied out of the buffer before b releases it at the end of the block.
    q->frames.emplace(ids.begin(), ids.end());
  }
  if (dict_item(dict, "rt", &v) < 0) return false;
  if (v && !pair_f64(v, "rt", &q->rt.emplace())) return false;
  if (dict_item(dict, "msms_types", &v) < 0) return false;
  if (v) {
    // PySequence_Fast accepts any sequence as a list or tuple, and each item must pass arg_u32.
    Ref seq(PySequence_Fast(v, "msms_types: expected a sequence"));
    if (!seq) return false;
    auto& types = q->msms_types.emplace();
    const Py_ssize_t n = PySequence_Size(seq.get());
    if (n < 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item(PySequence_GetItem(seq.get(), i));
      uint32_t t;
      if (!item || !arg_u32(item.get(), "msms_types", &t)) return false;
      types.push_back(t);
    }
  }
  if (dict_item(dict, "scans", &v) < 0) return false;
  if (v && !pair_u32(v, "scans", &q->scans.emplace())) return false;
  if (dict_item(dict, "inv_mobility", &v) < 0) return false;
  if (v && !pair_f64(v, "inv_mobility", &q->inv_mobility.emplace())) return false;
  if (dict_item(dict, "tof", &v) < 0) return false;
  if (v && !pair_u32(v, "tof", &q->tof.emplace())) return false;
  if (dict_item(dict, "mz", &v) < 0) return false;
  if (v && !pair_f64(v, "mz", &q->mz.emplace())) return false;
  if (dict_item(dict, "min_intensity", &v) < 0) return false;
  // min_intensity is written straight into the Query, not into an optional.
  if (v && !arg_u32(v, "min_intensity", &q->min_intensity)) return false;
  if (dict_item(dict, "precursors", &v) < 0) return false;
  if (v) {
    Buffer b;
    if (!b.get(v, "precursors", 'i', 8)) return false;
    auto ids = b.values<int64_t>();
    q->precursors.emplace(ids.begin(), ids.end());
  }
  if (dict_item(dict, "isolation_mz", &v) < 0) return false;
  if (v && !pair_f64(v, "isolation_mz", &q->isolation_mz.emplace())) return false;
  return true;
}

// Names are appended to out, which is not cleared first. An unknown name raises ValueError and
// leaves earlier columns appended.
bool to_columns(PyObject* obj, std::vector<engine::Column>* out) {
  Ref seq(PySequence_Fast(obj, "columns: expected a sequence of column names"));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Size(seq.get());
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(seq.get(), i));
    std::string name;
    if (!item || !arg_str(item.get(), "columns", &name)) return false;
    auto column = engine::column_from_name(name);
    if (!column) {
      PyErr_Format(PyExc_ValueError, "columns: unknown column '%s'", name.c_str());
      return false;
    }
    out->push_back(*column);
  }
  return true;
}

PyObject* engine_error(const engine::Error& e) {
  switch (e.kind()) {
    case engine::Error::Kind::Bundle: {
      const std::string message = e.message();
      Ref text(
          PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
      if (text) PyErr_SetObject(PyExc_RuntimeError, text.get());
      return nullptr;
    }
    case engine::Error::Kind::OutOfMemory:
      return PyErr_NoMemory();
    case engine::Error::Kind::UnknownFrame:
      PyErr_SetString(PyExc_ValueError, e.message().c_str());
      return nullptr;
    case engine::Error::Kind::Precursor:
      return runtime_error(e.message());
    case engine::Error::Kind::Interrupted:
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      return nullptr;
  }
  return nullptr;
}

PyObject* engine_error(const engine::Error& e, SignalWatch& watch) {
  // An interruption is re-raised as whatever the signal watch caught, instead of a bare
  // KeyboardInterrupt.
  if (e.kind() == engine::Error::Kind::Interrupted) return watch.raise();
  return engine_error(e);
}

PyObject* internal_fault(const std::exception& e) {
  PyErr_Format(PyExc_SystemError, "internal fault: %s", e.what());
  return nullptr;
}

bool set_item(PyObject* dict, const char* key, Ref value) {
  // A null value means its builder already set an exception. PyDict_SetItemString adds its own
  // reference, and the Ref drops the one passed in.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyObject* skipped_dict(const std::map<uint32_t, std::string>& skipped) {
  Ref out(PyDict_New());
  if (!out) return nullptr;
  // std::map iterates by ascending frame id, so the dict's keys are inserted in that order.
  for (const auto& [id, message] : skipped) {
    Ref key(u64(id));
    Ref text(str(message));
    if (!key || !text || PyDict_SetItem(out.get(), key.get(), text.get()) < 0) return nullptr;
  }
  return out.release();
}

}  // namespace py
