// The Calibration and DecodedSpectrum classes and the Reader methods that
// report the bundle calibration or decode calibrated spectra.
#include "calibration.hpp"
#include "classes.hpp"

namespace py {

struct DecodedSpectrumValue {};

const char kDecodedSpectrumDoc[] =
    "A single frame's peaks with calibrated m/z and inverse-mobility values, returned by\n"
    "`Reader.decode_spectrum()`. The three arrays have the same length; index i describes\n"
    "one ion.\n"
    "\n"
    "The arrays are plain NumPy arrays, built by handing NumPy the buffer that this module\n"
    "already filled: no per-element Python object or list conversion takes place.";

PyTypeObject* calibration_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("")},
      {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<calibration::Calibration>)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"velmora.Calibration", sizeof(Boxed<calibration::Calibration>), 0, kNoInitFlags, slots};
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

PyTypeObject* decoded_spectrum_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDecodedSpectrumDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<DecodedSpectrumValue>)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"velmora.DecodedSpectrum", sizeof(Boxed<DecodedSpectrumValue>), 0, kNoInitFlags, slots};
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

PyMethodDef reader_calibration_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace py
