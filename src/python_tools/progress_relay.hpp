// Progress of a long call, reported to a Python callable from the threads
// that work with the interpreter lock released.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "common.hpp"

namespace py {

// Calls the Python progress callable at most every 100 ms (and once at the
// end) from whichever thread writes; an exception it raises stops the
// conversion and is raised again on the calling thread. Ctrl-C is noticed
// whenever the writer runs on the calling thread.
class ProgressRelay {
 public:
  explicit ProgressRelay(PyObject* callable) : callable_(callable) {}

  bool operator()(uint64_t done, uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    const bool main = std::this_thread::get_id() == caller_;
    if (!callable_ && !main) return true;
    if (done < total && now - last_ < std::chrono::milliseconds(100)) return true;
    last_ = now;
    PyGILState_STATE state = PyGILState_Ensure();
    bool ok = true;
    if (main && PyErr_CheckSignals() < 0) ok = false;
    if (ok && callable_) {
      PyObject* result =
          PyObject_CallFunction(callable_, "KK", static_cast<unsigned long long>(done),
                                static_cast<unsigned long long>(total));
      ok = result != nullptr;
      Py_XDECREF(result);
    }
    if (!ok) {
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      type_ = Ref(type);
      value_ = Ref(value);
      traceback_ = Ref(traceback);
    }
    PyGILState_Release(state);
    return ok;
  }

  // Sets the exception kept from the callable; false when there is none.
  bool restore() {
    if (!type_) return false;
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    return true;
  }

 private:
  PyObject* callable_;
  std::thread::id caller_ = std::this_thread::get_id();
  std::chrono::steady_clock::time_point last_{};
  Ref type_, value_, traceback_;
};

}  // namespace py
