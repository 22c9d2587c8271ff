// The Reader methods run_info() and read_chromatograms().
//
// Both work on the Reader's own bundle reader under its mutex, and build their
// dicts before the mutex is released.
#include <string>
#include <string_view>
#include <vector>

#include "classes.hpp"
#include "json_bridge.hpp"
#include "mzml/mzml.hpp"
#include "reader_object.hpp"
#include "record_json.hpp"
#include "text.hpp"

namespace py {
namespace {

namespace cc = corvane_core;

// The run's name for these calls: the last component of the bundle path,
// ignoring trailing separators and "." components; empty for a root, for "."
// alone and for a path ending in "..". (A record stream falls back to
// "bundle.d" instead.)
std::string run_source_file_name(std::string_view path) {
  const auto name = mzml::last_path_component(path);
  return name ? text::lossy_utf8(*name) : std::string();
}

// One record as a dict: its normalised JSON form read by json.loads.
template <class Record>
PyObject* json_object(const Record& record) {
  auto text = record_json::normalized_text(record);
  if (!text) return runtime_error(text.error().message());
  return json_loads(*text);
}

// Runs `build(source)` with the Reader's mutex held and a source over its
// bundle reader; the source is gone before the mutex is released.
template <class Build>
PyObject* with_source(PyObject* self, Build&& build) {
  ReaderObject* r = as_reader(self);
  auto locked = locked_inner(r);
  if (!locked) return nullptr;
  try {
    PyObject* result = nullptr;
    {
      auto source = mzml::TdfSource::make(**locked, run_source_file_name(r->bundle_dir));
      if (!source) {
        locked->unlock();
        return to_py_err(source.error());
      }
      result = build(*source);
    }
    locked->unlock();
    return result;
  } catch (const std::exception& e) {
    locked->unlock();
    return internal_fault(r, &e);
  }
}

PyObject* run_info(PyObject* self, PyObject*) {
  return with_source(self, [](const mzml::TdfSource& source) {
    const mzml::SourceData& d = source.data();
    const cc::types::RunMetadata metadata = mzml::run_metadata_for(
        d.metadata, d.source_file_name, d.instrument_serial_number, d.calibration);
    return json_object(metadata);
  });
}

PyObject* read_chromatograms(PyObject* self, PyObject*) {
  std::vector<Ref> kept;
  PyObject* ok = with_source(self, [&](const mzml::TdfSource& source) -> PyObject* {
    auto chromatograms = source.iter_chromatograms();
    while (auto item = chromatograms->next()) {
      if (!item->has_value()) return runtime_error(item->error().message());
      Ref dict(json_object(**item));
      if (!dict) return nullptr;
      kept.push_back(std::move(dict));
    }
    Py_RETURN_NONE;
  });
  if (!ok) return nullptr;  // `kept` is discarded
  Py_DECREF(ok);
  Ref list(PyList_New(static_cast<Py_ssize_t>(kept.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), kept[i].release()) < 0) {
      return nullptr;
    }
  }
  return list.release();
}

}  // namespace

PyMethodDef reader_run_methods[] = {
    {"run_info", run_info, METH_NOARGS,
     "run_info($self)\n--\n\nCanonical run metadata, as consumed by the mzML writer."},
    {"read_chromatograms", read_chromatograms, METH_NOARGS,
     "read_chromatograms($self)\n--\n\nCanonical TIC, BPC, and scheduled PRM chromatograms."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace py
