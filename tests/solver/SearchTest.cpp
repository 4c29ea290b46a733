// Solving one combination, truncation and scoring, and the per-sample search.
#include <gtest/gtest.h>

#include <omp.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>

#include "SolverTestSupport.h"
#include "support/TestSupport.h"

namespace tx4::test {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bitsOf(double v) { return std::bit_cast<std::uint64_t>(v); }

struct SampleResult {
  double norm = 0.0;
  std::vector<double> xraw, xnorm;
  double improvement = 0.0;
  RowCode code = 0;
};

SampleResult solve(SampleSolver& solver, const std::vector<double>& rhs) {
  const int ncols = solver.SYSTEM.NCOLS;
  SampleResult r{0.0, std::vector<double>(ncols, 7.0), std::vector<double>(ncols, 7.0), 0.0, 0};
  std::unique_ptr<SolveWorkspace> ws = NEWSOLVEWORKSPACE(solver.SYSTEM.NROWS(), ncols);
  r.norm = SOLVESAMPLE(solver, *ws, static_cast<int>(rhs.size()), rhs.data(), ncols, r.xraw.data(), r.xnorm.data(),
                       r.improvement, r.code, false, -1);
  return r;
}

SolverSettings settingsWith(int minNonzeroCols, double loops = 3.0, bool acceptFirstValid = true) {
  SolverSettings s;
  s.SOLVER_MIN_NONZERO_COLS = minNonzeroCols;
  s.SOLVER_CONSTRAINT_LOOPS = loops;
  s.SOLVER_ACCEPT_FIRST_VALID = acceptFirstValid;
  return s;
}

// Three minerals: curves x1 + x3/2 = b1 and x2 + 2 x3 = b2 (tolerance 1),
// unit sum (row 3), x(j) >= 0 (rows 4 to 6).
TestModel threeMinerals() {
  std::vector<ModelRow> rows = {curveRow({1, 0, 0.5}, 1.0), curveRow({0, 1, 2}, 1.0), hardRow({1, 1, 1}, 0)};
  for (const ModelRow& r : boundRows(3, false)) rows.push_back(r);
  return TestModel(rows);
}

TEST(Search, NegativeFractionMakesItsBoundRowActive) {
  // b = (0.9, 0): with the unit sum, x3 = (b1 + b2 - 1)/1.5 = -1/15 violates
  // x3 >= 0. With x3 = 0 and x1 + x2 = 1 the fit of x1 = 0.9, x2 = 0 gives
  // (0.95, 0.05, 0), residuals (0.05, 0.05).
  SampleSolver solver;
  threeMinerals().build(solver, settingsWith(1));
  const SampleResult r = solve(solver, {0.9, 0.0, 1, 0, 0, 0});
  EXPECT_NEAR(r.norm, std::sqrt(0.005), 1e-14);
  EXPECT_EQ(r.code, 0b100111u);  // curves, unit sum, bound of x3
  const std::vector<double> expected = {0.95, 0.05, 0.0};
  EXPECT_LE(maxAbsDifference(r.xraw, expected), 1e-14);
  EXPECT_LE(maxAbsDifference(r.xnorm, expected), 1e-14);
  // First kept: the raw solve, min-norm of the two curves, truncated and
  // scaled to (10/11, 0, 1/11).
  const double first = std::hypot(10.0 / 11 + 0.5 / 11 - 0.9, 2.0 / 11);
  EXPECT_NEAR(r.improvement, (first - r.norm) / first, 1e-12);
  EXPECT_EQ(solver.NDECOMPOSED.load(), 3);

  // The same point from LAPACK: min ||A x - b|| subject to the active hard rows.
  const Matrix a = Matrix::fromRows({{1, 0, 0.5}, {0, 1, 2}});
  const Matrix c = Matrix::fromRows({{1, 1, 1}, {0, 0, 1}});
  EXPECT_LE(maxAbsDifference(r.xraw, lapackEqualityConstrainedLeastSquares(a, {0.9, 0.0}, c, {1, 0})), 1e-12);
}

TEST(Search, LevelLimitBoundsTheDepth) {
  // b = (0.8, -0.4): the base has x3 < 0; with x3 = 0, x2 < 0; with both 0,
  // x1 = 1. Each level stores one more combination; the last level solves
  // its candidates but forms none.
  struct Case {
    double loops;
    int expectedEntries;
  };
  const std::vector<Case> cases = {{1.0 / 6.0, 2}, {2.0, 3}, {3.0, 4}, {1e300, 4},
                                   {std::numeric_limits<double>::infinity(), 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loops);
    SampleSolver solver;
    threeMinerals().build(solver, settingsWith(1, c.loops));
    const SampleResult r = solve(solver, {0.8, -0.4, 1, 0, 0, 0});
    EXPECT_EQ(solver.NDECOMPOSED.load(), c.expectedEntries);
    // Every combination scales to (1, 0, 0) here; the raw solve came first.
    EXPECT_NEAR(r.norm, std::sqrt(0.2), 1e-14);
    EXPECT_EQ(r.code, 3u);
    EXPECT_LE(maxAbsDifference(r.xnorm, {1, 0, 0}), 1e-15);
    EXPECT_LE(maxAbsDifference(r.xraw, {4.4 / 5.25, -1.3 / 5.25, -0.4 / 5.25}), 1e-14);
  }
}

TEST(Search, LevelCountTable) {
  struct Case {
    double loops;
    int nrows;
    int expected;
  };
  const std::vector<Case> cases = {
      {2.5, 9, 3}, {1.5, 9, 2},  {1.0, 7, 7},  {0.5, 5, 3},        {0.1, 4, 1},
      {0.0, 9, 3}, {-2.0, 9, 3}, {kNaN, 9, 3}, {10.0, 4, 4},       {1e300, 12, 12},
      {-1e300, 9, 3}, {0.5, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(searchLevelLimit(c.loops, c.nrows), c.expected) << c.loops;
}

TEST(Search, AcceptFirstValidStopsAfterTheLevelThatFoundIt) {
  // Four minerals: curves x1 = 0.65, x2 = 0.65, x3 - x4 = -0.2, unit sum,
  // bounds on rows 5 to 8. The base gives x3 = -0.25, x4 = -0.05. With x3 = 0:
  // x = (0.65 - 1/6, 0.65 - 1/6, 0, 1/30), valid, residuals all 1/6. With
  // x4 = 0: x3 = -7/30, which queues both bounds together.
  std::vector<ModelRow> rows = {curveRow({1, 0, 0, 0}, 1.0), curveRow({0, 1, 0, 0}, 1.0),
                                curveRow({0, 0, 1, -1}, 1.0), hardRow({1, 1, 1, 1}, 0)};
  for (const ModelRow& r : boundRows(4, false)) rows.push_back(r);
  const TestModel model(rows);
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    SampleSolver solver;
    model.build(solver, settingsWith(1, 3.0, accept));
    const SampleResult r = solve(solver, {0.65, 0.65, -0.2, 1, 0, 0, 0, 0});
    EXPECT_NEAR(r.norm, std::sqrt(1.0 / 12), 1e-14);
    EXPECT_EQ(r.code, 0b1001111u);
    EXPECT_LE(maxAbsDifference(r.xnorm, {0.65 - 1.0 / 6, 0.65 - 1.0 / 6, 0, 1.0 / 30}), 1e-14);
    // Both bounds together are queued (and stored) on level 2 either way;
    // they are solved on level 3 only without acceptance.
    EXPECT_EQ(solver.NDECOMPOSED.load(), 5);
    RecordCapture capture;
    std::unique_ptr<SolveWorkspace> ws = NEWSOLVEWORKSPACE(8, 4);
    std::vector<double> xraw(4), xnorm(4), rhs = {0.65, 0.65, -0.2, 1, 0, 0, 0, 0};
    double improvement = 0.0;
    RowCode code = 0;
    SOLVESAMPLE(solver, *ws, 8, rhs.data(), 4, xraw.data(), xnorm.data(), improvement, code, true, 0);
    const std::vector<std::string> expected = {
        "Code       15 Solver     0.2915", "Code       79 Solver     0.2887", "Code      143 Solver     0.2915",
        "Code      207 Solver     0.2915"};
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>(expected.begin(), expected.begin() + (accept ? 3 : 4)));
  }
}

TEST(Search, MissingValuesAndEdgeOutcomes) {
  const TestModel model = threeMinerals();
  {
    // A bound row whose sample value is missing never adds a combination: the
    // base (0.875, 0.125, 0 after scaling) stays best.
    SampleSolver solver;
    model.build(solver, settingsWith(1));
    const SampleResult r = solve(solver, {0.9, 0.0, 1, 0, 0, kNaN});
    EXPECT_EQ(r.code, 7u);
    EXPECT_LE(maxAbsDifference(r.xnorm, {0.875, 0.125, 0}), 1e-14);
    EXPECT_EQ(solver.NDECOMPOSED.load(), 2);
  }
  {
    // A missing data-curve value makes every norm not-a-number: no solution
    // is copied out.
    SampleSolver solver;
    model.build(solver, settingsWith(1));
    const SampleResult r = solve(solver, {kNaN, 0.0, 1, 0, 0, 0});
    EXPECT_TRUE(std::isnan(r.norm));
    EXPECT_EQ(r.xraw, std::vector<double>(3, 0.0));
  }
  {
    // Nothing in the cache: nothing solved.
    SampleSolver solver;
    model.build(solver, settingsWith(1));
    solver.NDECOMPOSED.store(0);
    const SampleResult r = solve(solver, {0.9, 0.0, 1, 0, 0, 0});
    EXPECT_EQ(r.norm, -1.0);
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.improvement, 1.0);
    EXPECT_EQ(r.xnorm, std::vector<double>(3, 0.0));
  }
  {
    // A sample vector shorter than the model is not read past its end.
    SampleSolver solver;
    model.build(solver, settingsWith(1));
    const SampleResult r = solve(solver, {0.9, 0.0, 1});
    EXPECT_EQ(r.norm, -1.0);
  }
}

