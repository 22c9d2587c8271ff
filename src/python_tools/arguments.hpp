// Argument conversion of the engine binding: the query dict, column names,
// arrays read through the buffer protocol, and engine errors as exceptions.
#pragma once

#include <exception>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common.hpp"
#include "engine/engine.hpp"

namespace py {

// A contiguous one-dimensional buffer of a given element kind ('u' unsigned,
// 'i' signed, 'f' floating) and size, held until destruction.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();
  // False with an exception set when `obj` is not such a buffer (or, with
  // `writable`, one that cannot be written).
  bool get(PyObject* obj, const char* name, char kind, size_t itemsize, bool writable = false);
  void* data() const { return view_.buf; }
  template <class T>
  std::span<const T> values() const {
    return {static_cast<const T*>(view_.buf), static_cast<size_t>(view_.len) / sizeof(T)};
  }
  size_t size() const { return static_cast<size_t>(view_.len / view_.itemsize); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// The query dict (keys as velmora_tools passes them; absent or None means no
// filter). False with an exception set on a value of the wrong type.
bool to_query(PyObject* dict, engine::Query* q);
// A sequence of column names.
bool to_columns(PyObject* obj, std::vector<engine::Column>* out);

// Raises SystemError for an exception that escaped the core; returns nullptr.
PyObject* internal_fault(const std::exception& e);
// dict[key] = value; false with an exception set when value is null or the store fails.
bool set_item(PyObject* dict, const char* key, Ref value);
// {frame id: message} of the frames skipped as corrupt.
PyObject* skipped_dict(const std::map<uint32_t, std::string>& skipped);

// Raises the exception of an engine failure; returns nullptr.
PyObject* engine_error(const engine::Error& e);
class SignalWatch;
// The same, with an interruption raised as what `watch` caught.
PyObject* engine_error(const engine::Error& e, SignalWatch& watch);

}  // namespace py
