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
  j.enforceable = {1, 1, 1};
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

}  // namespace
}  // namespace tx4
