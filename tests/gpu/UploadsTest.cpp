// Uploads into a prepared context and the four preparation kernels, on the
// simulated device (whose memory the test can read directly): conversions,
// launch geometry from the launch log, every failure code, the kernels'
// results under every scheduler, and every copy and fill that a kernel reads
// landing before that kernel on a device whose copies run behind the host.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "gpu/GpuHost.h"
#include "gpu/SimulatedGpu.h"
#include "gpu/SolveJob.h"

namespace tx4::gpu {
namespace {

using gpusim::Call;
namespace fx = fixture;
// NaN and Inf both stand for a missing number in these tests: a sample value, weight or model
// coefficient holding either one takes its row out of the row mask.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Each test starts from a freshly configured device with one context at index 0. A job has two
// views of its memory: the host records, whose array pointers lead into simulated device memory
// that the tests dereference directly, and the device's own copies of those records. Scalars
// written by a kernel, such as finiteRowMask, have to be read from the device copy.
class Uploads : public test::SimulatedGpu {
 protected:
  void SetUp() override { gpusim::configure(gpusim::oneGoodDevice()); }
  void prepare(const JobSizes& z) { ASSERT_EQ(host.prepareOnCuda(0, z), 0); }
  Analysis& analysis() { return *host.context().hostAnalysis; }
  Matrix& matrix() { return *host.context().hostMatrices[0]; }
  // This pointer is the device-side record, the one handed to the kernels; matrix() returns the
  // host record. The two agree on where the arrays are, but only this one shows scalar fields that
  // a kernel has set.
  Matrix* deviceMatrix() { return host.context().hostAnalysis->matrices[0]; }
  GpuHost host;
};

TEST_F(Uploads, LaunchGeometryOfTheSamplePreparation) {
  struct Case {
    int blocks, candidates, samples;
    unsigned gridBlocks, blockThreads;
  };
  // The expected grid has one thread per candidate, or per sample if there are fewer, and enough
  // blocks to cover the samples, capped at the configured blocks. With 100 samples and 24
  // candidates that is ceil(100 / 24) = 5 blocks of 24; 10 samples need 1 block of 10; 10000 would
  // need 417 and stop at 256. Zero samples leave the configured 256 x 24, and zero blocks stay
  // zero.
  const std::vector<Case> cases = {{256, 24, 100, 5, 24},   {256, 24, 10, 1, 10},   {256, 24, 10000, 256, 24},
                                   {256, 24, 24, 1, 24},    {2, 24, 49, 2, 24},     {256, 24, 0, 256, 24},
                                   {0, 24, 100, 0, 24},     {128, 24, 13, 1, 13}};
  for (const Case& c : cases) {
    const LaunchDims d = sampleLaunchDims(c.blocks, c.candidates, c.samples);
    EXPECT_EQ(d.blocks, c.gridBlocks) << c.samples;
    EXPECT_EQ(d.threads, c.blockThreads) << c.samples;
  }
  // As launched by the row-flags upload, on the context's own stream.
  for (const Case& c : {cases[0], cases[1], cases[2]}) {
    GpuHost h;
    // The 48 here differs from the 24 candidates on purpose of the check: a launch that took its
    // thread count from this size instead of from sampleLaunchDims would fail the comparison
    // below.
    ASSERT_EQ(h.prepareOnCuda(0, JobSizes{c.blocks, 48, 256, c.candidates, c.samples, 3, 1, 3, 2}), 0);
    const std::int32_t relation[3] = {0, 0, 1};
    const std::uint8_t flags[3] = {};
    ASSERT_EQ(h.setRowFlagsCuda(0, relation, flags, flags), 0);
    const auto log = gpusim::launches();
    ASSERT_FALSE(log.empty());
    // Taking the last log entry requires the sample preparation to be the final launch made by the
    // row-flags upload.
    EXPECT_EQ(log.back().kernel, "prepareSamplesCuda_K");
    EXPECT_EQ(log.back().blocks, c.gridBlocks) << c.samples;
    EXPECT_EQ(log.back().threads, c.blockThreads) << c.samples;
    EXPECT_EQ(log.back().stream, h.context().analysisStream);
    EXPECT_TRUE(log.back().ran);
    h.releaseCuda(0);
  }
}

TEST_F(Uploads, ConversionsOnTheDevice) {
  prepare(JobSizes{4, 4, 256, 24, 2, 3, 2, 3, 2});
  const double values[6] = {1, 2, 3, 4, 5, 6};
  const std::int16_t sets[2] = {1, 0};
  const std::uint8_t inUse[2] = {255, 255};
  ASSERT_EQ(host.loadSampleDataCuda(0, values, sets, inUse), 0);
  const double weights[6] = {1, 1, 1, 2, 2, 2};
  ASSERT_EQ(host.loadWeightSetsCuda(0, weights), 0);
  EXPECT_EQ(std::memcmp(analysis().sampleValues, values, sizeof values), 0);
  EXPECT_EQ(analysis().sampleWeightSet[0], 1);
  // Weight sets lie one after the other, a row at a time: set 1, row 2 is element 1 * 3 + 2 = 5.
  EXPECT_EQ(analysis().weightSets[5], 2.0);

  // Relations (-1, 0, 2) arrive as the bytes 255, 0, 1.
  const std::int32_t relation[3] = {-1, 0, 2};
  const std::uint8_t inError[3] = {0, 1, 0}, fitNorm[3] = {1, 1, 0};
  ASSERT_EQ(host.setRowFlagsCuda(0, relation, inError, fitNorm), 0);
  // The bytes are viewed as unsigned so that a stored -1 reads as 255 whatever the signedness of
  // the field. A relation of 2 becomes 1, so the sign of the input survives and its size does not.
  const auto* relationBytes = reinterpret_cast<const std::uint8_t*>(analysis().rowRelation);
  EXPECT_EQ(std::vector<int>(relationBytes, relationBytes + 3), (std::vector<int>{255, 0, 1}));
  EXPECT_EQ(std::vector<int>(analysis().rowInError, analysis().rowInError + 3), (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(std::vector<int>(analysis().rowInFitNorm, analysis().rowInFitNorm + 3), (std::vector<int>{1, 1, 0}));

  // Penalty planes, then all planes null: 4 x R zeros; pairs kept when none
  // are given.
  const double p0[3] = {1, 2, 3}, p3[3] = {7, 8, 9};
  // A null plane must still write its zeros. Plane p starts at element p * 3, so p3 lands in
  // elements 9 to 11 and the two null planes fill 3 to 8.
  const double* const planes[4] = {p0, nullptr, nullptr, p3};
  double pairs[26];
  for (int i = 0; i < 26; ++i) pairs[i] = i + 0.5;
  ASSERT_EQ(host.setModelArraysCuda(0, 0.25, planes, pairs), 0);
  EXPECT_EQ(std::vector<double>(analysis().rowPenalty, analysis().rowPenalty + 12),
            (std::vector<double>{1, 2, 3, 0, 0, 0, 0, 0, 0, 7, 8, 9}));
  EXPECT_EQ(host.context().deviceAnalysis->penaltyThreshold, 0.25);
  // The second call follows one that stored non-zero penalties, so the twelve zeros show that null
  // planes overwrite old values instead of leaving them. The pairs behave the other way: with a
  // null pointer, pair 12 keeps its second number, pairs[25] = 25.5.
  const double* const none[4] = {nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(host.setModelArraysCuda(0, 0.0, none, nullptr), 0);
  EXPECT_EQ(std::vector<double>(analysis().rowPenalty, analysis().rowPenalty + 12), std::vector<double>(12, 0.0));
  EXPECT_EQ(analysis().penaltyPairs->pairs[12][1], 25.5);

  // Rock-physics rows: entries outside 0 .. R-1 are stored as -1.
  const std::int32_t reuss[4] = {0, 2, 3, 63}, voigt[4] = {-1, 1, 2, 0};
  const std::int32_t* const tables[4] = {reuss, voigt, nullptr, nullptr};
  const std::uint8_t solid[2] = {1, 0};
  ASSERT_EQ(host.setRockPhysicsRowsCuda(0, solid, tables), 0);
  const auto& t = analysis().rockPhysicsRows->rows;
  EXPECT_EQ((std::vector<int>{t[0][0], t[0][1], t[0][2], t[0][3], t[1][0], t[1][1], t[1][2], t[1][3], t[2][1],
                              t[3][2]}),
            (std::vector<int>{0, 2, -1, -1, -1, 1, 2, 0, -1, -1}));
  EXPECT_EQ(analysis().columnIsSolid[0], 1);
  EXPECT_EQ(analysis().columnIsSolid[1], 0);

  // Model information: the scalars arrive bit for bit.
  ASSERT_EQ(host.setModelInfoCuda(0, 343, 3, 1, 0, 1, 9.999999999999999e-06, 100000.00000000001, 1e-9, 0.0), 0);
  const Analysis& d = *host.context().deviceAnalysis;
  EXPECT_EQ(d.metricVersion, 343);
  EXPECT_EQ(d.enforceLevelLimit, 3);
  // The two tolerances are one unit in the last place away from 1e-5 and 1e5. Comparing bit
  // patterns catches a detour through float or any rounding that a comparison with a tolerance
  // would hide.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(d.svdZeroTolerance), 0x3EE4F8B588E368F0u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(d.conditionLimit), 0x40F86A0000000001u);
}

TEST_F(Uploads, FailureCodes) {
  const double values[6] = {};
  const std::int16_t sets[2] = {};
  const std::uint8_t bytes[3] = {};
  const std::int32_t relation[3] = {};
  const double* const planes[4] = {};
  const std::int32_t* const tables[4] = {};
  // Before any preparation, and for another context index.
  for (int context : {0, 1}) {
    // The entry points report an unprepared context and a wrong context index with the same code,
    // each having its own number.
    EXPECT_EQ(host.loadSampleDataCuda(context, values, sets, bytes), -216001);
    EXPECT_EQ(host.loadWeightSetsCuda(context, values), -127001);
    EXPECT_EQ(host.setModelInfoCuda(context, 0, 0, 0, 0, 0, 0, 0, 0, 0), -221001);
    EXPECT_EQ(host.setRowFlagsCuda(context, relation, bytes, bytes), -218001);
    EXPECT_EQ(host.setModelArraysCuda(context, 0, planes, nullptr), -219001);
    EXPECT_EQ(host.setRockPhysicsRowsCuda(context, bytes, tables), -220001);
    EXPECT_EQ(host.retrieveFractionsCuda(context, 0, nullptr), -223001);
  }
  prepare(JobSizes{4, 4, 256, 24, 2, 3, 2, 3, 2});
  // A null required array yields the same code as an unprepared context, so the code alone does
  // not tell a caller which of the two happened.
  EXPECT_EQ(host.loadSampleDataCuda(0, nullptr, sets, bytes), -216001);
  EXPECT_EQ(host.loadWeightSetsCuda(0, nullptr), -127001);
  EXPECT_EQ(host.setRowFlagsCuda(0, nullptr, bytes, bytes), -218001);
  EXPECT_EQ(host.setRowFlagsCuda(0, relation, nullptr, bytes), -218001);
  double out[8];
  EXPECT_EQ(host.retrieveFractionsCuda(0, 1, out), -223002);
  EXPECT_EQ(host.retrieveSampleErrorsCuda(0, 5, out), -224001);
  EXPECT_EQ(host.retrieveSampleErrorsCuda(0, 1, out), -224002);

  // Each of the three sample copies failing in turn stops the upload there.
  for (int nth = 1; nth <= 3; ++nth) {
    // The injected failure counts from the moment it is armed, so nth picks the first, second or
    // third copy of this upload. The difference in the call counter must equal nth: one more would
    // mean that a copy was still issued after the failed one.
    const int before = gpusim::calls(Call::copyHostToDevice);
    gpusim::failCall(Call::copyHostToDevice, nth);
    EXPECT_EQ(host.loadSampleDataCuda(0, values, sets, bytes), -209002) << nth;
    EXPECT_EQ(gpusim::calls(Call::copyHostToDevice) - before, nth) << nth;
    // The returned value is dropped; the call is there to consume the injected error before the
    // next round.
    gpurt::lastError();
  }
  gpusim::failCall(Call::allocateHost, 1);
  EXPECT_EQ(host.setRowFlagsCuda(0, relation, bytes, bytes), -218003);
  gpusim::failCall(Call::allocateHost, 1);
  EXPECT_EQ(host.setModelArraysCuda(0, 0, planes, nullptr), -219003);
  gpusim::failCall(Call::copyHostToDevice, 1);
  EXPECT_EQ(host.setModelInfoCuda(0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -209002);
  // Failing the second copy instead of the first shows that the upload checks a later copy's
  // result as well.
  gpusim::failCall(Call::copyHostToDevice, 2);
  EXPECT_EQ(host.setRockPhysicsRowsCuda(0, bytes, tables), -209002);
  gpusim::failCall(Call::copyDeviceToHost, 1);
  EXPECT_EQ(host.retrieveFractionsCuda(0, 0, out), -20010);
  gpurt::lastError();
  gpusim::throwAt(Call::copyHostToDevice, 1);
  // An exception inside a copy is turned into a code by the copy itself, and the upload returns it
  // unchanged. One thrown while allocating host memory, as in the next case, is caught by the
  // upload and gets its own code, -218999.
  EXPECT_EQ(host.loadWeightSetsCuda(0, values), -209999) << "the copy's own code passes through";
  gpusim::throwAt(Call::allocateHost, 1);
  EXPECT_EQ(host.setRowFlagsCuda(0, relation, bytes, bytes), -218999);
  // A launch that cannot run, and a kernel that fails on the device.
  gpusim::failCall(Call::launch, 1);
  EXPECT_EQ(host.setRowFlagsCuda(0, relation, bytes, bytes), -218004);
  gpusim::faultKernel("prepareSamplesCuda_K", 1);
  EXPECT_EQ(host.setRowFlagsCuda(0, relation, bytes, bytes), -218004);
}

// Seven samples of three rows (row 1 counts in the error), two weight sets;
// set 2 has an infinite weight on row 1.
struct SampleCase {
  const char* name;
  double values[3];
  std::int16_t weightSet;
  std::uint8_t inUse;
  std::uint64_t mask;
  std::uint8_t keptInUse;
};

TEST_F(Uploads, SamplePreparationUnderEveryScheduler) {
  // Row 0 is the lowest bit, so {1, NaN, 3} gives 0b101. A sample stays in use if it arrived in
  // use and the row that counts in the error is present: losing row 0 keeps it, losing row 1 does
  // not. A set index of -1 or 2 lies outside the two sets and empties the mask, while a sample not
  // in the metric still gets its full mask.
  const std::vector<SampleCase> cases = {
      {"complete", {1, 2, 3}, 0, 255, 0b111, 1},
      {"row in error missing", {1, NaN, 3}, 0, 255, 0b101, 0},
      {"other row missing", {Inf, 2, 3}, 0, 255, 0b110, 1},
      {"infinite weight on the row in error", {1, 2, 3}, 1, 255, 0b101, 0},
      {"no weight set", {1, 2, 3}, -1, 255, 0, 0},
      {"weight set beyond the table", {1, 2, 3}, 2, 255, 0, 0},
      {"not in the metric", {1, 2, 3}, 0, 0, 0b111, 0},
  };
  const int S = int(cases.size());
  // The same answers are required whatever order the threads run in, so the kernel's result for
  // one sample may not depend on another thread's progress. The scheduler is set after configure
  // and before the host prepares, so it applies to the whole job.
  for (auto scheduler : {gpusim::Scheduler::sequential, gpusim::Scheduler::reversed, gpusim::Scheduler::pool}) {
    gpusim::configure(gpusim::oneGoodDevice());
    gpusim::setScheduler(scheduler, 3);
    GpuHost h;
    // Two blocks of two threads face seven samples: four blocks would be needed, but the grid is
    // capped at two. Threads therefore have to take more than one sample, which a larger grid
    // would not exercise.
    ASSERT_EQ(h.prepareOnCuda(0, JobSizes{2, 2, 256, 2, S, 3, 2, 3, 2}), 0);
    std::vector<double> values;
    std::vector<std::int16_t> sets;
    std::vector<std::uint8_t> inUse;
    for (const auto& c : cases) {
      values.insert(values.end(), c.values, c.values + 3);
      sets.push_back(c.weightSet);
      inUse.push_back(c.inUse);
    }
    ASSERT_EQ(h.loadSampleDataCuda(0, values.data(), sets.data(), inUse.data()), 0);
    // Element 4 is set 1, row 1 (1 * 3 + 1), the row flagged in inError below.
    const double weights[6] = {1, 1, 1, 1, Inf, 1};
    ASSERT_EQ(h.loadWeightSetsCuda(0, weights), 0);
    const std::int32_t relation[3] = {0, 0, 0};
    const std::uint8_t inError[3] = {0, 255, 0}, fitNorm[3] = {255, 255, 255};
    // The row flags go last because this upload launches the sample preparation, which reads the
    // values, set indices and weights already sent. The kernel also rewrites sampleInUse in place,
    // turning an incoming 255 into 1 or 0.
    ASSERT_EQ(h.setRowFlagsCuda(0, relation, inError, fitNorm), 0);
    const Analysis& a = *h.context().hostAnalysis;
    for (int s = 0; s < S; ++s) {
      EXPECT_EQ(a.sampleRowMask[s], cases[s].mask) << cases[s].name;
      EXPECT_EQ(a.sampleInUse[s], cases[s].keptInUse) << cases[s].name;
    }
    h.releaseCuda(0);
  }
}

TEST_F(Uploads, MatrixPreparationClassifiesTheRows) {
  prepare(JobSizes{1, 1, 256, 24, 2, 4, 1, 4, 2});
  const std::int32_t relation[4] = {0, 0, 1, 0};
  const std::uint8_t bytes[4] = {};
  ASSERT_EQ(host.setRowFlagsCuda(0, relation, bytes, bytes), 0);
  // Column-major 4 x 2; row 1 holds an infinite coefficient.
  const double model[8] = {1, Inf, 3, 4, 5, 6, 7, NaN};
  std::memcpy(matrix().modelMatrix, model, sizeof model);
  launchPrepareMatrix(host.context().matrixStreams[0], host.context().deviceAnalysis, deviceMatrix(), 1.5, 2.5, 3.5,
                      4.5, 7);
  // The launch only queues the kernel; its results may be read after this wait.
  ASSERT_EQ(finishKernel(&host.context().matrixStreams[0], 0), 0);
  const Matrix& m = *deviceMatrix();
  EXPECT_EQ(std::vector<int>(matrix().rowFinite, matrix().rowFinite + 4), (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(m.finiteRowMask, 0b0101u);
  EXPECT_EQ(m.equalityRowMask, 0b0001u);
  EXPECT_EQ((std::vector<double>{m.hsKLowerTerm, m.hsKUpperTerm, m.hsMuLowerTerm, m.hsMuUpperTerm}),
            (std::vector<double>{1.5, 2.5, 3.5, 4.5}));
  EXPECT_EQ(m.traceSample, 7);
}

// initMatrix sets every element of every array it owns (the block is
// poisoned first, so a missed element shows), and initSolves resets the
// slots and the queue and nothing else.
TEST_F(Uploads, MatrixAndPassResetsCoverTheirArrays) {
  const int S = 100, M = 24, L = 3;
  prepare(JobSizes{2, 3, 5, M, S, 4, 1, 4, L});  // 2 x 3 threads: grid-stride
  std::vector<double> values(std::size_t(S) * 4, 1.0);
  std::vector<std::int16_t> sets(S, 0);
  std::vector<std::uint8_t> inUse(S, 255);
  ASSERT_EQ(host.loadSampleDataCuda(0, values.data(), sets.data(), inUse.data()), 0);
  const double weights[4] = {1, 1, 1, 1};
  ASSERT_EQ(host.loadWeightSetsCuda(0, weights), 0);
  // Rows 0 and 2 have relation 0 and every coefficient below is finite, which makes 0b0101 the
  // equality mask. The first candidate of each sample is expected to start with exactly these
  // rows.
  const std::int32_t relation[4] = {0, 1, 0, -1};
  const std::uint8_t bytes[4] = {};
  ASSERT_EQ(host.setRowFlagsCuda(0, relation, bytes, bytes), 0);
  Matrix& m = matrix();
  const Analysis& a = analysis();
  const int K = a.solveSlotCount, N = a.svdCacheCapacity, E = a.svdEntrySize;
  std::vector<double> model(4 * L, 1.0);
  std::memcpy(m.modelMatrix, model.data(), model.size() * 8);
  // The model matrix lies in front of rowFinite in the block. Poisoning begins at rowFinite so
  // that the coefficients just copied remain for the matrix preparation to read.
  const std::uint64_t modelEnd =
      reinterpret_cast<unsigned char*>(m.rowFinite) - static_cast<unsigned char*>(m.deviceBlock);
  std::memset(static_cast<unsigned char*>(m.deviceBlock) + modelEnd, gpusim::kPoison,
              matrixLayout(JobSizes{2, 3, 5, M, S, 4, 1, 4, L}).size - modelEnd);
  // The device record is poisoned only from pendingLock onwards. The part in front of it is still
  // needed by the kernels, and m is the separate host record, so the test's own pointers are
  // untouched.
  std::memset(reinterpret_cast<unsigned char*>(deviceMatrix()) + offsetof(Matrix, pendingLock), gpusim::kPoison,
              sizeof(Matrix) - offsetof(Matrix, pendingLock));
  const auto stream = host.context().matrixStreams[0];
  // The matrix preparation has to come first, since it replaces the poisoned row data from which
  // the starting candidates follow. Both launches use one stream, which keeps them in order and
  // lets a single wait cover both.
  launchPrepareMatrix(stream, host.context().deviceAnalysis, deviceMatrix(), 0, 0, 0, 0, -1);
  launchInitMatrix(LaunchDims{2, 3}, stream, host.context().deviceAnalysis, deviceMatrix());
  ASSERT_EQ(finishKernel(&stream, 0), 0);

  // Candidates are stored as M entries per sample, so i % M == 0 is a sample's first one. It alone
  // begins filled, at level 1 and first in the order; the other 23 are empty, with order -1.
  for (int i = 0; i < S * M; ++i) {
    const bool head = i % M == 0;
    ASSERT_EQ(m.candidateMask[i], head ? 0b0101u : 0u) << i;
    ASSERT_EQ(m.candidateOrder[i], head ? 0 : -1) << i;
    ASSERT_EQ(m.candidateLevel[i], head ? 1 : 0) << i;
  }
  for (int i = 0; i < S * L; ++i) ASSERT_EQ(m.bestFractions[i], -1.0);
  for (int i = 0; i < 4 * S; ++i) ASSERT_EQ(m.bestErrors[i], -1.0);
  for (int s = 0; s < S; ++s) {
    ASSERT_EQ(m.sampleFirstValidLevel[s], 0);
    ASSERT_EQ(m.sampleCandidateCount[s], 1);
    ASSERT_EQ(m.sampleNextCandidate[s], 0u);
  }
  // The lambda reads device memory afresh at each call, so the same check serves after both
  // resets. A free slot holds -1 in its numbers and indices but 0 in its mask and violations;
  // likewise a free queue or pending entry has tag -1 and key 0.
  const auto slotsFree = [&] {
    for (int i = 0; i < K * L; ++i) {
      if (m.slotRawFractions[i] != -1.0 || m.slotFractions[i] != -1.0) return false;
    }
    for (int i = 0; i < 4 * K; ++i)
      if (m.slotErrors[i] != -1.0) return false;
    for (int k = 0; k < K; ++k)
      if (m.slotSample[k] != -1 || m.slotSvdEntry[k] != -1 || m.slotLevel[k] != -1 || m.slotMask[k] != 0 ||
          m.slotViolations[k] != 0)
        return false;
    for (int q = 0; q < 2 * K; ++q)
      if (m.svdQueueTag[q] != -1 || m.svdQueueKey[q] != 0) return false;
    const Matrix& d = *deviceMatrix();
    for (int p = 0; p < kPendingCapacity; ++p)
      if (d.pendingKey[p] != 0 || d.pendingTag[p] != -1) return false;
    return d.pendingLock == 0 && d.pendingCount == 0;
  };
  EXPECT_TRUE(slotsFree());
  // The cache is checked apart from slotsFree because only initMatrix empties it; the end-of-pass
  // reset must leave its entries alone.
  for (int n = 0; n < N; ++n) {
    ASSERT_EQ(m.svdCacheTag[n], -1);
    ASSERT_EQ(m.svdCacheKey[n], 0u);
    ASSERT_EQ(m.svdCacheOrder[n], -1);
  }
  for (int i = 0; i < N * E; ++i) ASSERT_EQ(m.svdCacheData[i], 0.0);
  for (int c = 0; c < L; ++c) EXPECT_EQ(m.fractionSums[c], 0u);
  // This is a reference, so the second set of checks further down sees the counters as the later
  // kernel left them. After initMatrix the pending count equals S, 100, one starting candidate for
  // each sample.
  const SolveStatus& st = *m.status;
  EXPECT_EQ((std::vector<std::uint32_t>{st.pendingCandidates, st.slotsInUse, st.svdRequests, st.uniqueSvdRequests,
                                        st.svdCacheClaimed, st.svdCacheCount, st.samplesWithResult, st.samplesSummed}),
            (std::vector<std::uint32_t>{std::uint32_t(S), 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<std::uint32_t>(m.errorCaps, m.errorCaps + 5), (std::vector<std::uint32_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<std::uint64_t>(m.errorSums, m.errorSums + 5), std::vector<std::uint64_t>(5, 0));

  // A pass leaves its marks; the end-of-pass reset clears slots, queue,
  // pending list and the per-pass counters, and keeps everything else.
  m.status->slotsInUse = 4;
  m.status->svdRequests = 5;
  m.status->uniqueSvdRequests = 6;
  m.status->pendingCandidates = 9;
  m.status->samplesWithResult = 7;
  // The marks include the last elements of slotErrors and svdQueueKey, at 4 * K - 1 and 2 * K - 1,
  // so a reset loop that ends one element early leaves a mark behind.
  m.slotSample[0] = 3;
  m.slotErrors[4 * K - 1] = 2.0;
  m.svdQueueKey[2 * K - 1] = 5;
  m.candidateMask[1] = 0b11;
  m.bestFractions[0] = 0.5;
  m.svdCacheKey[0] = 8;
  deviceMatrix()->pendingCount = 3;
  deviceMatrix()->pendingTag[19] = 4;
  launchInitSolves(LaunchDims{2, 3}, stream, host.context().deviceAnalysis, deviceMatrix());
  ASSERT_EQ(finishKernel(&stream, 0), 0);
  EXPECT_TRUE(slotsFree());
  // The pending candidates (9) and the samples with a result (7) carry over between passes, while
  // the slot and request counters return to zero. Clearing the first two would lose the solve's
  // progress.
  EXPECT_EQ((std::vector<std::uint32_t>{st.pendingCandidates, st.slotsInUse, st.svdRequests, st.uniqueSvdRequests,
                                        st.samplesWithResult}),
            (std::vector<std::uint32_t>{9, 0, 0, 0, 7}));
  EXPECT_EQ(m.candidateMask[1], 0b11u);
  EXPECT_EQ(m.bestFractions[0], 0.5);
  EXPECT_EQ(m.svdCacheKey[0], 8u);
}

// On a device whose copies and fills land only when the stream ordering
// them gets there: copies on the default stream are not seen by kernels on
// the context's streams, nor copies on one of those streams by kernels on
// another; a stream-ordered copy reads its source when it lands.
TEST_F(Uploads, ALateDeviceReadsStaleBytesWhereNothingOrdersACopy) {
  // The timing has to be set before the preparation so that its own copies run late too.
  gpusim::setCopyTiming(gpusim::CopyTiming::whenReached);
  prepare(JobSizes{1, 1, 256, 24, 1, 3, 1, 3, 2});
  const gpurt::Stream context = host.context().analysisStream, slot = host.context().matrixStreams[0];
  // The kernel runs on the context's stream and only that stream is waited for. Copies queued
  // there earlier land before it, while copies on other streams stay pending, so the returned mask
  // tells which copy had arrived.
  const auto maskAfterPreparation = [&] {
    launchPrepareSamples(LaunchDims{1, 1}, context, host.context().deviceAnalysis);
    EXPECT_EQ(finishKernel(&context, 0), 0);
    return analysis().sampleRowMask[0];
  };
  // The block is zero: every row of the sample present.
  const double missingRow2[3] = {1, 2, NaN}, missingRow1[3] = {1, NaN, 3};
  ASSERT_EQ(gpurt::copyHostToDeviceAsync(analysis().sampleValues, missingRow2, sizeof missingRow2, 0),
            gpurt::kSuccess);
  EXPECT_EQ(maskAfterPreparation(), 0b111u) << "a copy on the default stream waits there";
  // Waiting for the whole device also drains the default stream. The NaN in row 2 now arrives and
  // the mask drops from 0b111 to 0b011.
  ASSERT_EQ(gpurt::synchronizeDevice(), gpurt::kSuccess);
  EXPECT_EQ(maskAfterPreparation(), 0b011u);

  ASSERT_EQ(gpurt::copyHostToDeviceAsync(analysis().sampleValues, missingRow1, sizeof missingRow1, slot),
            gpurt::kSuccess);
  EXPECT_EQ(maskAfterPreparation(), 0b011u) << "ordered on the slot's stream only";
  // Until this wait the kernel still saw the earlier sample, without row 2. Afterwards the new one
  // is in place, without row 1: 0b101.
  ASSERT_EQ(gpurt::synchronizeStream(slot), gpurt::kSuccess);
  EXPECT_EQ(maskAfterPreparation(), 0b101u);

  double source[3] = {1, 2, 3};
  ASSERT_EQ(gpurt::copyHostToDeviceAsync(analysis().sampleValues, source, sizeof source, context), gpurt::kSuccess);
  // Overwriting the source after the copy call changes what arrives, hence row 0 is missing in
  // 0b110. Code that queues a copy must keep its source alive and unchanged until the stream has
  // passed it.
  source[0] = NaN;
  EXPECT_EQ(maskAfterPreparation(), 0b110u) << "the source is read when the copy lands";
}

// Every call site whose copy or fill a kernel reads, on the late device: what
// its consumer (or, for an upload, anything after it) sees is what was sent.
TEST_F(Uploads, EveryCopyAndFillLandsBeforeTheKernelsThatReadIt) {
  // Four samples of three rows (row 1 counts in the error) and two weight
  // sets, the second with an infinite weight on row 2: the sample
  // preparation reads each upload.
  const JobSizes z{2, 2, 256, 2, 4, 3, 2, 3, 2};
  // The samples are chosen so that each depends on a different upload: sample 1 lacks row 2
  // through its value, sample 2 has complete values but uses the set with an infinite weight on
  // row 2, and sample 3 lacks row 1, the row in error. Sample 0 is the complete one.
  const double values[12] = {1, 2, 3, 1, 2, NaN, 1, 2, 3, 1, NaN, 3};
  const std::int16_t sets[4] = {0, 0, 1, 0};
  const std::uint8_t inUse[4] = {255, 255, 255, 255};
  const double weights[6] = {1, 1, 1, 1, 1, Inf};
  const std::int32_t relation[3] = {0, 1, 0};
  const std::uint8_t inError[3] = {0, 255, 0}, fitNorm[3] = {255, 255, 255};
  const auto start = [&](GpuHost& h) {
    gpusim::configure(gpusim::oneGoodDevice());
    gpusim::setCopyTiming(gpusim::CopyTiming::whenReached);
    ASSERT_EQ(h.prepareOnCuda(0, z), 0);
  };
  // Nothing here waits between the uploads, so their order on the late device rests on the uploads
  // themselves. The row flags come last because they launch the kernel that reads the rest.
  const auto uploadSamples = [&](GpuHost& h) {
    start(h);
    ASSERT_EQ(h.loadSampleDataCuda(0, values, sets, inUse), 0);
    ASSERT_EQ(h.loadWeightSetsCuda(0, weights), 0);
    ASSERT_EQ(h.setRowFlagsCuda(0, relation, inError, fitNorm), 0);
  };
  const auto bytesAre = [](const void* device, const void* sent, std::size_t n) {
    return std::memcmp(device, sent, n) == 0;
  };
  // The self-test's job through the bridge, solved with its model and then
  // with a coefficient of row 5 not finite.
  struct TwoSolves {
    std::array<double, 6> first{}, second{};
    std::uint64_t finiteRows = 0;
    int code = 0;
  };
  // Runs the same job twice on one prepared context, changing a single coefficient in between.
  // Stale bytes in the second solve would be those of the first matrix, so the row mask and
  // statistics reveal a copy that came too late. The timing is a parameter so that a late run can
  // be compared with one whose copies land at the call.
  const auto solveTwice = [](gpusim::CopyTiming timing, bool deviceLoop) {
    gpusim::configure(gpusim::oneGoodDevice());
    gpusim::setCopyTiming(timing);
    GpuBridge gpu;
    gpu.SETGPULAUNCHSIZES(128, 64);
    test::SolveJob job = test::selfTestJob();
    TwoSolves r;
    EXPECT_TRUE(test::prepareAndUpload(gpu, job));
    std::vector<double> means(std::size_t(job.columns));
    const auto solve = [&](std::array<double, 6>& statistics) {
      const int code =
          deviceLoop ? gpu.SOLVEMATRIXDYNONGPU(0, job.rows, job.columns, job.model, 0, 0, 0, 0, 0, statistics, means)
                     : gpu.SOLVEMATRIXONGPU(0, job.rows, job.columns, job.model, 0, 0, 0, 0, 0, statistics, means);
      // The first non-zero code is kept, so a second solve that succeeds cannot hide a failure of
      // the first.
      if (r.code == 0) r.code = code;
    };
    solve(r.first);
    // Element 4 of the column-major matrix is row 5 counted from one, which is bit 4 of the row
    // mask. With ten rows the expected mask is 0b1111101111.
    job.model[4] = NaN;  // row 5, column 1
    solve(r.second);
    // The mask lives in the device's record, so it has to be read before the release below.
    r.finiteRows = gpu.host().context().hostAnalysis->matrices[0]->finiteRowMask;
    gpu.RELEASEGPU();
    return r;
  };

  struct Site {
    const char* name;
    std::function<void()> check;
  };
  const std::vector<Site> sites = {
      {"the preparation's block fills and records",
       [&] {
         GpuHost h;
         start(h);
         const GpuContext& c = h.context();
         EXPECT_TRUE(bytesAre(c.deviceAnalysis, c.hostAnalysis, sizeof(Analysis)));
         EXPECT_TRUE(bytesAre(c.hostAnalysis->matrices[0], c.hostMatrices[0], sizeof(Matrix)));
         // The buffer is as long as both blocks together, so it is long enough for either
         // comparison below.
         const std::vector<unsigned char> zeros(matrixLayout(z).size + analysisLayout(z).size, 0);
         EXPECT_TRUE(bytesAre(c.hostAnalysis->deviceBlock, zeros.data(), analysisLayout(z).size));
         EXPECT_TRUE(bytesAre(c.hostMatrices[0]->deviceBlock, zeros.data(), matrixLayout(z).size));
         h.releaseCuda(0);
       }},
      {"a further matrix slot",
       [&] {
         GpuHost h;
         start(h);
         ASSERT_EQ(h.addMatrix(0), 1);
         const GpuContext& c = h.context();
         // Adding a matrix also puts a new pointer into the analysis record. Its device copy must
         // be sent again, or kernels would not find slot 1.
         EXPECT_TRUE(bytesAre(c.deviceAnalysis, c.hostAnalysis, sizeof(Analysis)));
         EXPECT_TRUE(bytesAre(c.hostAnalysis->matrices[1], c.hostMatrices[1], sizeof(Matrix)));
         const std::vector<unsigned char> zeros(matrixLayout(z).size, 0);
         EXPECT_TRUE(bytesAre(c.hostMatrices[1]->deviceBlock, zeros.data(), zeros.size()));
         h.releaseCuda(0);
       }},
      {"sample values and in-use flags, read by the sample preparation",
       [&] {
         GpuHost h;
         uploadSamples(h);
         const Analysis& a = *h.context().hostAnalysis;
         EXPECT_EQ(a.sampleRowMask[0], 0b111u);
         EXPECT_EQ(a.sampleRowMask[1], 0b011u);
         // The block starts as zeros, so a late in-use flag would read 0 here. The full mask of
         // sample 0 would appear even with stale zeros; it is sample 1's missing row that proves
         // the values arrived.
         EXPECT_EQ(a.sampleInUse[0], 1);
         h.releaseCuda(0);
       }},
      {"weight sets and the sample's set, read by the sample preparation",
       [&] {
         GpuHost h;
         uploadSamples(h);
         // Sample 2's values are all finite, so bit 2 can be lost only through element 5 of the
         // weights, set 1, row 2. That takes both the weights and the sample's set index; a stale
         // index of 0 would give 0b111.
         EXPECT_EQ(h.context().hostAnalysis->sampleRowMask[2], 0b011u);
         h.releaseCuda(0);
       }},
      {"row flags, read by the sample preparation",
       [&] {
         GpuHost h;
         uploadSamples(h);
         const Analysis& a = *h.context().hostAnalysis;
         EXPECT_EQ(a.sampleInUse[3], 0) << "its row in error is missing";
         // Sample 1 lacks row 2, which does not count in the error, so it stays in use. Together
         // with sample 3 this shows that the flag was read for the right row.
         EXPECT_EQ(a.sampleInUse[1], 1);
         const auto* relationBytes = reinterpret_cast<const std::uint8_t*>(a.rowRelation);
         EXPECT_EQ(std::vector<int>(relationBytes, relationBytes + 3), (std::vector<int>{0, 1, 0}));
         EXPECT_TRUE(bytesAre(a.rowInFitNorm, fitNorm, 3));
         h.releaseCuda(0);
       }},
      {"model information",
       [&] {
         GpuHost h;
         start(h);
         ASSERT_EQ(h.setModelInfoCuda(0, 343, 3, 1, 0, 1, 1e-5, 1e5, 1e-9, 0.0), 0);
         EXPECT_EQ(h.context().deviceAnalysis->metricVersion, 343);
         EXPECT_TRUE(bytesAre(h.context().deviceAnalysis, h.context().hostAnalysis, sizeof(Analysis)));
         h.releaseCuda(0);
       }},
      {"model arrays",
       [&] {
         GpuHost h;
         start(h);
         const double plane[3] = {1, 2, 3};
         const double* const planes[4] = {plane, plane, plane, plane};
         double pairs[26];
         for (int i = 0; i < 26; ++i) pairs[i] = i;
         ASSERT_EQ(h.setModelArraysCuda(0, 0.5, planes, pairs), 0);
         const Analysis& a = *h.context().hostAnalysis;
         EXPECT_EQ(h.context().deviceAnalysis->penaltyThreshold, 0.5);
         // Element 11 is the last of the 4 x 3 penalties, plane 3, row 2, so a copy cut short
         // would show here.
         EXPECT_EQ(a.rowPenalty[11], 3.0);
         EXPECT_TRUE(bytesAre(a.penaltyPairs, pairs, sizeof pairs));
         h.releaseCuda(0);
       }},
      {"rock-physics rows",
       [&] {
         GpuHost h;
         start(h);
         const std::int32_t reuss[4] = {0, 1, 2, -1};
         const std::int32_t* const tables[4] = {reuss, nullptr, nullptr, nullptr};
         const std::uint8_t solid[2] = {1, 1};
         ASSERT_EQ(h.setRockPhysicsRowsCuda(0, solid, tables), 0);
         const Analysis& a = *h.context().hostAnalysis;
         EXPECT_EQ(a.rockPhysicsRows->rows[0][2], 2);
         EXPECT_TRUE(bytesAre(a.columnIsSolid, solid, 2));
         h.releaseCuda(0);
       }},
      {"the solve's model matrix, read by the matrix preparation",
       [&] {
         const TwoSolves late = solveTwice(gpusim::CopyTiming::whenReached, false);
         const TwoSolves atCall = solveTwice(gpusim::CopyTiming::atCall, false);
         ASSERT_EQ(late.code, 0);
         EXPECT_EQ(late.finiteRows, 0b1111101111u) << "the second matrix's rows";
         // The statistics are compared for exact equality, not within a tolerance: copy timing may
         // change when bytes arrive, but not a single bit of the result. The comparison with the
         // expected statistics covers the first solve alone, since the second uses the altered
         // matrix.
         EXPECT_EQ(late.first, atCall.first);
         EXPECT_EQ(late.second, atCall.second);
         for (int i = 0; i < 5; ++i) EXPECT_NEAR(late.first[std::size_t(i)], fx::kExpectedStatistics[i], 1e-5) << i;
       }},
      {"the device-driven solve's matrix and its unfinished mark",
       [&] {
         const TwoSolves late = solveTwice(gpusim::CopyTiming::whenReached, true);
         // The reference is the host-driven solve with copies landing at the call, so this one
         // comparison demands that neither the device-driven loop nor the late copies change the
         // results.
         const TwoSolves hostDriven = solveTwice(gpusim::CopyTiming::atCall, false);
         ASSERT_EQ(late.code, 0);
         EXPECT_EQ(late.finiteRows, 0b1111101111u);
         EXPECT_EQ(late.first, hostDriven.first);
         EXPECT_EQ(late.second, hostDriven.second);
       }},
  };
  // Each check configures the device anew and so does not depend on the ones before it. A fatal
  // assertion inside a check leaves that lambda only; the loop goes on, and the trace names the
  // site in the failure message.
  for (const Site& site : sites) {
    SCOPED_TRACE(site.name);
    site.check();
    EXPECT_EQ(gpurt::lastError(), gpurt::kSuccess);
  }
}

}  // namespace
}  // namespace tx4::gpu
