// Jobs that show the faults the GPU solve guards against, each with the
// sound outcome: solves that end, samples without a usable weight set or
// rows, caps that cover every sample's error, a condition number that does
// not depend on timing, systems with fewer rows than columns, design
// matrices that overflow, Hashin-Shtrikman rows outside the solved rows, and
// no result at all.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "gpu/SimulatedGpu.h"
#include "gpu/SolveJob.h"

namespace tx4 {
namespace {

using gpusim::Scheduler;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class SolveFaults : public test::SimulatedGpu {};

// Two columns; row 1 the closure (fractions add up to 1), row 2 a log
// (f1 + 3 f2), row 3 "fraction 1 at least 0" with a weight that makes its
// row of any design matrix overflow. Samples give the log value.
test::SolveJob twoColumnJob(const std::vector<double>& logs) {
  test::SolveJob j;
  j.rows = 3;
  j.columns = 2;
  j.weightSets = 1;
  for (double v : logs) {
    j.samples.insert(j.samples.end(), {1.0, v, 0.0});
    j.weightSet.push_back(1);
    j.inMetric.push_back(1);
  }
  j.weights = {1.0, 1.0, 1e300};
  j.model = {1.0, 1.0, 1e10, 1.0, 3.0, 0.0};
  j.relation = {0, 0, 1};
  j.inError = {0, 1, 0};
  j.inFitNorm = {0, 1, 0};
  j.threshold1 = j.coefficient1 = j.threshold2 = j.coefficient2 = {0.0, 0.0, 0.0};
  j.solid = {1, 1};
  return j;
}

// The second sample's least-squares fraction 1 is negative, so its fraction
// row becomes a candidate row, and that candidate's design matrix overflows:
// the request is given up and the slot fails after the sample already has a
// result (error 4). The first sample is exact (error 0). The mean error is
// the mean of the two, not the second clamped to a cap it never raised.
TEST_F(SolveFaults, CapsCoverASampleWhoseLastCandidateFailed) {
  for (const Scheduler scheduler : {Scheduler::sequential, Scheduler::reversed}) {
    const test::SolveResult r = test::solveOnSimulator(twoColumnJob({2.0, 7.0}), 1, 1, scheduler);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.errors[5], 4.0) << "best error of the second sample, from its first candidate";
    EXPECT_EQ(r.statistics[1], 2.0) << "mean error";
    EXPECT_EQ(r.passes, 2);
  }
}

// A sample without a finite value on any equality row has a first
// candidate without rows: it is retired, the solve ends, and that sample has
// no result while the others are solved. A sample in no weight set (0 here)
// is the same: no usable row, no result, and the weight table is never read
// at a negative set (the simulator checks every index).
TEST_F(SolveFaults, SamplesWithoutUsableRowsAreRetired) {
  test::SolveJob j = twoColumnJob({2.0, 4.0, 2.5});
  j.samples[3] = kNaN;  // sample 2: closure row missing
  j.samples[4] = kNaN;  //           and the log
  j.weightSet[2] = 0;   // sample 3: no weight set
  for (const Scheduler scheduler : {Scheduler::sequential, Scheduler::interleaved}) {
    const test::SolveResult r = test::solveOnSimulator(j, 2, 3, scheduler);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.errors[0], 0.0) << "the first sample is solved exactly";
    EXPECT_EQ(r.errors[4], -1.0);
    EXPECT_EQ(r.errors[8], -1.0);
    EXPECT_EQ(r.fractions[2], -1.0);
    EXPECT_EQ(r.fractions[4], -1.0);
    EXPECT_EQ(r.passes, 1);
  }
}

// When no sample gets a result (no equality row of the matrix is finite)
// the means are not-a-number, never the 0 that would rank the candidate
// best.
TEST_F(SolveFaults, NoResultGivesNotANumberMeans) {
  test::SolveJob j = twoColumnJob({2.0, 4.0});
  j.model[0] = kNaN;
  j.model[4] = kNaN;
  const test::SolveResult r = test::solveOnSimulator(j, 1, 1);
  ASSERT_EQ(r.code, 0);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(r.statistics[std::size_t(i)])) << i;
  EXPECT_TRUE(std::isnan(r.meanFractions[0]));
  EXPECT_TRUE(std::isnan(r.meanFractions[1]));
  EXPECT_EQ(r.statistics[4], 0.0) << "no equality-row decomposition";
}

