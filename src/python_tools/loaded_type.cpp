// The Loaded class of velmora_tools._native (a run decoded once into an
// index in memory) and the functions that extract the chromatograms and
// mobilograms of many targets in one pass, from an Engine or a Loaded.
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "arguments.hpp"
#include "arrays.hpp"
#include "engine/loaded.hpp"
#include "progress_relay.hpp"
#include "signal_watch.hpp"
#include "tools_module.hpp"

namespace py {
namespace {

// The state inside each Loaded object. A null `loaded` means closed, and loaded_of turns that into
// a ValueError. Every method and getter goes through loaded_of except close and closed.
struct LoadedBox {
  Ref engine;  // holds the run the index refers to
  // Reset by close(); a call in progress keeps its own reference, so the
  // memory goes when the last one returns.
  std::shared_ptr<const engine::LoadedRun> loaded;
};

// Returns a copy of the shared pointer rather than a reference. The caller therefore keeps the
// index alive for its whole call, even if close() resets the box meanwhile. A null result means
// closed, with ValueError already set.
std::shared_ptr<const engine::LoadedRun> loaded_of(PyObject* self) {
  std::shared_ptr<const engine::LoadedRun> p = unbox<LoadedBox>(self).loaded;
  if (!p) PyErr_SetString(PyExc_ValueError, "the loaded run is closed");
  return p;
}

// The Loaded constructor first checks the Engine, query, options and progress callable while it
// holds the interpreter lock. It then builds the index with the lock released and boxes it
// together with a reference to the Engine object.
PyObject* loaded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject *engine_obj, *query_obj, *progress;
  unsigned threads;
  int skip;
  static const char* keywords[] = {"engine",       "query",    "threads",
                                   "skip_corrupt", "progress", nullptr};
  // All five arguments are required: "I" reads `threads` as an unsigned int, and "p" turns
  // skip_corrupt into 0 or 1 by its truth value.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOIpO:Loaded", const_cast<char**>(keywords),
                                   &engine_obj, &query_obj, &threads, &skip, &progress)) {
    return nullptr;
  }
  const engine::Run* run = engine_run(engine_obj);
  if (!run) return nullptr;
  // This check runs before any decoding, so a callable of the wrong kind fails at once rather than
  // partway through the load.
  if (progress != Py_None && !PyCallable_Check(progress)) {
    PyErr_SetString(PyExc_TypeError, "progress: must be callable or None");
    return nullptr;
  }
  engine::Query q;
  engine::Options options;
  if (!to_query(query_obj, &q) || !read_options(threads, skip, &options)) return nullptr;
  // The watch and the relay must be built here, on the calling thread. Both record this thread's
  // id at construction, and only on that thread do they run the signal handlers.
  SignalWatch watch;
  watch.attach(options);
  ProgressRelay relay(progress == Py_None ? nullptr : progress);
  engine::LoadedRun::Progress report;
  // `report` stays empty when progress is None, so the relay is never invoked. The lambda captures
  // `relay` by reference, which holds because load returns before `relay` leaves scope.
  if (progress != Py_None) report = [&](size_t done, size_t total) { return relay(done, total); };
  // This is an optional so the result can be constructed inside the block that releases the
  // interpreter lock and read after it.
  std::optional<engine::Result<engine::LoadedRun>> loaded;
  try {
    // The load runs without the interpreter lock. The relay and the watch take it back with
    // PyGILState_Ensure only when they call into Python.
    Py_BEGIN_ALLOW_THREADS loaded.emplace(engine::LoadedRun::load(*run, q, options, report));
    Py_END_ALLOW_THREADS
  } catch (const std::exception& e) {
    return internal_fault(e);
  }
  if (!*loaded) {
    // An exception raised by the progress callable wins: it is restored as the current exception
    // in place of the engine's error.
    if (relay.restore()) return nullptr;
    return engine_error(loaded->error(), watch);
  }
  // The index is moved into a shared pointer so that each later call can hold its own reference
  // through loaded_of.
  LoadedBox box_value{Ref::borrow(engine_obj),
                      std::make_shared<const engine::LoadedRun>(std::move(**loaded))};
  return box(type, std::move(box_value));
}

