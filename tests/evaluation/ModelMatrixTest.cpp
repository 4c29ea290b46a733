// The model matrix of a coefficient vector: links, zero rows, the entries
// outside the model, and the stop on unresolved links.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "evaluation/ModelMatrix.h"
#include "core/Stop.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A plain model of `rows` log rows and `columns` minerals without special
// curves or synthetic rows; coefficient (i, j) defaults to 10 i + j.
struct PlainModel {
  ModelDefinition model;
  StaticData statics;
  PenaltyTable penalties;
  ControlSettings control;
  ModelMatrices matrices;
  std::vector<double> coefficients;
  int columns;

  PlainModel(int rows, int columns) : columns(columns) {
    model.NNCLOGROWS = model.NNCMDLROWS = rows;
    model.MODEL_NUM_MINERALS_COLUMNS = model.NNCMNRLS = columns;
    model.NNCCOEFFS = rows * columns;
    for (int i = 1; i <= rows; ++i)
      for (int j = 1; j <= columns; ++j) coefficients.push_back(10.0 * i + j);
  }
  double& coefficient(int i, int j) { return coefficients[static_cast<std::size_t>((i - 1) * columns + (j - 1))]; }
  void link(int i, int j, int r, int c, double factor) {
    model.linkTarget(i, j, 1) = r;
    model.linkTarget(i, j, 2) = c;
    model.linkFactor(i, j) = factor;
  }
  void build(int slot = 1) {
    BUILDMODELMATRIX(static_cast<std::int32_t>(coefficients.size()), coefficients, slot, model, statics, penalties,
                     control, matrices);
  }
  // Builds and returns the stop status (0 when the build returned) and the records.
  int buildCatchingStop(std::vector<std::string>& records) {
    test::RecordCapture capture;
    int status = 0;
    try {
      build();
    } catch (const StopRequest& stop) {
      status = stop.status;
    }
    records = capture.lines();
    return status;
  }
};

TEST(ModelMatrix, UnlinkedCoefficientsAreCopiedThrough) {
  PlainModel pm(3, 2);
  pm.build(3);
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= 2; ++j) {
      EXPECT_EQ(pm.matrices.cof(i, j, 3), 10.0 * i + j);
      EXPECT_EQ(pm.matrices.lnd(i, j, 3), 10.0 * i + j);
      EXPECT_EQ(pm.matrices.mdl(i, j, 3), 10.0 * i + j);
      EXPECT_EQ(pm.matrices.needsLink(i, j, 3), 0);
    }
  }
  // Outside the model: zero in the coefficient planes, not-a-number in the solver's matrix.
  EXPECT_EQ(pm.matrices.cof(4, 1, 3), 0.0);
  EXPECT_TRUE(std::isnan(pm.matrices.mdl(4, 1, 3)));
  EXPECT_TRUE(std::isnan(pm.matrices.mdl(1, 3, 3)));
  EXPECT_TRUE(std::isnan(pm.matrices.mdl(63, 63, 3)));
  // Other slots are untouched.
  EXPECT_EQ(pm.matrices.cof(1, 1, 1), 0.0);
  EXPECT_EQ(pm.matrices.mdl(1, 1, 4), 0.0);
}

TEST(ModelMatrix, LinksAddTheirFactorTimesTheResolvedTarget) {
  struct Case {
    const char* name;
    int i, j, r, c;
    double factor;
    double expected;  // LND(i, j)
  } cases[] = {
      {"(2,3) linked to (1,1) by 0.5", 2, 3, 1, 1, 0.5, 23.0 + 0.5 * 11.0},
      {"negative factor", 2, 3, 1, 2, -2.0, 23.0 - 2.0 * 12.0},
      {"factor 1e-7 is no link", 2, 3, 1, 1, 1e-7, 23.0},
      {"factor -1e-7 is no link", 2, 3, 1, 1, -1e-7, 23.0},
      {"not-a-number factor is no link", 2, 3, 1, 1, kNaN, 23.0},
      {"target row 0 is no link", 2, 3, 0, 1, 0.5, 23.0},
      {"target column -1 is no link", 2, 3, 1, -1, 0.5, 23.0},
      {"a target row above the model adds 0", 2, 3, 5, 1, 0.5, 23.0},
      {"a target column above the model adds 0", 2, 3, 1, 63, 0.5, 23.0},
  };
  for (const Case& c : cases) {
    PlainModel pm(3, 3);
    pm.link(c.i, c.j, c.r, c.c, c.factor);
    pm.build();
    EXPECT_EQ(pm.matrices.lnd(c.i, c.j, 1), c.expected) << c.name;
    EXPECT_EQ(pm.matrices.mdl(c.i, c.j, 1), c.expected) << c.name;
    EXPECT_EQ(pm.matrices.cof(c.i, c.j, 1), 23.0) << c.name;
    EXPECT_EQ(pm.matrices.needsLink(c.i, c.j, 1), 0) << c.name;
  }
}

TEST(ModelMatrix, ChainsResolveThroughTheirTargets) {
  // X = (1,1) -> Y = (1,2) -> Z = (1,3); X is scanned before Y, so it waits a pass.
  PlainModel pm(1, 3);
  pm.link(1, 1, 1, 2, 2.0);
  pm.link(1, 2, 1, 3, 3.0);
  pm.build();
  const double y = 12.0 + 3.0 * 13.0;
  EXPECT_EQ(pm.matrices.lnd(1, 2, 1), y);
  EXPECT_EQ(pm.matrices.lnd(1, 1, 1), 11.0 + 2.0 * y);
}