TEST(Search, CopiesNoMoreColumnsThanTheCallerHolds) {
  SampleSolver solver;
  threeMinerals().build(solver, settingsWith(1));
  std::unique_ptr<SolveWorkspace> ws = NEWSOLVEWORKSPACE(6, 3);
  const std::vector<double> rhs = {0.9, 0.0, 1, 0, 0, 0};
  double xraw[4] = {7, 7, -5, -5}, xnorm[4] = {7, 7, -5, -5};
  double improvement = 0.0;
  RowCode code = 0;
  SOLVESAMPLE(solver, *ws, 6, rhs.data(), 2, xraw, xnorm, improvement, code, false, -1);
  EXPECT_NEAR(xraw[0], 0.95, 1e-14);
  EXPECT_NEAR(xnorm[1], 0.05, 1e-14);
  EXPECT_EQ(xraw[2], -5.0);
  EXPECT_EQ(xnorm[2], -5.0);
}

// Coupled eliminations: hard rows (1,1,1) = 1 and (1,2,0.5) = 0.9; least
// squares rows (3,1,2) = 2 and (1,3,2) = 1.9, tolerance 0.1. The second hard
// row's value is changed by the first elimination; the reduced system must
// use that changed value.
TEST(SolveWithDecomposition, CoupledEliminationsMatchConstrainedLeastSquares) {
  const TestModel model({hardRow({1, 1, 1}, 0), hardRow({1, 2, 0.5}, 0), curveRow({3, 1, 2}, 0.1),
                         curveRow({1, 3, 2}, 0.1)});
  SampleSolver solver;
  model.build(solver, settingsWith(1));
  ASSERT_EQ(solver.BASECODE, 15u);
  const ConstrainedSystem& base = cachedSystem(solver, 2);
  ASSERT_EQ(base.NELIMINATED, 2);
  std::unique_ptr<SolveWorkspace> ws = NEWSOLVEWORKSPACE(4, 3);
  RESETSOLVEWORKSPACE(*ws, 4, 3);
  const double rhs[4] = {1, 0.9, 2.0, 1.9};
  for (int i = 0; i < 4; ++i) ws->RHSRAW[i] = rhs[i];
  SOLVEWITHDECOMPOSITION(base, *ws);
  const std::vector<double> x(ws->XRAW.begin(), ws->XRAW.begin() + 3);
  EXPECT_LE(maxAbsDifference(x, {0.2375, 0.1875, 0.575}), 1e-12);
  EXPECT_EQ(ws->LASTCODE, 15u);
  EXPECT_NEAR(3 * x[0] + x[1] + 2 * x[2] - 2.0, 0.05, 1e-12);
  const Matrix a = Matrix::fromRows({{30, 10, 20}, {10, 30, 20}});
  const Matrix c = Matrix::fromRows({{1, 1, 1}, {1, 2, 0.5}});
  EXPECT_LE(maxAbsDifference(x, lapackEqualityConstrainedLeastSquares(a, {20, 19}, c, {1, 0.9})), 1e-12);
}

