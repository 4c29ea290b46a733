// SVDCMP, SVDBACKSUBSTITUTE and the weighted decomposition against LAPACK
// and hand-worked cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>

#include "SolverTestSupport.h"
#include "core/Stop.h"
#include "solver/Tx4Matrix.h"

namespace tx4::test {
namespace {

// Factors of one matrix, A = U diag(w) V^T. Entry k of w belongs to column k of both u and v, so
// the three may only be reordered together; tests that need sorted values sort a copy of w.
struct Decomposition {
  Matrix u;  // storage rows max(M, N), M rows meaningful
  std::vector<double> w;
  Matrix v;
};

// Runs SVDCMP on a copy of a, padded to max(M, N) rows of zeros.
Decomposition decompose(const Matrix& a) {
  // SVDCMP works in place, and the N columns of U need storage even when A has fewer rows. A 4x6
  // matrix therefore gets 6x6 storage, with A in the first four rows, and ld is the column stride
  // of that storage.
  const int ld = std::max(a.rows, a.cols);
  Decomposition d{Matrix(ld, a.cols), std::vector<double>(a.cols), Matrix(a.cols, a.cols)};
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < a.cols; ++j) d.u(i, j) = a(i, j);
  std::vector<double> work(a.cols);
  SVDCMP(d.u.data.data(), a.rows, a.cols, ld, a.cols, d.w.data(), d.v.data.data(), work.data());
  return d;
}

// Largest entry of |U diag(w) V^T - A|. Each term pairs column k of u and v with w[k], so the
// order of the singular values does not matter. Only the rows of A are compared, not the padding
// below them.
double reconstructionError(const Matrix& a, const Decomposition& d) {
  double worst = 0.0;
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < a.cols; ++j) {
      double sum = 0.0;
      for (int k = 0; k < a.cols; ++k) sum += d.u(i, k) * d.w[k] * d.v(j, k);
      worst = std::max(worst, std::fabs(sum - a(i, j)));
    }
  return worst;
}

// max |Q^T Q - I| over the first `rows` rows of Q.
double orthogonalityError(const Matrix& q, int rows) {
  double worst = 0.0;
  for (int a = 0; a < q.cols; ++a)
    for (int b = 0; b < q.cols; ++b) {
      double sum = 0.0;
      for (int i = 0; i < rows; ++i) sum += q(i, a) * q(i, b);
      worst = std::max(worst, std::fabs(sum - (a == b ? 1.0 : 0.0)));
    }
  return worst;
}

// Takes the matrix by value, so a case can alter a random matrix inside an initialiser list and
// get the altered copy back.
Matrix withColumns(Matrix m, const std::function<void(Matrix&)>& change) {
  change(m);
  return m;
}

// A with orthonormal columns scaled by s: its singular values are s.
Matrix withSingularValues(int rows, const std::vector<double>& s, unsigned seed) {
  // Gram-Schmidt on random columns. It needs no more values in s than rows and linearly
  // independent columns, since otherwise a column would shrink to nearly nothing before the
  // division by its norm.
  Matrix q = randomMatrix(rows, static_cast<int>(s.size()), seed);
  for (int j = 0; j < q.cols; ++j) {
    // The second pass removes the components along earlier columns that rounding leaves after the
    // first.
    for (int pass = 0; pass < 2; ++pass)
      for (int k = 0; k < j; ++k) {
        double dot = 0.0;
        for (int i = 0; i < rows; ++i) dot += q(i, j) * q(i, k);
        for (int i = 0; i < rows; ++i) q(i, j) -= dot * q(i, k);
      }
    double norm = 0.0;
    for (int i = 0; i < rows; ++i) norm += q(i, j) * q(i, j);
    norm = std::sqrt(norm);
    for (int i = 0; i < rows; ++i) q(i, j) /= norm;
  }
  // Scaling waits until all columns are orthonormal, because the projection above subtracts dot *
  // q(i, k), which is right only while column k has unit length.
  for (int j = 0; j < q.cols; ++j)
    for (int i = 0; i < rows; ++i) q(i, j) *= s[j];
  return q;
}

struct SvdCase {
  // Becomes part of the GoogleTest test name, so it must be unique and hold only letters, digits
  // and underscores.
  std::string name;
  Matrix a;
};

