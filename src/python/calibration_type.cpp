// The Calibration and DecodedSpectrum classes and the Reader methods that
// report the bundle calibration or decode calibrated spectra.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "calibration.hpp"
#include "classes.hpp"
#include "codec.hpp"
#include "numpy_buffer.hpp"
#include "reader_object.hpp"
#include "text.hpp"
#include "types.hpp"

namespace py {

namespace {

// ---------------------------------------------------------------------------
// Calibration

using calibration::Calibration;

// The Calibration held by a velmora.Calibration object; every getter and method below reads it
// afresh on each call.
const Calibration& cal(PyObject* self) { return unbox<Calibration>(self); }

const calibration::RangeMzModel* range_model(PyObject* self) {
  // Null unless the m/z model holds the range alternative, so the range-only getters report None
  // for the tables model.
  return std::get_if<calibration::RangeMzModel>(&cal(self).mz.model);
}

PyObject* get_mz_model(PyObject* self, void*) {
  return str(calibration::model_kind_name(cal(self).mz.kind()));
}
PyObject* get_mz_intercept(PyObject* self, void*) {
  if (auto* r = range_model(self)) return f64(r->mz_intercept);
  Py_RETURN_NONE;
}
PyObject* get_mz_slope(PyObject* self, void*) {
  if (auto* r = range_model(self)) return f64(r->mz_slope);
  Py_RETURN_NONE;
}
PyObject* get_im_intercept(PyObject* self, void*) { return f64(cal(self).im_intercept); }
PyObject* get_im_slope(PyObject* self, void*) { return f64(cal(self).im_slope); }

PyObject* tof_to_mz(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* arg = one_arg(args, kwargs, "Calibration.tof_to_mz", "tof");
  uint32_t tof;
  // one_arg is checked first; a null arg, or a value that arg_u32 rejects, returns null.
  if (!arg || !arg_u32(arg, "tof", &tof)) return nullptr;
  return f64(cal(self).tof_to_mz(tof));
}
PyObject* mz_to_tof(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* arg = one_arg(args, kwargs, "Calibration.mz_to_tof", "mz");
  double mz;
  if (!arg || !arg_f64(arg, "mz", &mz)) return nullptr;
  // The m/z is converted to an unsigned TOF and returned as a Python int.
  return PyLong_FromUnsignedLong(cal(self).mz_to_tof(mz));
}
PyObject* scan_to_inv_mobility(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* arg = one_arg(args, kwargs, "Calibration.scan_to_inv_mobility", "scan");
  uint32_t scan;
  if (!arg || !arg_u32(arg, "scan", &scan)) return nullptr;
  return f64(cal(self).scan_to_inv_mobility(scan));
}
PyObject* inv_mobility_to_scan(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* arg = one_arg(args, kwargs, "Calibration.inv_mobility_to_scan", "inv_mobility");
  double k0;
  if (!arg || !arg_f64(arg, "inv_mobility", &k0)) return nullptr;
  // The inverse mobility is converted to an unsigned scan number and returned as a Python int.
  return PyLong_FromUnsignedLong(cal(self).inv_mobility_to_scan(k0));
}

PyObject* calibration_repr(PyObject* self) {
  const Calibration& c = cal(self);
  std::string mz;
  // The tables model prints its digitizer values and coefficients. Otherwise std::get assumes the
  // range model and would throw bad_variant_access for any other alternative.
  if (const auto* t = std::get_if<calibration::TablesMzModel>(&c.mz.model)) {
    mz = "tables(delay=" + text::format_float(t->digitizer_delay) +
         ", timebase=" + text::format_float(t->digitizer_timebase) +
         ", C0=" + text::format_float(t->c0) + ", C1=" + text::format_float(t->c1) +
         ", C2=" + text::format_float(t->c2) + ", C4=" + text::format_float(t->c4) + ")";
  } else {
    const auto& r = std::get<calibration::RangeMzModel>(c.mz.model);
    mz = "range_fallback((" + text::format_fixed(r.mz_intercept, 6) + "+" +
         text::format_exp(r.mz_slope, 6) + "*tof)^2)";
  }
  // 1/K0 is shown as the intercept with 4 decimals plus the slope in exponent form, times scan.
  return str("Calibration(mz=" + mz + ", 1/K0=" + text::format_fixed(c.im_intercept, 4) + "+" +
             text::format_exp(c.im_slope, 4) + "*scan)");
}

PyGetSetDef calibration_getset[] = {
    {"mz_model", get_mz_model, nullptr, "`\"tables\"` or `\"range_fallback\"`.", nullptr},
    {"mz_intercept", get_mz_intercept, nullptr,
     "Range-fallback intercept (`sqrt(mz) = mz_intercept + mz_slope * tof`).\n"
     "`None` when `mz_model` is `\"tables\"`.",
     nullptr},
    {"mz_slope", get_mz_slope, nullptr,
     "Range-fallback slope. `None` when `mz_model` is `\"tables\"`.", nullptr},
    {"im_intercept", get_im_intercept, nullptr,
     "Intercept of the linear 1/K0 model (`1/K0 = im_intercept + im_slope * scan`).", nullptr},
    {"im_slope", get_im_slope, nullptr, "Slope of the linear 1/K0 model.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef calibration_methods[] = {
    {"tof_to_mz", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tof_to_mz)),
     METH_VARARGS | METH_KEYWORDS, "tof_to_mz($self, tof)\n--\n\n"},
    {"mz_to_tof", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mz_to_tof)),
     METH_VARARGS | METH_KEYWORDS, "mz_to_tof($self, mz)\n--\n\n"},
    {"scan_to_inv_mobility",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scan_to_inv_mobility)),
     METH_VARARGS | METH_KEYWORDS, "scan_to_inv_mobility($self, scan)\n--\n\n"},
    {"inv_mobility_to_scan",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(inv_mobility_to_scan)),
     METH_VARARGS | METH_KEYWORDS, "inv_mobility_to_scan($self, inv_mobility)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// DecodedSpectrum