// Random models with two coupled hard equalities and a hard inequality made
// active: the combination's raw solution is the equality-constrained
// weighted least-squares solution.
TEST(SolveWithDecomposition, RandomCoupledSystemsMatchDgglse) {
  std::mt19937_64 engine(42);
  std::uniform_real_distribution<double> coefficient(0.2, 3.0), value(0.0, 2.0), tolerance(0.05, 0.5);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    const int ncols = 6, nls = 5;
    std::vector<ModelRow> rows;
    Matrix a(nls, ncols), c(3, ncols);
    std::vector<double> rhs, b, d;
    for (int i = 0; i < nls; ++i) {
      std::vector<double> coeffs(ncols);
      for (double& v : coeffs) v = coefficient(engine);
      const double tol = tolerance(engine), y = value(engine);
      rows.push_back(curveRow(coeffs, tol));
      for (int j = 0; j < ncols; ++j) a(i, j) = coeffs[j] / tol;
      b.push_back(y / tol);
      rhs.push_back(y);
    }
    rows.push_back(hardRow(std::vector<double>(ncols, 1.0), 0));
    std::vector<double> second(ncols);
    for (double& v : second) v = coefficient(engine);
    rows.push_back(hardRow(second, 0));
    std::vector<double> third(ncols);
    for (double& v : third) v = coefficient(engine);
    rows.push_back(hardRow(third, 1));
    rhs.insert(rhs.end(), {1.0, value(engine), value(engine)});
    for (int j = 0; j < ncols; ++j) {
      c(0, j) = 1.0;
      c(1, j) = second[j];
      c(2, j) = third[j];
    }
    d = {rhs[nls], rhs[nls + 1], rhs[nls + 2]};

    SampleSolver solver;
    TestModel(rows).build(solver);
    ConstrainedSystem scratch;
    COPYSYSTEM(cachedSystem(solver, 2), scratch, false);
    const ConstrainedSystem& base = cachedSystem(solver, 2);
    ASSERT_TRUE(ENFORCERELATION(scratch, nls + 3, ncols, base.WRAW.data()));
    bool inserted = false;
    const int at = GETDECOMPOSED(solver, scratch, inserted);
    std::unique_ptr<SolveWorkspace> ws = NEWSOLVEWORKSPACE(nls + 3, ncols);
    RESETSOLVEWORKSPACE(*ws, nls + 3, ncols);
    for (int i = 0; i < nls + 3; ++i) ws->RHSRAW[i] = rhs[i];
    SOLVEWITHDECOMPOSITION(cachedSystem(solver, at), *ws);
    const std::vector<double> x(ws->XRAW.begin(), ws->XRAW.begin() + ncols);
    const std::vector<double> reference = lapackEqualityConstrainedLeastSquares(a, b, c, d);
    double size = 1.0;
    for (double r : reference) size = std::max(size, std::fabs(r));
    EXPECT_LE(maxAbsDifference(x, reference), 1e-8 * size);
  }
}

