// The Engine class of velmora_tools._native: one open run, read whole or in
// slices on worker threads with the interpreter lock released.
#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "arrays.hpp"
#include "engine/engine.hpp"
#include "engine/precursors.hpp"
#include "mzml/mzml.hpp"
#include "numpy_buffer.hpp"
#include "output/mzml_writer.hpp"
#include "record_json.hpp"
#include "signal_watch.hpp"
#include "tools_module.hpp"

namespace py {
namespace {

using RunPtr = std::unique_ptr<engine::Run>;

// Unboxes the Run owned by an Engine object. It is used only by methods bound to this type, and
// engine_new has already filled in the pointer.
const engine::Run& run_of(PyObject* self) { return *unbox<RunPtr>(self); }

// Takes one argument, path, converts it to a std::string and opens the run with the interpreter
// lock released. An error result becomes a Python exception through engine_error, and a thrown
// std::exception becomes one through internal_fault. A successful run is moved into a heap-owned
// Run inside the new object.
PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* path_obj = one_arg(args, kwargs, "Engine.__new__", "path");
  if (!path_obj) return nullptr;
  std::string path;
  if (!arg_str(path_obj, "path", &path)) return nullptr;
  // The result lives in an optional declared outside the allow-threads block, because that macro
  // opens its own scope. The value is built inside the block and read after the lock is taken
  // back.
  std::optional<engine::Result<engine::Run>> opened;
  try {
    Py_BEGIN_ALLOW_THREADS opened.emplace(engine::Run::open(path));
    Py_END_ALLOW_THREADS
  } catch (const std::exception& e) {
    return internal_fault(e);
  }
  // A false Result carries the engine's error, which engine_error turns into the raised exception.
  if (!*opened) return engine_error(opened->error());
  // Moves the opened Run into a unique_ptr that the box owns. The type's dealloc slot,
  // boxed_dealloc<RunPtr>, destroys it together with the Engine object.
  return box(type, std::make_unique<engine::Run>(std::move(**opened)));
}

// Read-only getter that returns the bundle directory the run was opened with, as str.
PyObject* engine_bundle_dir(PyObject* self, void*) { return str(run_of(self).bundle_dir()); }

// Always returns a dict with the keys model_kind, fallback_reason, warning and error. If the
// calibration loaded, error is None and warning is set only when a fallback reason exists. If it
// failed, the first three keys are None and error holds the message.
PyObject* engine_calibration(PyObject* self, PyObject*) {
  const engine::Run& run = run_of(self);
  const auto& cal = run.calibration();
  auto none = [] { return Ref::borrow(Py_None); };
  Ref model = cal ? Ref(str(calibration::model_kind_name(cal->model_kind))) : none();
  Ref reason = cal ? Ref(opt_str(cal->fallback_reason)) : none();
  Ref warning =
      cal && cal->fallback_reason
          ? Ref(str(calibration::fallback_warning(run.bundle_dir(), *cal->fallback_reason)))
          : none();
  Ref error = cal ? none() : Ref(str(cal.error().message()));
  // Each set_item takes the moved Ref. The first failure returns null with the Python error
  // already set, and out's Ref drops the partial dict.
  Ref out(PyDict_New());
  if (!out || !set_item(out.get(), "model_kind", std::move(model)) ||
      !set_item(out.get(), "fallback_reason", std::move(reason)) ||
      !set_item(out.get(), "warning", std::move(warning)) ||
      !set_item(out.get(), "error", std::move(error))) {
    return nullptr;
  }
  return out.release();
}

// Builds one array per Frames column, each of length n and in the order of run.frames(). Every
// fill runs with the interpreter lock held, because it only reads the already loaded table.
PyObject* engine_frame_table(PyObject* self, PyObject*) {
  const auto& frames = run_of(self).frames();
  const size_t n = frames.size();
  Ref out(PyDict_New());
  if (!out) return nullptr;
  // Builds a uint32 array of length n from a per-frame getter and stores it under key. It returns
  // false on any failure, so the && chain below stops at the first failed column.
  auto u32_col = [&](const char* key, auto get) {
    return set_item(out.get(), key, new_array<uint32_t>(n, [&](uint32_t* d) {
                      for (size_t i = 0; i < n; ++i) d[i] = get(frames[i]);
                    }));
  };
  // Optional unsigned 64-bit values go into an int64 column, with -1 for a missing value or one
  // above INT64_MAX. For example, an absent summed_intensities gives -1, 2^63 gives -1, and 1000
  // stays 1000.
  auto opt_u64_col = [&](const char* key, auto get) {
    return set_item(out.get(), key, new_array<int64_t>(n, [&](int64_t* d) {
                      for (size_t i = 0; i < n; ++i) {
                        auto v = get(frames[i]);
                        d[i] = v && *v <= uint64_t{INT64_MAX} ? static_cast<int64_t>(*v) : -1;
                      }
                    }));
  };
  using F = types::Frame;
  // Short-circuit evaluation means that once one column fails, the later columns are not built and
  // null is returned.
  const bool ok =
      u32_col("frame_id", [](const F& f) { return f.id; }) &&
      set_item(out.get(), "rt",
               new_array<double>(n,
                                 [&](double* d) {
                                   for (size_t i = 0; i < n; ++i) d[i] = frames[i].time;
                                 })) &&
      u32_col("num_scans", [](const F& f) { return f.num_scans; }) &&
      u32_col("num_peaks", [](const F& f) { return f.num_peaks; }) &&
      u32_col("msms_type", [](const F& f) { return f.msms_type; }) &&
      u32_col("scan_mode", [](const F& f) { return f.scan_mode; }) &&
      u32_col("mz_calibration_id", [](const F& f) { return f.mz_calibration_id; }) &&
      set_item(out.get(), "accumulation_time",
               new_array<double>(n,
                                 [&](double* d) {
                                   for (size_t i = 0; i < n; ++i) {
                                     // A missing accumulation time becomes NaN, because the column
                                     // is double and has no integer sentinel.
                                     d[i] = frames[i].accumulation_time.value_or(
                                         std::numeric_limits<double>::quiet_NaN());
                                   }
                                 })) &&
      opt_u64_col("summed_intensities", [](const F& f) { return f.summed_intensities; }) &&
      opt_u64_col("max_intensity", [](const F& f) { return f.max_intensity; });
  return ok ? out.release() : nullptr;
}

// Parses the query with to_query and asks the run which frames it keeps. The result is turned from
// positions into frame ids, all with the lock held.
PyObject* engine_select_frames(PyObject* self, PyObject* arg) {
  engine::Query q;
  if (!to_query(arg, &q)) return nullptr;
  const auto& frames = run_of(self).frames();
  try {
    // select_frames returns positions in frames(), not ids. With frame ids [1, 2, 3] and picked
    // {0, 2}, the array is [1, 3].
    const std::vector<size_t> picked = run_of(self).select_frames(q);
    return new_array<uint32_t>(picked.size(),
                               [&](uint32_t* d) {
                                 for (size_t i = 0; i < picked.size(); ++i)
                                   d[i] = frames[picked[i]].id;
                               })
        .release();
  } catch (const std::exception& e) {
    return internal_fault(e);
  }
}

PyObject* engine_peaks(PyObject* self, PyObject* args) {
  PyObject *query_obj, *columns_obj;
  unsigned threads;
  int skip;
  // The format takes two objects, threads as an unsigned int ("I", which does no overflow check)
  // and skip_corrupt as the truth value of any object ("p").
  if (!PyArg_ParseTuple(args, "OOIp:peaks", &query_obj, &columns_obj, &threads, &skip)) {
    return nullptr;
  }
  engine::Query q;
  std::vector<engine::Column> columns;
  engine::Options options;
  if (!to_query(query_obj, &q) || !to_columns(columns_obj, &columns) ||
      !read_options(threads, skip, &options)) {
    return nullptr;
  }
  // The watch is attached to the options before the lock is released. It is passed to engine_error
  // so a failure can be reported together with what the watch saw.
  SignalWatch watch;
  watch.attach(options);
  std::optional<engine::Result<engine::PeakTable>> result;
  try {
    Py_BEGIN_ALLOW_THREADS result.emplace(run_of(self).peaks(q, columns, options));
    Py_END_ALLOW_THREADS
  } catch (const std::exception& e) {
    return internal_fault(e);
  }
  if (!*result) return engine_error(result->error(), watch);
  // Turns the filled table into a (columns dict, skipped dict) tuple through peak_table_result.
  return peak_table_result(**result);
}

// peaks() into the caller's arrays (one per column, each with room for every
// peak of the selected frames): (rows written, skipped frames).
PyObject* engine_peaks_into(PyObject* self, PyObject* args) {
  // Parses the same arguments as peaks(), plus out, a sequence holding one array per column in the
  // same order as columns.
  PyObject *query_obj, *columns_obj, *out_obj;
  unsigned threads;
  int skip;
  if (!PyArg_ParseTuple(args, "OOIpO:peaks_into", &query_obj, &columns_obj, &threads, &skip,
                        &out_obj)) {
    return nullptr;
  }
  engine::Query q;
  std::vector<engine::Column> columns;
  engine::Options options;
  if (!to_query(query_obj, &q) || !to_columns(columns_obj, &columns) ||
      !read_options(threads, skip, &options)) {
    return nullptr;
  }
  Ref seq(PySequence_Fast(out_obj, "out: expected a sequence of arrays"));
  if (!seq) return nullptr;
  // Checks the count of output arrays against the column count before any frame is read.
  if (PySequence_Size(seq.get()) != static_cast<Py_ssize_t>(columns.size())) {
    PyErr_SetString(PyExc_ValueError, "out: expected one array per column");
    return nullptr;
  }
  const engine::Run& run = run_of(self);
  // bound is the sum of num_peaks over the frames the query selects, and every output array must
  // hold at least that many elements. For example, frames with 100 and 250 peaks give a bound of
  // 350. The sum is 64-bit so that many 32-bit counts cannot wrap.
  uint64_t bound = 0;
  try {
    for (size_t i : run.select_frames(q)) bound += run.frames()[i].num_peaks;
  } catch (const std::exception& e) {
    return internal_fault(e);
  }
  std::vector<Buffer> buffers(columns.size());
  std::vector<engine::Lent> lent(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    const char* name = engine::column_name(columns[i]);
    Ref item(PySequence_GetItem(seq.get(), static_cast<Py_ssize_t>(i)));
    const engine::ElementType type = engine::column_type(columns[i]);
    // Maps the column's element type to the kind letter Buffer::get checks: F64 becomes 'f', I64
    // becomes 'i', and every other type becomes unsigned 'u'. The item size comes from
    // element_size.
    const char kind = type == engine::ElementType::F64   ? 'f'
                      : type == engine::ElementType::I64 ? 'i'
                                                         : 'u';
    if (!item || !buffers[i].get(item.get(), name, kind, engine::element_size(type), true)) {
      return nullptr;
    }
    // Rejects any array shorter than bound, and the message reports both the room and the number
    // of peaks.
    if (buffers[i].size() < bound) {
      PyErr_Format(PyExc_ValueError,
                   "out['%s']: room for %zu rows, but the frames selected hold %llu peaks", name,
                   buffers[i].size(), static_cast<unsigned long long>(bound));
      return nullptr;
    }
    // Lent carries only the raw pointer and the element count. The Buffer objects in buffers stay
    // alive until this function returns, which outlasts the engine call that writes through these
    // pointers.
    lent[i] = {buffers[i].data(), buffers[i].size()};
  }
  SignalWatch watch;
  watch.attach(options);
  std::optional<engine::Result<engine::PeakTable>> result;
  try {
    // This overload of peaks writes into the lent arrays, and the returned table reports how many
    // rows it wrote.
    Py_BEGIN_ALLOW_THREADS result.emplace(run.peaks(q, columns, options, lent));
    Py_END_ALLOW_THREADS
  } catch (const std::exception& e) {
    return internal_fault(e);
  }
  if (!*result) return engine_error(result->error(), watch);
  // Returns (rows written, skipped dict). PyTuple_Pack takes its own references, and the Refs drop
  // theirs on return.
  Ref rows(u64((*result)->rows));
  Ref skipped(skipped_dict((*result)->skipped));
  if (!rows || !skipped) return nullptr;
  return PyTuple_Pack(2, rows.get(), skipped.get());
}

// Follows the same pattern as peaks(): it parses query, threads and skip_corrupt, then computes
// the per-frame statistics with the lock released. frame_stats_result turns them into a (columns
// dict, skipped dict) tuple.
PyObject* engine_frame_stats(PyObject* self, PyObject* args) {
  PyObject* query_obj;
  unsigned threads;
  int skip;
  if (!PyArg_ParseTuple(args, "OIp:frame_stats", &query_obj, &threads, &skip)) return nullptr;
  engine::Query q;
  engine::Options options;
  if (!to_query(query_obj, &q) || !read_options(threads, skip, &options)) return nullptr;
  SignalWatch watch;
  watch.attach(options);
  std::optional<engine::Result<engine::FrameStats>> result;
  try {
    Py_BEGIN_ALLOW_THREADS result.emplace(run_of(self).frame_stats(q, options));
    Py_END_ALLOW_THREADS
  } catch (const std::exception& e) {
    return internal_fault(e);
  }
  if (!*result) return engine_error(result->error(), watch);
  return frame_stats_result(**result);
}

// The four conversions: values and frame ids of equal length in, one array out.
template <class In, class Out, class Convert>
PyObject* convert(PyObject* self, PyObject* args, const char* fname, char in_kind, Convert conv) {
  PyObject *values_obj, *frames_obj;
  if (!PyArg_ParseTuple(args, "OO", &values_obj, &frames_obj)) return nullptr;
  Buffer values, frames;
  // Values must match in_kind and sizeof(In). Frame ids must be unsigned 4-byte elements.
  if (!values.get(values_obj, fname, in_kind, sizeof(In)) ||
      !frames.get(frames_obj, "frame_id", 'u', 4)) {
    return nullptr;
  }
  const auto v = values.values<In>();
  const auto f = frames.values<uint32_t>();
  // Both inputs must have the same length. Two empty inputs give an empty output.
  if (v.size() != f.size()) {
    PyErr_Format(PyExc_ValueError, "%s and frame_id differ in length", fname);
    return nullptr;
  }
  const engine::Run& run = run_of(self);
  // Frames come in runs of one id: the calibration is looked up once per run.
  std::optional<uint32_t> current;
  // cal is only read after an assignment, because current starts empty and the first element
  // always triggers a lookup.
  calibration::Calibration cal;
  // The output buffer is allocated before the loop. If a lookup fails partway through, the Ref
  // frees it and engine_error raises.
  Ref holder = new_buffer<Out>(static_cast<Py_ssize_t>(v.size()), kFormat<Out>);
  if (!holder) return nullptr;
  Out* out = buffer_data<Out>(holder);
  for (size_t i = 0; i < v.size(); ++i) {
    // Only consecutive equal ids reuse the cached calibration. For frame_id [5, 5, 7, 5], three
    // lookups are made: 5, then 7, then 5 again.
    if (current != f[i]) {
      auto c = run.calibration_for(f[i]);
      if (!c) return engine_error(c.error());
      cal = *c;
      current = f[i];
    }
    out[i] = conv(cal, v[i]);
  }
  // Wraps the filled buffer as an array of Out elements and hands the caller the new reference.
  return typed_array<Out>(holder).release();
}

// Converts uint32 TOF indices to double m/z, using the calibration of each value's frame.
PyObject* engine_tof_to_mz(PyObject* self, PyObject* args) {
  return convert<uint32_t, double>(self, args, "tof", 'u',
                                   [](const auto& c, uint32_t t) { return c.tof_to_mz(t); });
}
// The inverse of tof_to_mz: double m/z to uint32 TOF indices.
PyObject* engine_mz_to_tof(PyObject* self, PyObject* args) {
  return convert<double, uint32_t>(self, args, "mz", 'f',
                                   [](const auto& c, double m) { return c.mz_to_tof(m); });
}
// Converts uint32 scan numbers to double inverse mobility, using each frame's calibration.
PyObject* engine_scan_to_inv_mobility(PyObject* self, PyObject* args) {
  return convert<uint32_t, double>(
      self, args, "scan", 'u', [](const auto& c, uint32_t s) { return c.scan_to_inv_mobility(s); });
}
// The inverse of scan_to_inv_mobility: double inverse mobility to uint32 scan numbers.
PyObject* engine_inv_mobility_to_scan(PyObject* self, PyObject* args) {
  return convert<double, uint32_t>(self, args, "inv_mobility", 'f', [](const auto& c, double x) {
    return c.inv_mobility_to_scan(x);
  });
}

// The ids of the precursors that have selections, in id order.
PyObject* engine_precursor_ids(PyObject* self, PyObject*) {
  // With nullopt, the plan covers every precursor that has selections. It is built with the lock
  // released, and its entries are copied in the order the plan gives.
  std::optional<engine::Result<engine::PrecursorPlan>> plan;
  try {
    Py_BEGIN_ALLOW_THREADS plan.emplace(engine::plan_precursors(run_of(self), std::nullopt));
    Py_END_ALLOW_THREADS
  } catch (const std::exception& e) {
    return internal_fault(e);
  }
  if (!*plan) return engine_error(plan->error());
  const auto& entries = (*plan)->entries;
  return new_array<uint32_t>(entries.size(),
                             [&](uint32_t* d) {
                               // d advances once per entry, so the array of entries.size()
                               // elements is filled exactly.
                               for (const auto& e : entries) *d++ = e.precursor.id;
                             })
      .release();
}

// Returns a new reference in both cases: a float, or None when the value is empty.
PyObject* optional_f64(const std::optional<double>& v) { return v ? f64(*v) : Py_NewRef(Py_None); }

// Builds one spectrum's dict. frame_ids and native_ids are parallel lists with one item per
// selection. The isolation and collision fields come from the first selection only, so
// s.selections must not be empty.
PyObject* precursor_dict(const engine::PrecursorSpectrum& s) {
  Ref out(PyDict_New());
  if (!out) return nullptr;
  Ref frames(PyList_New(0)), ids(PyList_New(0));
  if (!frames || !ids) return nullptr;
  for (const engine::Selection& sel : s.selections) {
    Ref frame(u64(sel.frame_id));
    // The native id is derived from the frame id and the scan range of the selection.
    Ref id(str(mzml::window_native_id(sel.frame_id, sel.scan_begin, sel.scan_end)));
    if (!frame || !id || PyList_Append(frames.get(), frame.get()) < 0 ||
        PyList_Append(ids.get(), id.get()) < 0) {
      return nullptr;
    }
  }
  const types::Precursor& p = s.precursor;
  const engine::Selection& first = s.selections.front();
  // The charge is cast to int32 before becoming a Python int, and it is None when the precursor
  // has no charge.
  Ref charge =
      p.charge ? Ref(PyLong_FromLong(static_cast<int32_t>(*p.charge))) : Ref::borrow(Py_None);
  if (!set_item(out.get(), "precursor_id", Ref(u64(p.id))) ||
      !set_item(out.get(), "mz", vector_array(s.peaks.mz)) ||
      !set_item(out.get(), "intensity", vector_array(s.peaks.intensity)) ||
      !set_item(out.get(), "selected_mz", Ref(f64(s.selected_mz))) ||
      !set_item(out.get(), "charge", std::move(charge)) ||
      !set_item(out.get(), "precursor_intensity", Ref(f64(p.intensity))) ||
      !set_item(out.get(), "rt", Ref(f64(s.retention_time))) ||
      !set_item(out.get(), "inv_mobility", Ref(optional_f64(s.inv_mobility))) ||
      !set_item(out.get(), "ccs", Ref(optional_f64(s.ccs))) ||
      !set_item(out.get(), "parent_frame_id", Ref(u64(p.parent_frame_id))) ||
      !set_item(out.get(), "frame_ids", std::move(frames)) ||
      !set_item(out.get(), "native_ids", std::move(ids)) ||
      !set_item(out.get(), "isolation_mz", Ref(f64(first.isolation_mz))) ||
      !set_item(out.get(), "isolation_width", Ref(f64(first.isolation_width))) ||
      !set_item(out.get(), "collision_energy", Ref(f64(first.collision_energy)))) {
    return nullptr;
  }
  return out.release();
}

PyObject* engine_precursor_spectra(PyObject* self, PyObject* args) {
  PyObject* ids_obj;
  unsigned window, top_n, threads;
  double min_intensity;
  int skip;
  // The arguments are: ids (an array or None), window, min_intensity as a double, top_n, threads
  // and skip_corrupt.
  if (!PyArg_ParseTuple(args, "OIdIIp:precursor_spectra", &ids_obj, &window, &min_intensity, &top_n,
                        &threads, &skip)) {
    return nullptr;
  }
  std::optional<std::vector<uint32_t>> ids;
  // None selects every precursor with selections. Otherwise the ids are copied into a vector, so
  // the engine works on its own data once the lock is released.
  if (ids_obj != Py_None) {
    Buffer buffer;
    if (!buffer.get(ids_obj, "ids", 'u', sizeof(uint32_t))) return nullptr;
    const auto values = buffer.values<uint32_t>();
    ids.emplace(values.begin(), values.end());
  }
  engine::Options options;
  if (!read_options(threads, skip, &options)) return nullptr;
  SignalWatch watch;
  watch.attach(options);
  // These are aggregate fields, filled in order: window, min_intensity, top_n.
  const engine::CentroidOptions centroids{window, min_intensity, top_n};
  std::optional<engine::Result<engine::PrecursorSpectra>> result;
  try {
    // Planning and summing both run inside one released-lock block. A planning error is stored as
    // an unexpected result, so a single error path after the block covers both steps.
    Py_BEGIN_ALLOW_THREADS auto plan = engine::plan_precursors(run_of(self), ids);
    if (!plan) {
      result.emplace(std::unexpected(std::move(plan.error())));
    } else {
      result.emplace(engine::precursor_spectra(run_of(self), *plan, centroids, options));
    }
    Py_END_ALLOW_THREADS
  } catch (const std::exception& e) {
    return internal_fault(e);
  }
  if (!*result) return engine_error(result->error(), watch);
  Ref spectra(PyList_New(0));
  if (!spectra) return nullptr;
  // Converts each spectrum in result order. The first failure returns null and the Ref drops the
  // partial list.
  for (const engine::PrecursorSpectrum& s : (*result)->spectra) {
    Ref d(precursor_dict(s));
    if (!d || PyList_Append(spectra.get(), d.get()) < 0) return nullptr;
  }
  Ref skipped(skipped_dict((*result)->skipped));
  if (!skipped) return nullptr;
  return PyTuple_Pack(2, spectra.get(), skipped.get());
}

// The window table of the run as columns.
PyObject* engine_window_table(PyObject* self, PyObject*) {
  // Builds the window table with the lock released, then copies each of its vectors into an array
  // column.
  std::optional<engine::Result<engine::WindowTable>> result;
  try {
    Py_BEGIN_ALLOW_THREADS result.emplace(engine::window_table(run_of(self)));
    Py_END_ALLOW_THREADS
  } catch (const std::exception& e) {
    return internal_fault(e);
  }
  if (!*result) return engine_error(result->error());
  const engine::WindowTable& t = **result;
  Ref out(PyDict_New());
  if (!out || !set_item(out.get(), "frame_id", vector_array(t.frame_id)) ||
      !set_item(out.get(), "msms_type", vector_array(t.msms_type)) ||
      !set_item(out.get(), "window_group", vector_array(t.window_group)) ||
      !set_item(out.get(), "precursor_id", vector_array(t.precursor_id)) ||
      !set_item(out.get(), "target_id", vector_array(t.target_id)) ||
      !set_item(out.get(), "scan_begin", vector_array(t.scan_begin)) ||
      !set_item(out.get(), "scan_end", vector_array(t.scan_end)) ||
      !set_item(out.get(), "isolation_mz", vector_array(t.isolation_mz)) ||
      !set_item(out.get(), "isolation_width", vector_array(t.isolation_width)) ||
      !set_item(out.get(), "collision_energy", vector_array(t.collision_energy)) ||
      !set_item(out.get(), "inv_mobility_low", vector_array(t.inv_mobility_low)) ||
      !set_item(out.get(), "inv_mobility_high", vector_array(t.inv_mobility_high))) {
    return nullptr;
  }
  return out.release();
}

// The MaldiFrameInfo rows as columns (None when the run has no such table);
// text columns as lists of str.
PyObject* engine_maldi_table(PyObject* self, PyObject*) {
  // A failed acquisition read raises. A run that is not imaging returns None rather than an empty
  // table.
  auto rows = run_of(self).acquisition();
  if (!rows) return engine_error(rows.error());
  if (!(*rows)->imaging) Py_RETURN_NONE;
  const auto& spots = (*rows)->maldi;
  const size_t n = spots.size();
  Ref out(PyDict_New());
  if (!out) return nullptr;
  // Missing floating values become NaN, and missing integer values become -1 in the int64 columns.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  auto f64_col = [&](const char* key, auto get) {
    return set_item(out.get(), key, new_array<double>(n, [&](double* d) {
                      for (size_t i = 0; i < n; ++i) d[i] = get(spots[i]);
                    }));
  };
  auto i64_col = [&](const char* key, auto get) {
    return set_item(out.get(), key, new_array<int64_t>(n, [&](int64_t* d) {
                      for (size_t i = 0; i < n; ++i) d[i] = get(spots[i]);
                    }));
  };
  // Builds a list of n text items. PyList_SetItem takes over the item's reference, so the item is
  // not wrapped in a Ref. On failure, the Ref frees the partly filled list.
  auto text_col = [&](const char* key, auto get) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return false;
    for (size_t i = 0; i < n; ++i) {
      PyObject* item = get(spots[i]);
      if (!item || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) < 0) return false;
    }
    return set_item(out.get(), key, std::move(list));
  };
  using M = engine::MaldiSpot;
  const bool ok =
      set_item(out.get(), "frame_id",
               new_array<uint32_t>(n,
                                   [&](uint32_t* d) {
                                     for (size_t i = 0; i < n; ++i) d[i] = spots[i].frame_id;
                                   })) &&
      i64_col("x", [](const M& m) { return m.x; }) &&
      i64_col("y", [](const M& m) { return m.y; }) &&
      text_col("spot_name", [](const M& m) { return str(m.spot_name); }) &&
      i64_col("region", [](const M& m) { return m.region.value_or(-1); }) &&
      f64_col("motor_x", [&](const M& m) { return m.motor_x.value_or(kNaN); }) &&
      f64_col("motor_y", [&](const M& m) { return m.motor_y.value_or(kNaN); }) &&
      text_col("laser_info", [](const M& m) { return opt_str(m.laser_info); }) &&
      f64_col("laser_power", [&](const M& m) { return m.laser_power.value_or(kNaN); }) &&
      f64_col("laser_rep_rate", [&](const M& m) { return m.laser_rep_rate.value_or(kNaN); }) &&
      i64_col("laser_apply_times", [](const M& m) { return m.laser_apply_times.value_or(-1); }) &&
      i64_col("laser_shots", [](const M& m) { return m.laser_shots.value_or(-1); });
  return ok ? out.release() : nullptr;
}

