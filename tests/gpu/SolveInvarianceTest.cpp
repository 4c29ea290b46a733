// The GPU solve's results do not depend on how its work is scheduled: the
// best fractions and errors of every sample, the sums behind the statistics
// and the condition number are bit for bit the same for every launch size
// and every scheduler of the simulator, among them one that runs a single
// logical thread at a time and switches at every atomic (so the pending
// list's lock contention, duplicate requests and the take-and-undo races of
// the solve slots all happen). The second job has more samples than a pass
// has solve slots at the small launch sizes, so it needs several passes, and
// ten weight sets, so a pass asks for more distinct decompositions than
// twice its threads at the smallest sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/SimulatedGpu.h"
#include "gpu/SolveJob.h"

namespace tx4 {
namespace {

using gpusim::Scheduler;

class SolveInvariance : public test::SimulatedGpu {};

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

void expectSameResults(const test::SolveResult& r, const test::SolveResult& reference) {
  ASSERT_EQ(r.code, 0);
  EXPECT_TRUE(sameBits(r.fractions, reference.fractions)) << "best fractions";
  EXPECT_TRUE(sameBits(r.errors, reference.errors)) << "best errors";
  EXPECT_TRUE(sameBits(std::vector<double>(r.statistics.begin(), r.statistics.end()),
                       std::vector<double>(reference.statistics.begin(), reference.statistics.end())))
      << "error sums and caps, condition number: " << r.statistics[0] << " " << r.statistics[1] << " "
      << r.statistics[2] << " " << r.statistics[3] << " " << r.statistics[4] << " " << r.statistics[5];
  EXPECT_TRUE(sameBits(r.meanFractions, reference.meanFractions)) << "fraction sums";
}

struct Size {
  int blocks, threads;
};

const Size kSizes[] = {{1, 1}, {2, 3}, {13, 1}, {128, 64}, {256, 48}};

TEST_F(SolveInvariance, SameResultsForEveryLaunchSizeAndScheduler) {
  for (const int samples : {13, 100}) {
    const test::SolveJob job = samples == 13 ? test::selfTestJob() : test::selfTestJob(samples, 10);
    const test::SolveResult reference = test::solveOnSimulator(job, 128, 64);
    ASSERT_EQ(reference.code, 0);
    for (const Size size : kSizes) {
      for (const Scheduler scheduler : {Scheduler::sequential, Scheduler::reversed, Scheduler::pool}) {
        SCOPED_TRACE(std::to_string(samples) + " samples, " + std::to_string(size.blocks) + " x " +
                     std::to_string(size.threads) + ", scheduler " + std::to_string(int(scheduler)));
        expectSameResults(test::solveOnSimulator(job, size.blocks, size.threads, scheduler), reference);
      }
      for (const std::uint64_t seed : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(samples) + " samples, " + std::to_string(size.blocks) + " x " +
                     std::to_string(size.threads) + ", interleaved, seed " + std::to_string(seed));
        expectSameResults(test::solveOnSimulator(job, size.blocks, size.threads, Scheduler::interleaved, seed),
                          reference);
      }
    }
  }
}

}  // namespace
}  // namespace tx4
