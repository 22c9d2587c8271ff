// Shared pieces of the binding: owned references, error conversion,
// argument conversion and the boxing of plain records into heap-type objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace py {

// An owned (strong) reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Raises RuntimeError with the error's message; returns nullptr.
PyObject* to_py_err(const error::Error& e);
// Raises RuntimeError with `message`; returns nullptr.
PyObject* runtime_error(const std::string& message);

// Adds the note "while processing '{name}'" to the exception being raised.
void add_argument_note(const char* name);

// Argument conversion; on failure an exception is set (with the note) and
// false is returned.
bool arg_u32(PyObject* obj, const char* name, uint32_t* out);
bool arg_f64(PyObject* obj, const char* name, double* out);
bool arg_str(PyObject* obj, const char* name, std::string* out);
// Checks that `obj` is an instance of `type` (named `class_name` in the message).
bool arg_instance(PyObject* obj, PyTypeObject* type, const char* class_name, const char* name);

// Parses exactly one required argument, positional or keyword.
// `fname` names the method in the interpreter's messages ("Reader.frame").
PyObject* one_arg(PyObject* args, PyObject* kwargs, const char* fname, const char* name);

// New Python values.
PyObject* str(std::string_view s);
PyObject* u64(uint64_t v);
PyObject* f64(double v);
template <class T>
PyObject* opt(const std::optional<T>& v, PyObject* (*make)(T)) {
  if (!v) Py_RETURN_NONE;
  return make(*v);
}
inline PyObject* opt_str(const std::optional<std::string>& v) {
  if (!v) Py_RETURN_NONE;
  return str(*v);
}

// A heap-type object that holds one C++ value.
template <class T>
struct Boxed {
  PyObject_HEAD
  T value;
};

template <class T>
T& unbox(PyObject* obj) {
  return reinterpret_cast<Boxed<T>*>(obj)->value;
}

// Allocates an instance of `type` holding `value`; nullptr with an exception set on failure.
template <class T>
PyObject* box(PyTypeObject* type, T value) {
  if (!type) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (!obj) return nullptr;
  new (&reinterpret_cast<Boxed<T>*>(obj)->value) T(std::move(value));
  return obj;
}

template <class T>
void boxed_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  reinterpret_cast<Boxed<T>*>(obj)->value.~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(obj);
  Py_DECREF(type);
}

// Creates a heap type from its spec once per process and keeps it.
// Returns a borrowed reference, or nullptr with an exception set.
PyTypeObject* type_once(PyTypeObject** slot, PyType_Spec* spec);

// Flags shared by every class: final, no instance dict or weak references,
// not tracked by the cyclic collector.
constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT;
constexpr unsigned long kNoInitFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

}  // namespace py
