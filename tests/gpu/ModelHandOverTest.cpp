// The model hand-over to a prepared simulated device: the level limit from
// SOLVER_CONSTRAINT_LOOPS, the switches, the rows in
// error and the penalty planes, as the device receives them.
#include <gtest/gtest.h>

#include <limits>

#include "evaluation/GpuAdapter.h"
#include "gpu/SimulatedGpu.h"

namespace tx4 {
namespace {

class ModelHandOver : public test::SimulatedGpu {
 protected:
  // Runs before each test, so each starts on one usable device; the base class's TearDown takes it
  // away again.
  void SetUp() override { gpusim::configure(gpusim::oneGoodDevice()); }
  // Prepares a context for `rows` rows and hands the model over.
  const gpu::Analysis& handOver(const OptimisationSettings& s) {
    // Tests call this repeatedly with different row counts, so the earlier context goes first.
    // Read the returned record before the next call, which releases the context behind it.
    gpu.RELEASEGPU();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(gpu.PREPAREGPUANYDEVICE(1, 1, s.model.NNCMDLROWS, 2));
    PREPAREMODELFORCUDA(gpu, s);
    EXPECT_EQ(gpu.IICCUDACODE, 0);
    return *gpu.host().context().deviceAnalysis;
  }
  GpuBridge gpu;
};

OptimisationSettings model(int rows) {
  OptimisationSettings s;
  s.model.NNCMDLROWS = rows;
  return s;
}

TEST_F(ModelHandOver, LevelLimit) {
  struct Case {
    double loops;
    int rows;
    int limit;
  };
  // Up to 1.0 the setting is a share of the rows: 0.25 of 10 is 2.5, giving 3. Above 1.0 it is a
  // count, with halves going up and the row count as ceiling. Zero, negative and NaN settings give
  // 3, or 2 when there are only 2 rows.
  const std::vector<Case> cases = {{3.0, 10, 3}, {2.5, 10, 3},   {0.25, 10, 3}, {0.25, 4, 1},  {1.0, 7, 7},
                                   {0.0, 10, 3}, {-2.0, 2, 2},   {100.0, 8, 8}, {1.5, 10, 2},
                                   {std::numeric_limits<double>::quiet_NaN(), 10, 3}};
  for (const Case& c : cases) {
    OptimisationSettings s = model(c.rows);
    s.solver.SOLVER_CONSTRAINT_LOOPS = c.loops;
    EXPECT_EQ(handOver(s).enforceLevelLimit, c.limit) << c.loops << " with " << c.rows << " rows";
  }
}

TEST_F(ModelHandOver, SwitchesRowFlagsAndPenalties) {
  OptimisationSettings s = model(3);
  s.model.IICROWRELN = {};
  s.model.IICROWRELN[0] = -1;
  s.model.IICROWRELN[2] = 1;
  s.model.BBCISINERROR[1] = true;
  s.metric.METRIC_COMPUTE_VERSION = 343;
  s.solver.SOLVER_ACCEPT_FIRST_VALID = false;
  s.metric.METRIC_INTERPOLATE_PENALTIES = true;
  // Each value is ten times its plane plus the row, so a swapped index shows. Rows run fastest,
  // then the second index, then the third.
  for (int r = 1; r <= 3; ++r) {
    s.penalties.rowViolation(r, 1, 1) = r;
    s.penalties.rowViolation(r, 2, 1) = 10 + r;
    s.penalties.rowViolation(r, 1, 2) = 20 + r;
    s.penalties.rowViolation(r, 2, 2) = 30 + r;
  }
  // Pair k holds entries 2k and 2k + 1, so the last value, 25, lands in pairs[12][1].
  for (int i = 0; i < 26; ++i) s.penalties.DDCACTPNLTYPAIRS[std::size_t(i)] = i;
  for (std::int32_t bonus : {-1, 0, 1}) {
    s.metric.METRIC_BONUS_WITHIN_1_TOL = bonus;
    const gpu::Analysis& d = handOver(s);
    EXPECT_EQ(d.squareWithinTolerance, bonus > 0 ? 1 : 0) << bonus;
    EXPECT_EQ(d.metricVersion, 343);
    EXPECT_EQ(d.acceptFirstValid, 0);
    EXPECT_EQ(d.interpolatePenalties, 1);
    const gpu::Analysis& h = *gpu.host().context().hostAnalysis;
    EXPECT_EQ(std::vector<int>(h.rowRelation, h.rowRelation + 3), (std::vector<int>{-1, 0, 1}));
    // A set flag arrives as 255, not 1, and the single in-error switch fills both arrays.
    EXPECT_EQ(std::vector<int>(h.rowInError, h.rowInError + 3), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(std::vector<int>(h.rowInFitNorm, h.rowInFitNorm + 3), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(std::vector<double>(h.rowPenalty, h.rowPenalty + 12),
              (std::vector<double>{1, 2, 3, 11, 12, 13, 21, 22, 23, 31, 32, 33}));
    EXPECT_EQ(h.penaltyPairs->pairs[12][1], 25.0);
  }
}

}  // namespace
}  // namespace tx4
