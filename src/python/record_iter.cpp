// The RecordIter class and the Reader method iter_records().
//
// Each stream has one detached record decode thread. It owns a source with a
// bundle reader of its own and the sending end of a small bounded channel, and
// never touches Python. The RecordIter owns the receiving end; __next__ waits
// on it with the interpreter lock released. When the RecordIter goes away,
// the thread's next send fails and the thread ends, closing its bundle.
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "channel.hpp"
#include "classes.hpp"
#include "json_bridge.hpp"
#include "mzml/mzml.hpp"
#include "reader_object.hpp"
#include "record_json.hpp"

namespace py {
namespace {

namespace cc = corvane_core;

// Finished records that may wait for the consumer.
constexpr std::size_t kLookAhead = 2;

struct EndOfRun {};
struct StreamError {
  std::string text;
};
using Message = std::variant<cc::types::SpectrumRecord, StreamError, EndOfRun>;

// The body of the record decode thread. Stops after the end of the run, after
// the first error, or at the first send that finds the consumer gone. An
// unexpected fault ends it without a last message, which the consumer
// reports as a lost result.
void decode_records(std::unique_ptr<mzml::OwnedTdfSource> owned,
                    channel::Sender<Message> sending) noexcept {
  // Locals are destroyed in reverse order: the source (and with it the bundle
  // reader) is closed before the sending end.
  channel::Sender<Message> sender = std::move(sending);
  std::unique_ptr<mzml::OwnedTdfSource> source = std::move(owned);
  try {
    auto spectra = source->iter_spectra();
    for (;;) {
      auto item = spectra->next();
      if (!item) {
        spectra.reset();
        (void)sender.send(EndOfRun{});
        break;
      }
      if (!item->has_value()) {
        (void)sender.send(StreamError{item->error().message()});
        break;
      }
      if (!sender.send(std::move(**item))) break;
    }
  } catch (...) {
  }
}

struct RecordIterObject {
  PyObject_HEAD std::mutex receiver_mutex;
  bool receiver_poisoned;
  std::optional<channel::Receiver<Message>> receiver;
  bool finished;
  // Held by __next__ for its whole run, the interpreter lock included.
  bool in_use;
};

RecordIterObject* as_iter(PyObject* obj) { return reinterpret_cast<RecordIterObject*>(obj); }

void record_iter_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  RecordIterObject* self = as_iter(obj);
  // Wakes a send that is waiting for room; queued records are dropped.
  self->receiver.~optional();
  self->receiver_mutex.~mutex();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(obj);
  Py_DECREF(type);
}

PyObject* set_item(PyObject* dict, const char* key, PyObject* value) {
  if (!value) return nullptr;
  Ref owned(value);
  Ref name(PyUnicode_FromString(key));
  if (!name) return nullptr;
  if (PyObject_SetItem(dict, name.get(), owned.get()) < 0) return nullptr;
  return dict;
}

PyObject* optional_float(const std::optional<double>& v) {
  if (!v) Py_RETURN_NONE;
  return PyFloat_FromDouble(*v);
}

// The record as a dict: scalar members through JSON text, peak arrays and the
// effective totals set directly (non-finite values stay floats there).
PyObject* record_to_dict(cc::types::SpectrumRecord record) {
  auto split = record_json::split_record(std::move(record));
  if (!split) return runtime_error(split.error().message());
  Ref dict(json_loads(split->scalars_json));
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  if (!set_item(d, "mz", float_list(std::span<const double>(split->mz)))) return nullptr;
  if (!set_item(d, "intensity", float_list(std::span<const float>(split->intensity)))) {
    return nullptr;
  }
  PyObject* per_peak = nullptr;
  if (split->inv_mobility_per_peak) {
    per_peak = float_list(std::span<const float>(*split->inv_mobility_per_peak));
  } else {
    per_peak = Py_NewRef(Py_None);
  }
  if (!set_item(d, "inv_mobility_per_peak", per_peak)) return nullptr;
  if (!set_item(d, "total_ion_current", PyFloat_FromDouble(split->total_ion_current))) {
    return nullptr;
  }
  std::optional<double> base_mz, base_intensity;
  if (split->base_peak) {
    base_mz = split->base_peak->mz;
    base_intensity = split->base_peak->intensity;
  }
  if (!set_item(d, "base_peak_mz", optional_float(base_mz))) return nullptr;
  if (!set_item(d, "base_peak_intensity", optional_float(base_intensity))) return nullptr;
  return dict.release();
}

PyObject* record_iter_iter(PyObject* obj) {
  if (as_iter(obj)->in_use) return runtime_error("Already mutably borrowed");
  return Py_NewRef(obj);
}

PyObject* record_iter_next(PyObject* obj) {
  RecordIterObject* self = as_iter(obj);
  if (self->in_use) return runtime_error("Already borrowed");
  if (self->finished) return nullptr;  // ends the iteration, no exception set
  self->in_use = true;
  struct Mark {
    RecordIterObject* owner;
    ~Mark() { owner->in_use = false; }
  } mark{self};

  std::optional<Message> message;
  const char* failure = nullptr;
  bool fault = false;
  Py_BEGIN_ALLOW_THREADS;
  {
    std::unique_lock lock(self->receiver_mutex);
    if (self->receiver_poisoned) {
      failure = "record stream lock poisoned";
    } else {
      try {
        message = self->receiver->receive();
        if (!message) failure = "record decode thread ended without a result";
      } catch (...) {
        self->receiver_poisoned = true;
        fault = true;
      }
    }
  }
  Py_END_ALLOW_THREADS;

  if (fault) {
    self->finished = true;
    PyErr_SetString(PyExc_SystemError, "internal fault: receiving a record failed");
    return nullptr;
  }
  if (failure) {
    self->finished = true;
    return runtime_error(failure);
  }
  if (std::holds_alternative<EndOfRun>(*message)) {
    self->finished = true;
    return nullptr;
  }
  if (auto* error = std::get_if<StreamError>(&*message)) {
    self->finished = true;
    Ref text(str(error->text));
    if (!text) return nullptr;
    PyErr_SetObject(PyExc_RuntimeError, text.get());
    return nullptr;
  }
  try {
    return record_to_dict(std::get<cc::types::SpectrumRecord>(std::move(*message)));
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "internal fault: %s", e.what());
    return nullptr;
  }
}