struct DecodedSpectrumValue {
  // Each field owns one NumPy array; all three have one element per peak and are filled by
  // reader_decode_spectrum.
  Ref mz;
  Ref inv_mobility;
  Ref intensity;
};

PyObject* get_mz(PyObject* self, void*) {
  // Returns a new reference to the stored array, so every read gives the same array object.
  return Py_NewRef(unbox<DecodedSpectrumValue>(self).mz.get());
}
PyObject* get_inv_mobility(PyObject* self, void*) {
  return Py_NewRef(unbox<DecodedSpectrumValue>(self).inv_mobility.get());
}
PyObject* get_intensity(PyObject* self, void*) {
  return Py_NewRef(unbox<DecodedSpectrumValue>(self).intensity.get());
}

Py_ssize_t spectrum_len(PyObject* self) {
  // The length comes from the mz array, which is as long as the other two. PyObject_Length returns
  // -1 with an exception set on failure.
  return PyObject_Length(unbox<DecodedSpectrumValue>(self).mz.get());
}

PyObject* spectrum_repr(PyObject* self) {
  Py_ssize_t n = spectrum_len(self);
  // Passes on the length failure.
  if (n < 0) return nullptr;
  return str("DecodedSpectrum(" + std::to_string(n) + " peaks)");
}