// A chain scanned against its order resolves one level per pass: ten levels
// fit the ten passes, eleven do not.
TEST(ModelMatrix, ChainsNeedingMoreThanTenPassesStop) {
  for (int levels : {10, 11}) {
    PlainModel pm(1, 12);
    for (int j = 1; j <= levels; ++j) pm.link(1, j, 1, j + 1, 1.0);
    std::vector<std::string> records;
    const int status = pm.buildCatchingStop(records);
    if (levels == 10) {
      EXPECT_EQ(status, 0);
      double expected = 10.0 + 11;  // (1, 11) is unlinked
      for (int j = 10; j >= 1; --j) expected += 10.0 + j;
      EXPECT_EQ(pm.matrices.lnd(1, 1, 1), expected);
    } else {
      EXPECT_EQ(status, 30001);
    }
  }
}

TEST(ModelMatrix, UnresolvableLinksStopWith30001) {
  struct Case {
    const char* name;
    std::vector<std::array<int, 4>> links;  // i, j, r, c
    bool write;
    bool stops;
  } cases[] = {
      {"a coefficient linked to itself", {{2, 2, 2, 2}}, true, true},
      {"two coefficients linked to each other", {{1, 1, 2, 2}, {2, 2, 1, 1}}, true, true},
      {"records off", {{1, 1, 1, 1}}, false, true},
      {"a target row beyond the table", {{1, 1, 64, 1}}, true, true},
      {"a target column beyond the table", {{1, 1, 1, 64}}, true, true},
      {"the last entry of the table", {{1, 1, 63, 63}}, true, false},
  };
  for (const Case& c : cases) {
    PlainModel pm(2, 2);
    pm.control.CONTROL_WRITE_TO_STDOUT = c.write;
    for (const auto& l : c.links) pm.link(l[0], l[1], l[2], l[3], 1.0);
    std::vector<std::string> records;
    const int status = pm.buildCatchingStop(records);
    EXPECT_EQ(status, c.stops ? 30001 : 0) << c.name;
    const std::vector<std::string> expected =
        c.stops && c.write
            ? std::vector<std::string>{" *** TX4 Error: Unresolved coefficient links!", " *JobFailed"}
            : std::vector<std::string>{};
    EXPECT_EQ(records, expected) << c.name;
  }
}

TEST(ModelMatrix, RowsWithNonFiniteCoefficientsBecomeZeroRows) {
  PlainModel pm(3, 3);
  pm.coefficient(2, 2) = kNaN;
  pm.coefficient(3, 1) = std::numeric_limits<double>::infinity();
  pm.build();
  for (int j = 1; j <= 3; ++j) {
    EXPECT_EQ(pm.matrices.mdl(1, j, 1), 10.0 + j);
    EXPECT_EQ(pm.matrices.mdl(2, j, 1), 0.0);
    EXPECT_EQ(pm.matrices.mdl(3, j, 1), 0.0);
  }
  EXPECT_TRUE(std::isnan(pm.matrices.cof(2, 2, 1)));  // the candidate's coefficients still show it
  EXPECT_EQ(pm.matrices.cof(2, 1, 1), 21.0);
}

TEST(ModelMatrix, MissingCoefficientsOfAShortVectorZeroTheirRows) {
  PlainModel pm(3, 2);
  pm.coefficients.resize(3);  // row 2 lacks its second value, row 3 both
  pm.build();
  EXPECT_EQ(pm.matrices.mdl(1, 2, 1), 12.0);
  EXPECT_EQ(pm.matrices.mdl(2, 1, 1), 0.0);
  EXPECT_EQ(pm.matrices.mdl(3, 2, 1), 0.0);
}

TEST(ModelMatrix, SyntheticRowsHaveNoCoefficients) {
  // Two log rows (density and P velocity) and the two synthetic rows of slots
  // 1 and 4; only Voigt M is in use, so the Reuss row ends up zero.
  PlainModel pm(2, 2);
  pm.coefficients = {2.65, 2.71, 6.0, 6.6};
  pm.model.NNCMDLROWS = 4;
  pm.model.NNCSYNTHROWS = 2;
  pm.model.SYCO[0] = 3;
  pm.model.SYCO[3] = 4;
  pm.model.IICSPCLCRVS[KIND_DENSITY - 1] = 1;
  pm.model.IICSPCLCRVS[KIND_P_VELOCITY - 1] = 2;
  pm.penalties.IICMTPNLTYUSE[6 - 1] = 1;
  pm.build();
  EXPECT_EQ(pm.matrices.cof(3, 1, 1), 0.0);
  EXPECT_EQ(pm.matrices.mdl(3, 1, 1), 0.0);
  EXPECT_EQ(pm.matrices.mdl(3, 2, 1), 0.0);
  EXPECT_EQ(pm.matrices.mdl(4, 1, 1), (2.65 * 6.0) * 6.0);
  EXPECT_EQ(pm.matrices.mdl(4, 2, 1), (2.71 * 6.6) * 6.6);
}

}  // namespace
}  // namespace tx4
