// The solve loop driven from the device, on the simulated device: a chain of
// one-thread controller grids, each tail-launched by the one before, gives
// the host-driven loop's results bit for bit in every scheduler and launch
// size; kernels are launched no larger than their work; failures are printed
// on the device and the sums still run; the pass cap ends a loop that would
// never end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gpu/SimulatedGpu.h"
#include "gpu/SolveJob.h"
#include "gpu/kernels/DeviceLoop.h"

namespace tx4 {
namespace {

using gpusim::Scheduler;

class DeviceLoop : public test::SimulatedGpu {};

TEST(KernelConfig, ShrinksALaunchToItsWork) {
  struct Case {
    std::uint64_t count;
    std::uint32_t blocks, threads, wantBlocks, wantThreads;
  };
  const Case cases[] = {
      {100, 256, 48, 3, 48},    // per-sample kernels of 100 samples at the bridge's sizes
      {13, 128, 64, 1, 13},     // the self-test's 13 samples: one block of 13
      {0, 256, 48, 256, 48},    // no count known: the full launch
      {5, 0, 48, 0, 48},        // no blocks: left alone
      {5, 4, 0, 4, 0},          // no threads: left alone
      {1, 7, 10, 1, 1},         // fewer items than threads
      {96, 2, 48, 2, 48},       // exactly blocks x threads
      {97, 2, 48, 2, 48},       // more work than threads: grid-stride
      {49, 4, 48, 2, 48},       // one item into a second block
      {48, 4, 48, 1, 48},       // a block's worth
  };
  for (const Case& c : cases) {
    std::uint32_t b = c.blocks, t = c.threads;
    gpu::getKernelConfig_D(c.count, b, t);
    EXPECT_EQ(b, c.wantBlocks) << c.count << " items at " << c.blocks << " x " << c.threads;
    EXPECT_EQ(t, c.wantThreads) << c.count << " items at " << c.blocks << " x " << c.threads;
  }
}

using test::expectSameResults;

// The self-test's problem and the multi-pass one (100 samples over ten
// weight sets, more samples than a pass has slots at the small sizes).
TEST_F(DeviceLoop, SameResultsAsTheHostDrivenLoopInEverySchedulerAndSize) {
  for (const int samples : {13, 100}) {
    const test::SolveJob job = samples == 13 ? test::selfTestJob() : test::selfTestJob(samples, 10);
    for (const test::LaunchSize size : test::kLaunchSizes) {
      const test::SolveResult reference = test::solveOnSimulator(job, size.blocks, size.threads);
      ASSERT_EQ(reference.code, 0);
      if (samples == 100 && size.blocks * size.threads < 10) {
        EXPECT_GT(reference.passes, 4);
      }
      struct Run {
        Scheduler scheduler;
        std::uint64_t seed;
        gpusim::CopyTiming timing = gpusim::CopyTiming::atCall;
      };
      for (const Run run : {Run{Scheduler::sequential, 1}, Run{Scheduler::reversed, 1}, Run{Scheduler::pool, 1},
                            Run{Scheduler::interleaved, 1}, Run{Scheduler::interleaved, 2},
                            Run{Scheduler::sequential, 1, gpusim::CopyTiming::whenReached}}) {
        SCOPED_TRACE(std::to_string(samples) + " samples, " + std::to_string(size.blocks) + " x " +
                     std::to_string(size.threads) + ", scheduler " + std::to_string(int(run.scheduler)) +
                     ", seed " + std::to_string(run.seed) + ", copy timing " + std::to_string(int(run.timing)));
        const test::SolveResult r =
            test::solveOnSimulator(job, size.blocks, size.threads, run.scheduler, run.seed, true, run.timing);
        expectSameResults(r, reference);
        if (samples == 100 && size.blocks * size.threads < 10) {
          EXPECT_GT(r.passes, 4);
        }
      }
    }
  }
}

// Every kernel's launch as the device loop made it.
std::vector<gpusim::Launch> launchesOf(const std::string& kernel) {
  std::vector<gpusim::Launch> out;
  for (const gpusim::Launch& l : gpusim::launches())
    if (l.kernel == kernel) out.push_back(l);
  return out;
}

TEST_F(DeviceLoop, PerSampleKernelsAreLaunchedNoLargerThanTheSamples) {
  struct Case {
    int samples, blocks, threads;
    unsigned wantBlocks, wantThreads;
  };
  for (const Case c : {Case{100, 256, 48, 3, 48}, Case{13, 128, 64, 1, 13}}) {
    SCOPED_TRACE(std::to_string(c.samples) + " samples");
    const test::SolveJob job = test::selfTestJob(c.samples, 2);
    ASSERT_EQ(test::solveOnSimulator(job, c.blocks, c.threads, Scheduler::sequential, 1, true).code, 0);
    for (const char* kernel : {"prepareSampleSolvesCuda_K", "queueSampleSvdReqsCuda_K", "raiseErrorCapsCuda_K",
                               "computeBestSumsCuda_K"}) {
      const auto log = launchesOf(kernel);
      ASSERT_FALSE(log.empty()) << kernel;
      for (const gpusim::Launch& l : log) {
        EXPECT_TRUE(l.fromDevice) << kernel;
        EXPECT_EQ(l.blocks, c.wantBlocks) << kernel;
        EXPECT_EQ(l.threads, c.wantThreads) << kernel;
      }
    }
    // The initialisation is launched at the full size, the single-thread
    // kernels as one thread.
    const auto init = launchesOf("initMatrixCuda_K");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].blocks, unsigned(c.blocks));
    EXPECT_EQ(init[0].threads, unsigned(c.threads));
    for (const gpusim::Launch& l : launchesOf("condenseSvdReqsCuda_K")) EXPECT_EQ(l.blocks * l.threads, 1u);
  }
}