// Reads the kept peaks selected by `query` as columns. read_options gets 0 for skip here. The
// arguments are parsed before loaded_of, so bad arguments are reported even on a closed Loaded.
PyObject* loaded_peaks(PyObject* self, PyObject* args) {
  PyObject *query_obj, *columns_obj;
  unsigned threads;
  if (!PyArg_ParseTuple(args, "OOI:peaks", &query_obj, &columns_obj, &threads)) return nullptr;
  engine::Query q;
  std::vector<engine::Column> columns;
  engine::Options options;
  if (!to_query(query_obj, &q) || !to_columns(columns_obj, &columns) ||
      !read_options(threads, 0, &options)) {
    return nullptr;
  }
  // This local reference keeps the index alive through the lock-released call below, even if
  // close() runs on another thread.
  auto loaded = loaded_of(self);
  if (!loaded) return nullptr;
  std::optional<engine::Result<engine::PeakTable>> result;
  try {
    Py_BEGIN_ALLOW_THREADS result.emplace(loaded->peaks(q, columns, options));
    Py_END_ALLOW_THREADS
  } catch (const std::exception& e) {
    return internal_fault(e);
  }
  if (!*result) return engine_error(result->error());
  return peak_table_result(**result);
}

// Follows the same order as peaks: parse, then check closed, then run with the lock released and
// convert the result.
PyObject* loaded_frame_stats(PyObject* self, PyObject* args) {
  PyObject* query_obj;
  unsigned threads;
  if (!PyArg_ParseTuple(args, "OI:frame_stats", &query_obj, &threads)) return nullptr;
  engine::Query q;
  engine::Options options;
  if (!to_query(query_obj, &q) || !read_options(threads, 0, &options)) return nullptr;
  auto loaded = loaded_of(self);
  if (!loaded) return nullptr;
  std::optional<engine::Result<engine::FrameStats>> result;
  try {
    Py_BEGIN_ALLOW_THREADS result.emplace(loaded->frame_stats(q, options));
    Py_END_ALLOW_THREADS
  } catch (const std::exception& e) {
    return internal_fault(e);
  }
  if (!*result) return engine_error(result->error());
  return frame_stats_result(**result);
}

// Building the array can throw, so the conversion is wrapped. release() hands the new reference to
// Python.
PyObject* loaded_frame_ids(PyObject* self, PyObject*) {
  auto loaded = loaded_of(self);
  if (!loaded) return nullptr;
  try {
    return vector_array(loaded->frame_ids()).release();
  } catch (const std::exception& e) {
    return internal_fault(e);
  }
}

PyObject* loaded_skipped(PyObject* self, PyObject*) {
  auto loaded = loaded_of(self);
  if (!loaded) return nullptr;
  return skipped_dict(loaded->skipped());
}

// Drops only this object's reference. Calls already running keep theirs, so the index is freed
// when the last one returns. A second close resets an already null pointer and does nothing. The
// Engine reference stays in the box.
PyObject* loaded_close(PyObject* self, PyObject*) {
  unbox<LoadedBox>(self).loaded.reset();
  Py_RETURN_NONE;
}

// The only getter that still works after close().
PyObject* loaded_closed(PyObject* self, void*) {
  return PyBool_FromLong(unbox<LoadedBox>(self).loaded == nullptr);
}

PyObject* loaded_nbytes(PyObject* self, void*) {
  auto loaded = loaded_of(self);
  if (!loaded) return nullptr;
  return u64(loaded->bytes());
}

PyObject* loaded_num_peaks(PyObject* self, void*) {
  auto loaded = loaded_of(self);
  if (!loaded) return nullptr;
  return u64(loaded->num_peaks());
}