TEST(SolveWithDecomposition, FewerRowsThanColumnsGivesTheMinimumNormSolution) {
  // Four curves, six minerals: the raw combination is underdetermined.
  std::vector<ModelRow> rows;
  Matrix a(4, 6);
  std::vector<double> b;
  for (int i = 0; i < 4; ++i) {
    std::vector<double> coeffs(6);
    for (int j = 0; j < 6; ++j) coeffs[j] = a(i, j) = std::cos(1.0 + i * 6 + j);
    rows.push_back(curveRow(coeffs, 1.0));
    b.push_back(std::sin(2.0 + i));
  }
  SampleSolver solver;
  TestModel(rows).build(solver);
  const ConstrainedSystem& raw = cachedSystem(solver, 1);
  EXPECT_EQ(raw.NLSROWS, 4);
  EXPECT_EQ(raw.ULD, 6);
  std::unique_ptr<SolveWorkspace> ws = NEWSOLVEWORKSPACE(4, 6);
  RESETSOLVEWORKSPACE(*ws, 4, 6);
  for (int i = 0; i < 4; ++i) ws->RHSRAW[i] = b[i];
  SOLVEWITHDECOMPOSITION(raw, *ws);
  const std::vector<double> x(ws->XRAW.begin(), ws->XRAW.begin() + 6);
  EXPECT_LE(maxAbsDifference(x, lapackMinimumNormSolve(a, b, 1e-6)), 1e-9);
}

TEST(Truncation, TruncateScaleAndTheClippedCandidate) {
  // Scored against curves x1 + x3/2 = 0.9 and x2 + 2 x3 = b2.
  SampleSolver solver;
  threeMinerals().build(solver, settingsWith(1));
  std::unique_ptr<SolveWorkspace> ws = NEWSOLVEWORKSPACE(6, 3);
  struct Case {
    std::vector<double> xraw;
    bool doubleTruncate;
    double b2;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {{0.5, 0.3, 0.2}, false, 0.0, {0.5, 0.3, 0.2}},
      {{0.6, -0.1, 0.5}, true, 0.0, {6.0 / 11, 0, 5.0 / 11}},  // nothing above one: no second pass
      {{1.5, -0.7, 0.2}, false, 0.4, {1.5 / 1.7, 0, 0.2 / 1.7}},
      // Norms 0.239 (scaled) against 0.334 (clipped): the first stays.
      {{1.5, -0.7, 0.2}, true, 0.0, {1.5 / 1.7, 0, 0.2 / 1.7}},
      // Norms 0.170 against 0.069: the clipped (1, 0, 0.2)/1.2 replaces it.
      {{1.5, -0.7, 0.2}, true, 0.4, {1.0 / 1.2, 0, 0.2 / 1.2}},
      {{1.00000005, -0.5, 0.0}, true, 0.4, {1.0, 0, 0}},
      {{-0.2, 0.0, -1.0}, false, 0.0, {0, 0, 0}},
      {{0.50000004, 0.5, 0.0}, false, 0.0, {0.50000004 / 1.00000004, 0.5 / 1.00000004, 0}},
  };
  for (const Case& c : cases) {
    RESETSOLVEWORKSPACE(*ws, 6, 3);
    ws->RHSRAW[0] = 0.9;
    ws->RHSRAW[1] = c.b2;
    for (int j = 0; j < 3; ++j) ws->XRAW[j] = c.xraw[j];
    TRUNCATEANDSCALEFRACTIONS(*ws, solver.SYSTEM, c.doubleTruncate);
    const std::vector<double> got(ws->XNORM.begin(), ws->XNORM.begin() + 3);
    EXPECT_LE(maxAbsDifference(got, c.expected), 1e-15) << c.xraw[0] << " " << c.doubleTruncate << " " << c.b2;
  }
}

