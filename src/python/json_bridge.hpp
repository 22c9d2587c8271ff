// Turning the JSON text of a record into Python objects, and the number lists
// that are handed over without going through text.
#pragma once

#include <span>
#include <string_view>

#include "common.hpp"

namespace py {

// json.loads(text) with the interpreter's json module, imported on every call.
// A new reference, or nullptr with the exception of the import or of loads.
PyObject* json_loads(std::string_view text);

// New lists of Python floats; 32-bit values are widened exactly.
PyObject* float_list(std::span<const double> values);
PyObject* float_list(std::span<const float> values);

}  // namespace py