// A prepared self-test job on a simulated device at 128 x 64, solved by the
// device loop after `sabotage` has run; the records printed meanwhile.
struct DynRun {
  std::int32_t code = 0;
  std::vector<double> statistics = std::vector<double>(6, 0.0), means = std::vector<double>(4, 0.0);
  std::vector<std::string> lines;
  gpu::SolveStatus status{};
  int hostPasses = 0;  // of the host-driven loop, for the same job
};

template <class Sabotage>
DynRun runDeviceLoop(const test::SolveJob& job, Sabotage sabotage, bool alsoHostLoop = false) {
  DynRun r;
  gpusim::configure(gpusim::oneGoodDevice());
  GpuBridge gpu;
  gpu.SETGPULAUNCHSIZES(128, 64);
  EXPECT_TRUE(test::prepareAndUpload(gpu, job));
  sabotage(gpu);
  if (alsoHostLoop) {
    std::vector<double> s(6), m(4);
    EXPECT_EQ(gpu.SOLVEMATRIXONGPU(0, job.rows, job.columns, job.model, 0, 0, 0, 0, 0, s, m), -222007);
    r.hostPasses = gpu.host().lastSolvePasses();
    gpu.RELEASEGPU();
    gpusim::configure(gpusim::oneGoodDevice());  // a fresh launch log
    gpu.SETGPULAUNCHSIZES(128, 64);
    EXPECT_TRUE(test::prepareAndUpload(gpu, job));
    sabotage(gpu);
  }
  {
    test::RecordCapture capture;
    r.code = gpu.SOLVEMATRIXDYNONGPU(0, job.rows, job.columns, job.model, 0, 0, 0, 0, 0, r.statistics, r.means);
    r.lines = capture.lines();
  }
  r.status = gpu.host().lastSolveStatus();
  gpu.RELEASEGPU();
  return r;
}