PyMethodDef loaded_methods[] = {
    {"peaks", loaded_peaks, METH_VARARGS,
     "peaks($self, query, columns, threads)\n--\n\n"
     "The kept peaks as columns, and the frames skipped at load time."},
    {"frame_stats", loaded_frame_stats, METH_VARARGS,
     "frame_stats($self, query, threads)\n--\n\n"
     "Per selected frame: kept peaks, their summed and largest intensity."},
    {"frame_ids", loaded_frame_ids, METH_NOARGS,
     "frame_ids($self)\n--\n\nIds of the frames held, in frame order."},
    {"skipped", loaded_skipped, METH_NOARGS,
     "skipped($self)\n--\n\nThe frames skipped at load time: {frame id: message}."},
    {"close", loaded_close, METH_NOARGS,
     "close($self)\n--\n\nReleases the index (once the calls in progress return)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef loaded_getset[] = {
    {"closed", loaded_closed, nullptr, "Whether close() was called.", nullptr},
    {"nbytes", loaded_nbytes, nullptr, "Bytes of memory the index holds.", nullptr},
    {"num_peaks", loaded_num_peaks, nullptr, "Peaks held.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Extraction

// A float64 array of `n` values under `key` of `dict` into `out`; absent or
// None leaves `out` empty. False with an exception set.
bool f64_values(PyObject* dict, const char* key, std::optional<std::vector<double>>* out) {
  // An absent key and an explicit None both count as "not given" and succeed.
  PyObject* v = PyDict_GetItemString(dict, key);
  if (!v || v == Py_None) return true;
  Buffer b;
  // Requests 8-byte floating-point items; on failure the exception is already set.
  if (!b.get(v, key, 'f', 8)) return false;
  auto values = b.values<double>();
  // The values are copied, so `out` owns them after this returns.
  out->emplace(values.begin(), values.end());
  return true;
}

// Pairs two parallel arrays into ranges. When both are absent, `out` stays empty and the call
// succeeds. When only one is present, or their lengths differ, it is a ValueError. Example: low
// [100, 200] and high [100.5, 200.5] give {100, 100.5} and {200, 200.5}.
bool ranges(PyObject* dict, const char* low_key, const char* high_key,
            std::optional<std::vector<engine::Range<double>>>* out) {
  std::optional<std::vector<double>> low, high;
  if (!f64_values(dict, low_key, &low) || !f64_values(dict, high_key, &high)) return false;
  if (!low && !high) return true;
  if (!low || !high || low->size() != high->size()) {
    PyErr_Format(PyExc_ValueError, "%s and %s: expected arrays of one length", low_key, high_key);
    return false;
  }
  auto& r = out->emplace(low->size());
  for (size_t i = 0; i < low->size(); ++i) r[i] = {(*low)[i], (*high)[i]};
  return true;
}

// The targets dict velmora_tools passes: mz_low, mz_high (required),
// rt_low/rt_high, im_low/im_high, precursors (int64), isolation_mz, dense.
bool to_targets(PyObject* dict, engine::Targets* t) {
  // The mz pair is the only required one, and its length fixes the target count n that every other
  // given array must match.
  if (!PyDict_Check(dict)) {
    PyErr_SetString(PyExc_TypeError, "targets: expected a dict");
    return false;
  }
  std::optional<std::vector<engine::Range<double>>> mz;
  if (!ranges(dict, "mz_low", "mz_high", &mz)) return false;
  if (!mz) {
    PyErr_SetString(PyExc_ValueError, "targets: mz_low and mz_high are required");
    return false;
  }
  t->mz = std::move(*mz);
  if (!ranges(dict, "rt_low", "rt_high", &t->rt) ||
      !ranges(dict, "im_low", "im_high", &t->inv_mobility) ||
      !f64_values(dict, "isolation_mz", &t->isolation_mz)) {
    return false;
  }
  // Precursor ids must be an 8-byte integer buffer. They are copied into the targets like the
  // float arrays.
  PyObject* v = PyDict_GetItemString(dict, "precursors");
  if (v && v != Py_None) {
    Buffer b;
    if (!b.get(v, "precursors", 'i', 8)) return false;
    auto ids = b.values<int64_t>();
    t->precursors.emplace(ids.begin(), ids.end());
  }
  // Example: three m/z ranges with two rt ranges fail here with ValueError. Arrays that are not
  // given are not checked.
  const size_t n = t->mz.size();
  if ((t->rt && t->rt->size() != n) || (t->inv_mobility && t->inv_mobility->size() != n) ||
      (t->isolation_mz && t->isolation_mz->size() != n) ||
      (t->precursors && t->precursors->size() != n)) {
    PyErr_SetString(PyExc_ValueError, "targets: every array must have one value per target");
    return false;
  }
  // When "dense" is absent, the value already in `t` is kept. Any object is judged by its truth
  // value, so None gives false. A return of -1 means its __bool__ raised.
  v = PyDict_GetItemString(dict, "dense");
  if (v) {
    const int dense = PyObject_IsTrue(v);
    if (dense < 0) return false;
    t->dense = dense != 0;
  }
  return true;
}

// The run and, for a Loaded, its index (held by `keep` for the call).
bool source_of(PyObject* source, const engine::Run** run, const engine::LoadedRun** loaded,
               std::shared_ptr<const engine::LoadedRun>* keep) {
  // A Loaded, or an instance of a subclass, supplies both its index and the run the index was
  // built from. Anything else must be an Engine, and engine_run reports otherwise. `keep` holds
  // the index so a concurrent close() cannot free it during the extraction.
  PyTypeObject* type = loaded_type();
  if (!type) return false;
  if (PyObject_TypeCheck(source, type)) {
    *keep = loaded_of(source);
    if (!*keep) return false;
    *loaded = keep->get();
    *run = &(*keep)->run();
    return true;
  }
  *loaded = nullptr;
  *run = engine_run(source);
  return *run != nullptr;
}

// Parses (source, targets, query, threads) and runs `extract` with the
// interpreter lock released; the result or nullopt with an exception set.
template <class T, class Extract>
std::optional<T> extraction(PyObject* args, const char* format, Extract extract) {
  PyObject *source, *targets_obj, *query_obj;
  unsigned threads;
  if (!PyArg_ParseTuple(args, format, &source, &targets_obj, &query_obj, &threads)) {
    return std::nullopt;
  }
  const engine::Run* run;
  const engine::LoadedRun* loaded;
  std::shared_ptr<const engine::LoadedRun> keep;
  engine::Targets targets;
  engine::Query q;
  engine::Options options;
  // The source is resolved first, so a closed Loaded or a wrong source type is reported before the
  // targets are parsed.
  if (!source_of(source, &run, &loaded, &keep) || !to_targets(targets_obj, &targets) ||
      !to_query(query_obj, &q) || !read_options(threads, 0, &options)) {
    return std::nullopt;
  }
  // The watch is created on the calling thread so that Ctrl-C is checked there while the
  // extraction runs unlocked.
  SignalWatch watch;
  watch.attach(options);
  std::optional<engine::Result<T>> result;
  try {
    Py_BEGIN_ALLOW_THREADS result.emplace(extract(*run, loaded, q, targets, options));
    Py_END_ALLOW_THREADS
  } catch (const std::exception& e) {
    // internal_fault sets the Python exception. Its return value is dropped because this template
    // signals failure with nullopt.
    internal_fault(e);
    return std::nullopt;
  }
  if (!*result) {
    engine_error(result->error(), watch);
    return std::nullopt;
  }
  // The engine result is moved out, not copied, before the optional holding it is destroyed.
  return std::move(**result);
}

// Runs engine::chromatograms on an Engine or a Loaded and returns a dict of five arrays. If
// creating any array or setting any key fails, the function returns nullptr with the exception
// set, and `out` is not released.
PyObject* extract_xics(PyObject*, PyObject* args) {
  auto result = extraction<engine::Chromatograms>(
      args, "OOOI:xics",
      [](const engine::Run& run, const engine::LoadedRun* loaded, const engine::Query& q,
         const engine::Targets& t,
         const engine::Options& o) { return engine::chromatograms(run, loaded, q, t, o); });
  if (!result) return nullptr;
  Ref out(PyDict_New());
  if (!out || !set_item(out.get(), "frame_id", vector_array(result->frame_id)) ||
      !set_item(out.get(), "rt", vector_array(result->rt)) ||
      !set_item(out.get(), "offsets", vector_array(result->offsets)) ||
      !set_item(out.get(), "column", vector_array(result->column)) ||
      !set_item(out.get(), "intensity", vector_array(result->intensity))) {
    return nullptr;
  }
  return out.release();
}

PyObject* extract_mobilograms(PyObject*, PyObject* args) {
  auto result = extraction<engine::Mobilograms>(
      args, "OOOI:mobilograms",
      [](const engine::Run& run, const engine::LoadedRun* loaded, const engine::Query& q,
         const engine::Targets& t,
         const engine::Options& o) { return engine::mobilograms(run, loaded, q, t, o); });
  if (!result) return nullptr;
  // When the engine reports no first frame, "first_frame" is None in the returned dict.
  Ref first = result->first_frame ? Ref(u64(*result->first_frame)) : Ref::borrow(Py_None);
  Ref out(PyDict_New());
  if (!out || !set_item(out.get(), "intensity", vector_array(result->intensity)) ||
      !set_item(out.get(), "num_scans", Ref(u64(result->num_scans))) ||
      !set_item(out.get(), "first_frame", std::move(first))) {
    return nullptr;
  }
  return out.release();
}

PyMethodDef module_functions[] = {
    {"xics", extract_xics, METH_VARARGS,
     "xics(source, targets, query, threads, /)\n--\n\n"
     "Ion chromatograms of many targets in one pass, from an Engine or a Loaded."},
    {"mobilograms", extract_mobilograms, METH_VARARGS,
     "mobilograms(source, targets, query, threads, /)\n--\n\n"
     "Summed intensity per target and scan in one pass, from an Engine or a Loaded."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Creates the Loaded type from a spec whose slots, spec and cached type pointer are function-local
// statics. Both the module initialisation and source_of call here, and type_once is handed the
// address of `type` each time.
PyTypeObject* loaded_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Loaded(engine, query, threads, skip_corrupt, progress)\n--\n\n"
                                    "A run decoded once into an index in memory.")},
      {Py_tp_new, reinterpret_cast<void*>(loaded_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<LoadedBox>)},
      {Py_tp_methods, loaded_methods},
      {Py_tp_getset, loaded_getset},
      {0, nullptr},
  };
  static PyType_Spec spec = {"velmora_tools._native.Loaded", sizeof(Boxed<LoadedBox>), 0,
                             kClassFlags, slots};
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

// Hands the module the table of the two extraction functions.
PyMethodDef* extraction_methods() { return module_functions; }

}  // namespace py
