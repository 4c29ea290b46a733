// The GPU solve on the simulator's pool of host threads, built with
// ThreadSanitizer: every access that threads of one kernel share is an
// atomic one (no data race is reported), and the results are those of the
// sequential run.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/SolveJob.h"

namespace tx4 {
namespace {

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(PoolScheduler, SolvesWithoutDataRaces) {
  for (const test::SolveJob& job : {test::selfTestJob(), test::selfTestJob(100, 10)}) {
    const test::SolveResult reference = test::solveOnSimulator(job, 128, 64);
    ASSERT_EQ(reference.code, 0);
    for (const auto& [blocks, threads] : {std::pair{2, 3}, std::pair{13, 1}, std::pair{128, 64}}) {
      const test::SolveResult r = test::solveOnSimulator(job, blocks, threads, gpusim::Scheduler::pool);
      ASSERT_EQ(r.code, 0);
      EXPECT_TRUE(sameBits(r.fractions, reference.fractions));
      EXPECT_TRUE(sameBits(r.errors, reference.errors));
      EXPECT_TRUE(sameBits(r.meanFractions, reference.meanFractions));
    }
  }
  gpusim::configure(gpusim::noRuntime());
}

}  // namespace
}  // namespace tx4
