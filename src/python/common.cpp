/*
 * Helpers shared by every class of the binding: raising RuntimeError, converting single arguments,
 * making new Python values and building each heap type once. Each arg_* converter returns false
 * with an exception set and the note from add_argument_note attached, so callers just return
 * nullptr. Their input usually comes from one_arg as a reference borrowed from the argument tuple
 * or dict.
 */
#include "common.hpp"

#include <climits>

namespace py {

PyObject* runtime_error(const std::string& message) {
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  return nullptr;
}

PyObject* to_py_err(const error::Error& e) {
  std::string message = e.message();
  // Decoding with "replace" turns invalid UTF-8 in the message into U+FFFD instead of failing; if
  // decoding still fails, its own exception is the one left set.
  Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                "replace"));
  if (!text) return nullptr;
  PyErr_SetObject(PyExc_RuntimeError, text.get());
  return nullptr;
}

void add_argument_note(const char* name) {
  PyObject *type, *value, *tb;
  // Fetching clears the pending exception, so add_note runs with none set; normalizing makes
  // `value` an exception instance that has add_note, and Restore then puts all three back.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    std::string note = std::string("while processing '") + name + "'";
    Ref result(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    if (!result) {
      // Keep the original exception rather than the failure to annotate it.
      PyErr_Clear();
    }
  }
  PyErr_Restore(type, value, tb);
}

bool arg_u32(PyObject* obj, const char* name, uint32_t* out) {
  Ref index;
  PyObject* number = obj;
  // Non-int objects go through __index__, so a float raises TypeError while an object that defines
  // __index__ is accepted.
  if (!PyLong_Check(obj)) {
    index = Ref(PyNumber_Index(obj));
    if (!index) {
      add_argument_note(name);
      return false;
    }
    number = index.get();
  }
  long long v = PyLong_AsLongLong(number);
  if (v == -1 && PyErr_Occurred()) {
    add_argument_note(name);
    return false;
  }
  // Only 0 to 4294967295 pass: -1 and 4294967296 both raise OverflowError here, while values
  // beyond long long were already refused by PyLong_AsLongLong above.
  if (v < 0 || v > 0xFFFFFFFFll) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    add_argument_note(name);
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

bool arg_f64(PyObject* obj, const char* name, double* out) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    add_argument_note(name);
    return false;
  }
  *out = v;
  return true;
}

bool arg_str(PyObject* obj, const char* name, std::string* out) {
  if (!PyUnicode_Check(obj)) {
    Ref type_name(PyType_GetName(Py_TYPE(obj)));
    if (type_name) {
      PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'str'", type_name.get());
    }
    add_argument_note(name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!utf8) {
    add_argument_note(name);
    return false;
  }
  out->assign(utf8, static_cast<size_t>(size));
  return true;
}

bool arg_instance(PyObject* obj, PyTypeObject* type, const char* class_name, const char* name) {
  if (!type) return false;
  int ok = PyObject_TypeCheck(obj, type);
  if (ok) return true;
  Ref type_name(PyType_GetName(Py_TYPE(obj)));
  if (type_name) {
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", type_name.get(),
                 class_name);
  }
  add_argument_note(name);
  return false;
}

PyObject* one_arg(PyObject* args, PyObject* kwargs, const char* fname, const char* name) {
  char* kwlist[] = {const_cast<char*>(name), nullptr};
  // The part after ':' names the method in the interpreter's parse errors.
  std::string format = std::string("O:") + fname;
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), kwlist, &obj)) return nullptr;
  return obj;
}

PyObject* str(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* u64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

PyObject* f64(double v) { return PyFloat_FromDouble(v); }

PyTypeObject* type_once(PyTypeObject** slot, PyType_Spec* spec) {
  if (!*slot) *slot = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
  return *slot;
}

}  // namespace py
