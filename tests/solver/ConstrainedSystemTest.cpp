// Row flags of a new solver, relation enforcement by column elimination and
// the proportionality test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "SolverTestSupport.h"
#include "core/Stop.h"

namespace tx4::test {
namespace {

ConstrainedSystem setUp(const TestModel& model, const SolverSettings& settings = {}) {
  ConstrainedSystem system;
  SETUPSYSTEMFROMMODEL(system, 63, 63, model.nrows, model.ncols, model.matrix.data(), model.tolerances.data(),
                       model.metadata(), settings);
  return system;
}

SolverSettings withMinNonzeroCols(int value) {
  SolverSettings settings;
  settings.SOLVER_MIN_NONZERO_COLS = value;
  return settings;
}

TEST(NewSolver, TolerancesGiveWeightsAndSoftness) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const TestModel model({curveRow({1, 0}, 0.05), curveRow({1, 0}, -0.05), curveRow({1, 0}, 1e-7),
                         curveRow({1, 0}, 1e-8), curveRow({1, 0}, nan)});
  const ConstrainedSystem s = setUp(model);
  const double tolerance[5] = {0.05, 0.05, 0, 0, 0};
  const double weight[5] = {20, 20, 1, 1, 1};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.RELATIONS[i].ROWTOLERANCE, tolerance[i]);
    EXPECT_DOUBLE_EQ(s.RELATIONS[i].ROWWEIGHT, weight[i]);
    EXPECT_EQ(s.RELATIONS[i].HASTOLERANCE, i < 2);
    EXPECT_EQ(s.RELATIONS[i].ISLEASTSQUARES, i < 2);
  }
  EXPECT_EQ(s.CODE, 3u);
  EXPECT_EQ(s.NEQ(), 2);  // three hard rows, two columns
}

TEST(NewSolver, RowClassesFollowRelationCurveAndEmptiness) {
  const TestModel model({
      ModelRow{{1, 2}, 0.1, 0, 1, 0},     // data curve
      ModelRow{{1, 2}, 0.0, 5, 0, 1},     // hard >=
      ModelRow{{1, 2}, 0.1, -3, 0, 1},    // soft <=
      ModelRow{{1, 2}, 0.1, 0, 1, 1},     // automatic curve: least squares, no data curve
      ModelRow{{5e-8, 5e-8}, 0.1, 0, 1, 0},  // empty
  });
  const ConstrainedSystem s = setUp(model);
  const int relation[5] = {0, 1, -1, 0, 0};
  const bool leastSquares[5] = {true, false, false, true, false};
  const bool dataCurve[5] = {true, false, false, false, true};  // emptiness is no part of the rule
  const bool checkable[5] = {false, true, true, false, false};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.RELATIONS[i].RELATION, relation[i]);
    EXPECT_EQ(s.RELATIONS[i].ISLEASTSQUARES, leastSquares[i]);
    EXPECT_EQ(s.RELATIONS[i].ISDATACURVE, dataCurve[i]);
    EXPECT_EQ(s.RELATIONS[i].CHECKABLE, checkable[i]);
    EXPECT_EQ(s.RELATIONS[i].CODEBIT, RowCode{1} << i);
  }
  EXPECT_TRUE(s.RELATIONS[4].ISEMPTY);
  EXPECT_EQ(s.CODE, 0b01001u);
}

TEST(NewSolver, SizeLimits) {
  std::vector<ModelRow> rows(63, curveRow({1.0}, 0.1));
  const TestModel full(rows);
  const ConstrainedSystem s = setUp(full);
  EXPECT_EQ(s.RELATIONS[62].CODEBIT, RowCode{1} << 62);
  EXPECT_EQ(s.CODE, (RowCode{1} << 63) - 1);

  const TestModel none({});
  const ConstrainedSystem empty = setUp(none);
  EXPECT_EQ(empty.NROWS(), 0);
  EXPECT_EQ(empty.NEQ(), 0);
  EXPECT_EQ(empty.CODE, 0u);

  std::vector<double> matrix(64 * 64, 1.0), tolerances(64, 0.1);
  std::vector<std::int32_t> zeros(64, 0);
  ConstrainedSystem tooBig;
  EXPECT_THROW(SETUPSYSTEMFROMMODEL(tooBig, 64, 63, 64, 3, matrix.data(), tolerances.data(), {zeros, zeros, zeros},
                                    SolverSettings{}),
               std::invalid_argument);
  EXPECT_THROW(SETUPSYSTEMFROMMODEL(tooBig, 63, 63, 5, 3, matrix.data(), tolerances.data(),
                                    {std::span(zeros).first(4), zeros, zeros}, SolverSettings{}),
               std::invalid_argument);
}

