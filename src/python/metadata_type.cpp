// The Metadata class: a snapshot of the bundle's global metadata.
#include "classes.hpp"
#include "text.hpp"
#include "types.hpp"

namespace py {
namespace {

using Metadata = types::Metadata;

// Borrows the Metadata record inside a Metadata object, valid while `self` is alive.
const Metadata& m(PyObject* self) { return unbox<Metadata>(self); }

PyObject* get_schema_version_major(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(m(self).schema_version_major);
}
PyObject* get_schema_version_minor(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(m(self).schema_version_minor);
}
PyObject* get_instrument_name(PyObject* self, void*) { return str(m(self).instrument_name); }
PyObject* get_acquisition_software(PyObject* self, void*) {
  return str(m(self).acquisition_software);
}
PyObject* get_acquisition_software_version(PyObject* self, void*) {
  return str(m(self).acquisition_software_version);
}
PyObject* get_compression_type(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(m(self).compression_type);
}
// An absent date-time is returned as None rather than as an empty string.
PyObject* get_acquisition_date_time(PyObject* self, void*) {
  return opt_str(m(self).acquisition_date_time);
}

// The repr joins software name and version with one space, and passes an absent date-time to
// text::quoted as an empty string, so it looks the same as a stored empty one.
PyObject* metadata_repr(PyObject* self) {
  const Metadata& v = m(self);
  return str("Metadata(schema=" + std::to_string(v.schema_version_major) + "." +
             std::to_string(v.schema_version_minor) + ", instrument='" + v.instrument_name +
             "', software='" + v.acquisition_software + " " + v.acquisition_software_version +
             "', codec=" + std::to_string(v.compression_type) +
             ", datetime=" + text::quoted(v.acquisition_date_time.value_or("")) + ")");
}

// Every entry has a null setter, so all seven attributes are read-only.
PyGetSetDef getset[] = {
    {"schema_version_major", get_schema_version_major, nullptr, nullptr, nullptr},
    {"schema_version_minor", get_schema_version_minor, nullptr, nullptr, nullptr},
    {"instrument_name", get_instrument_name, nullptr, nullptr, nullptr},
    {"acquisition_software", get_acquisition_software, nullptr, nullptr, nullptr},
    {"acquisition_software_version", get_acquisition_software_version, nullptr, nullptr,
     nullptr},
    {"compression_type", get_compression_type, nullptr, nullptr, nullptr},
    {"acquisition_date_time", get_acquisition_date_time, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<Metadata>)},
    {Py_tp_repr, reinterpret_cast<void*>(metadata_repr)},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// With kNoInitFlags, instances cannot be created by calling the class from Python.
PyType_Spec spec = {"velmora.Metadata", sizeof(Boxed<Metadata>), 0, kNoInitFlags, slots};

}  // namespace

// Built on the first successful call and kept in the static slot afterwards; a failed build is
// retried on the next call.
PyTypeObject* metadata_type() {
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

}  // namespace py
