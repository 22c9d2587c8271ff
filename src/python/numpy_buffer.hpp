// NumPy arrays over memory the binding filled: a small holder object owns a
// block from malloc and is the base object of the one-dimensional array built
// over it, so the array needs no copy and frees the block when it goes.
#pragma once

#include <cstdint>

#include "common.hpp"

namespace py {

// A new holder with room for exactly `n` elements (one at least, so the
// pointer is never null); nullptr with an exception set on failure.
Ref new_buffer_bytes(Py_ssize_t n, Py_ssize_t itemsize, const char* format);
template <class T>
Ref new_buffer(Py_ssize_t n, const char* format) {
  return new_buffer_bytes(n, static_cast<Py_ssize_t>(sizeof(T)), format);
}

// A holder that takes over `data` (`n` elements): memory from malloc when
// `mapped_bytes` is 0, else an anonymous mapping of that many bytes. The
// holder releases it, also when this fails (nullptr with an exception set).
Ref adopt_buffer(void* data, Py_ssize_t n, Py_ssize_t itemsize, const char* format,
                 size_t mapped_bytes = 0);

void* buffer_bytes(const Ref& holder);
template <class T>
T* buffer_data(const Ref& holder) {
  return static_cast<T*>(buffer_bytes(holder));
}

// A writeable array over the holder's memory, with the holder as its base;
// nullptr with an exception set on failure.
Ref float64_array(const Ref& holder);
Ref uint32_array(const Ref& holder);
Ref uint64_array(const Ref& holder);
Ref int64_array(const Ref& holder);

}  // namespace py
