// The classes of velmora_tools._native.
#pragma once

#include "common.hpp"

namespace py {

PyTypeObject* engine_type();

}  // namespace py