// More distinct decompositions in a pass than twice the grid's threads (ten
// weight sets on one thread): every request in the queue is condensed, so
// every in-use sample is solved.
TEST_F(SolveFaults, EveryQueuedRequestIsDecomposed) {
  const test::SolveJob j = test::selfTestJob(100, 10);
  const test::SolveResult r = test::solveOnSimulator(j, 1, 1);
  ASSERT_EQ(r.code, 0);
  for (int s = 0; s < j.sampleCount(); ++s) EXPECT_GE(r.errors[std::size_t(4 * s)], 0.0) << s;
}

// Fewer rows than columns: the minimum-norm solution of f1 + f2 + f3 = 1,
// f1 + 2 f2 + 3 f3 = 2 is (1/3, 1/3, 1/3); the decomposition has the room
// it needs (the simulator checks every index).
TEST_F(SolveFaults, FewerRowsThanColumns) {
  test::SolveJob j;
  j.rows = 2;
  j.columns = 3;
  j.weightSets = 1;
  j.samples = {1.0, 2.0};
  j.weightSet = {1};
  j.inMetric = {1};
  j.weights = {1.0, 1.0};
  j.model = {1.0, 1.0, 1.0, 2.0, 1.0, 3.0};
  j.relation = {0, 0};
  j.inError = j.inFitNorm = {1, 1};
  j.threshold1 = j.coefficient1 = j.threshold2 = j.coefficient2 = {0.0, 0.0};
  j.solid = {1, 1, 1};
  const test::SolveResult r = test::solveOnSimulator(j, 1, 1);
  ASSERT_EQ(r.code, 0);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(r.fractions[std::size_t(c)], 1.0 / 3.0, 1e-12) << c;
}

// A Hashin-Shtrikman row outside the solved rows takes no part: a sample
// without its value is still solved (row 3, the shear lower bound, is an
// inequality row that the sample lacks).
TEST_F(SolveFaults, HashinShtrikmanRowOutsideTheKeyIsLeftAlone) {
  test::SolveJob j = twoColumnJob({2.0});
  j.weights[2] = 1.0;
  j.model[2] = 0.5;
  j.samples[2] = kNaN;
  j.syntheticRows[6] = 3;  // HS lower bound of MU
  j.hsTerms = {1.0, 1.0, 1.0, 1.0};
  const test::SolveResult r = test::solveOnSimulator(j, 1, 1);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.errors[0], 0.0);
  EXPECT_NEAR(r.fractions[0], 0.5, 1e-12);
}

// The cache keeps 256 decompositions and never evicts: with 300 samples of
// 300 weight sets, the samples whose requests found no room get no result,
// the others are solved, and the means are over the solved ones.
TEST_F(SolveFaults, AFullCacheDropsFurtherDecompositions) {
  test::SolveJob j;
  j.rows = j.columns = 2;
  j.weightSets = 300;
  j.model = {1.0, 1.0, 1.0, 3.0};
  for (int s = 0; s < 300; ++s) {
    j.samples.insert(j.samples.end(), {1.0, 2.0});
    j.weightSet.push_back(s + 1);
    j.inMetric.push_back(1);
    j.weights.insert(j.weights.end(), {1.0, 1.0 + s / 1000.0});
  }
  j.relation = {0, 0};
  j.inError = j.inFitNorm = {0, 1};
  j.threshold1 = j.coefficient1 = j.threshold2 = j.coefficient2 = {0.0, 0.0};
  j.solid = {1, 1};
  const test::SolveResult r = test::solveOnSimulator(j, 4, 8);
  ASSERT_EQ(r.code, 0);
  int solved = 0;
  for (int s = 0; s < 300; ++s) {
    if (r.errors[std::size_t(4 * s)] < 0.0) continue;
    ++solved;
    EXPECT_NEAR(r.fractions[std::size_t(2 * s)], 0.5, 1e-12);
  }
  EXPECT_EQ(solved, 256);
  EXPECT_NEAR(r.meanFractions[0], 0.5, 1e-12);
}