// The ids of the frames recorded without data.
PyObject* engine_frames_without_data(PyObject* self, PyObject*) {
  // Walks every frame position and keeps the id of each frame that no_data reports as empty. The
  // ids come out in frames() order.
  const engine::Run& run = run_of(self);
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < run.frames().size(); ++i) {
    if (run.no_data(i)) ids.push_back(run.frames()[i].id);
  }
  return vector_array(ids).release();
}

// The run metadata as the writers put it in a document, as JSON text.
PyObject* engine_run_info(PyObject* self, PyObject*) {
  // Gathers the run's source data, using the stream source file name derived from the bundle
  // directory. It shapes that data with mzml::run_metadata_for and serializes it as normalized
  // JSON. Either failure raises RuntimeError with the engine's message.
  const engine::Run& run = run_of(self);
  auto data = output::run_source_data(run, mzml::stream_source_file_name(run.bundle_dir()));
  if (!data) {
    PyErr_SetString(PyExc_RuntimeError, data.error().message().c_str());
    return nullptr;
  }
  auto text = record_json::normalized_text(mzml::run_metadata_for(
      data->metadata, data->source_file_name, data->instrument_serial_number, data->calibration));
  if (!text) {
    PyErr_SetString(PyExc_RuntimeError, text.error().message().c_str());
    return nullptr;
  }
  return str(*text);
}