PyGetSetDef spectrum_getset[] = {
    {"mz", get_mz, nullptr, "Calibrated m/z values (Da), `dtype=float64`.", nullptr},
    {"inv_mobility", get_inv_mobility, nullptr,
     "Calibrated inverse ion mobility values (1/K0, V\u00b7s/cm\u00b2), `dtype=float64`.", nullptr},
    {"intensity", get_intensity, nullptr, "Raw intensity counts, `dtype=uint32`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Reader methods

// The Reader's bundle calibration, computed and stored on first use. Expects
// the Reader's mutex held. On failure a Python exception is set and nothing
// is stored: a calibration error, or the fallback warning escalated to an
// exception.
const calibration::BundleCalibration* bundle_calibration_locked(ReaderObject* self,
                                                                reader::Reader& r) {
  // Computed once per Reader; later calls return the cached value and raise no further warning.
  if (self->calibration_cache) return &*self->calibration_cache;
  auto computed = r.bundle_calibration();
  if (!computed) {
    to_py_err(computed.error());
    return nullptr;
  }
  if (computed->fallback_reason) {
    std::string message = text::lossy_utf8(
        calibration::fallback_warning(self->bundle_dir, *computed->fallback_reason));
    // PyErr_WarnEx takes a C string, which would end at an embedded NUL, so a message containing
    // one is emptied instead.
    if (message.find('\0') != std::string::npos) message.clear();
    // PyErr_WarnEx returns -1 when warning filters turn the warning into an exception. Then
    // nothing is cached, and the next call computes the calibration and warns again.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) return nullptr;
  }
  if (!self->calibration_cache) self->calibration_cache = std::move(*computed);
  // The pointer refers into self->calibration_cache, not to `computed`, so it stays valid after
  // this function returns.
  return &*self->calibration_cache;
}

// Runs `build(bundle_calibration)` under the Reader's mutex. `build` returns
// a plain value copied out of the calibration; the Python object is made
// after the mutex is released.
template <class Build>
auto with_calibration(PyObject* self, Build&& build)
    -> std::optional<std::invoke_result_t<Build, const calibration::BundleCalibration&>> {
  ReaderObject* r = as_reader(self);
  auto locked = locked_inner(r);
  // An empty lock result means the Reader could not be locked; the caller gets std::nullopt.
  if (!locked) return std::nullopt;
  try {
    const calibration::BundleCalibration* bc = bundle_calibration_locked(r, **locked);
    if (!bc) {
      // Every exit unlocks explicitly before returning, so no Python object is built while the
      // mutex is held.
      locked->unlock();
      return std::nullopt;
    }
    // build must return a copy, because bc points into the cache that the mutex guards and the
    // mutex is released on the next line.
    auto value = build(*bc);
    locked->unlock();
    return value;
  } catch (const std::exception& e) {
    locked->unlock();
    // A C++ exception from computing the calibration or from build becomes a Python error after
    // the unlock.
    internal_fault(r, &e);
    return std::nullopt;
  }
}

PyObject* reader_calibration(PyObject* self, PyObject*) {
  auto c = with_calibration(
      self, [](const calibration::BundleCalibration& bc) { return bc.default_calibration; });
  if (!c) return nullptr;
  return box(calibration_type(), std::move(*c));
}

PyObject* reader_mz_calibration_model(PyObject* self, PyObject*) {
  auto kind = with_calibration(
      self, [](const calibration::BundleCalibration& bc) { return bc.model_kind; });
  if (!kind) return nullptr;
  return str(calibration::model_kind_name(*kind));
}

PyObject* reader_mz_calibration_fallback_reason(PyObject* self, PyObject*) {
  auto reason = with_calibration(
      self, [](const calibration::BundleCalibration& bc) { return bc.fallback_reason; });
  if (!reason) return nullptr;
  // The optional reason, copied under the lock, is converted by opt_str.
  return opt_str(*reason);
}

// Takes a frame's peaks straight into the three arrays of a spectrum,
// calibrating them piece by piece as the decoder hands them over.
class SpectrumSink final : public codec::PeakSink {
 public:
  explicit SpectrumSink(const calibration::Calibration& cal) : cal_(cal) {}

  // The decoder calls this once with the peak count. The buffers are allocated in order and
  // allocation stops at the first failure, so on false `intensity` is empty and no output pointer
  // is set.
  bool begin(size_t n) override {
    const auto count = static_cast<Py_ssize_t>(n);
    mz = new_buffer<double>(count, "d");
    k0 = mz ? new_buffer<double>(count, "d") : Ref();
    intensity = k0 ? new_buffer<uint32_t>(count, "I") : Ref();
    if (!intensity) return false;
    mz_out_ = buffer_data<double>(mz);
    k0_out_ = buffer_data<double>(k0);
    intensity_out_ = buffer_data<uint32_t>(intensity);
    return true;
  }

  // Each batch is written at the current positions, and the positions then move past it; all
  // batches together must not exceed the count given to begin().
  void put(std::span<const types::Peak> peaks) override {
    cal_.calibrate(peaks, mz_out_, k0_out_, intensity_out_);
    mz_out_ += peaks.size();
    k0_out_ += peaks.size();
    intensity_out_ += peaks.size();
  }

  // Set once begin() has succeeded.
  Ref mz, k0, intensity;

 private:
  // Held by reference, so the Calibration must outlive the sink, as frame_cal does in
  // reader_decode_spectrum.
  const calibration::Calibration& cal_;
  double* mz_out_ = nullptr;
  double* k0_out_ = nullptr;
  uint32_t* intensity_out_ = nullptr;
};

PyObject* reader_decode_spectrum(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* arg = one_arg(args, kwargs, "Reader.decode_spectrum", "frame");
  // Anything but a Frame is rejected before the Reader is locked.
  if (!arg || !arg_instance(arg, frame_type(), "Frame", "frame")) return nullptr;
  const types::Frame& frame = unbox<types::Frame>(arg);

  ReaderObject* r = as_reader(self);
  auto locked = locked_inner(r);
  if (!locked) return nullptr;
  // Filled under the lock but boxed only after the lock is released.
  DecodedSpectrumValue value;
  try {
    const calibration::BundleCalibration* bc = bundle_calibration_locked(r, **locked);
    if (!bc) {
      locked->unlock();
      return nullptr;
    }
    // Each frame is converted with the calibration of its own row, not the Reader's default.
    const calibration::Calibration frame_cal = bc->for_frame(frame);
    SpectrumSink sink(frame_cal);
    // decode_into calls sink.begin() and then sink.put(); a decode error becomes a Python
    // exception through to_py_err.
    auto decoded = (*locked)->decode_into(frame, sink);
    if (!decoded) {
      locked->unlock();
      return to_py_err(decoded.error());
    }
    if (!sink.intensity) {  // the arrays could not be allocated
      locked->unlock();
      return nullptr;
    }
    // Wraps the filled buffers as NumPy arrays in order and stops at the first failure. Each step
    // depends on the one before, so checking `value.intensity` alone covers all three.
    value.mz = float64_array(sink.mz);
    value.inv_mobility = value.mz ? float64_array(sink.k0) : Ref();
    value.intensity = value.inv_mobility ? uint32_array(sink.intensity) : Ref();
    locked->unlock();
    // The mutex has already been released when this failure return runs.
    if (!value.intensity) return nullptr;
  } catch (const std::exception& e) {
    locked->unlock();
    return internal_fault(r, &e);
  }
  // Moves the three array references into the new object.
  return box(decoded_spectrum_type(), std::move(value));
}

}  // namespace

const char kDecodedSpectrumDoc[] =
    "A single frame's peaks with calibrated m/z and inverse-mobility values, returned by\n"
    "`Reader.decode_spectrum()`. The three arrays have the same length; index i describes\n"
    "one ion.\n"
    "\n"
    "The arrays are plain NumPy arrays, built by handing NumPy the buffer that this module\n"
    "already filled: no per-element Python object or list conversion takes place.";

// Built on the first call and cached in `type`; every call returns the same type object. Unlike
// the record types, it also has a repr and conversion methods.
PyTypeObject* calibration_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("")},
      {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<calibration::Calibration>)},
      {Py_tp_repr, reinterpret_cast<void*>(calibration_repr)},
      {Py_tp_getset, calibration_getset},
      {Py_tp_methods, calibration_methods},
      {0, nullptr},
  };
  static PyType_Spec spec = {"velmora.Calibration", sizeof(Boxed<calibration::Calibration>), 0,
                             kNoInitFlags, slots};
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

