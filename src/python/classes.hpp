// The module's thirteen classes. Each getter creates its type once per
// process and returns a borrowed reference (nullptr with an exception set).
#pragma once

#include "common.hpp"

namespace py {

PyTypeObject* record_iter_type();
PyTypeObject* reader_type();
PyTypeObject* calibration_type();
PyTypeObject* frame_type();
PyTypeObject* peak_type();
PyTypeObject* decoded_spectrum_type();
PyTypeObject* metadata_type();
PyTypeObject* dia_window_type();
PyTypeObject* dia_frame_windows_type();
PyTypeObject* pasef_msms_info_type();
PyTypeObject* prm_msms_info_type();
PyTypeObject* prm_target_type();
PyTypeObject* precursor_type();

// Reader methods, by class family; each table ends with a null entry.
extern PyMethodDef reader_record_methods[];       // iter_records
extern PyMethodDef reader_run_methods[];          // run_info, read_chromatograms
extern PyMethodDef reader_calibration_methods[];  // calibration ... decode_spectrum
extern PyMethodDef reader_frame_methods[];        // frame, frames
extern PyMethodDef reader_peak_methods[];         // decode_peaks
extern PyMethodDef reader_acquisition_methods[];  // the PASEF / DIA / PRM queries

}  // namespace py
