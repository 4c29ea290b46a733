// Classification of coefficient-independent inequality rows at the
// coefficient limits, and the table of active sample-penalty pairs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "evaluation/ModelAnalysis.h"
#include "job/SettingsTestSupport.h"

namespace tx4 {
namespace {

// A model of one log row whose coefficients are free between their limits
// and one automatic row `fixedRow` (three values, equal limits) with the
// given relation; the second and third mineral columns are fluids.
OptimisationSettings analysed(const std::string& fixedRow, int relation, const std::string& penalties) {
  OptimisationSettings s = test::freshSettings();
  const std::string body =
      "MODEL_NUMS_LOG_AUTO_ROWS 1 1\nMODEL_NUM_MINERALS_COLUMNS 3\nMODEL_ROW_RELATION 0 " +
      std::to_string(relation) +
      "\nMODEL_ROW_IS_CURVE 1 0\nMODEL_AUTOMATICALLY_ADDED 0 1\nMODEL_LOG_TOLERANCE 0.05 0.01\n"
      "MODEL_MINERAL_SOLID 1 0 0\n"
      "MODEL_MINIMUM_VALUE 2.6 1.0 0.9 " + fixedRow + "\nMODEL_MAXIMUM_VALUE 2.7 1.1 1.0 " + fixedRow +
      "\nMODEL_INITIAL_VALUE 2.65 1.0 1.0 " + fixedRow + "\n" + penalties;
  const test::SectionResult r = test::readSettings(s, body);
  EXPECT_TRUE(r.completed) << body;
  ANALYZEMODELMATRIX(1, s);
  return s;
}

const std::string kFractionOn = "PENALTY_SAMPLE_FRACTION_MILD 1 0.1 5.0 0\nPENALTY_SAMPLE_FRACTION_SEVERE 1 0.2 20.0 0\n";
const std::string kLiquidOn = "PENALTY_SAMPLE_LIQUID_MILD 1 0.1 3.0 0\nPENALTY_SAMPLE_LIQUID_SEVERE 1 0.2 4.0 0\n";
const std::string kInequalityOn = "PENALTY_SAMPLE_INEQ_MILD 1 0.3 7.0 0\n";

TEST(ModelAnalysis, FixedInequalityRowsGetTheirClassAndPenalty) {
  struct Case {
    const char* name;
    std::string row;
    int relation;
    std::string penalties;
    int set;  // 0: no penalty in either set
    double threshold, coefficient;
  } cases[] = {
      {"all-ones row, >=, fraction group on: closure", "1 1 1", 1, kFractionOn, 1, 10.0, 25.0},
      {"all-ones row, fraction group off, inequality on", "1 1 1", 1, kInequalityOn, 2, 1.0, 7.0},
      {"fluid row (0 1 1), <=, liquid group on", "0 1 1", -1, kLiquidOn, 2, 122.0, 7.0},
      {"fluid row with >= is no liquid row", "0 1 1", 1, kLiquidOn + kInequalityOn, 2, 1.0, 7.0},
      {"single-mineral bound is no closure row", "1 0 0", 1, kFractionOn + kInequalityOn, 2, 1.0, 7.0},
      {"single-mineral bound, only the fraction group on", "1 0 0", 1, kFractionOn, 0, 0.0, 0.0},
      {"equality row gets nothing", "1 1 1", 0, kFractionOn + kInequalityOn, 0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OptimisationSettings s = analysed(c.row, c.relation, c.penalties);
    const PenaltyTable& p = s.penalties;
    for (int t = 1; t <= 2; ++t) {
      EXPECT_EQ(p.rowViolation(2, 1, t), t == c.set ? c.threshold : 0.0) << "set " << t;
      EXPECT_EQ(p.rowViolation(2, 2, t), t == c.set ? c.coefficient : 0.0) << "set " << t;
      // The log row's coefficients change between the limits: never a penalty.
      EXPECT_EQ(p.rowViolation(1, 1, t), 0.0);
      EXPECT_EQ(p.rowViolation(1, 2, t), 0.0);
    }
  }
}

TEST(ModelAnalysis, ActivePairsNeedAUseFlagAboveZeroAndFiniteValues) {
  const OptimisationSettings s =
      analysed("1 1 1", 1,
               "PENALTY_SAMPLE_FRACTION_MILD -1 0.1 5.0 0\nPENALTY_SAMPLE_SOLIDS_M_UPPER 1 NaN 2.0 0\n"
               "PENALTY_SAMPLE_REUSS_K_LOWER 1 0.4 6.0 0\n");
  const PenaltyTable& p = s.penalties;
  // A use flag of -1 still switches the fraction group on...
  EXPECT_EQ(p.rowViolation(2, 1, 1), 10.0);
  EXPECT_EQ(p.rowViolation(2, 2, 1), 5.0);
  // ...but its pair (1) stays empty, as does the pair of an entry with a
  // not-a-number threshold (7, pair 7); entry 22 is pair 12.
  EXPECT_EQ(p.DDCACTPNLTYPAIRS[0], 0.0);
  EXPECT_EQ(p.DDCACTPNLTYPAIRS[1], 0.0);
  EXPECT_EQ(p.DDCACTPNLTYPAIRS[12], 0.0);
  EXPECT_EQ(p.DDCACTPNLTYPAIRS[13], 0.0);
  EXPECT_EQ(p.DDCACTPNLTYPAIRS[22], 0.4);
  EXPECT_EQ(p.DDCACTPNLTYPAIRS[23], 6.0);
}

TEST(ModelAnalysis, WithoutARowGroupNoModelIsBuiltButThePairsAreCompiled) {
  OptimisationSettings s = analysed("1 1 1", 1, "PENALTY_SAMPLE_VOIGT_M_UPPER 1 0.5 9.0 0\n");
  for (double v : s.penalties.DDCROVIOPNLTY) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(s.penalties.DDCACTPNLTYPAIRS[16], 0.5);  // entry 6 is pair 9
  EXPECT_EQ(s.penalties.DDCACTPNLTYPAIRS[17], 9.0);
  // The slot still holds the initial model of the settings, not the limits.
  EXPECT_DOUBLE_EQ(s.matrices.modelMatrix(1)[0], 2.65);
}

}  // namespace
}  // namespace tx4