PyObject* iter_records(PyObject* self, PyObject*) {
  PyTypeObject* type = record_iter_type();
  if (!type) return nullptr;
  try {
    const std::string bundle_dir = as_reader(self)->bundle_dir;
    auto source = mzml::TdfSource::open(bundle_dir);
    if (!source) return to_py_err(source.error());
    auto owned = std::make_unique<mzml::OwnedTdfSource>(std::move(*source));
    auto [sender, receiver] = channel::bounded<Message>(kLookAhead);

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* obj = alloc(type, 0);
    if (!obj) return nullptr;
    RecordIterObject* it = as_iter(obj);
    new (&it->receiver_mutex) std::mutex();
    it->receiver_poisoned = false;
    new (&it->receiver) std::optional<channel::Receiver<Message>>(std::move(receiver));
    it->finished = false;
    it->in_use = false;

    try {
      std::thread(decode_records, std::move(owned), std::move(sender)).detach();
    } catch (const std::system_error& e) {
      Py_DECREF(obj);
      PyErr_Format(PyExc_SystemError, "failed to spawn thread: %s", e.what());
      return nullptr;
    }
    return obj;
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "internal fault: %s", e.what());
    return nullptr;
  }
}

}  // namespace

PyTypeObject* record_iter_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc,
       const_cast<char*>(
           "Bounded stream of canonical spectrum records, decoded one frame at a time.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(record_iter_dealloc)},
      {Py_tp_iter, reinterpret_cast<void*>(record_iter_iter)},
      {Py_tp_iternext, reinterpret_cast<void*>(record_iter_next)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"velmora.RecordIter", sizeof(RecordIterObject), 0, kNoInitFlags,
                             slots};
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

PyMethodDef reader_record_methods[] = {
    {"iter_records", iter_records, METH_NOARGS,
     "iter_records($self)\n--\n\nStream full canonical spectrum records with a two-record "
     "buffer."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace py
