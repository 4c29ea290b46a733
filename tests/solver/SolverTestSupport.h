// Helpers of the solver tests: LAPACK references and small model builders.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "solver/SampleSolver.h"
#include "solver/SolveSample.h"

extern "C" {
// Fortran character arguments carry hidden lengths at the end.
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info,
             std::size_t jobuLength, std::size_t jobvtLength);
void dgglse_(const int* m, const int* n, const int* p, double* a, const int* lda, double* b, const int* ldb,
             double* c, double* d, double* x, double* work, const int* lwork, int* info);
void dgelss_(const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b, const int* ldb,
             double* s, const double* rcond, int* rank, double* work, const int* lwork, int* info);
void dgels_(const char* trans, const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b,
            const int* ldb, double* work, const int* lwork, int* info, std::size_t transLength);
}

namespace tx4::test {

// Column-major matrix with its own storage.
struct Matrix {
  int rows = 0;
  int cols = 0;
  std::vector<double> data;
  Matrix() = default;
  Matrix(int r, int c) : rows(r), cols(c), data(static_cast<std::size_t>(r) * c, 0.0) {}
  double& operator()(int i, int j) { return data[i + static_cast<std::size_t>(j) * rows]; }
  double operator()(int i, int j) const { return data[i + static_cast<std::size_t>(j) * rows]; }
  // From rows written as the matrix reads (row by row).
  static Matrix fromRows(const std::vector<std::vector<double>>& r) {
    Matrix m(static_cast<int>(r.size()), r.empty() ? 0 : static_cast<int>(r[0].size()));
    for (int i = 0; i < m.rows; ++i)
      for (int j = 0; j < m.cols; ++j) m(i, j) = r[i][j];
    return m;
  }
};

inline Matrix randomMatrix(int rows, int cols, unsigned seed, double low = -1.0, double high = 1.0) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> value(low, high);
  Matrix m(rows, cols);
  for (double& v : m.data) v = value(engine);
  return m;
}

// Singular values by LAPACK dgesvd, descending (min(rows, cols) of them).
inline std::vector<double> lapackSingularValues(const Matrix& a) {
  Matrix copy = a;
  const int m = a.rows, n = a.cols, lda = std::max(1, m), one = 1;
  std::vector<double> s(std::min(m, n));
  double dummy = 0.0;
  int lwork = -1, info = 0;
  double query = 0.0;
  dgesvd_("N", "N", &m, &n, copy.data.data(), &lda, s.data(), &dummy, &one, &dummy, &one, &query, &lwork, &info, 1,
          1);
  lwork = static_cast<int>(query);
  std::vector<double> work(lwork);
  dgesvd_("N", "N", &m, &n, copy.data.data(), &lda, s.data(), &dummy, &one, &dummy, &one, work.data(), &lwork,
          &info, 1, 1);
  return s;
}

// min ||A x - b|| subject to C x = d by LAPACK dgglse.
inline std::vector<double> lapackEqualityConstrainedLeastSquares(const Matrix& a, std::vector<double> b,
                                                                 const Matrix& c, std::vector<double> d) {
  Matrix ac = a, cc = c;
  const int m = a.rows, n = a.cols, p = c.rows;
  const int lda = std::max(1, m), ldc = std::max(1, p);
  std::vector<double> x(n);
  int lwork = -1, info = 0;
  double query = 0.0;
  dgglse_(&m, &n, &p, ac.data.data(), &lda, cc.data.data(), &ldc, b.data(), d.data(), x.data(), &query, &lwork,
          &info);
  lwork = static_cast<int>(query);
  std::vector<double> work(lwork);
  dgglse_(&m, &n, &p, ac.data.data(), &lda, cc.data.data(), &ldc, b.data(), d.data(), x.data(), work.data(), &lwork,
          &info);
  return x;
}

// Minimum-norm least squares by LAPACK dgelss, singular values at most
// rcond * s_max treated as zero.
inline std::vector<double> lapackMinimumNormSolve(const Matrix& a, const std::vector<double>& b, double rcond) {
  Matrix ac = a;
  const int m = a.rows, n = a.cols, nrhs = 1, lda = std::max(1, m), ldb = std::max(m, n);
  std::vector<double> bx(ldb, 0.0);
  std::copy(b.begin(), b.end(), bx.begin());
  std::vector<double> s(std::min(m, n));
  int rank = 0, lwork = -1, info = 0;
  double query = 0.0;
  dgelss_(&m, &n, &nrhs, ac.data.data(), &lda, bx.data(), &ldb, s.data(), &rcond, &rank, &query, &lwork, &info);
  lwork = static_cast<int>(query);
  std::vector<double> work(lwork);
  dgelss_(&m, &n, &nrhs, ac.data.data(), &lda, bx.data(), &ldb, s.data(), &rcond, &rank, work.data(), &lwork,
          &info);
  bx.resize(n);
  return bx;
}

// One row of a test model.
struct ModelRow {
  std::vector<double> coeffs;
  double tolerance = 0.0;
  std::int32_t relation = 0;
  std::int32_t isCurve = 0;
  std::int32_t isAuto = 0;
};