TEST(Truncation, EqualNormKeepsTheEarlierSolution) {
  SampleSolver solver;
  threeMinerals().build(solver, settingsWith(1));
  std::unique_ptr<SolveWorkspace> ws = NEWSOLVEWORKSPACE(6, 3);
  RESETSOLVEWORKSPACE(*ws, 6, 3);
  ws->RHSRAW[0] = 0.9;
  ws->XRAW[0] = 1.0;
  ws->LASTCODE = 5;
  KEEPBESTSOLUTION(*ws, solver);
  ws->XRAW[0] = 2.0;  // scales to the same fractions, so the same norm
  ws->LASTCODE = 9;
  KEEPBESTSOLUTION(*ws, solver);
  EXPECT_EQ(ws->BESTCODE, 5u);
  EXPECT_EQ(ws->XBEST[0], 1.0);
  EXPECT_EQ(ws->FIRSTNORM, ws->BESTNORM);
}

TEST(Violation, MarginCountsAsViolated) {
  SampleSolver solver;
  TestModel({curveRow({1, 1}, 0.1), hardRow({1, 0}, -1), hardRow({0, 1}, 1), hardRow({1, -1}, 0)})
      .build(solver);
  std::unique_ptr<SolveWorkspace> ws = NEWSOLVEWORKSPACE(4, 2);
  RESETSOLVEWORKSPACE(*ws, 4, 2);
  const ConstrainedSystem& raw = solver.SYSTEM;
  ws->XRAW[0] = 1e-7;  // row 2: x1 <= 0 missed by exactly 1e-7
  ws->XRAW[1] = -1e-7;
  EXPECT_TRUE(ISRELATIONVIOLATED(*ws, raw, 2));
  EXPECT_TRUE(ISRELATIONVIOLATED(*ws, raw, 3));  // x2 >= 0 missed by exactly 1e-7
  ws->XRAW[0] = 0.5e-7;
  ws->XRAW[1] = 0.0;
  EXPECT_FALSE(ISRELATIONVIOLATED(*ws, raw, 2));
  EXPECT_FALSE(ISRELATIONVIOLATED(*ws, raw, 4));  // equality off by 0.5e-7
  EXPECT_EQ(RELATIONVIOLATION(*ws, raw, 2), 0.0);
  ws->XRAW[0] = 0.25;
  EXPECT_DOUBLE_EQ(RELATIONVIOLATION(*ws, raw, 2), 0.25);
}

// The per-sample layouts (U by rows, coefficients by column) must give the
// very bits of the row-by-row sums of the plain routines.
TEST(SolveWithDecomposition, SolveLayoutsGiveIdenticalBits) {
  std::vector<ModelRow> rows = {
      curveRow({2.65, 2.71, 2.87, 2.52, 1.0}, 0.02), curveRow({-0.02, 0.0, 0.02, 0.3, 1.0}, 0.02),
      curveRow({55.5, 47.5, 43.5, 90, 189}, 2.0), curveRow({20, 10, 10, 150, 0}, 5.0), hardRow({1, 1, 1, 1, 1}, 0)};
  for (const ModelRow& r : boundRows(5, true)) rows.push_back(r);
  const TestModel model(rows);
  SampleSolver solver;
  model.build(solver, settingsWith(1, 1.0));
  std::mt19937_64 engine(5);
  std::uniform_real_distribution<double> value(-0.5, 1.5);
  std::unique_ptr<SolveWorkspace> ws = NEWSOLVEWORKSPACE(model.nrows, 5);
  for (int sample = 0; sample < 200; ++sample) {
    std::vector<double> rhs = {value(engine) + 2.0, value(engine) * 0.3, 60 + 100 * value(engine),
                               50 * value(engine), 1};
    for (int j = 0; j < 5; ++j) rhs.push_back(0.0);
    for (int j = 0; j < 5; ++j) rhs.push_back(1.0);
    double xraw[5], xnorm[5], improvement = 0.0;
    RowCode code = 0;
    SOLVESAMPLE(solver, *ws, model.nrows, rhs.data(), 5, xraw, xnorm, improvement, code, false, -1);
  }
  ASSERT_GT(solver.NDECOMPOSED.load(), 4);
  for (int k = 1; k <= solver.NDECOMPOSED.load(); ++k) {
    ConstrainedSystem plain;
    COPYSYSTEM(cachedSystem(solver, k), plain, true);
    plain.hasSolveLayouts = false;
    for (int sample = 0; sample < 20; ++sample) {
      for (int i = 0; i < model.nrows; ++i) ws->RHSRAW[i] = value(engine);
      SOLVEWITHDECOMPOSITION(cachedSystem(solver, k), *ws);
      const std::array<double, kPaddedCols> fast = ws->XRAW;
      const double fastNorm = WEIGHTEDRESIDUALNORM(solver.SYSTEM, 5, fast.data(), model.nrows, ws->RHSRAW.data());
      SOLVEWITHDECOMPOSITION(plain, *ws);
      for (int j = 0; j < 5; ++j) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(fast[j]), std::bit_cast<std::uint64_t>(ws->XRAW[j]));
      }
      ConstrainedSystem rawPlain;
      COPYSYSTEM(solver.SYSTEM, rawPlain, true);
      rawPlain.hasSolveLayouts = false;
      const double plainNorm = WEIGHTEDRESIDUALNORM(rawPlain, 5, fast.data(), model.nrows, ws->RHSRAW.data());
      EXPECT_EQ(std::bit_cast<std::uint64_t>(fastNorm), std::bit_cast<std::uint64_t>(plainNorm));
    }
  }
}