std::vector<SvdCase> svdCases() {
  return {
      {"Random8x6", randomMatrix(8, 6, 1)},
      {"Square6x6", randomMatrix(6, 6, 2)},
      {"RankDeficientDuplicatedColumns",
       withColumns(randomMatrix(7, 5, 3),
                   [](Matrix& m) {
                     // Columns 3 and 4 depend on the first three, so the rank is at most 3 and at
                     // least two of the five singular values are zero up to rounding.
                     for (int i = 0; i < m.rows; ++i) {
                       m(i, 3) = m(i, 0) + m(i, 1);
                       m(i, 4) = 2.0 * m(i, 2);
                     }
                   })},
      // Column 1 exactly zero, as after eliminating the unit-sum row on
      // column 1: a zero diagonal starts a cancellation chain.
      {"ZeroFirstColumn3x3", Matrix::fromRows({{0, 1, 4}, {0, 2, 5}, {0, 3, 7}})},
      {"ZeroFirstColumn8x6", withColumns(randomMatrix(8, 6, 4),
                                         [](Matrix& m) {
                                           for (int i = 0; i < m.rows; ++i) m(i, 0) = 0.0;
                                         })},
      {"ZeroFirstColumnWide4x6", withColumns(randomMatrix(4, 6, 5),
                                             [](Matrix& m) {
                                               for (int i = 0; i < m.rows; ++i) m(i, 0) = 0.0;
                                             })},
      {"FewerRowsThanColumns4x6", randomMatrix(4, 6, 6)},
      {"SingleRow1x3", Matrix::fromRows({{0.5, -2.0, 1.0}})},
      // Column 1 has abs-sum 1.6e-9 but 2-norm 8e-10: a Householder step is
      // applied with a diagonal value below the 1e-9 test.
      {"ThresholdWindow4x3", Matrix::fromRows({{4e-10, 1, 2}, {4e-10, 3, 1}, {4e-10, 0, 5}, {4e-10, 2, 2}})},
      // The same window for a row step: row 1 right of the diagonal has
      // abs-sum 1.2e-9 but 2-norm 6.9e-10, so the step is applied to A while
      // its g stays below 1e-9; V must still receive it.
      {"RowThresholdWindow5x4", Matrix::fromRows({{1, 4e-10, 4e-10, 4e-10},
                                                  {0, 1, 3, 0},
                                                  {0, 2, 1, 5},
                                                  {0, 0, 2, 2},
                                                  {0, 3, 1, 1}})},
      {"TinySingularValues", withSingularValues(6, {3.0, 1.0, 1e-4, 1e-7}, 7)},
      {"RowWeightsUpTo1e7", withColumns(randomMatrix(6, 4, 8),
                                        [](Matrix& m) {
                                          // Row i is scaled by 10^(i + 2): 1e2 for the first row,
                                          // 1e7 for the sixth.
                                          for (int i = 0; i < m.rows; ++i)
                                            for (int j = 0; j < m.cols; ++j) m(i, j) *= std::pow(10.0, i + 2);
                                        })},
  };
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const SvdCase& c, std::ostream* os) { *os << c.name; }

class SvdAgainstLapack : public ::testing::TestWithParam<SvdCase> {};

TEST_P(SvdAgainstLapack, SingularValuesAndFactorsReproduceTheMatrix) {
  const Matrix& a = GetParam().a;
  const Decomposition d = decompose(a);
  std::vector<double> ours = d.w;
  for (double w : ours) EXPECT_GE(w, 0.0);
  // Reverse iterators sort in descending order, the order in which LAPACK reports singular values.
  // d.w itself stays as it was, since the reconstruction below needs it paired with u and v.
  std::sort(ours.rbegin(), ours.rend());
  const std::vector<double> reference = lapackSingularValues(a);
  // The tolerance grows with the largest singular value but never falls below that for 1. A
  // largest value of 1e7 allows an error of about 1e-5.
  const double scale = std::max(1.0, reference.empty() ? 0.0 : reference[0]);
  // Values below the absolute 1e-9 tests may come out as 0.
  const double allowance = 1e-12 * scale + 2e-9;
  for (std::size_t k = 0; k < reference.size(); ++k) EXPECT_NEAR(ours[k], reference[k], allowance) << "value " << k;
  // The reference has min(M, N) values while w has N. For a 4x6 matrix the two left over must be
  // zero.
  for (std::size_t k = reference.size(); k < ours.size(); ++k) EXPECT_NEAR(ours[k], 0.0, allowance);
  EXPECT_LE(reconstructionError(a, d), allowance);
  EXPECT_LE(orthogonalityError(d.v, a.cols), 1e-12);
  // With fewer rows than columns, N vectors of length M cannot all be orthonormal, so U is checked
  // only for tall or square matrices. There the columns that belong to zero singular values must
  // be orthonormal too.
  if (a.rows >= a.cols) {
    EXPECT_LE(orthogonalityError(d.u, a.rows), 1e-12);
  }
}