// A model in the 63 x 63 slot layout with its metadata, ready for NEWSOLVER.
struct TestModel {
  std::vector<double> matrix = std::vector<double>(63 * 63, 0.0);
  std::vector<double> tolerances;
  std::vector<std::int32_t> relations, curves, autos;
  int nrows = 0;
  int ncols = 0;

  explicit TestModel(const std::vector<ModelRow>& rows) {
    nrows = static_cast<int>(rows.size());
    ncols = rows.empty() ? 0 : static_cast<int>(rows[0].coeffs.size());
    for (int i = 0; i < nrows; ++i) {
      for (int j = 0; j < ncols; ++j) matrix[i + 63 * j] = rows[i].coeffs[j];
      tolerances.push_back(rows[i].tolerance);
      relations.push_back(rows[i].relation);
      curves.push_back(rows[i].isCurve);
      autos.push_back(rows[i].isAuto);
    }
  }
  SolverRowMetadata metadata() const { return {relations, curves, autos}; }
  void build(SampleSolver& solver, const SolverSettings& settings = {}) const {
    NEWSOLVER(solver, 63, 63, nrows, ncols, matrix.data(), tolerances.data(), metadata(), settings);
  }
};

// A data curve (soft equality counted in the norm).
inline ModelRow curveRow(std::vector<double> coeffs, double tolerance) {
  return ModelRow{std::move(coeffs), tolerance, 0, 1, 0};
}
// A hard row (no tolerance) with a relation.
inline ModelRow hardRow(std::vector<double> coeffs, std::int32_t relation) {
  return ModelRow{std::move(coeffs), 0.0, relation, 0, 1};
}
// Bounds 0 <= x(j) (and x(j) <= 1 when withUpper) as hard inequality rows.
inline std::vector<ModelRow> boundRows(int ncols, bool withUpper) {
  std::vector<ModelRow> rows;
  for (int j = 0; j < ncols; ++j) {
    std::vector<double> unit(ncols, 0.0);
    unit[j] = 1.0;
    rows.push_back(hardRow(unit, +1));
  }
  if (withUpper) {
    for (int j = 0; j < ncols; ++j) {
      std::vector<double> unit(ncols, 0.0);
      unit[j] = 1.0;
      rows.push_back(hardRow(unit, -1));
    }
  }
  return rows;
}

// Six minerals, five curves, the hard unit sum (row 6), hard bounds
// 0 <= x <= 1 (rows 7 to 18) and two soft inequality rows: water and gas at
// most 0.3 (row 19), some clay (row 20).
inline TestModel boundedMineralModel() {
  std::vector<ModelRow> rows = {curveRow({2.65, 2.71, 2.87, 2.52, 1.0, 0.7}, 0.02),
                                curveRow({-0.02, 0.0, 0.02, 0.3, 1.0, 0.5}, 0.02),
                                curveRow({55.5, 47.5, 43.5, 90, 189, 230}, 2.0),
                                curveRow({20, 10, 10, 150, 0, 0}, 5.0),
                                curveRow({4.8, 13.8, 9.0, 8.7, 0.4, 0.1}, 0.3),
                                hardRow({1, 1, 1, 1, 1, 1}, 0)};
  for (const ModelRow& r : boundRows(6, true)) rows.push_back(r);
  ModelRow porosity = hardRow({0, 0, 0, 0, 1, 1}, -1);
  porosity.tolerance = 0.05;
  rows.push_back(porosity);
  ModelRow clay = hardRow({0, 0, 0, 1, 0, 0}, 1);
  clay.tolerance = 0.1;
  rows.push_back(clay);
  return TestModel(rows);
}

// n samples of boundedMineralModel(): shares from -0.3 to 1 through every
// row, noise on the curves, then the unit sum, the first lower bound, the
// upper bounds and the soft rows at their limits; every 50th sample from the
// 8th lacks a curve, from the 10th a bound's value.
inline std::vector<std::vector<double>> boundedMineralSamples(const TestModel& model, int n, unsigned seed) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> share(-0.3, 1.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<std::vector<double>> samples;
  for (int sample = 0; sample < n; ++sample) {
    std::vector<double> x(6);
    for (double& v : x) v = share(engine);
    std::vector<double> rhs(model.nrows, 0.0);
    for (int i = 0; i < model.nrows; ++i) {
      for (int j = 0; j < 6; ++j) rhs[i] += model.matrix[i + 63 * j] * x[j];
      if (i < 5) rhs[i] += model.tolerances[i] * noise(engine);
    }
    for (int j = 0; j < 6; ++j) rhs[12 + j] = 1.0;
    rhs[5] = 1.0;
    rhs[6] = 0.0;
    rhs[18] = 0.3;
    rhs[19] = 0.1;
    if (sample % 50 == 7) rhs[3] = nan;
    if (sample % 50 == 9) rhs[8] = nan;
    samples.push_back(std::move(rhs));
  }
  return samples;
}

inline double maxAbsDifference(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

}  // namespace tx4::test