TEST_F(DeviceLoop, NoPendingCandidateAfterTheInitialisationRunsNoPassButTheSums) {
  // An analysis without samples: the initialisation leaves nothing pending.
  const DynRun r = runDeviceLoop(test::selfTestJob(), [](GpuBridge& gpu) {
    gpu.host().context().deviceAnalysis->sampleCount = 0;
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.lines.empty());
  EXPECT_TRUE(launchesOf("prepareSampleSolvesCuda_K").empty());
  EXPECT_EQ(launchesOf("solveMatrixDynPassCuda_K").size(), 1u);
  EXPECT_EQ(launchesOf("computeBestSumsCuda_K").size(), 1u);
  EXPECT_EQ(launchesOf("computeConditionCuda_K").size(), 1u);
  // No sample has a result: the means are not numbers, the sixth statistic 0.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.statistics[std::size_t(i)] != r.statistics[std::size_t(i)]);
  EXPECT_EQ(r.statistics[5], 0.0);
}

TEST_F(DeviceLoop, ALaunchFailureInPassThreeEndsTheLoopAndTheSumsStillRun) {
  const test::SolveJob job = test::selfTestJob(100, 10);
  // At 128 x 64 this job needs more than three passes.
  ASSERT_GT(test::solveOnSimulator(job, 128, 64).passes, 3);
  const DynRun r = runDeviceLoop(job, [](GpuBridge&) { gpusim::failDeviceLaunch("evaluateSolvesCuda_K", 3); });
  EXPECT_EQ(r.lines, std::vector<std::string>{"Loop 3 failed"});
  EXPECT_EQ(launchesOf("prepareSampleSolvesCuda_K").size(), 3u);
  EXPECT_EQ(launchesOf("evaluateSolvesCuda_K").size(), 2u);
  // The sums ran last, after the pass's other kernels.
  const auto log = gpusim::launches();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().kernel, "computeBestSumsCuda_K");
  EXPECT_EQ(launchesOf("computeBestSumsCuda_K").size(), 1u);
  EXPECT_GT(r.status.samplesSummed, 0u);
  // Candidates were left: the solve is reported as not finished.
  EXPECT_EQ(r.code, -222007);
  EXPECT_EQ(r.means, std::vector<double>(4, -1.0));
}

TEST_F(DeviceLoop, FailuresBeforeThePassesAndOfTheSumsArePrinted) {
  struct Case {
    const char* name;
    void (*inject)();
    std::vector<std::string> lines;
    bool sums;
    std::int32_t code;
  };
  const Case cases[] = {
      {"stream", [] { gpusim::failDeviceStreamCreation(1); }, {"Stream creation failed"}, false, -222007},
      {"initialisation", [] { gpusim::failDeviceLaunch("initMatrixCuda_K", 1); }, {"Prep failed"}, false, -222007},
      {"first pass controller", [] { gpusim::failDeviceLaunch("solveMatrixDynPassCuda_K", 1); }, {"Loop 0 failed"},
       true, -222007},
      {"a pass's stream", [] { gpusim::failDeviceStreamCreation(2); }, {"Stream creation failed"}, true, -222007},
      {"sums", [] { gpusim::failDeviceLaunch("computeBestSumsCuda_K", 1); }, {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DynRun r = runDeviceLoop(test::selfTestJob(), [&](GpuBridge&) { c.inject(); });
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(launchesOf("computeBestSumsCuda_K").size(), c.sums ? 1u : 0u);
    if (std::string(c.name) == "sums") {
      // The passes ran; only the sums' launch failed, which is printed.
      ASSERT_EQ(r.lines.size(), 1u);
      EXPECT_EQ(r.lines[0].rfind("Sums ", 0), 0u);
      EXPECT_NE(r.lines[0].find(" failed"), std::string::npos);
    } else {
      EXPECT_EQ(r.lines, c.lines);
    }
    if (c.code != 0) {
      EXPECT_EQ(r.means, std::vector<double>(4, -1.0));
      EXPECT_EQ(std::vector<double>(r.statistics.begin(), r.statistics.begin() + 5), std::vector<double>(5, -1.0));
      EXPECT_EQ(r.statistics[5], 0.0) << "the sixth statistic is not preset";
    }
  }
}

TEST_F(DeviceLoop, ThePassCapEndsALoopThatWouldNeverEnd) {
  // Without solve slots no candidate is ever taken: both loops stop at the
  // same pass cap, and the device loop still runs the sums.
  const test::SolveJob job = test::selfTestJob();
  const DynRun r = runDeviceLoop(
      job, [](GpuBridge& gpu) { gpu.host().context().deviceAnalysis->solveSlotCount = 0; }, true);
  const std::int64_t cap = std::int64_t(job.sampleCount()) * 24 + 1;
  EXPECT_EQ(r.hostPasses, cap);
  EXPECT_EQ(std::int64_t(launchesOf("prepareSampleSolvesCuda_K").size()), cap);
  EXPECT_EQ(launchesOf("computeBestSumsCuda_K").size(), 1u);
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(r.status.pendingCandidates, std::uint32_t(job.sampleCount()));
  EXPECT_EQ(r.code, -222007);
}

}  // namespace
}  // namespace tx4
