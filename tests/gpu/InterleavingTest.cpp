// The interleaving scheduler reaches the contention paths of a pass: with
// one logical thread at a time switching at every atomic, threads find the
// pending list's lock held and queue duplicates, and more claims of solve
// slots and cache entries are in flight than there is room for. The pass
// still ends consistent: every slot holds a different sample, the pending
// count is what is left, the condensed queue holds each distinct request
// once, and every cache entry holds the decomposition of the one request
// that claimed it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gpu/SimulatedGpu.h"
#include "gpu/SolveJob.h"
#include "gpu/kernels/DeviceMath.h"
#include "gpu/kernels/Launchers.h"
#include "gpu/kernels/Portability.h"

namespace tx4 {
namespace {

using Request = std::pair<std::int16_t, std::uint64_t>;

// A solve of slot 0 run kernel by kernel. The simulated device's memory is
// the host's, so the records are read and changed directly.
class Interleaving : public test::SimulatedGpu {
 protected:
  // Prepares and uploads `job` at `dims` on the sequential scheduler.
  void prepare(const test::SolveJob& job, gpu::LaunchDims dims) {
    job_ = job;
    dims_ = dims;
    gpusim::configure(gpusim::oneGoodDevice());
    gpu_.SETGPULAUNCHSIZES(int(dims.blocks), int(dims.threads));
    ASSERT_TRUE(test::prepareAndUpload(gpu_, job));
    ASSERT_TRUE(gpu_.ISGPUREADY());
    const gpu::GpuContext& c = gpu_.host().context();
    a_ = c.deviceAnalysis;
    dm_ = c.hostAnalysis->matrices[0];
    m_ = c.hostMatrices[0];
    capacity_ = a_->svdCacheCapacity;
    slots_ = a_->solveSlotCount;
  }
  // Copies the model matrix, prepares it and initialises the slot at the
  // prepared sizes, sequentially.
  void startSolve() {
    gpusim::setScheduler(gpusim::Scheduler::sequential);
    a_->svdCacheCapacity = capacity_;
    a_->solveSlotCount = slots_;
    std::memcpy(m_->modelMatrix, job_.model.data(), job_.model.size() * sizeof(double));
    gpu::launchPrepareMatrix(0, a_, dm_, 0.0, 0.0, 0.0, 0.0, -1);
    gpu::launchInitMatrix(dims_, 0, a_, dm_);
  }
  void run(gpu::SolveStep step) { gpu::launchSolveStep(step, dims_, 0, a_, dm_); }
  void decompose() { gpu::launchProcessSvdReqs(gpu::solveVariantFor(job_.rows, job_.columns), dims_, 0, a_, dm_); }
  // The pass's distinct requests, queued and condensed sequentially.
  void queueRequests() {
    run(gpu::SolveStep::prepareSampleSolves);
    run(gpu::SolveStep::queueSampleSvdReqs);
    run(gpu::SolveStep::condenseSvdReqs);
  }
  std::vector<double> entry(int e) const {
    std::vector<double> data(std::size_t(a_->svdEntrySize));
    std::memcpy(data.data(), m_->svdCacheData + std::int64_t(e) * a_->svdEntrySize, data.size() * sizeof(double));
    return data;
  }
  const gpu::SolveStatus& status() const { return *m_->status; }