// The truncation, the norm and the choice of the best computed two values at
// a time give the bits of the plain rules, written out here one value at a
// time: odd and even column counts, a count past the unrolled ones, more
// data curves than one group, negative zeros, fractions above one and
// missing values.
TEST(KeepBestSolution, SideBySideKernelsGiveThePlainBits) {
  for (const int ncols : {1, 2, 3, 5, 6, 9, 12}) {
    std::mt19937_64 engine(40 + ncols);
    std::uniform_real_distribution<double> coefficient(-2.0, 3.0);
    std::uniform_real_distribution<double> fraction(-0.4, 1.3);
    std::vector<ModelRow> rows;
    const int curves = 1 + ncols % 4 + ncols / 3;
    for (int d = 0; d < curves; ++d) {
      std::vector<double> coeffs(ncols);
      for (double& c : coeffs) c = coefficient(engine);
      rows.push_back(curveRow(coeffs, 0.01 + 0.3 * d));
    }
    rows.push_back(hardRow(std::vector<double>(ncols, 1.0), 0));
    const TestModel model(rows);
    SampleSolver solver;
    model.build(solver);
    std::unique_ptr<SolveWorkspace> ws = NEWSOLVEWORKSPACE(model.nrows, ncols);
    for (int trial = 0; trial < 60; ++trial) {
      RESETSOLVEWORKSPACE(*ws, model.nrows, ncols);
      for (int i = 0; i < model.nrows; ++i) ws->RHSRAW[i] = coefficient(engine);
      if (trial % 17 == 3) ws->RHSRAW[0] = kNaN;
      double bestNorm = -1.0;
      std::vector<double> bestRaw(ncols, 0.0), bestScaled(ncols, 0.0);
      for (int solve = 0; solve < 3; ++solve) {
        std::vector<double> x(ncols);
        for (int j = 0; j < ncols; ++j) {
          x[j] = fraction(engine);
          if ((trial + j) % 7 == 0) x[j] = -0.0;
          if ((trial + j) % 11 == 0) x[j] = 0.0;
        }
        if (trial % 13 == 5) x[ncols / 2] = kNaN;
        if (trial % 19 == 7) std::fill(x.begin(), x.end(), solve == 1 ? 0.5 : -0.25);
        for (int j = 0; j < ncols; ++j) ws->XRAW[j] = x[j];
        ws->LASTCODE = static_cast<RowCode>(solve + 1);
        KEEPBESTSOLUTION(*ws, solver);

        std::vector<double> scaled(ncols);
        double sum = 0.0;
        for (int j = 0; j < ncols; ++j) {
          scaled[j] = x[j] < 0.0 ? 0.0 : x[j];
          sum += scaled[j];
        }
        if (sum > 1e-7) {
          for (double& v : scaled) v /= sum;
        }
        double squares = 0.0;
        for (int d = 0; d < curves; ++d) {
          double lhs = 0.0;
          for (int j = 0; j < ncols; ++j) lhs += scaled[j] * model.matrix[d + 63 * j];
          const double diff = std::fabs(lhs - ws->RHSRAW[d]) * (1.0 / model.tolerances[d]);
          squares = squares + diff * diff;
        }
        const double norm = std::sqrt(squares);
        ASSERT_EQ(bitsOf(ws->LASTNORM), bitsOf(norm)) << ncols << " " << trial << " " << solve;
        for (int j = 0; j < ncols; ++j) ASSERT_EQ(bitsOf(ws->XNORM[j]), bitsOf(scaled[j])) << ncols << " " << j;
        if (bestNorm < -1e-7 || norm < bestNorm) {
          bestNorm = norm;
          bestRaw = x;
          bestScaled = scaled;
        }
        ASSERT_EQ(bitsOf(ws->BESTNORM), bitsOf(bestNorm)) << ncols << " " << trial << " " << solve;
        for (int j = 0; j < ncols; ++j) {
          ASSERT_EQ(bitsOf(ws->XBEST[j]), bitsOf(bestRaw[j]));
          ASSERT_EQ(bitsOf(ws->XBNRM[j]), bitsOf(bestScaled[j]));
        }
      }
    }
  }
}

