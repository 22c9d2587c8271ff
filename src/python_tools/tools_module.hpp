// The classes of velmora_tools._native.
#pragma once

#include "common.hpp"
#include "engine/engine.hpp"

namespace py {

PyTypeObject* engine_type();
// The run of an Engine; nullptr with TypeError for anything else.
const engine::Run* engine_run(PyObject* obj);
// The module's functions (write_mzml).
PyMethodDef* convert_methods();
// A run decoded into memory, and the extraction of many targets at once.
PyTypeObject* loaded_type();
PyMethodDef* extraction_methods();

// The thread count and error policy in the engine's terms; false with ValueError.
bool read_options(unsigned threads, int skip, engine::Options* o);
// (columns dict, skipped dict) of a peaks call; takes over the columns' memory.
PyObject* peak_table_result(engine::PeakTable& table);
// (columns dict, skipped dict) of a frame_stats call.
PyObject* frame_stats_result(const engine::FrameStats& stats);

}  // namespace py