TEST(VectorsProportional, AbsoluteMarginsTable) {
  struct Case {
    std::vector<double> v, w;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{2, 4}, {1, 2}, true},
      {{2, 4.5}, {1, 2}, false},
      {{0, 0}, {5e-8, 0}, true},  // zero within 1e-7 on both sides
      {{1, 0}, {1, 1}, false},    // one side zero
      {{-3, 6}, {1, -2}, true},
      {{}, {}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VECTORSPROPORTIONAL(static_cast<int>(c.v.size()), c.v.data(), c.w.data()), c.expected);
  }
}

TEST(EnforceRelation, HardRowEliminatesItsPivotColumnFromEveryRow) {
  // R = (1, 2) hard as row 1, Q = (3, 4) soft as row 2.
  const TestModel model({hardRow({1, 2}, 0), curveRow({3, 4}, 0.1)});
  ConstrainedSystem s = setUp(model, withMinNonzeroCols(1));
  ASSERT_TRUE(ENFORCERELATION(s, 1, 0, nullptr));
  EXPECT_EQ(s.NELIMINATED, 1);
  EXPECT_EQ(s.SOLVEFORS[0].PIVOTCOLUMN, 1);
  EXPECT_EQ(s.SOLVEFORS[0].ROW, 1);
  EXPECT_EQ(s.SOLVEFORS[0].PIVOTCOEFFS.get()[1], 2.0);
  EXPECT_EQ(s.LHSCOEFFS(2)[0], 0.0);
  EXPECT_EQ(s.LHSCOEFFS(2)[1], -2.0);
  EXPECT_TRUE(s.RELATIONS[0].ISEMPTY);
  EXPECT_FALSE(s.RELATIONS[0].CHECKABLE);
  EXPECT_EQ(s.RHSUPDATES[0].SUBTRACTFACTORS.get()[0], 1.0);
  EXPECT_EQ(s.RHSUPDATES[0].SUBTRACTFACTORS.get()[1], 3.0);
  EXPECT_EQ(s.CODE, 3u);
  // Active already: no second elimination.
  EXPECT_FALSE(ENFORCERELATION(s, 1, 0, nullptr));
  EXPECT_EQ(s.NELIMINATED, 1);

  // The default budget of 3 columns refuses the same row, leaving all as it was.
  ConstrainedSystem refused = setUp(model);
  const auto before = refused.coefficients;
  EXPECT_FALSE(ENFORCERELATION(refused, 1, 0, nullptr));
  EXPECT_EQ(refused.NELIMINATED, 0);
  EXPECT_EQ(refused.CODE, 2u);
  EXPECT_EQ(refused.coefficients, before);
}

TEST(EnforceRelation, EliminationOnACopyLeavesTheSharedSourceUntouched) {
  const TestModel model({hardRow({1, 2, 1}, 0), curveRow({3, 4, 1}, 0.1), curveRow({1, 1, 5}, 0.1)});
  ConstrainedSystem source = setUp(model);
  ConstrainedSystem copy;
  COPYSYSTEM(source, copy, false);
  ASSERT_EQ(copy.coefficients, source.coefficients);
  ASSERT_TRUE(ENFORCERELATION(copy, 1, 0, nullptr));
  EXPECT_NE(copy.coefficients, source.coefficients);
  EXPECT_EQ(source.LHSCOEFFS(2)[0], 3.0);
  EXPECT_EQ(source.LHSCOEFFS(1)[2], 1.0);
  EXPECT_EQ(source.NELIMINATED, 0);
  // The step keeps the row as it was before the elimination.
  EXPECT_EQ(copy.SOLVEFORS[0].PIVOTCOEFFS.get()[1], 2.0);
}

TEST(EnforceRelation, SoftAndEmptyRowsAreOnlyMarked) {
  const TestModel model({curveRow({1, 1}, 0.1), ModelRow{{1, 2}, 0.1, 1, 0, 1}, ModelRow{{0, 0}, 0.0, -1, 0, 1},
                         ModelRow{{0, 0}, 0.0, 0, 0, 1}});
  ConstrainedSystem s = setUp(model);
  EXPECT_TRUE(ENFORCERELATION(s, 2, 0, nullptr));  // soft inequality
  EXPECT_TRUE(s.RELATIONS[1].ISLEASTSQUARES);
  EXPECT_EQ(s.RELATIONS[1].RELATION, 0);
  EXPECT_TRUE(ENFORCERELATION(s, 3, 0, nullptr));   // empty inequality
  EXPECT_FALSE(ENFORCERELATION(s, 4, 0, nullptr));  // empty equality
  EXPECT_EQ(s.RELATIONS[2].RELATION, 0);
  EXPECT_FALSE(s.RELATIONS[2].ISLEASTSQUARES);
  EXPECT_EQ(s.CODE, 0b1111u);
  EXPECT_EQ(s.NELIMINATED, 0);
}

