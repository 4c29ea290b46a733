// Row statistics and the tolerances derived from them, checked against
// values worked out by hand from the rules (widening, spreads, ratios).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "job/JobArrayAllocation.h"
#include "job/RowStatistics.h"

namespace tx4 {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The test cases fill this struct by position, so the member order matters: {{3.7, 3.7}, 0.0, 0,
// 1, 2} sets isAuto to 2. Members left out make the row an equality and a curve with tolerance 0.
struct RowSpec {
  std::vector<double> values;  // one per sample
  double tolerance = 0.0;
  int relation = 0, isCurve = 1, isAuto = 0;
};

struct Finished {
  JobArrays arrays;
  ModelDefinition model;
};

// Feeds every row's values through the statistics step, sample by sample,
// and finishes. The last `synthetic` rows are synthetic rows.
Finished finish(const std::vector<RowSpec>& rows, int columns = 1, int synthetic = 0) {
  Finished f;
  const int R = static_cast<int>(rows.size());
  // The first row sets the sample count, so rows must not be empty and each row needs at least as
  // many values as the first.
  const int samples = static_cast<int>(rows.front().values.size());
  JobArraySizes sizes;
  sizes.rows = R;
  EXPECT_TRUE(ALLOCATESAMPLEARRAYS(f.arrays, samples, sizes));
  f.arrays.NNCSAMPLES = samples;
  f.model.NNCMDLROWS = R;
  f.model.NNCSYNTHROWS = synthetic;
  f.model.MODEL_NUM_MINERALS_COLUMNS = f.model.NNCMNRLS = columns;
  for (int r = 1; r <= R; ++r) {
    const RowSpec& spec = rows[r - 1];
    // The model's vectors are indexed from 0, while the array accessors below count rows and
    // samples from 1.
    f.model.DDCMDLTOLS[r - 1] = spec.tolerance;
    f.model.IICROWRELN[r - 1] = spec.relation;
    f.model.IICROWISCRV[r - 1] = spec.isCurve;
    f.model.IICROWISAUTO[r - 1] = spec.isAuto;
  }
  RowAccumulators acc;
  for (int s = 1; s <= samples; ++s)
    for (int r = 1; r <= R; ++r) {
      f.arrays.DDCSAMPDATA(r, s) = rows[r - 1].values[s - 1];
      // A sample tolerance of -1 asks for the row's tolerance, which FINISHROWSTATISTICS fills in.
      f.arrays.DDCSAMPTOLS(r, s) = -1.0;
      ADDROWSTATISTIC(r, rows[r - 1].values[s - 1], acc, f.arrays);
    }
  FINISHROWSTATISTICS(acc, f.arrays, f.model);
  return f;
}

TEST(RowStatistics, ConstantAndMissingRowsAreWidenedAndSummarised) {
  // The expected ranges of plain constant rows are centred on the value, with a width of 5 percent
  // of it but at least 0.1: 2.5 gives 0.125, so 2.5 ± 0.0625, while 1.5 would give 0.075 and takes
  // 0.1, so 1.5 ± 0.05. The values 0 and 1, rows with automatic flag 1 and rows without a finite
  // value have fixed ranges instead.
  struct Case {
    const char* name;
    RowSpec row;
    double min, max, mean;
  } cases[] = {
      {"all 2.5", {{2.5, 2.5}}, 2.4375, 2.5625, 2.5},
      {"all 1.0", {{1.0, 1.0}}, 0.0, 1.0, 1.0},
      {"all 0", {{0.0, 0.0}}, -0.1, 0.1, 0.0},
      {"all 1.5", {{1.5, 1.5}}, 1.45, 1.55, 1.5},
      {"automatic 3.7", {{3.7, 3.7}, 0.0, 0, 1, 1}, 0.0, 1.0, 3.7},
      {"automatic flag 2 is not odd", {{3.7, 3.7}, 0.0, 0, 1, 2}, 3.7 - 0.185 / 2, 3.7 + 0.185 / 2, 3.7},
      {"all missing", {{NaN, NaN}}, 0.0, 2.0, 1.0},
      {"infinities pass over", {{INFINITY, 4.0, -INFINITY, 6.0}}, 4.0, 6.0, 5.0},
  };
  for (const Case& c : cases) {
    Finished f = finish({c.row});
    EXPECT_NEAR(f.arrays.DDCSAMPMIN(1), c.min, 1e-15) << c.name;
    EXPECT_NEAR(f.arrays.DDCSAMPMAX(1), c.max, 1e-15) << c.name;
    EXPECT_NEAR(f.arrays.DDCSAMPAVG(1), c.mean, 1e-15) << c.name;
  }
}

TEST(RowStatistics, AutomaticToleranceRulesFollowTheKindOfRow) {
  // Rows 1 and 2 give the ratios 0.05/0.9 and 0.2/0.9 (spread 0.9 each):
  // qmin = 1/18, qmean = 5/36. Rows 3..6 have spread 1.8 and ask for an
  // automatic tolerance.
  const std::vector<double> unit = {0.0, 1.0}, wide = {0.0, 2.0};
  Finished f = finish({
      {unit, 0.05},
      {unit, 0.2},
      {wide, -1.0, 0, 0, 0},  // equality, not a curve: 1.8 (qmin + qmean) / 2
      {wide, -1.0, 0, 1, 1},  // curve (and automatic): curve rule, 1.8 qmean
      {wide, -1.0, 0, 0, 1},  // automatic: 1.8 min(qmin, 0.01)
      {wide, -1.0, 1, 0, 0},  // inequality: 1.8 qmin
  });
  // Row 3 works out as 1.8 * (1/18 + 5/36) / 2 = 1.8 * 7/72 = 0.175, and row 5 takes the 0.01
  // because 1/18 is larger. Rows 1 and 2 keep the tolerances they were given.
  const double expected[] = {0.05, 0.2, 0.175, 0.25, 0.018, 0.1};
  for (int r = 1; r <= 6; ++r) {
    EXPECT_NEAR(f.model.DDCMDLTOLS[r - 1], expected[r - 1], 1e-15) << r;
    // The weights reach 1 / 0.018 = 55.6, where neighbouring doubles lie further apart than 1e-15,
    // so the bound is wider here.
    EXPECT_NEAR(f.model.DDCMDLWEIGHT[r - 1], 1.0 / expected[r - 1], 1e-9) << r;
  }
}

TEST(RowStatistics, WithoutRatiosBothRatiosAreOneHalf) {
  // Neither row can supply a ratio: the first asks for its tolerance and the second has 0. The
  // first row's spread is 0.9 * (20 - 10) = 9, and half of that is 4.5.
  Finished f = finish({{{10.0, 20.0, 15.0}, -1.0, 0, 1, 0}, {{1.0, 3.0, 2.0}, 0.0, 0, 1, 0}});
  EXPECT_DOUBLE_EQ(f.model.DDCMDLTOLS[0], 4.5);
  EXPECT_DOUBLE_EQ(f.model.DDCMDLWEIGHT[0], 1.0 / 4.5);
  EXPECT_DOUBLE_EQ(f.model.DDCMDLTOLS[1], 0.0);
  EXPECT_DOUBLE_EQ(f.model.DDCMDLWEIGHT[1], 1e6);  // the weight floor
}

TEST(RowStatistics, SyntheticRowsTakeTheCappedRatioOfTheirRange) {
  // Row 1: ratio 0.1/0.9; row 2 is synthetic with its 0.01 (ratio 0.01/9).
  Finished f = finish({{{0.0, 1.0}, 0.1}, {{0.0, 10.0}, 0.01, 1, 0, 0}}, 1, 1);
  // Row 2's own ratio is the smallest and lies below 0.01, so multiplying it by the spread of 9
  // gives 0.01 again.
  const double qmin = 0.01 / 9.0;
  EXPECT_NEAR(f.model.DDCMDLTOLS[1], qmin * 9.0, 1e-15);
  EXPECT_FALSE(f.model.BBCISINERROR[1]);
}

TEST(RowStatistics, SampleTolerancesCompleteOnlyWhereTheRowToleranceWasAsked) {
  // This first pass leaves 0.3 in all four sample tolerances; the lines below replace them before
  // a second pass.
  Finished f = finish({{{0.0, 1.0, 2.0, 3.0}, 0.3}});
  f.arrays.DDCSAMPTOLS(1, 2) = 0.0;
  f.arrays.DDCSAMPTOLS(1, 3) = -1e-8;
  f.arrays.DDCSAMPTOLS(1, 4) = NaN;
  // The second pass needs fresh accumulators with every sample added again, or the values would
  // count twice.
  RowAccumulators acc;
  for (int s = 1; s <= 4; ++s) ADDROWSTATISTIC(1, f.arrays.DDCSAMPDATA(1, s), acc, f.arrays);
  // Set after the samples were added, so the request can only be met by the finishing step. It
  // also shows that a request need not be exactly -1.
  f.arrays.DDCSAMPTOLS(1, 1) = -5.0;
  FINISHROWSTATISTICS(acc, f.arrays, f.model);
  EXPECT_DOUBLE_EQ(f.arrays.DDCSAMPTOLS(1, 1), 0.3);
  EXPECT_DOUBLE_EQ(f.arrays.DDCSAMPTOLS(1, 2), 0.0);
  EXPECT_DOUBLE_EQ(f.arrays.DDCSAMPTOLS(1, 3), -1e-8);
  EXPECT_TRUE(std::isnan(f.arrays.DDCSAMPTOLS(1, 4)));
}

TEST(RowStatistics, RowsInTheErrorAreGivenCurveEqualitiesThatAreNotAutomatic) {
  const std::vector<double> v = {0.0, 1.0};
  // Row 1 is the one that meets every condition. Each other row breaks one: row 2 is an
  // inequality, row 3 automatic, row 4 has tolerance 0, row 5 is no curve and row 6 is synthetic.
  Finished f = finish({{v, 0.1, 0, 1, 0}, {v, 0.1, 1, 1, 0}, {v, 0.1, 0, 1, 1}, {v, 0.0, 0, 1, 0},
                       {v, 0.1, 0, 0, 0}, {v, 0.01, 0, 1, 0}},
                      1, 1);
  const bool expected[] = {true, false, false, false, false, false};
  for (int r = 1; r <= 6; ++r) EXPECT_EQ(f.model.BBCISINERROR[r - 1], expected[r - 1]) << r;
  for (int r = 7; r <= MAXMODELROWS; ++r) EXPECT_FALSE(f.model.BBCISINERROR[r - 1]);
}

TEST(RowStatistics, EveryCoefficientOfARowTakesTheRowTolerance) {
  std::vector<RowSpec> rows(7, RowSpec{{0.0, 1.0}, 0.0});
  rows[2].tolerance = 0.25;
  Finished f = finish(rows, 5);
  // Coefficients are stored row by row, so with 5 columns row 3 covers (3 - 1) * 5 + 1 = 11 to 15.
  for (int k = 1; k <= 35; ++k) EXPECT_DOUBLE_EQ(f.model.DDCPARTOL[k - 1], (k >= 11 && k <= 15) ? 0.25 : 0.0) << k;
}

}  // namespace
}  // namespace tx4