// The method table for Engine. It ends with the all-null sentinel entry the C API requires.
PyMethodDef engine_methods[] = {
    {"calibration", engine_calibration, METH_NOARGS,
     "calibration($self)\n--\n\nThe bundle calibration: model kind, fallback reason and warning."},
    {"frame_table", engine_frame_table, METH_NOARGS,
     "frame_table($self)\n--\n\nThe Frames table as columns, in frame-id order."},
    {"select_frames", engine_select_frames, METH_O,
     "select_frames($self, query)\n--\n\nIds of the frames the frame-level filters keep."},
    {"peaks", engine_peaks, METH_VARARGS,
     "peaks($self, query, columns, threads, skip_corrupt)\n--\n\n"
     "The kept peaks as columns, and the skipped frames."},
    {"peaks_into", engine_peaks_into, METH_VARARGS,
     "peaks_into($self, query, columns, threads, skip_corrupt, out)\n--\n\n"
     "peaks() written into the given arrays: the rows written, and the skipped frames."},
    {"precursor_ids", engine_precursor_ids, METH_NOARGS,
     "precursor_ids($self)\n--\n\nThe ids of the precursors that have selections."},
    {"precursor_spectra", engine_precursor_spectra, METH_VARARGS,
     "precursor_spectra($self, ids, window, min_intensity, top_n, threads, skip_corrupt)\n--\n\n"
     "Summed, centroided spectra of precursors, and the skipped ones."},
    {"frame_stats", engine_frame_stats, METH_VARARGS,
     "frame_stats($self, query, threads, skip_corrupt)\n--\n\n"
     "Per selected frame: kept peaks, their summed and largest intensity."},
    {"window_table", engine_window_table, METH_NOARGS,
     "window_table($self)\n--\n\nEvery window of the PASEF, DIA and PRM frames, as columns."},
    {"maldi_table", engine_maldi_table, METH_NOARGS,
     "maldi_table($self)\n--\n\nThe MaldiFrameInfo rows as columns, or None."},
    {"frames_without_data", engine_frames_without_data, METH_NOARGS,
     "frames_without_data($self)\n--\n\nIds of the frames recorded without data."},
    {"run_info", engine_run_info, METH_NOARGS,
     "run_info($self)\n--\n\nThe run metadata of the documents, as JSON text."},
    {"tof_to_mz", engine_tof_to_mz, METH_VARARGS, "tof_to_mz($self, tof, frame_id)\n--\n\n"},
    {"mz_to_tof", engine_mz_to_tof, METH_VARARGS, "mz_to_tof($self, mz, frame_id)\n--\n\n"},
    {"scan_to_inv_mobility", engine_scan_to_inv_mobility, METH_VARARGS,
     "scan_to_inv_mobility($self, scan, frame_id)\n--\n\n"},
    {"inv_mobility_to_scan", engine_inv_mobility_to_scan, METH_VARARGS,
     "inv_mobility_to_scan($self, inv_mobility, frame_id)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// bundle_dir has no setter, so it is read-only from Python.
PyGetSetDef engine_getset[] = {
    {"bundle_dir", engine_bundle_dir, nullptr, "The bundle directory as given.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The thread count and error policy in the engine's terms.
bool read_options(unsigned threads, int skip, engine::Options* o) {
  // The range 1 to 4096 is inclusive, so 0 is rejected. Any nonzero skip turns on skip_corrupt.
  if (threads < 1 || threads > 4096) {
    PyErr_SetString(PyExc_ValueError, "threads: must be between 1 and 4096");
    return false;
  }
  o->threads = threads;
  o->skip_corrupt = skip != 0;
  return true;
}

// Adds each column under its engine name, with table.rows elements, then returns (columns dict,
// skipped dict). The first failure returns null.
PyObject* peak_table_result(engine::PeakTable& table) {
  Ref out(PyDict_New());
  if (!out) return nullptr;
  for (engine::ColumnData& c : table.columns) {
    if (!set_item(out.get(), engine::column_name(c.column()), column_array(c, table.rows))) {
      return nullptr;
    }
  }
  Ref skipped(skipped_dict(table.skipped));
  if (!skipped) return nullptr;
  return PyTuple_Pack(2, out.get(), skipped.get());
}

// Packs the per-frame statistics vectors as columns and returns them with the skipped dict as a
// two-item tuple.
PyObject* frame_stats_result(const engine::FrameStats& s) {
  Ref out(PyDict_New());
  if (!out || !set_item(out.get(), "frame_id", vector_array(s.frame_id)) ||
      !set_item(out.get(), "rt", vector_array(s.rt)) ||
      !set_item(out.get(), "msms_type", vector_array(s.msms_type)) ||
      !set_item(out.get(), "num_peaks", vector_array(s.num_peaks)) ||
      !set_item(out.get(), "summed_intensity", vector_array(s.summed_intensity)) ||
      !set_item(out.get(), "max_intensity", vector_array(s.max_intensity))) {
    return nullptr;
  }
  Ref skipped(skipped_dict(s.skipped));
  if (!skipped) return nullptr;
  return PyTuple_Pack(2, out.get(), skipped.get());
}

// Gives other parts of the module the Run behind an Engine. It accepts subclasses through
// PyObject_TypeCheck. The returned pointer is borrowed and stays valid only while obj lives.
const engine::Run* engine_run(PyObject* obj) {
  PyTypeObject* type = engine_type();
  if (!type) return nullptr;
  if (!PyObject_TypeCheck(obj, type)) {
    PyErr_SetString(PyExc_TypeError, "expected an Engine");
    return nullptr;
  }
  return unbox<RunPtr>(obj).get();
}

// The slots and spec are static, and type_once creates the type on the first call and then returns
// the cached pointer. The object size is sizeof(Boxed<RunPtr>), and dealloc destroys the owned
// Run.
PyTypeObject* engine_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Engine(path)\n--\n\nAn open run for whole-run reads.")},
      {Py_tp_new, reinterpret_cast<void*>(engine_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<RunPtr>)},
      {Py_tp_methods, engine_methods},
      {Py_tp_getset, engine_getset},
      {0, nullptr},
  };
  static PyType_Spec spec = {"velmora_tools._native.Engine", sizeof(Boxed<RunPtr>), 0, kClassFlags,
                             slots};
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

}  // namespace py
