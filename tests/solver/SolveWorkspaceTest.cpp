// Proves that FREESOLVEWORKSPACE releases a workspace without touching what
// its scratch system shares with the solver's cache: a fresh workspace then
// solves the same sample to the same result, and freeing twice is harmless.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "solver/SolverTestSupport.h"

namespace tx4 {
namespace {

using test::boundRows;
using test::curveRow;
using test::hardRow;
using test::ModelRow;
using test::TestModel;

struct Solution {
  double norm = 0.0;
  std::vector<double> xnorm;
};

Solution solveWith(SampleSolver& solver, SolveWorkspace& ws, const std::vector<double>& rhs) {
  Solution s{0.0, std::vector<double>(3, 0.0)};
  std::vector<double> xraw(3, 0.0);
  double improvement = 0.0;
  RowCode code = 0;
  s.norm = SOLVESAMPLE(solver, ws, static_cast<int>(rhs.size()), rhs.data(), 3, xraw.data(), s.xnorm.data(),
                       improvement, code, false, -1);
  return s;
}

TEST(SolveWorkspace, FreeReleasesOnlyTheWorkspace) {
  // Three minerals, two curves, the unit sum and x >= 0: b = (0.9, 0) makes
  // x3 negative, so the search enforces a bound row through the scratch system.
  std::vector<ModelRow> rows = {curveRow({1, 0, 0.5}, 1.0), curveRow({0, 1, 2}, 1.0), hardRow({1, 1, 1}, 0)};
  for (const ModelRow& r : boundRows(3, false)) rows.push_back(r);
  SampleSolver solver;
  TestModel(rows).build(solver);
  const std::vector<double> rhs = {0.9, 0.0, 1, 0, 0, 0};

  std::unique_ptr<SolveWorkspace> ws = NEWSOLVEWORKSPACE(solver.SYSTEM.NROWS(), 3);
  const Solution first = solveWith(solver, *ws, rhs);
  FREESOLVEWORKSPACE(ws);
  EXPECT_EQ(ws, nullptr);
  FREESOLVEWORKSPACE(ws);
  EXPECT_EQ(ws, nullptr);

  std::unique_ptr<SolveWorkspace> fresh = NEWSOLVEWORKSPACE(solver.SYSTEM.NROWS(), 3);
  const Solution again = solveWith(solver, *fresh, rhs);
  EXPECT_GE(first.norm, 0.0);
  EXPECT_EQ(again.norm, first.norm);
  EXPECT_EQ(again.xnorm, first.xnorm);
  FREESOLVEWORKSPACE(fresh);
}

}  // namespace
}  // namespace tx4
