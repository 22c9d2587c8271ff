// The classes of velmora_tools._native.
#pragma once

#include "common.hpp"

namespace py {

PyTypeObject* engine_type();
// The module's functions (write_mzml).
PyMethodDef* convert_methods();

}  // namespace py