// A realistic model solved by several threads sharing one solver gives the
// single-thread results bit for bit, and the cache holds each combination
// once.
TEST(Search, SharedSolverAcrossThreads) {
  std::vector<ModelRow> rows = {
      curveRow({2.65, 2.71, 2.87, 2.52, 1.0, 0.7}, 0.02), curveRow({-0.02, 0.0, 0.02, 0.3, 1.0, 0.5}, 0.02),
      curveRow({55.5, 47.5, 43.5, 90, 189, 230}, 2.0),    curveRow({20, 10, 10, 150, 0, 0}, 5.0),
      curveRow({4.8, 13.8, 9.0, 8.7, 0.4, 0.1}, 0.3),     hardRow({1, 1, 1, 1, 1, 1}, 0)};
  for (const ModelRow& r : boundRows(6, true)) rows.push_back(r);
  const TestModel model(rows);
  const int samples = 1500;
  std::mt19937_64 engine(7);
  std::gamma_distribution<double> share(0.6, 1.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<std::vector<double>> rhs(samples);
  for (auto& r : rhs) {
    std::vector<double> x(6);
    double sum = 0.0;
    for (double& v : x) sum += (v = share(engine));
    for (double& v : x) v /= sum;
    for (int i = 0; i < 5; ++i) {
      double y = 0.0;
      for (int j = 0; j < 6; ++j) y += model.matrix[i + 63 * j] * x[j];
      r.push_back(y + model.tolerances[i] * noise(engine));
    }
    r.push_back(1.0);
    for (int j = 0; j < 6; ++j) r.push_back(0.0);
    for (int j = 0; j < 6; ++j) r.push_back(1.0);
  }
  const auto solveAll = [&](int threads, std::vector<SampleResult>& out, SampleSolver& solver) {
    model.build(solver);
    out.assign(samples, SampleResult{});
#pragma omp parallel num_threads(threads)
    {
      std::unique_ptr<SolveWorkspace> ws = NEWSOLVEWORKSPACE(model.nrows, 6);
#pragma omp for schedule(static)
      for (int s = 0; s < samples; ++s) {
        SampleResult& r = out[s];
        r.xraw.assign(6, 0.0);
        r.xnorm.assign(6, 0.0);
        r.norm = SOLVESAMPLE(solver, *ws, model.nrows, rhs[s].data(), 6, r.xraw.data(), r.xnorm.data(),
                             r.improvement, r.code, false, -1);
      }
    }
  };
  std::vector<SampleResult> serial, parallel;
  SampleSolver serialSolver, parallelSolver;
  solveAll(1, serial, serialSolver);
  solveAll(4, parallel, parallelSolver);
  const auto bits = [](const std::vector<double>& v) {
    std::vector<std::uint64_t> b;
    for (double x : v) b.push_back(bitsOf(x));
    return b;
  };
  for (int s = 0; s < samples; ++s) {
    ASSERT_GE(serial[s].norm, 0.0) << s;
    EXPECT_EQ(bitsOf(parallel[s].norm), bitsOf(serial[s].norm)) << s;
    EXPECT_EQ(bits(parallel[s].xnorm), bits(serial[s].xnorm)) << s;
    EXPECT_EQ(bits(parallel[s].xraw), bits(serial[s].xraw)) << s;
    EXPECT_EQ(parallel[s].code, serial[s].code) << s;
    double sum = 0.0;
    for (double v : serial[s].xnorm) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  const int count = parallelSolver.NDECOMPOSED.load();
  EXPECT_EQ(count, serialSolver.NDECOMPOSED.load());
  std::set<RowCode> codes;
  for (int k = 1; k <= count; ++k) codes.insert(parallelSolver.codes[k - 1]);
  EXPECT_EQ(static_cast<int>(codes.size()), count);
}

}  // namespace
}  // namespace tx4::test

