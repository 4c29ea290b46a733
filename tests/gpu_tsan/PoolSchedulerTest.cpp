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

// Thousands of samples at the real cache capacity, nearly filling it (64
// weight sets) and overfilling it (100): the claims of cache entries and
// solve slots race on real threads without a data race, a nearly full cache
// gives the sequential results, and an overfilled one is marked by a claim
// counter of capacity + 1.
TEST(PoolScheduler, ThousandsOfSamplesAtTheCacheCapacity) {
  for (const int weightSets : {64, 100}) {
    const test::SolveJob job = test::selfTestJob(4000, weightSets);
    const test::SolveResult reference = test::solveOnSimulator(job, 128, 64);
    const test::SolveResult r = test::solveOnSimulator(job, 128, 64, gpusim::Scheduler::pool);
    EXPECT_EQ(r.status.svdCacheClaimed, reference.status.svdCacheClaimed);
    if (weightSets == 100) {
      EXPECT_EQ(r.status.svdCacheClaimed, 257u);
      continue;
    }
    ASSERT_EQ(r.code, 0);
    EXPECT_TRUE(sameBits(r.fractions, reference.fractions));
    EXPECT_TRUE(sameBits(r.errors, reference.errors));
    EXPECT_TRUE(sameBits(r.meanFractions, reference.meanFractions));
  }
  gpusim::configure(gpusim::noRuntime());
}

}  // namespace
}  // namespace tx4
