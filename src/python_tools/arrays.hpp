// NumPy arrays built by the engine binding: over new memory, over vectors
// (copied), or over a column's memory (taken over, no copy).
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "common.hpp"
#include "engine/engine.hpp"
#include "numpy_buffer.hpp"

namespace py {

template <class T>
constexpr const char* kFormat = "B";
template <>
constexpr const char* kFormat<uint32_t> = "I";
template <>
constexpr const char* kFormat<uint64_t> = "Q";
template <>
constexpr const char* kFormat<int64_t> = "q";
template <>
constexpr const char* kFormat<double> = "d";

// The array of element type T over a holder.
template <class T>
Ref typed_array(const Ref& holder) {
  if (!holder) return Ref();
  if constexpr (std::is_same_v<T, uint32_t>) return uint32_array(holder);
  if constexpr (std::is_same_v<T, uint64_t>) return uint64_array(holder);
  if constexpr (std::is_same_v<T, int64_t>) return int64_array(holder);
  if constexpr (std::is_same_v<T, double>) return float64_array(holder);
}

// A new array of `n` values, filled by fill(T*).
template <class T, class Fill>
Ref new_array(size_t n, Fill fill) {
  Ref holder = new_buffer<T>(static_cast<Py_ssize_t>(n), kFormat<T>);
  if (!holder) return Ref();
  fill(buffer_data<T>(holder));
  return typed_array<T>(holder);
}

// An array of `rows` values of type T that takes over `block`.
template <class T>
Ref adopt_array(engine::Block block, size_t rows) {
  return typed_array<T>(adopt_buffer(block.data, static_cast<Py_ssize_t>(rows),
                                     static_cast<Py_ssize_t>(sizeof(T)), kFormat<T>,
                                     block.mapped_bytes));
}

// An array that takes over a column's memory.
inline Ref column_array(engine::ColumnData& column, size_t rows) {
  const engine::Block block = column.release();
  if (!block.data) {
    PyErr_NoMemory();
    return Ref();
  }
  switch (engine::column_type(column.column())) {
    case engine::ElementType::U32:
      return adopt_array<uint32_t>(block, rows);
    case engine::ElementType::I64:
      return adopt_array<int64_t>(block, rows);
    case engine::ElementType::F64:
      return adopt_array<double>(block, rows);
  }
  return Ref();
}

template <class T>
Ref vector_array(const std::vector<T>& v) {
  return new_array<T>(v.size(), [&](T* out) { std::copy(v.begin(), v.end(), out); });
}

}  // namespace py
