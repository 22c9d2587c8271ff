// The Python Reader object and the calling protocol of its methods.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "calibration.hpp"
#include "common.hpp"
#include "reader.hpp"

namespace py {

struct ReaderObject {
  PyObject_HEAD std::string bundle_dir;
  std::mutex mutex;
  // The thread holding `mutex`, so that a call back from that same thread is
  // told apart from another thread that has to wait.
  std::atomic<std::thread::id> holder{};
  bool poisoned = false;
  std::optional<reader::Reader> inner;
  std::optional<calibration::BundleCalibration> calibration_cache;
};

inline ReaderObject* as_reader(PyObject* self) { return reinterpret_cast<ReaderObject*>(self); }

// Exclusive access to the wrapped reader. An exception that escapes while a
// lock is held poisons the Reader for good.
class LockedReader {
 public:
  explicit LockedReader(ReaderObject* owner)
      : owner_(owner),
        lock_(owner->mutex, std::try_to_lock),
        exceptions_(std::uncaught_exceptions()) {}
  LockedReader(LockedReader&&) noexcept = default;
  ~LockedReader() {
    if (lock_.owns_lock()) {
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned = true;
      owner_->holder = std::thread::id();
    }
  }
  reader::Reader& operator*() const { return *owner_->inner; }
  reader::Reader* operator->() const { return &*owner_->inner; }
  ReaderObject* owner() const { return owner_; }
  void unlock() {
    owner_->holder = std::thread::id();
    lock_.unlock();
  }
  bool owns_lock() const { return lock_.owns_lock(); }

 private:
  friend std::optional<LockedReader> locked_inner(ReaderObject*);
  ReaderObject* owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// Takes the Reader's mutex; on failure raises RuntimeError ("reader lock
// poisoned", or a re-entrant call from the same thread) and returns nothing.
std::optional<LockedReader> locked_inner(ReaderObject* self);

// Raises the exception for an unexpected internal fault and poisons the Reader.
PyObject* internal_fault(ReaderObject* self, const std::exception* e);

// The calling protocol: take the mutex, run `op` on the reader, release the
// mutex, and hand back the value -- or nothing, with the Python exception set.
template <class Op>
auto call_reader(PyObject* self, Op&& op)
    -> std::optional<typename std::invoke_result_t<Op, reader::Reader&>::value_type> {
  ReaderObject* r = as_reader(self);
  auto locked = locked_inner(r);
  if (!locked) return std::nullopt;
  try {
    auto result = op(**locked);
    locked->unlock();
    if (!result) {
      to_py_err(result.error());
      return std::nullopt;
    }
    return std::move(*result);
  } catch (const std::exception& e) {
    locked->unlock();
    internal_fault(r, &e);
    return std::nullopt;
  }
}

}  // namespace py
