// Two-dimensional arrays of the optimisers, indexed from 1.
//
// A table is stored row by row: for a population, row = individual and
// column = coefficient, so that one individual is one contiguous vector.
// Views carry their extents, because the operators check them on entry and
// refuse input that does not fit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tx4 {

// A mutable view of rows x cols doubles; (row, col) are 1-based.
struct RealTableView {
  double* data = nullptr;
  std::int32_t rows = 0;
  std::int32_t cols = 0;

  double& operator()(std::int32_t row, std::int32_t col) const {
    return data[static_cast<std::size_t>(row - 1) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(col - 1)];
  }
  // Row `row` (1-based) as cols contiguous values.
  std::span<double> row(std::int32_t r) const {
    return {data + static_cast<std::size_t>(r - 1) * static_cast<std::size_t>(cols), static_cast<std::size_t>(cols)};
  }
};

// A read-only view of rows x cols doubles; (row, col) are 1-based.
struct ConstRealTableView {
  const double* data = nullptr;
  std::int32_t rows = 0;
  std::int32_t cols = 0;

  ConstRealTableView() = default;
  ConstRealTableView(const double* d, std::int32_t r, std::int32_t c) : data(d), rows(r), cols(c) {}
  ConstRealTableView(const RealTableView& v) : data(v.data), rows(v.rows), cols(v.cols) {}  // NOLINT

  const double& operator()(std::int32_t row, std::int32_t col) const {
    return data[static_cast<std::size_t>(row - 1) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(col - 1)];
  }
  std::span<const double> row(std::int32_t r) const {
    return {data + static_cast<std::size_t>(r - 1) * static_cast<std::size_t>(cols), static_cast<std::size_t>(cols)};
  }
};

// An owning table of rows x cols doubles, zero-filled on resize.
class RealTable {
 public:
  RealTable() = default;
  RealTable(std::int32_t rows, std::int32_t cols) { resize(rows, cols); }

  // Reallocates to rows x cols (negative extents count as 0) and fills with 0.
  void resize(std::int32_t rows, std::int32_t cols) {
    rows_ = rows > 0 ? rows : 0;
    cols_ = cols > 0 ? cols : 0;
    values_.assign(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_), 0.0);
  }
  std::int32_t rows() const { return rows_; }
  std::int32_t cols() const { return cols_; }
  RealTableView view() { return {values_.data(), rows_, cols_}; }
  ConstRealTableView view() const { return {values_.data(), rows_, cols_}; }
  double& operator()(std::int32_t row, std::int32_t col) { return view()(row, col); }
  double operator()(std::int32_t row, std::int32_t col) const { return view()(row, col); }
  std::span<double> row(std::int32_t r) { return view().row(r); }
  std::span<const double> row(std::int32_t r) const { return view().row(r); }
  const std::vector<double>& values() const { return values_; }

 private:
  std::vector<double> values_;
  std::int32_t rows_ = 0;
  std::int32_t cols_ = 0;
};

}  // namespace tx4
