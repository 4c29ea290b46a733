// Views over arrays that the seismic modelling reads and writes but does not
// own: the job's per-well table, per-sample traces and work arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace tx4 {

// A 1-based, column-major view of a rows x cols array owned elsewhere (the
// first index runs fastest, as in the job arrays): element (i, j) is
// data[(i - 1) + (j - 1) * rows]. An empty view has rows or cols 0.
template <typename T>
struct ColumnMajor {
  T* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;

  T& operator()(std::size_t i, std::size_t j) const { return data[(i - 1) + (j - 1) * rows]; }
  // Column j (1-based), all rows.
  std::span<T> column(std::size_t j) const { return {data + (j - 1) * rows, rows}; }
  // Every element, column after column.
  std::span<T> all() const { return {data, rows * cols}; }

  operator ColumnMajor<const T>() const
    requires(!std::is_const_v<T>)
  {
    return {data, rows, cols};
  }
};

// View of an array object that offers data(), rows() and cols(), such as a
// job array.
template <typename Array>
auto columnMajorOf(Array& array) {
  using T = std::remove_pointer_t<decltype(array.data())>;
  return ColumnMajor<T>{array.data(), array.rows(), array.cols()};
}

// A count that an array of `extent` elements can hold: 0 up to the extent.
inline bool fits(std::int32_t count, std::size_t extent) {
  return count >= 0 && static_cast<std::size_t>(count) <= extent;
}

// 1-based access to a span: at(v, 1) is its first element.
template <typename T>
inline T& at(std::span<T> values, std::size_t i) {
  return values[i - 1];
}

}  // namespace tx4