INSTANTIATE_TEST_SUITE_P(Tx4Matrix, SvdAgainstLapack, ::testing::ValuesIn(svdCases()),
                         [](const auto& info) { return info.param.name; });

// The non-zero columns (1,2,3) and (4,5,7) give A^T A = [[14,35],[35,90]], with trace 104 and
// determinant 35. The discriminant is 104^2 - 4 * 35 = 10676.
TEST(Svdcmp, ZeroFirstColumnGivesTheClosedFormValues) {
  // Non-zero singular values sqrt((104 +- sqrt(10676))/2) from A^T A.
  const Decomposition d = decompose(Matrix::fromRows({{0, 1, 4}, {0, 2, 5}, {0, 3, 7}}));
  std::vector<double> w = d.w;
  std::sort(w.rbegin(), w.rend());
  EXPECT_NEAR(w[0], std::sqrt((104 + std::sqrt(10676.0)) / 2), 1e-12 * w[0]);
  // This value is about 0.58 against 10.2 for the largest. Its tolerance is relative to the
  // largest, because the rounding error of an SVD scales with the norm of the whole matrix.
  EXPECT_NEAR(w[1], std::sqrt((104 - std::sqrt(10676.0)) / 2), 1e-12 * w[0]);
  EXPECT_EQ(w[2], 0.0);
}

TEST(Svdcmp, HandWorkedCasesKeepTheirOrderAndSigns) {
  {
    // Columns (3,0,0) and (0,4,0): W stays in diagonalisation order.
    const Decomposition d = decompose(Matrix::fromRows({{3, 0}, {0, 4}, {0, 0}}));
    EXPECT_DOUBLE_EQ(d.w[0], 3.0);
    EXPECT_DOUBLE_EQ(d.w[1], 4.0);
    // The signs cancel in pairs: u * w * v = (-1) * 3 * (-1) gives back the entry 3. Exact signs
    // are asserted because a reconstruction check alone would accept either choice.
    EXPECT_DOUBLE_EQ(d.u(0, 0), -1.0);
    EXPECT_DOUBLE_EQ(d.u(1, 1), -1.0);
    EXPECT_DOUBLE_EQ(d.v(0, 0), -1.0);
    EXPECT_DOUBLE_EQ(d.v(1, 1), -1.0);
    EXPECT_EQ(d.v(0, 1), 0.0);
  }
  {
    // A zero whose sign bit is set counts as non-negative in the Householder
    // sign: g = -1, W(1) = -1 is negated at convergence together with V.
    const Decomposition d = decompose(Matrix::fromRows({{-0.0}, {1.0}}));
    EXPECT_EQ(d.w[0], 1.0);
    EXPECT_EQ(d.v(0, 0), -1.0);
    EXPECT_EQ(d.u(0, 0), 0.0);
    EXPECT_EQ(d.u(1, 0), -1.0);
  }
  {
    // A column whose entries all lie below 1e-9 is treated as zero.
    const Decomposition d = decompose(Matrix::fromRows({{5e-10, 1}, {-3e-10, 2}, {1e-10, 2}}));
    // The first column has abs-sum 9e-10 and must drop out entirely, so the smaller value is
    // exactly 0. What is left is the norm of (1,2,2), which is 3.
    std::vector<double> w = d.w;
    std::sort(w.begin(), w.end());
    EXPECT_EQ(w[0], 0.0);
    EXPECT_NEAR(w[1], 3.0, 1e-14);
  }
}

// With N = 0 the arrays must keep the marks set here. With not-a-number input the iteration has to
// end in a StopRequest rather than return factors.
TEST(Svdcmp, NoColumnsChangesNothingAndNonConvergenceStops) {
  double a[4] = {1, 2, 3, 4}, w[2] = {7, 7}, v[4] = {7, 7, 7, 7}, work[2];
  SVDCMP(a, 2, 0, 2, 2, w, v, work);
  EXPECT_EQ(a[0], 1.0);
  EXPECT_EQ(w[0], 7.0);

  double bad[4] = {std::nan(""), std::nan(""), std::nan(""), std::nan("")};
  try {
    SVDCMP(bad, 2, 2, 2, 2, w, v, work);
    FAIL() << "a matrix of not-a-number must not converge";
  } catch (const StopRequest& stop) {
    EXPECT_EQ(stop.status, 50001);
  }
}

