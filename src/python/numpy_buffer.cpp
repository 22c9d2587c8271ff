/*
 * Wraps memory the binding fills as one-dimensional NumPy arrays without copying. A private holder
 * type owns the memory, hands it to codec::release_pages when it is freed, and exports it through
 * the buffer protocol. new_buffer_bytes and adopt_buffer make holders, and the *_array functions
 * build arrays whose base is the holder, so the memory lives as long as an array over it. With
 * NumPy's headers the array is made through the C API, otherwise through numpy.frombuffer.
 */
#include "numpy_buffer.hpp"

#include "codec.hpp"

#if VELMORA_HAVE_NUMPY_HEADERS
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>
#endif

// Each extension names its holder type as its own.
#ifndef VELMORA_BUFFER_TYPE_NAME
#define VELMORA_BUFFER_TYPE_NAME "velmora._SpectrumBuffer"
#define VELMORA_BUFFER_TYPE_DOC "Owner of the memory of a DecodedSpectrum array."
#endif

namespace py {
namespace {

// Internal: never registered as a module attribute.
struct BufferHolder {
  PyObject_HEAD void* data;
  size_t mapped_bytes;  // 0: from malloc
  // The byte size of the memory is length * itemsize; 1000 float64 elements give 8000 bytes.
  Py_ssize_t length;    // elements
  Py_ssize_t itemsize;
  const char* format;  // buffer-protocol format of one element
};

void release(void* data, size_t mapped_bytes) { codec::release_pages(data, mapped_bytes); }

void buffer_holder_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  auto* h = reinterpret_cast<BufferHolder*>(obj);
  release(h->data, h->mapped_bytes);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(obj);
  Py_DECREF(type);
}

int buffer_holder_getbuffer(PyObject* obj, Py_buffer* view, int flags) {
  auto* h = reinterpret_cast<BufferHolder*>(obj);
  // readonly 0 makes the view writeable, and FillInfo stores a new reference to the holder in the
  // view; it assumes one-byte items, so itemsize and format are set afterwards.
  if (PyBuffer_FillInfo(view, obj, h->data, h->length * h->itemsize, 0, flags) < 0) return -1;
  view->itemsize = h->itemsize;
  if (flags & PyBUF_FORMAT) view->format = const_cast<char*>(h->format);
  return 0;
}

// Nothing to undo per view: the memory stays until the holder itself is freed.
void buffer_holder_releasebuffer(PyObject*, Py_buffer*) {}

PyTypeObject* buffer_holder_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(VELMORA_BUFFER_TYPE_DOC)},
      {Py_tp_dealloc, reinterpret_cast<void*>(buffer_holder_dealloc)},
      {Py_bf_getbuffer, reinterpret_cast<void*>(buffer_holder_getbuffer)},
      {Py_bf_releasebuffer, reinterpret_cast<void*>(buffer_holder_releasebuffer)},
      {0, nullptr},
  };
  static PyType_Spec spec = {VELMORA_BUFFER_TYPE_NAME, sizeof(BufferHolder), 0, kNoInitFlags,
                             slots};
  static PyTypeObject* type = nullptr;
  return type_once(&type, &spec);
}

BufferHolder* holder_of(const Ref& holder) { return reinterpret_cast<BufferHolder*>(holder.get()); }

}  // namespace

// Ownership of `data` passes in on every path, since each failure releases it before returning;
// `format` is stored as a pointer, so it must outlive the holder.
Ref adopt_buffer(void* data, Py_ssize_t n, Py_ssize_t itemsize, const char* format,
                 size_t mapped_bytes) {
  PyTypeObject* type = buffer_holder_type();
  if (!type) {
    release(data, mapped_bytes);
    return Ref();
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref obj(alloc(type, 0));
  if (!obj) {
    release(data, mapped_bytes);
    return Ref();
  }
  BufferHolder* h = holder_of(obj);
  h->data = data;
  h->mapped_bytes = mapped_bytes;
  h->length = n;
  h->itemsize = itemsize;
  h->format = format;
  return obj;
}

Ref new_buffer_bytes(Py_ssize_t n, Py_ssize_t itemsize, const char* format) {
  size_t mapped = 0;
  // An n of 0 still asks for itemsize bytes, e.g. 8 for float64, so the pointer is non-null while
  // length stays 0.
  void* data = codec::allocate_pages(
      static_cast<size_t>(n > 0 ? n : 1) * static_cast<size_t>(itemsize), &mapped);
  if (!data) {
    PyErr_NoMemory();
    return Ref();
  }
  return adopt_buffer(data, n, itemsize, format, mapped);
}

void* buffer_bytes(const Ref& holder) { return holder_of(holder)->data; }

#if VELMORA_HAVE_NUMPY_HEADERS

namespace {

// A writeable one-dimensional array over the holder's memory, with the holder
// as its base. Consumes nothing; nullptr with an exception set on failure.
Ref array_over(const Ref& holder, int typenum) {
  // The NumPy C API table is imported on the first call here and reused after that.
  if (!PyArray_API && _import_array() < 0) return Ref();
  BufferHolder* h = holder_of(holder);
  npy_intp dims[1] = {static_cast<npy_intp>(h->length)};
  Ref array(
      PyArray_New(&PyArray_Type, 1, dims, typenum, nullptr, h->data, 0, NPY_ARRAY_CARRAY, nullptr));
  if (!array) return Ref();
  // PyArray_SetBaseObject steals a reference, so one is added first for the array to keep.
  Py_INCREF(holder.get());
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), holder.get()) < 0) {
    return Ref();  // the reference to the holder was stolen even on failure
  }
  return array;
}

}  // namespace

Ref float64_array(const Ref& holder) { return array_over(holder, NPY_FLOAT64); }
Ref uint32_array(const Ref& holder) { return array_over(holder, NPY_UINT32); }
Ref uint64_array(const Ref& holder) { return array_over(holder, NPY_UINT64); }
Ref int64_array(const Ref& holder) { return array_over(holder, NPY_INT64); }

#else

namespace {

// Without NumPy's headers: numpy.frombuffer over the holder's buffer, made
// writeable (the holder exports writeable memory).
Ref array_over(const Ref& holder, const char* dtype) {
  // frombuffer is looked up once and kept in this static for the life of the process.
  static PyObject* frombuffer = nullptr;
  if (!frombuffer) {
    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) return Ref();
    frombuffer = PyObject_GetAttrString(numpy.get(), "frombuffer");
    if (!frombuffer) return Ref();
  }
  Ref array(PyObject_CallFunction(frombuffer, "Os", holder.get(), dtype));
  if (!array) return Ref();
  return array;
}

}  // namespace

// The '=' in each dtype string selects native byte order.
Ref float64_array(const Ref& holder) { return array_over(holder, "=f8"); }
Ref uint32_array(const Ref& holder) { return array_over(holder, "=u4"); }
Ref uint64_array(const Ref& holder) { return array_over(holder, "=u8"); }
Ref int64_array(const Ref& holder) { return array_over(holder, "=i8"); }

#endif

}  // namespace py
