// The GPU solve's results do not depend on how its work is scheduled: the
// best fractions and errors of every sample, the sums behind the statistics
// and the condition number are bit for bit the same for every launch size
// and every scheduler of the simulator, among them one that runs a single
// logical thread at a time and switches at every atomic (so the pending
// list's lock contention, duplicate requests and the take-and-undo races of
// the solve slots all happen). The second job has more samples than a pass
// has solve slots at the small launch sizes, so it needs several passes, and
// ten weight sets, so a pass asks for more distinct decompositions than
// twice its threads at the smallest sizes. The same holds on a device whose
// copies land only when the stream ordering them gets there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/SimulatedGpu.h"
#include "gpu/SolveJob.h"

namespace tx4 {
namespace {

using gpusim::Scheduler;

class SolveInvariance : public test::SimulatedGpu {};

using test::expectSameResults;

TEST_F(SolveInvariance, SameResultsForEveryLaunchSizeAndScheduler) {
  for (const int samples : {13, 100}) {
    const test::SolveJob job = samples == 13 ? test::selfTestJob() : test::selfTestJob(samples, 10);
    const test::SolveResult reference = test::solveOnSimulator(job, 128, 64);
    ASSERT_EQ(reference.code, 0);
    for (const test::LaunchSize size : test::kLaunchSizes) {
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
      SCOPED_TRACE(std::to_string(samples) + " samples, " + std::to_string(size.blocks) + " x " +
                   std::to_string(size.threads) + ", copies landing when their stream gets there");
      expectSameResults(test::solveOnSimulator(job, size.blocks, size.threads, Scheduler::pool, 1, false,
                                               gpusim::CopyTiming::whenReached),
                        reference);
    }
  }
}

}  // namespace
}  // namespace tx4