TEST(Svdbacksubstitute, CutsAtOneHundredMillionthAndHandlesEmptySizes) {
  const double u[4] = {1, 0, 0, 1}, v[4] = {1, 0, 0, 1};
  const double w[2] = {5e-9, 2e-8};
  const double b[2] = {1, 1};
  double x[2] = {9, 9}, tmp[2];
  // U and V are the identity, so x[k] is b[k] / w[k]. 5e-9 lies below the 1e-8 cut and gives 0
  // instead of 2e8; 2e-8 lies above it and gives 5e7.
  SVDBACKSUBSTITUTE(u, w, v, 2, 2, 2, 2, b, x, tmp);
  EXPECT_EQ(x[0], 0.0);
  EXPECT_DOUBLE_EQ(x[1], 5e7);

  // With M = 0 the sums over rows are empty, so x is still written, with zeros. With N = 0 below
  // there is no unknown to write, and the mark 9 must survive.
  SVDBACKSUBSTITUTE(u, w, v, 0, 2, 2, 2, b, x, tmp);
  EXPECT_EQ(x[0], 0.0);
  EXPECT_EQ(x[1], 0.0);
  x[0] = 9;
  SVDBACKSUBSTITUTE(u, w, v, 2, 0, 2, 2, b, x, tmp);
  EXPECT_EQ(x[0], 9.0);
}

