// Ctrl-C during an engine call that runs with the interpreter lock released.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "common.hpp"
#include "engine/engine.hpp"

namespace py {

// The engine asks between frames whether to stop. Whenever the calling
// thread asks (at most every 50 ms) it takes the interpreter lock briefly
// and runs the signal handlers; an exception they raise (KeyboardInterrupt)
// stops the call and is raised again once the call has returned.
class SignalWatch {
 public:
  SignalWatch() = default;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Makes `options` ask this watch; it must outlive the engine call.
  void attach(engine::Options& options) {
    options.interrupted = [this] { return stop_requested(); };
  }

  // True when the call must stop. Called from any worker thread.
  bool stop_requested() {
    if (stopped_.load(std::memory_order_relaxed)) return true;
    if (std::this_thread::get_id() != caller_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(50)) return false;
    last_ = now;
    PyGILState_STATE state = PyGILState_Ensure();
    if (PyErr_CheckSignals() < 0) {
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      type_ = Ref(type);
      value_ = Ref(value);
      traceback_ = Ref(traceback);
      stopped_ = true;
    }
    PyGILState_Release(state);
    return stopped_;
  }

  // Raises the exception the handlers raised (KeyboardInterrupt if none was
  // kept); returns nullptr.
  PyObject* raise() {
    if (type_) {
      PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    } else {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
    return nullptr;
  }

 private:
  std::thread::id caller_ = std::this_thread::get_id();
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::atomic<bool> stopped_ = false;
  Ref type_, value_, traceback_;
};

}  // namespace py
