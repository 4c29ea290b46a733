// The GPU solve's results do not depend on how its work is scheduled: the
// best fractions and errors of every sample, the sums behind the statistics
// and the condition number are bit for bit the same for every launch size
// and every scheduler of the simulator, among them one that runs a single
// logical thread at a time and switches at every atomic (so the pending
// list's lock contention, duplicate requests and the claims of solve slots
// and cache entries that find no room all happen). The second job has more
// samples than a pass has solve slots at the small launch sizes, so it needs
// several passes, and ten weight sets, so a pass asks for more distinct
// decompositions than twice its threads at the smallest sizes. The same
// holds on a device whose copies land only when the stream ordering them
// gets there. Jobs of thousands of samples run at the real cache capacity,
// nearly filling the cache or overfilling it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gpu/SimulatedGpu.h"
#include "gpu/SolveJob.h"
#include "gpu/kernels/Decomposition.h"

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

constexpr Scheduler kSchedulers[] = {Scheduler::sequential, Scheduler::reversed, Scheduler::pool,
                                     Scheduler::interleaved};

std::string describe(Scheduler scheduler) {
  switch (scheduler) {
    case Scheduler::sequential: return "sequential";
    case Scheduler::reversed: return "reversed";
    case Scheduler::pool: return "pool";
    case Scheduler::interleaved: return "interleaved";
  }
  return "?";
}

// 4,000 samples in 64 weight sets ask for 244 distinct decompositions over
// the solve, nearly the 256 entries of the cache, most of them in the first
// pass. Every scheduler gives the sequential run's results bit for bit, and
// decomposes every request once.
TEST_F(SolveInvariance, ThousandsOfSamplesNearlyFillingTheCache) {
  const test::SolveJob job = test::selfTestJob(4000, 64);
  const test::SolveResult reference = test::solveOnSimulator(job, 128, 64);
  ASSERT_EQ(reference.code, 0);
  EXPECT_EQ(reference.status.svdCacheClaimed, 244u);
  EXPECT_EQ(reference.status.svdCacheCount, 244u);
  for (const test::LaunchSize size : {test::LaunchSize{4, 32}, test::LaunchSize{256, 48}}) {
    for (const Scheduler scheduler : kSchedulers) {
      SCOPED_TRACE(std::to_string(size.blocks) + " x " + std::to_string(size.threads) + ", " + describe(scheduler));
      const test::SolveResult r = test::solveOnSimulator(job, size.blocks, size.threads, scheduler);
      expectSameResults(r, reference);
      EXPECT_EQ(r.status.svdCacheClaimed, 244u);
      EXPECT_EQ(r.status.svdCacheCount, 244u);
    }
  }
}

// 4,000 samples in 100 weight sets ask for more decompositions than the
// cache holds, many of them in one pass. Whichever requests win, in every
// scheduler each of the 256 entries is owned by one request and holds that
// request's own decomposition (as made on the host from the job's tables),
// the order lists each once, sorted, and the claim counter rests at 257: the
// mark by which the host learns that some request found no room.
TEST_F(SolveInvariance, AFullCacheIsMarkedAndNoEntryIsShared) {
  const test::SolveJob job = test::selfTestJob(4000, 100);
  for (const Scheduler scheduler : kSchedulers) {
    SCOPED_TRACE(describe(scheduler));
    gpusim::configure(gpusim::oneGoodDevice());
    gpusim::setScheduler(scheduler, scheduler == Scheduler::interleaved ? test::kInterleavedFibres : 4, 1);
    GpuBridge gpu;
    gpu.SETGPULAUNCHSIZES(128, 64);
    ASSERT_TRUE(test::prepareAndUpload(gpu, job));
    std::array<double, 6> statistics{};
    std::vector<double> means(std::size_t(job.columns));
    gpu.SOLVEMATRIXONGPU(0, job.rows, job.columns, job.model, 0.0, 0.0, 0.0, 0.0, 0, statistics, means);
    gpusim::setScheduler(Scheduler::sequential);
    // The simulated device's memory is the host's: the records are read
    // directly.
    ASSERT_NE(gpu.host().context().hostMatrices[0], nullptr);
    const gpu::Analysis& a = *gpu.host().context().deviceAnalysis;
    const gpu::Matrix& m = *gpu.host().context().hostMatrices[0];
    const int N = a.svdCacheCapacity;
    ASSERT_EQ(N, 256);
    EXPECT_EQ(m.status->svdCacheClaimed, std::uint32_t(N + 1));
    ASSERT_EQ(m.status->svdCacheCount, std::uint32_t(N));
    const gpu::EntryShape z = gpu::entryShape(a.rowCount, a.columnCount);
    std::vector<double> expected(std::size_t(a.svdEntrySize)), work(std::size_t(a.columnCount));
    int wrong = 0;
    for (int k = 0; k < N; ++k) {
      const int e = m.svdCacheOrder[k];
      ASSERT_GE(e, 0);
      const std::int16_t tag = m.svdCacheTag[e];
      const std::uint64_t key = m.svdCacheKey[e];
      ASSERT_TRUE(tag >= 0 && tag < job.weightSets && key != 0) << "entry " << e;
      if (k > 0) {
        const int before = m.svdCacheOrder[k - 1];
        ASSERT_LT(std::make_pair(m.svdCacheTag[before], m.svdCacheKey[before]), std::make_pair(tag, key))
            << "order position " << k;
      }
      ASSERT_TRUE(gpu::prepareSVD(z, job.model.data(), job.weights.data() + std::size_t(tag) * std::size_t(job.rows),
                                  m.rowFinite, key, expected.data()));
      ASSERT_TRUE(gpu::decomposeEntry(z, expected.data(), work.data()));
      gpu::cleanUpEntry(z, expected.data(), a.svdZeroTolerance, a.conditionLimit);
      wrong += std::memcmp(expected.data(), m.svdCacheData + std::int64_t(e) * a.svdEntrySize,
                           expected.size() * sizeof(double)) != 0;
    }
    EXPECT_EQ(wrong, 0) << "entries that do not hold the decomposition of their request";
    gpu.RELEASEGPU();
  }
}

}  // namespace
}  // namespace tx4
