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

// Samples at the edges of the per-sample rules: logs that are a negative
// multiple of a mineral's responses (every least-squares fraction at or
// below 0, an all-zero solve that counts), the same with a positive part of
// 1e-7 shared by two minerals (the scaling magnifies rounding), values near
// 1e-10 (used as they are) and a log 1e10 from its model (an error beyond
// the largest cap). Which of them the solve reports, and every result, is
// the same for every launch size and scheduler.
TEST_F(SolveInvariance, EdgeSamplesGiveTheSameResultsAndReportsEverywhere) {
  test::SolveJob job = test::selfTestJob(40, 4);
  const int R = job.rows, C = job.columns;
  auto column = [&](int c, int r) { return job.model[std::size_t(c) * R + r]; };
  for (int s = 0; s < job.sampleCount(); s += 4) {
    double* v = job.samples.data() + std::size_t(s) * R;
    for (int r = 0; r < R; ++r) {
      const double negative = -0.02 * column(s % C, r);
      switch (s / 4 % 4) {
        case 0: v[r] = negative; break;
        case 1: v[r] = negative + 6e-8 * column((s + 1) % C, r) + 4e-8 * column((s + 2) % C, r); break;
        case 2: v[r] = 1e-10 * v[r]; break;
        default: v[r] = r == 0 ? v[r] + 1e10 : v[r]; break;
      }
    }
  }
  const test::SolveResult reference = test::solveOnSimulator(job, 128, 64);
  ASSERT_EQ(reference.code, 0);
  EXPECT_EQ(reference.status.tinyPositiveParts, 1u);
  EXPECT_EQ(reference.status.errorsBeyondCap & 2u, 2u);
  for (const test::LaunchSize size : test::kLaunchSizes) {
    for (const Scheduler scheduler : kSchedulers) {
      SCOPED_TRACE(std::to_string(size.blocks) + " x " + std::to_string(size.threads) + ", " + describe(scheduler));
      const test::SolveResult r = test::solveOnSimulator(job, size.blocks, size.threads, scheduler, 3);
      expectSameResults(r, reference);
      EXPECT_EQ(r.status.tinyPositiveParts, reference.status.tinyPositiveParts);
      EXPECT_EQ(r.status.errorsBeyondCap, reference.status.errorsBeyondCap);
      EXPECT_EQ(r.status.decidedByRounding, reference.status.decidedByRounding);
      EXPECT_EQ(r.status.samplesWithResult, reference.status.samplesWithResult);
    }
  }
  SCOPED_TRACE("the device-driven loop");
  const test::SolveResult driven = test::solveOnSimulator(job, 128, 64, Scheduler::pool, 1, true);
  expectSameResults(driven, reference);
  EXPECT_EQ(driven.status.tinyPositiveParts, reference.status.tinyPositiveParts);
  EXPECT_EQ(driven.status.errorsBeyondCap, reference.status.errorsBeyondCap);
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
      gpu::cleanUpEntry(z, expected.data(), a.svdZeroTolerance);
      wrong += std::memcmp(expected.data(), m.svdCacheData + std::int64_t(e) * a.svdEntrySize,
                           expected.size() * sizeof(double)) != 0;
    }
    EXPECT_EQ(wrong, 0) << "entries that do not hold the decomposition of their request";
    gpu.RELEASEGPU();
  }
}

}  // namespace
}  // namespace tx4