TEST(EnforceRelation, ColumnBudget) {
  // Four columns, soft rows covering every column, three hard rows.
  const TestModel model({curveRow({1, 1, 1, 1}, 0.1), hardRow({1, 2, 3, 4}, 0), hardRow({2, 1, 1, 3}, 0),
                         hardRow({1, 3, 2, 1}, 0)});
  std::vector<double> singular(4, 1.0);
  ConstrainedSystem s = setUp(model, withMinNonzeroCols(3));
  EXPECT_TRUE(ENFORCERELATION(s, 2, 4, singular.data()));
  EXPECT_TRUE(ENFORCERELATION(s, 3, 4, singular.data()));   // 4 - 1 columns left: still 3
  EXPECT_FALSE(ENFORCERELATION(s, 4, 4, singular.data()));  // 4 - 2 < 3
  EXPECT_EQ(s.NELIMINATED, 2);
  EXPECT_EQ(s.CODE & 8u, 0u);
  ConstrainedSystem unlimited = setUp(model, withMinNonzeroCols(0));
  EXPECT_TRUE(ENFORCERELATION(unlimited, 2, 4, singular.data()));
  EXPECT_TRUE(ENFORCERELATION(unlimited, 3, 4, singular.data()));
  EXPECT_TRUE(ENFORCERELATION(unlimited, 4, 4, singular.data()));
  EXPECT_EQ(unlimited.NELIMINATED, 3);

  // Soft rows reach only two columns: every hard row is refused at 3.
  const TestModel narrow({curveRow({1, 1, 0, 0}, 0.1), hardRow({1, 2, 3, 4}, 0)});
  ConstrainedSystem n = setUp(narrow, withMinNonzeroCols(3));
  EXPECT_FALSE(ENFORCERELATION(n, 2, 4, singular.data()));
}

TEST(EnforceRelation, PivotColumnRules) {
  const TestModel model({curveRow({1, 1, 1, 1}, 0.1), hardRow({0, 2, -0.5, 0.5}, 0)});
  {
    ConstrainedSystem s = setUp(model, withMinNonzeroCols(0));
    ASSERT_TRUE(ENFORCERELATION(s, 2, 0, nullptr));
    EXPECT_EQ(s.SOLVEFORS[0].PIVOTCOLUMN, 3);  // smallest |c| > 1e-7, first of equals
  }
  {
    ConstrainedSystem s = setUp(model, withMinNonzeroCols(0));
    const double singular[4] = {3, 1, 1, 0.2};
    ASSERT_TRUE(ENFORCERELATION(s, 2, 4, singular));
    EXPECT_EQ(s.SOLVEFORS[0].PIVOTCOLUMN, 4);  // smallest singular value by column number
  }
}

TEST(EnforceRelation, ProportionalCheckableRowsStopBeingCheckable) {
  const TestModel model({curveRow({5, 1}, 0.1), hardRow({1, 2}, 0), hardRow({2, 4}, 1), hardRow({2, 4.5}, 1)});
  ConstrainedSystem s = setUp(model, withMinNonzeroCols(1));
  ASSERT_TRUE(ENFORCERELATION(s, 2, 0, nullptr));
  EXPECT_FALSE(s.RELATIONS[2].CHECKABLE);
  EXPECT_TRUE(s.RELATIONS[3].CHECKABLE);
}

TEST(EnforceRelation, RowOutsideTheSystemStops) {
  const TestModel model({curveRow({1, 1}, 0.1), hardRow({1, 2}, 0)});
  for (int r : {0, 3}) {
    ConstrainedSystem s = setUp(model);
    try {
      ENFORCERELATION(s, r, 0, nullptr);
      FAIL() << "row " << r;
    } catch (const StopRequest& stop) {
      EXPECT_EQ(stop.status, 40003);
    }
  }
}

TEST(EnforceRelation, RefusesAStepBeyondTheStepArrays) {
  // One column, two hard rows: NEQ = 1. Without a budget the second row is
  // not empty after the first elimination (rounding residue of about 1e-6 at
  // this scale), so a second step would be due; the arrays hold one.
  const TestModel model({hardRow({7e9}, 0), hardRow({7360824744.118042}, 0)});
  ConstrainedSystem s = setUp(model, withMinNonzeroCols(0));
  ASSERT_EQ(s.NEQ(), 1);
  ASSERT_TRUE(ENFORCERELATION(s, 1, 0, nullptr));
  ASSERT_FALSE(s.RELATIONS[1].ISEMPTY);
  EXPECT_FALSE(ENFORCERELATION(s, 2, 0, nullptr));
  EXPECT_EQ(s.NELIMINATED, 1);
  EXPECT_EQ(s.CODE, 1u);

  // The base system of such a model leaves the refused row out.
  SampleSolver solver;
  model.build(solver, withMinNonzeroCols(0));
  EXPECT_EQ(solver.BASECODE, 1u);
  EXPECT_EQ(cachedSystem(solver, 2).NELIMINATED, 1);
}

}  // namespace
}  // namespace tx4::test
