// _native.write_mzml: the mzML writer with the interpreter lock released,
// its progress reported to a Python callable and its failures as exceptions.
#include <chrono>
#include <optional>
#include <thread>

#include "arguments.hpp"
#include "output/mzml_writer.hpp"
#include "tools_module.hpp"

namespace py {
namespace {

// Calls the Python progress callable at most every 100 ms (and once at the
// end) from whichever thread writes; an exception it raises stops the
// conversion and is raised again on the calling thread. Ctrl-C is noticed
// whenever the writer runs on the calling thread.
class ProgressRelay {
 public:
  explicit ProgressRelay(PyObject* callable) : callable_(callable) {}

  bool operator()(uint64_t done, uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    const bool main = std::this_thread::get_id() == caller_;
    if (!callable_ && !main) return true;
    if (done < total && now - last_ < std::chrono::milliseconds(100)) return true;
    last_ = now;
    PyGILState_STATE state = PyGILState_Ensure();
    bool ok = true;
    if (main && PyErr_CheckSignals() < 0) ok = false;
    if (ok && callable_) {
      PyObject* result =
          PyObject_CallFunction(callable_, "KK", static_cast<unsigned long long>(done),
                                static_cast<unsigned long long>(total));
      ok = result != nullptr;
      Py_XDECREF(result);
    }
    if (!ok) {
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      type_ = Ref(type);
      value_ = Ref(value);
      traceback_ = Ref(traceback);
    }
    PyGILState_Release(state);
    return ok;
  }

  // Sets the exception kept from the callable; false when there is none.
  bool restore() {
    if (!type_) return false;
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    return true;
  }

 private:
  PyObject* callable_;
  std::thread::id caller_ = std::this_thread::get_id();
  std::chrono::steady_clock::time_point last_{};
  Ref type_, value_, traceback_;
};

PyObject* convert_error(const output::ConvertError& e) {
  using Kind = output::ConvertError::Kind;
  switch (e.kind()) {
    case Kind::Bundle: {
      Ref exc(PyObject_CallFunction(PyExc_RuntimeError, "s#", e.message().data(),
                                    static_cast<Py_ssize_t>(e.message().size())));
      if (!exc) return nullptr;
      Ref frame = e.frame() ? Ref(u64(*e.frame())) : Ref::borrow(Py_None);
      if (!frame || PyObject_SetAttrString(exc.get(), "frame_id", frame.get()) < 0) return nullptr;
      PyErr_SetObject(PyExc_RuntimeError, exc.get());
      return nullptr;
    }
    case Kind::Exists:
      PyErr_SetString(PyExc_FileExistsError, e.message().c_str());
      return nullptr;
    case Kind::Output:
      PyErr_SetString(PyExc_OSError, e.message().c_str());
      return nullptr;
    case Kind::Encoding:
      PyErr_SetString(PyExc_ValueError, e.message().c_str());
      return nullptr;
    case Kind::OutOfMemory:
      return PyErr_NoMemory();
    case Kind::Cancelled:
      break;
  }
  PyErr_SetString(PyExc_KeyboardInterrupt, "");
  return nullptr;
}

PyObject* write_mzml(PyObject*, PyObject* args) {
  const char *bundle, *out, *compression;
  int mobility, numpress, skip, overwrite;
  unsigned mz_bits, threads;
  PyObject* progress;
  if (!PyArg_ParseTuple(args, "sspspIIppO:write_mzml", &bundle, &out, &mobility, &compression,
                        &numpress, &mz_bits, &threads, &skip, &overwrite, &progress)) {
    return nullptr;
  }
  output::MzmlOptions o;
  o.mobility = mobility != 0;
  const std::string_view c(compression);
  if (c == "zlib") {
    o.compression = output::Compression::Zlib;
  } else if (c == "none") {
    o.compression = output::Compression::None;
  } else {
    PyErr_Format(PyExc_ValueError, "compression: must be 'zlib' or 'none', not '%s'", compression);
    return nullptr;
  }
  if (mz_bits != 32 && mz_bits != 64) {
    PyErr_SetString(PyExc_ValueError, "mz_precision: must be 32 or 64");
    return nullptr;
  }
  if (threads > 4096) {
    PyErr_SetString(PyExc_ValueError, "threads: must be between 1 and 4096");
    return nullptr;
  }
  o.numpress = numpress != 0;
  o.mz_bits = mz_bits;
  o.threads = threads;
  o.skip_corrupt = skip != 0;
  o.overwrite = overwrite != 0;
  if (progress != Py_None && !PyCallable_Check(progress)) {
    PyErr_SetString(PyExc_TypeError, "progress: must be callable or None");
    return nullptr;
  }
  ProgressRelay relay(progress == Py_None ? nullptr : progress);
  std::optional<std::expected<output::MzmlSummary, output::ConvertError>> result;
  try {
    Py_BEGIN_ALLOW_THREADS result.emplace(output::write_mzml(
        bundle, out, o, [&](uint64_t done, uint64_t total) { return relay(done, total); }));
    Py_END_ALLOW_THREADS
  } catch (const std::exception& e) {
    return internal_fault(e);
  }
  if (relay.restore()) return nullptr;
  if (!*result) return convert_error(result->error());
  const output::MzmlSummary& s = **result;
  Ref dict(PyDict_New());
  if (!dict || !set_item(dict.get(), "spectra", Ref(u64(s.spectra))) ||
      !set_item(dict.get(), "chromatograms", Ref(u64(s.chromatograms))) ||
      !set_item(dict.get(), "bytes", Ref(u64(s.bytes))) ||
      !set_item(dict.get(), "skipped", Ref(skipped_dict(s.skipped)))) {
    return nullptr;
  }
  return dict.release();
}

PyMethodDef methods[] = {
    {"write_mzml", write_mzml, METH_VARARGS,
     "write_mzml($module, bundle, output, mobility, compression, numpress, mz_bits, threads, "
     "skip_corrupt, overwrite, progress, /)\n--\n\n"
     "Write the run at bundle as an indexed mzML file (see velmora_tools.convert)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* convert_methods() { return methods; }

}  // namespace py
