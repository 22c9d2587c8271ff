// The Reader methods run_info() and read_chromatograms().
#include "classes.hpp"

namespace py {

PyMethodDef reader_run_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace py
