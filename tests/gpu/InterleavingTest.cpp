// The interleaving scheduler reaches the contention paths of a pass: with
// one logical thread at a time switching at every atomic, threads find the
// pending list's lock held and queue duplicates, and takes of solve slots
// beyond the last are undone. The pass still ends consistent: every slot
// holds a different sample, the pending count is what is left, and the
// condensed queue holds each distinct request once.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "gpu/SimulatedGpu.h"
#include "gpu/SolveJob.h"
#include "gpu/kernels/Launchers.h"

namespace tx4 {
namespace {

class Interleaving : public test::SimulatedGpu {};

TEST_F(Interleaving, ContentionPathsOfOnePass) {
  const test::SolveJob job = test::selfTestJob(100, 10);  // ten weight sets: ten distinct requests
  std::uint32_t mostRequests = 0;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    gpusim::configure(gpusim::oneGoodDevice());
    GpuBridge gpu;
    gpu.SETGPULAUNCHSIZES(2, 4);  // 48 solve slots for 100 samples
    ASSERT_TRUE(test::prepareAndUpload(gpu, job));
    ASSERT_TRUE(gpu.ISGPUREADY());
    // The simulated device's memory is the host's: the records can be read
    // directly.
    const gpu::GpuContext& c = gpu.host().context();
    gpu::Matrix& m = *c.hostMatrices[0];
    gpu::Analysis* a = c.deviceAnalysis;
    gpu::Matrix* dm = c.hostAnalysis->matrices[0];
    std::memcpy(m.modelMatrix, job.model.data(), job.model.size() * sizeof(double));
    gpu::launchPrepareMatrix(0, a, dm, 0.0, 0.0, 0.0, 0.0, -1);
    gpu::launchInitMatrix({2, 4}, 0, a, dm);
    gpusim::setScheduler(gpusim::Scheduler::interleaved, 4, seed);
    gpu::launchSolveStep(gpu::SolveStep::prepareSampleSolves, {2, 4}, 0, a, dm);
    const int K = c.hostAnalysis->solveSlotCount;
    EXPECT_EQ(m.status->slotsInUse, std::uint32_t(K)) << "takes beyond the last slot are undone";
    EXPECT_EQ(m.status->pendingCandidates, std::uint32_t(job.sampleCount() - K));
    std::set<int> samples;
    for (int k = 0; k < K; ++k) samples.insert(m.slotSample[k]);
    EXPECT_EQ(samples.size(), std::size_t(K));
    mostRequests = std::max(mostRequests, m.status->svdRequests);
    gpu::launchSolveStep(gpu::SolveStep::condenseSvdReqs, {1, 1}, 0, a, dm);
    EXPECT_EQ(m.status->uniqueSvdRequests, 10u);
    gpusim::setScheduler(gpusim::Scheduler::sequential);
    gpu.RELEASEGPU();
  }
  EXPECT_GT(mostRequests, 10u) << "some thread found the lock held four times and queued a duplicate";
}

}  // namespace
}  // namespace tx4