// x = V diag(1/w) U^T b with singular values cut as the solver cuts them,
// against LAPACK's minimum-norm solve with a matching relative cut.
TEST(Svdbacksubstitute, MatchesLapackMinimumNormSolutions) {
  const double cut = 9.999999999999999e-6;
  struct Case {
    std::string name;
    Matrix a;
  };
  const std::vector<Case> cases = {
      {"FullRank8x6", randomMatrix(8, 6, 11)},
      {"FewerRows4x6", randomMatrix(4, 6, 12)},
      {"RankDeficient7x5", withColumns(randomMatrix(7, 5, 13),
                                       [](Matrix& m) {
                                         // Column 4 is a combination of columns 0 and 2, so the
                                         // least-squares solution is not unique and only the
                                         // minimum-norm one can be compared.
                                         for (int i = 0; i < m.rows; ++i) m(i, 4) = m(i, 0) - 3.0 * m(i, 2);
                                       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Matrix& a = c.a;
    std::vector<double> b(a.rows);
    for (int i = 0; i < a.rows; ++i) b[i] = std::sin(1.0 + i);
    Decomposition d = decompose(a);
    double wmax = *std::max_element(d.w.begin(), d.w.end());
    // Zeroing a value makes the back substitution skip its direction instead of dividing by
    // rounding noise, which is what yields the minimum-norm solution. wmax is taken before the
    // loop changes d.w.
    for (double& w : d.w)
      if (w <= cut || w <= cut * wmax) w = 0.0;
    std::vector<double> x(a.cols), tmp(a.cols);
    SVDBACKSUBSTITUTE(d.u.data.data(), d.w.data(), d.v.data.data(), a.rows, a.cols, d.u.rows, a.cols, b.data(),
                      x.data(), tmp.data());
    // This relative cut differs from the one above, so the two solutions agree only if both drop
    // the same singular values.
    const std::vector<double> reference = lapackMinimumNormSolve(a, b, 1e-6);
    double size = 1.0;
    for (double r : reference) size = std::max(size, std::fabs(r));
    // The absolute 1e-9 split test leaves off-diagonal residues up to 1e-9,
    // so agreement is to about 1e-9 / smallest kept singular value.
    EXPECT_LE(maxAbsDifference(x, reference), 1e-8 * size);
  }
}

TEST(Decomposesystem, NormalisesWeightsAndReportsTheCondition) {
  // DECOMPOSESYSTEM takes no leading dimension; its matrices have a column stride of MAXMODELROWS
  // whatever M and N are, so element (i, j) is at i + ld * j.
  constexpr int ld = MAXMODELROWS;
  std::vector<double> a(ld * ld, 0.0), solnwgt(ld * ld), u(ld * ld), v(ld * ld), w(ld), work(ld);
  double cond = -1.0;
  {
    // The expected values are those of weights 2, 2, 1, 1 divided by their sum 6: both 0 and 1e7
    // count as 1. The diagonal beyond the last row is set to 1.
    const double weights[4] = {2, 2, 0, 1e7};
    for (int i = 0; i < 4; ++i) a[i + ld * i] = 1.0;
    DECOMPOSESYSTEM(a.data(), weights, 4, 4, solnwgt.data(), u.data(), w.data(), v.data(), work.data(), cond);
    EXPECT_DOUBLE_EQ(solnwgt[0], 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(solnwgt[1 + ld], 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(solnwgt[2 + 2 * ld], 1.0 / 6.0);
    EXPECT_DOUBLE_EQ(solnwgt[3 + 3 * ld], 1.0 / 6.0);
    EXPECT_EQ(solnwgt[4 + 4 * ld], 1.0);
    EXPECT_EQ(solnwgt[1], 0.0);
  }
  {
    std::fill(a.begin(), a.end(), 0.0);
    const double weights[3] = {1, 1, 1};
    DECOMPOSESYSTEM(a.data(), weights, 3, 3, solnwgt.data(), u.data(), w.data(), v.data(), work.data(), cond);
    // A zero matrix has no ratio of singular values to form; the condition is reported as 0.
    EXPECT_EQ(cond, 0.0);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(w[j], 0.0);
  }
  {
    std::fill(a.begin(), a.end(), 0.0);
    a[0] = 10.0;
    a[1 + ld] = 1e-5;
    a[2 + 2 * ld] = 1e-7;
    const double weights[3] = {1, 1, 1};
    DECOMPOSESYSTEM(a.data(), weights, 3, 3, solnwgt.data(), u.data(), w.data(), v.data(), work.data(), cond);
    // The condition is 10 / 1e-7 = 1e8, taken with the smallest value that w no longer holds: it
    // is cut to 0 there, so cond cannot be recomputed from w afterwards.
    EXPECT_NEAR(cond, 1e8, 1e-4);
    std::vector<double> kept(w.begin(), w.begin() + 3);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept[0], 0.0);
    // The rows carry the normalised weight 1/3, and so do the singular values.
    EXPECT_NEAR(kept[1], 1e-5 / 3.0, 1e-18);
  }
  {
    // A fresh variable starting at -1 shows that the call writes the condition even for an empty
    // system, where the null weights have nothing to supply.
    double zeroCond = -1.0;
    DECOMPOSESYSTEM(a.data(), nullptr, 0, 0, solnwgt.data(), u.data(), w.data(), v.data(), work.data(), zeroCond);
    EXPECT_EQ(zeroCond, 0.0);
  }
}

TEST(Decomposesystem, WeightedSolveMatchesLapackOnTheWeightedProblem) {
  constexpr int ld = MAXMODELROWS;
  const int m = 7, n = 4;
  const Matrix a = randomMatrix(m, n, 21);
  const double weights[m] = {2, 0.5, 1, 3, 0.25, 1, 4};
  std::vector<double> storage(ld * ld, 0.0), solnwgt(ld * ld), u(ld * ld), v(ld * ld), w(ld), work(ld), b(ld, 0.0);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) storage[i + ld * j] = a(i, j);
    b[i] = std::cos(0.3 * i);
  }
  double cond = 0.0;
  DECOMPOSESYSTEM(storage.data(), weights, m, n, solnwgt.data(), u.data(), w.data(), v.data(), work.data(), cond);
  std::vector<double> x(n), tmp(n);
  // Takes tmp before x, the reverse of SVDBACKSUBSTITUTE. b goes in unweighted, since solnwgt is
  // applied inside.
  BACKSUBSTITUTEWEIGHTED(u.data(), w.data(), v.data(), m, n, ld, ld, solnwgt.data(), b.data(), tmp.data(), x.data());

  Matrix weighted(m, n);
  std::vector<double> wb(m);
  for (int i = 0; i < m; ++i) {
    // The raw weights serve here although the solver divides them by their sum, 11.75: a common
    // factor on matrix and right-hand side changes neither the solution nor the condition.
    for (int j = 0; j < n; ++j) weighted(i, j) = weights[i] * a(i, j);
    wb[i] = weights[i] * b[i];
  }
  // A negative relative cut makes LAPACK use machine precision, so all four directions of this
  // full-rank problem are kept.
  EXPECT_LE(maxAbsDifference(x, lapackMinimumNormSolve(weighted, wb, -1.0)), 1e-11);
  const std::vector<double> s = lapackSingularValues(weighted);
  EXPECT_NEAR(cond, s.front() / s.back(), 1e-9 * cond);
}

}  // namespace
}  // namespace tx4::test
