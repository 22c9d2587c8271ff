// _native.write_mzml: the mzML writer with the interpreter lock released,
// its progress reported to a Python callable and its failures as exceptions.
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <thread>

#include "arguments.hpp"
#include "output/imzml_writer.hpp"
#include "output/mzml_writer.hpp"
#include "progress_relay.hpp"
#include "tools_module.hpp"

namespace py {
namespace {

// Maps each ConvertError kind to a Python exception type. A Bundle failure raises a RuntimeError
// instance carrying a frame_id attribute, the failing frame number or None, so callers can tell
// which frame was at fault.
PyObject* convert_error(const output::ConvertError& e) {
  using Kind = output::ConvertError::Kind;
  switch (e.kind()) {
    case Kind::Bundle: {
      Ref exc(PyObject_CallFunction(PyExc_RuntimeError, "s#", e.message().data(),
                                    static_cast<Py_ssize_t>(e.message().size())));
      if (!exc) return nullptr;
      Ref frame = e.frame() ? Ref(u64(*e.frame())) : Ref::borrow(Py_None);
      if (!frame || PyObject_SetAttrString(exc.get(), "frame_id", frame.get()) < 0) return nullptr;
      PyErr_SetObject(PyExc_RuntimeError, exc.get());
      return nullptr;
    }
    case Kind::Exists:
      PyErr_SetString(PyExc_FileExistsError, e.message().c_str());
      return nullptr;
    case Kind::Output:
      PyErr_SetString(PyExc_OSError, e.message().c_str());
      return nullptr;
    case Kind::Encoding:
      PyErr_SetString(PyExc_ValueError, e.message().c_str());
      return nullptr;
    case Kind::OutOfMemory:
      return PyErr_NoMemory();
    case Kind::Cancelled:
      break;
  }
  // Cancelled breaks out of the switch and ends here as a KeyboardInterrupt with an empty message.
  PyErr_SetString(PyExc_KeyboardInterrupt, "");
  return nullptr;
}

// options[key], which velmora_tools.convert always sets; a borrowed reference.
PyObject* option(PyObject* options, const char* key) {
  // PyDict_GetItemString returns a borrowed reference and reports absence only as null, which
  // becomes a KeyError naming the key.
  PyObject* value = PyDict_GetItemString(options, key);
  if (!value) PyErr_Format(PyExc_KeyError, "options: missing '%s'", key);
  return value;
}

bool option_bool(PyObject* options, const char* key, bool* out) {
  PyObject* v = option(options, key);
  if (!v) return false;
  // Truthiness is used, so any object is accepted (0 or "" give false); only a failing __bool__
  // makes this fail.
  const int truth = PyObject_IsTrue(v);
  if (truth < 0) return false;
  *out = truth != 0;
  return true;
}

bool option_unsigned(PyObject* options, const char* key, unsigned long long max,
                     unsigned long long* out) {
  PyObject* v = option(options, key);
  if (!v) return false;
  const unsigned long long n = PyLong_AsUnsignedLongLong(v);
  // PyErr_Occurred is checked rather than the returned value, because the error marker (unsigned
  // long long)-1 is also a valid number. Negative and non-int values fail here.
  if (PyErr_Occurred()) return false;
  // The bound is inclusive: threads 4096 passes, 4097 raises ValueError.
  if (n > max) {
    PyErr_Format(PyExc_ValueError, "%s: must be at most %llu", key, max);
    return false;
  }
  *out = n;
  return true;
}

// One of `names` (index into them), from options[key].
bool option_choice(PyObject* options, const char* key, std::initializer_list<const char*> names,
                   int* out) {
  PyObject* v = option(options, key);
  if (!v) return false;
  Py_ssize_t size = 0;
  // The value must be a str. It is compared by exact bytes with its length, so for example
  // "summed" in {"frame", "summed"} gives index 1.
  const char* text = PyUnicode_AsUTF8AndSize(v, &size);
  if (!text) return false;
  int i = 0;
  for (const char* name : names) {
    if (std::string_view(text, static_cast<size_t>(size)) == name) {
      *out = i;
      return true;
    }
    ++i;
  }
  PyErr_Format(PyExc_ValueError, "%s: unknown value '%s'", key, text);
  return false;
}

bool read_convert_options(PyObject* d, output::MzmlOptions* o) {
  if (!PyDict_Check(d)) {
    PyErr_SetString(PyExc_TypeError, "options: must be a dict");
    return false;
  }
  int format = 0, compression = 0, ms1 = 0, ms2 = 0;
  unsigned long long mz_bits = 0, threads = 0, window = 0, top_n = 0;
  // Checks short-circuit in this order, so the first missing or invalid key is the one reported.
  // The bool options are written into o as they are read, so o may be left partly set on failure.
  if (!option_choice(d, "format", {"mzml", "mgf"}, &format) ||
      !option_choice(d, "compression", {"zlib", "none"}, &compression) ||
      !option_choice(d, "ms1", {"frame", "summed"}, &ms1) ||
      !option_choice(d, "ms2", {"selection", "precursor"}, &ms2) ||
      !option_bool(d, "mobility", &o->mobility) || !option_bool(d, "numpress", &o->numpress) ||
      !option_bool(d, "skip_corrupt", &o->skip_corrupt) ||
      !option_bool(d, "overwrite", &o->overwrite) || !option_unsigned(d, "mz_bits", 64, &mz_bits) ||
      !option_unsigned(d, "threads", 4096, &threads) ||
      !option_unsigned(d, "centroid_window", 0xffffffffULL, &window) ||
      !option_unsigned(d, "top_n", 0xffffffffULL, &top_n)) {
    return false;
  }
  PyObject* floor = option(d, "min_intensity");
  if (!floor) return false;
  // min_intensity is required and may be any float-convertible value; no range is checked here.
  const double min_intensity = PyFloat_AsDouble(floor);
  if (PyErr_Occurred()) return false;
  // Absent: the fixed window.
  PyObject* resolution = PyDict_GetItemString(d, "centroid_resolution");
  double centroid_resolution = 0.0;
  if (resolution && resolution != Py_None) {
    centroid_resolution = PyFloat_AsDouble(resolution);
    if (PyErr_Occurred()) return false;
    // The negated test also rejects NaN, since every comparison with NaN is false.
    if (!(std::isfinite(centroid_resolution) && centroid_resolution > 0.0)) {
      PyErr_SetString(PyExc_ValueError, "centroid_resolution: must be a finite number > 0");
      return false;
    }
  }
  // mz_bits passed the bound of 64 above, but only 32 and 64 are allowed; the message uses the
  // user-facing name mz_precision.
  if (mz_bits != 32 && mz_bits != 64) {
    PyErr_SetString(PyExc_ValueError, "mz_precision: must be 32 or 64");
    return false;
  }
  // Each index is the position in the names list above, so 0 means the first name.
  o->format = format == 0 ? output::Format::Mzml : output::Format::Mgf;
  o->compression = compression == 0 ? output::Compression::Zlib : output::Compression::None;
  o->ms1 = ms1 == 0 ? output::Ms1Mode::Frame : output::Ms1Mode::Summed;
  o->ms2 = ms2 == 0 ? output::Ms2Mode::Selection : output::Ms2Mode::Precursor;
  o->mz_bits = static_cast<unsigned>(mz_bits);
  o->threads = static_cast<unsigned>(threads);
  int refinement = 0;  // absent: off
  // The option is read only when the key is present. The index is cast straight to the Refinement
  // enum below, so the order "off", "fill", "correct" must match the enum's values.
  if (PyDict_GetItemString(d, "precursor_refinement") &&
      !option_choice(d, "precursor_refinement", {"off", "fill", "correct"}, &refinement)) {
    return false;
  }
  // window and top_n were bounded to 0xffffffff above, so the casts keep their values.
  o->centroid = {static_cast<uint32_t>(window), min_intensity, static_cast<size_t>(top_n),
                 centroid_resolution, static_cast<engine::CentroidOptions::Refinement>(refinement)};
  return true;
}

// Runs `write(progress)` with the interpreter lock released, its progress
// reported to the Python callable `progress` (or None). The summary; none,
// with the exception set, when it failed, the callable raised or Ctrl-C came.
template <class Summary, class Write>
std::optional<Summary> written(PyObject* progress, Write write) {
  // The callable is checked while the interpreter lock is still held, before any writing starts.
  if (progress != Py_None && !PyCallable_Check(progress)) {
    PyErr_SetString(PyExc_TypeError, "progress: must be callable or None");
    return std::nullopt;
  }
  ProgressRelay relay(progress == Py_None ? nullptr : progress);
  // The lambda captures relay by reference, so report is valid only while written runs.
  const output::Progress report = [&](uint64_t done, uint64_t total) { return relay(done, total); };
  std::optional<std::expected<Summary, output::ConvertError>> result;
  try {
    Py_BEGIN_ALLOW_THREADS result.emplace(write(report));
    Py_END_ALLOW_THREADS
  } catch (const std::exception& e) {
    internal_fault(e);
    return std::nullopt;
  }
  // A true restore() means the relay now has an exception set; it is checked before the writer's
  // own result and takes precedence over it.
  if (relay.restore()) return std::nullopt;
  if (!*result) {
    convert_error(result->error());
    return std::nullopt;
  }
  return std::move(**result);
}

PyObject* convert_run(PyObject*, PyObject* args) {
  const char *bundle, *out;
  PyObject *options, *progress;
  // The "s" format gives UTF-8 pointers owned by args. They stay valid through the write because
  // args outlives this call, and strings with embedded NUL are rejected.
  if (!PyArg_ParseTuple(args, "ssOO:convert", &bundle, &out, &options, &progress)) return nullptr;
  output::MzmlOptions o;
  if (!read_convert_options(options, &o)) return nullptr;
  const auto result = written<output::MzmlSummary>(progress, [&](const output::Progress& relay) {
    return output::write_mzml(bundle, out, o, relay);
  });
  if (!result) return nullptr;
  const output::MzmlSummary& s = *result;
  Ref dict(PyDict_New());
  // Each set_item takes a fresh reference. The first failure returns with its exception set, and
  // the Ref frees the partly built dict.
  if (!dict || !set_item(dict.get(), "spectra", Ref(u64(s.spectra))) ||
      !set_item(dict.get(), "chromatograms", Ref(u64(s.chromatograms))) ||
      !set_item(dict.get(), "bytes", Ref(u64(s.bytes))) ||
      !set_item(dict.get(), "skipped", Ref(skipped_dict(s.skipped))) ||
      !set_item(dict.get(), "skipped_precursors", Ref(skipped_dict(s.skipped_precursors)))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* convert_imzml(PyObject*, PyObject* args) {
  const char *bundle, *out;
  PyObject *options, *progress;
  if (!PyArg_ParseTuple(args, "ssOO:convert_imzml", &bundle, &out, &options, &progress)) {
    return nullptr;
  }
  if (!PyDict_Check(options)) {
    PyErr_SetString(PyExc_TypeError, "options: must be a dict");
    return nullptr;
  }
  output::ImzmlOptions o;
  unsigned long long mz_bits = 0, threads = 0;
  // The imzML writer reads only these options, plus mz_bits and threads; format, compression and
  // centroid keys are not consulted.
  if (!option_bool(options, "mobility", &o.mobility) ||
      !option_bool(options, "skip_corrupt", &o.skip_corrupt) ||
      !option_bool(options, "overwrite", &o.overwrite) ||
      !option_unsigned(options, "mz_bits", 64, &mz_bits) ||
      !option_unsigned(options, "threads", 4096, &threads)) {
    return nullptr;
  }
  if (mz_bits != 32 && mz_bits != 64) {
    PyErr_SetString(PyExc_ValueError, "mz_precision: must be 32 or 64");
    return nullptr;
  }
  o.mz_bits = static_cast<unsigned>(mz_bits);
  o.threads = static_cast<unsigned>(threads);
  const auto result = written<output::ImzmlSummary>(progress, [&](const output::Progress& relay) {
    return output::write_imzml(bundle, out, o, relay);
  });
  if (!result) return nullptr;
  const output::ImzmlSummary& s = *result;
  Ref dict(PyDict_New());
  if (!dict || !set_item(dict.get(), "spectra", Ref(u64(s.spectra))) ||
      !set_item(dict.get(), "bytes", Ref(u64(s.bytes))) ||
      !set_item(dict.get(), "ibd_bytes", Ref(u64(s.ibd_bytes))) ||
      !set_item(dict.get(), "ibd", Ref(str(output::ibd_path(out)))) ||
      !set_item(dict.get(), "uuid", Ref(str(s.uuid))) ||
      !set_item(dict.get(), "sha1", Ref(str(s.sha1))) ||
      !set_item(dict.get(), "skipped", Ref(skipped_dict(s.skipped)))) {
    return nullptr;
  }
  return dict.release();
}

// The Python name "convert" is bound to convert_run.
PyMethodDef methods[] = {
    {"convert_imzml", convert_imzml, METH_VARARGS,
     "convert_imzml($module, bundle, output, options, progress, /)\n--\n\n"
     "Write the imaging run at bundle as imzML (see velmora_tools.convert)."},
    {"convert", convert_run, METH_VARARGS,
     "convert($module, bundle, output, options, progress, /)\n--\n\n"
     "Write the run at bundle as indexed mzML or MGF (see velmora_tools.convert)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns the static table, so the pointer stays valid for the life of the program.
PyMethodDef* convert_methods() { return methods; }

}  // namespace py