  test::SolveJob job_;
  gpu::LaunchDims dims_;
  GpuBridge gpu_;
  gpu::Analysis* a_ = nullptr;
  gpu::Matrix* dm_ = nullptr;
  gpu::Matrix* m_ = nullptr;
  int capacity_ = 0, slots_ = 0;
};

TEST_F(Interleaving, ContentionPathsOfOnePass) {
  std::uint32_t mostRequests = 0;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    prepare(test::selfTestJob(100, 10), {2, 4});  // 48 solve slots for 100 samples; ten distinct requests
    startSolve();
    gpusim::setScheduler(gpusim::Scheduler::interleaved, 8, seed);
    run(gpu::SolveStep::prepareSampleSolves);
    EXPECT_EQ(status().slotsInUse, std::uint32_t(slots_)) << "claims stop at the last slot";
    EXPECT_EQ(status().pendingCandidates, std::uint32_t(job_.sampleCount() - slots_));
    std::set<int> samples;
    for (int k = 0; k < slots_; ++k) samples.insert(m_->slotSample[k]);
    EXPECT_EQ(samples.size(), std::size_t(slots_));
    mostRequests = std::max(mostRequests, status().svdRequests);
    // The pending list was appended to only by the lock's holders: each
    // entry is set, and no request is in it twice.
    ASSERT_LE(m_->pendingCount, std::uint32_t(gpu::kPendingCapacity));
    std::set<Request> pending;
    for (std::uint32_t i = 0; i < m_->pendingCount; ++i) {
      EXPECT_TRUE(m_->pendingTag[i] >= 0 && m_->pendingKey[i] != 0) << "pending entry " << i;
      pending.insert({m_->pendingTag[i], m_->pendingKey[i]});
    }
    EXPECT_EQ(pending.size(), std::size_t(m_->pendingCount));
    run(gpu::SolveStep::condenseSvdReqs);
    EXPECT_EQ(status().uniqueSvdRequests, 10u);
    gpu_.RELEASEGPU();
  }
  EXPECT_GT(mostRequests, 10u) << "some thread found the lock held four times and queued a duplicate";
}

// Every thread writes its index into one word, passes a release and an
// acquire fence and reads the word back.
TX4_KERNEL fencedWrite(std::uint32_t* word, std::uint32_t* overwritten) {
  const std::uint32_t me = gx::globalThread();
  *word = me;
  gx::fenceRelease();
  gx::fenceAcquire();
  if (*word != me) gx::atomicAddU32(overwritten, 1);
}

// Fences are switch points: between a thread's write and its fences another
// thread can run, as on a device, so a race across a fence is reachable.
TEST_F(Interleaving, FencesAreSwitchPoints) {
  gpusim::configure(gpusim::oneGoodDevice());
  gpusim::setScheduler(gpusim::Scheduler::interleaved, 8, 1);
  std::uint32_t word = 0, overwritten = 0;
  TX4_LAUNCH(fencedWrite, 1u, 8u, 0, &word, &overwritten);
  EXPECT_GT(overwritten, 0u);
}

// Seeds of the interleaving that left a fault, with the first fault seen.
struct Faults {
  int count = 0;
  std::string first;
  void add(std::uint64_t seed, const std::string& fault) {
    if (fault.empty()) return;
    if (count++ == 0) first = "seed " + std::to_string(seed) + ": " + fault;
  }
};

// The cache claim with more claims in flight than entries: the cache is
// lowered to two entries after preparation, and a pass's distinct requests
// (ten weight sets) are decomposed by four logical threads switching at
// every atomic. Whatever the interleaving, two requests own one entry each,
// each entry holds the decomposition of the request it is tagged with, and
// the claim counter rests at capacity + 1, the mark of a request that found
// no room. A second launch on the full cache claims nothing and overwrites
// nothing.
TEST_F(Interleaving, CacheClaimsNeverShareOrLoseAnEntry) {
  prepare(test::selfTestJob(100, 10), {1, 4});
  startSolve();
  queueRequests();
  const int unique = int(status().uniqueSvdRequests);
  ASSERT_GT(unique, 2);
  decompose();
  std::map<Request, std::vector<double>> reference;
  for (int e = 0; e < unique; ++e) reference[{m_->svdCacheTag[e], m_->svdCacheKey[e]}] = entry(e);
  ASSERT_EQ(reference.size(), std::size_t(unique));

  const auto fault = [&](std::uint64_t seed) -> std::string {
    startSolve();
    queueRequests();
    a_->svdCacheCapacity = 2;
    gpusim::setScheduler(gpusim::Scheduler::interleaved, 4, seed);
    for (int launch = 1; launch <= 2; ++launch) {
      decompose();
      run(gpu::SolveStep::sortSvdCache);
      if (status().svdCacheClaimed != 3)
        return "claim counter " + std::to_string(status().svdCacheClaimed) + " after launch " + std::to_string(launch);
    }
    if (status().svdCacheCount != 2) return "entries in the order: " + std::to_string(status().svdCacheCount);
    std::set<Request> owners;
    for (int e = 0; e < 2; ++e) {
      const Request r{m_->svdCacheTag[e], m_->svdCacheKey[e]};
      if (reference.count(r) == 0) return "entry " + std::to_string(e) + " holds no request of the pass";
      if (entry(e) != reference[r]) return "entry " + std::to_string(e) + " is not the decomposition of its request";
      owners.insert(r);
    }
    if (owners.size() != 2) return "two entries for one request";
    const auto ordered = [&](int k) {
      const int e = m_->svdCacheOrder[k];
      return Request{m_->svdCacheTag[e], m_->svdCacheKey[e]};
    };
    if (!(ordered(0) < ordered(1))) return "entries out of order";
    return "";
  };
  Faults faults;
  const int seeds = 400;
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) faults.add(seed, fault(seed));
  EXPECT_EQ(faults.count, 0) << "of " << seeds << " seeds; " << faults.first;
}

// The solve-slot claim the same way: one slot left for eight logical threads
// whose samples all hold a candidate. Exactly one sample takes it, the count
// rests at the number of slots, and every other sample keeps its candidate
// for a later pass (or retires a candidate without rows).
TEST_F(Interleaving, SlotClaimsNeverShareASlot) {
  const test::SolveJob job = test::selfTestJob(8, 2);
  prepare(job, {1, 8});
  const auto fault = [&](std::uint64_t seed) -> std::string {
    startSolve();
    a_->solveSlotCount = 1;
    gpusim::setScheduler(gpusim::Scheduler::interleaved, 8, seed);
    run(gpu::SolveStep::prepareSampleSolves);
    if (status().slotsInUse != 1) return "slot counter " + std::to_string(status().slotsInUse);
    int taken = 0, advanced = 0;
    for (int s = 0; s < job.sampleCount(); ++s) {
      const std::uint32_t next = m_->sampleNextCandidate[s];
      if (next > 1) return "sample " + std::to_string(s) + " advanced to candidate " + std::to_string(next);
      advanced += int(next);
      const bool hasRows = (a_->sampleRowMask[s] & m_->candidateMask[s * a_->maxCandidates]) != 0;
      if (next == 1 && hasRows && (++taken > 1 || m_->slotSample[0] != s)) return "two samples took the slot";
    }
    if (taken != 1) return "no sample took the slot";
    if (status().pendingCandidates != std::uint32_t(job.sampleCount() - advanced))
      return "pending count " + std::to_string(status().pendingCandidates);
    return "";
  };
  Faults faults;
  const int seeds = 400;
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) faults.add(seed, fault(seed));
  EXPECT_EQ(faults.count, 0) << "of " << seeds << " seeds; " << faults.first;
}

}  // namespace
}  // namespace tx4