namespace tx4::test {
namespace {

// The search as a plain walk over the combinations, step by step:
// every combination reduced from the sample's values through all its steps
// and solved in the workspace, every row tested one by one, every code
// looked up by a scan of the cache.
double plainSearch(SampleSolver& solver, const std::vector<double>& rhs, std::vector<double>& xraw,
                   std::vector<double>& xnorm, RowCode& bestCode) {
  const ConstrainedSystem& raw = solver.SYSTEM;
  const int nrows = raw.NROWS(), ncols = raw.NCOLS;
  std::unique_ptr<SolveWorkspace> ws = NEWSOLVEWORKSPACE(nrows, ncols);
  RESETSOLVEWORKSPACE(*ws, nrows, ncols);
  for (int i = 0; i < nrows; ++i) ws->RHSRAW[i] = rhs[i];
  const int levels = searchLevelLimit(solver.settings.SOLVER_CONSTRAINT_LOOPS, nrows);
  std::vector<RowCode> done, current, queued;
  const auto listed = [](const std::vector<RowCode>& list, RowCode code) {
    return ISCODEINLIST(code, kCacheCapacity, static_cast<int>(list.size()), list.data());
  };
  double result = -1.0;
  if (raw.CODE != solver.BASECODE) {
    const int p = FINDDECOMPOSED(solver, raw.CODE);
    if (p >= 1) {
      SOLVEWITHDECOMPOSITION(cachedSystem(solver, p), *ws);
      KEEPBESTSOLUTION(*ws, solver);
      result = ws->BESTNORM;
      done.push_back(raw.CODE);
    }
  }
  if (FINDDECOMPOSED(solver, solver.BASECODE) >= 1) current.push_back(solver.BASECODE);
  int level = 0;
  bool valid = false;
  while (!(solver.settings.SOLVER_ACCEPT_FIRST_VALID && valid) && !current.empty()) {
    ++level;
    queued.clear();
    const bool last = level >= levels;
    for (const RowCode c : current) {
      const int p = FINDDECOMPOSED(solver, c);
      if (p < 1) continue;
      const ConstrainedSystem& candidate = cachedSystem(solver, p);
      SOLVEWITHDECOMPOSITION(candidate, *ws);
      KEEPBESTSOLUTION(*ws, solver);
      done.push_back(c);
      result = ws->BESTNORM;
      if (last) continue;
      bool violated = false;
      for (int i = 1; i <= candidate.NROWS(); ++i) {
        const RelationRow& row = candidate.RELATIONS[i - 1];
        if (!std::isfinite(ws->RHSRAW[i - 1]) || !row.CHECKABLE || row.RELATION == 0 || row.ISLEASTSQUARES ||
            row.ISEMPTY || (row.CODEBIT & c) != 0)
          continue;
        if (!ISRELATIONVIOLATED(*ws, candidate, i)) continue;
        violated = true;
        const RowCode next = c | row.CODEBIT;
        if (listed(done, next) || listed(queued, next)) continue;
        if (FINDDECOMPOSED(solver, next) >= 1) {
          queued.push_back(next);
          continue;
        }
        // The row is admitted when the candidate can take it; the
        // combination is then formed from the base in row order.
        ConstrainedSystem trial;
        COPYSYSTEM(candidate, trial, false);
        if (!ENFORCERELATION(trial, i, static_cast<int>(candidate.WRAW.size()), candidate.WRAW.data())) continue;
        ConstrainedSystem scratch;
        if (!formCombination(solver, next, scratch)) continue;
        bool inserted = false;
        if (GETDECOMPOSED(solver, scratch, inserted) >= 1) queued.push_back(next);
      }
      if (!violated) valid = true;
    }
    if (last) break;
    current = queued;
  }
  xraw.assign(ncols, 0.0);
  xnorm.assign(ncols, 0.0);
  if (result > -1e-7) {
    for (int j = 0; j < ncols; ++j) {
      xraw[j] = ws->XBEST[j];
      xnorm[j] = ws->XBNRM[j];
    }
  }
  bestCode = ws->BESTCODE;
  return result;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

TEST(Search, SameBitsAsAPlainWalkOverTheCombinations) {
  // Four levels, so that combinations of up to three rows beyond the base
  // are formed from each other. Both solvers meet the samples in the same
  // order and so build the same cache.
  const TestModel model = boundedMineralModel();
  const std::vector<std::vector<double>> samples = boundedMineralSamples(model, 600, 29);
  SampleSolver fast, plain;
  for (bool acceptFirstValid : {false, true}) {
    model.build(fast, settingsWith(1, 4.0, acceptFirstValid));
    model.build(plain, settingsWith(1, 4.0, acceptFirstValid));
    std::unique_ptr<SolveWorkspace> ws = NEWSOLVEWORKSPACE(model.nrows, model.ncols);
    for (int sample = 0; sample < 600; ++sample) {
      const std::vector<double>& rhs = samples[static_cast<std::size_t>(sample)];
      std::vector<double> xraw(6), xnorm(6), plainRaw, plainNorm;
      double improvement = 0.0;
      RowCode code = 0, plainCode = 0;
      const double norm = SOLVESAMPLE(fast, *ws, model.nrows, rhs.data(), 6, xraw.data(), xnorm.data(), improvement,
                                      code, false, -1);
      const double plainResult = plainSearch(plain, rhs, plainRaw, plainNorm, plainCode);
      ASSERT_EQ(bits(norm), bits(plainResult)) << "sample " << sample;
      EXPECT_EQ(code, plainCode) << "sample " << sample;
      for (int j = 0; j < 6; ++j) {
        EXPECT_EQ(bits(xraw[j]), bits(plainRaw[j])) << "sample " << sample << " column " << j;
        EXPECT_EQ(bits(xnorm[j]), bits(plainNorm[j])) << "sample " << sample << " column " << j;
      }
    }
    ASSERT_EQ(fast.NDECOMPOSED.load(), plain.NDECOMPOSED.load());
    EXPECT_GT(fast.NDECOMPOSED.load(), 20);  // deep combinations were met
    for (int k = 1; k <= fast.NDECOMPOSED.load(); ++k)
      EXPECT_EQ(cachedSystem(fast, k).CODE, cachedSystem(plain, k).CODE) << k;
  }
}

}  // namespace
}  // namespace tx4::test