PyTypeObject* decoded_spectrum_type() {
  // Py_sq_length makes len() of a spectrum return its peak count through spectrum_len.
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDecodedSpectrumDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<DecodedSpectrumValue>)},
      {Py_tp_repr, reinterpret_cast<void*>(spectrum_repr)},
      {Py_tp_getset, spectrum_getset},
      {Py_sq_length, reinterpret_cast<void*>(spectrum_len)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"velmora.DecodedSpectrum", sizeof(Boxed<DecodedSpectrumValue>), 0,
                             kNoInitFlags, slots};
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

// The first three methods read the cached bundle calibration, as does decode_spectrum.
// decode_spectrum locks once for both calibrating and decoding.
PyMethodDef reader_calibration_methods[] = {
    {"calibration", reader_calibration, METH_NOARGS,
     "calibration($self)\n--\n\n"
     "Calibration for the `MzCalibration` row referenced by the most frames.\n"
     "`decode_spectrum` converts each frame with its own row."},
    {"mz_calibration_model", reader_mz_calibration_model, METH_NOARGS,
     "mz_calibration_model($self)\n--\n\n"
     "Which TOF -> m/z model the bundle uses: `\"tables\"` or\n"
     "`\"range_fallback\"`."},
    {"mz_calibration_fallback_reason", reader_mz_calibration_fallback_reason, METH_NOARGS,
     "mz_calibration_fallback_reason($self)\n--\n\n"
     "Why the calibration tables could not be used, or `None` when they are."},
    {"decode_spectrum",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_decode_spectrum)),
     METH_VARARGS | METH_KEYWORDS,
     "decode_spectrum($self, frame)\n--\n\n"
     "Decode peaks for a frame and apply calibration in one step.\n\n"
     "Returns a `DecodedSpectrum` with parallel `mz`, `inv_mobility`, and\n"
     "`intensity` arrays. Equivalent to calling `decode_peaks` and then\n"
     "converting each `Peak` via the `Calibration` object, but in a single\n"
     "lock acquisition."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace py