// The largest model, 63 rows and 63 columns (the 64-wide kernels; every
// column's fraction summed in the best-sums scratch): samples built from
// known positive fractions are solved back to them.
TEST_F(SolveFaults, LargestModel) {
  constexpr int n = 63;
  test::SolveJob j;
  j.rows = j.columns = n;
  j.weightSets = 1;
  for (int c = 0; c < n; ++c)
    for (int r = 0; r < n; ++r) j.model.push_back(r == c ? 2.0 : (r == 0 ? 1.0 : 0.01 * ((r * 7 + c * 3) % 11)));
  for (int s = 0; s < 3; ++s) {
    std::vector<double> x(n);
    double sum = 0.0;
    for (int c = 0; c < n; ++c) sum += x[std::size_t(c)] = 1.0 + (c * (s + 3)) % 5;
    for (double& v : x) v /= sum;
    for (int r = 0; r < n; ++r) {
      double b = 0.0;
      for (int c = 0; c < n; ++c) b += j.model[std::size_t(c * n + r)] * x[std::size_t(c)];
      j.samples.push_back(b);
    }
    j.weightSet.push_back(1);
    j.inMetric.push_back(1);
    for (int c = 0; c < n; ++c) j.expected.push_back(x[std::size_t(c)]);
  }
  j.weights.assign(n, 1.0);
  j.relation.assign(n, 0);
  j.inError.assign(n, 1);
  j.inFitNorm.assign(n, 1);
  j.threshold1 = j.coefficient1 = j.threshold2 = j.coefficient2 = std::vector<double>(n, 0.0);
  j.solid.assign(n, 1);
  const test::SolveResult r = test::solveOnSimulator(j, 2, 3);
  ASSERT_EQ(r.code, 0);
  // The decomposition stops its sweeps at the absolute 1e-9 test, as the
  // CPU's does: the fractions are exact to about 1e-11.
  for (std::size_t i = 0; i < r.fractions.size(); ++i) EXPECT_NEAR(r.fractions[i], j.expected[i], 1e-11) << i;
  for (int c = 0; c < n; ++c) {
    const double mean = (j.expected[std::size_t(c)] + j.expected[std::size_t(n + c)] + j.expected[std::size_t(2 * n + c)]) / 3.0;
    EXPECT_NEAR(r.meanFractions[std::size_t(c)], mean, 1e-11) << c;
  }
  bool variant64 = false;
  for (const auto& l : gpusim::launches()) variant64 = variant64 || l.kernel == "solveFractionsCuda_Fixed_K<64>";
  EXPECT_TRUE(variant64);
}

// A log of 1e200: the solve is finite (fractions scaled to sum 1), but the
// square of the log's misfit, its fit norm, is beyond the largest double.
// The solve says so: such a candidate's figures are the CPU's to give. A log
// of 1e100 keeps every figure finite.
TEST_F(SolveFaults, FiguresBeyondTheLargestDoubleAreReported) {
  for (const double log : {1e200, 1e100}) {
    SCOPED_TRACE(log);
    const test::SolveJob j = twoColumnJob({2.0, log});
    gpusim::configure(gpusim::oneGoodDevice());
    GpuBridge gpu;
    ASSERT_TRUE(test::prepareAndUpload(gpu, j));
    std::vector<double> statistics(6), means(2);
    ASSERT_EQ(gpu.SOLVEMATRIXONGPU(0, j.rows, j.columns, j.model, 0, 0, 0, 0, 0, statistics, means), 0);
    EXPECT_EQ(gpu.lastSolveOutcome().figuresNotFinite, log > 1e150);
    gpu.RELEASEGPU();
  }
}

}  // namespace
}  // namespace tx4
