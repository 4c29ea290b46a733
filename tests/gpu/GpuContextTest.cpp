// The GPU context on the simulated device: its whole life, nothing left
// allocated after a release or after a failure injected at any step, and the
// code every failure raises.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "gpu/DeviceChecks.h"
#include "gpu/GpuHost.h"
#include "gpu/SimulatedGpu.h"

namespace tx4::gpu {
namespace {

using gpusim::Call;
using test::platformWith;
using test::RecordCapture;

class GpuContextTest : public test::SimulatedGpu {
 protected:
  void SetUp() override { gpusim::configure(gpusim::oneGoodDevice()); }
};

bool allBytes(const void* p, std::size_t n, unsigned char value) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != value) return false;
  return true;
}

TEST_F(GpuContextTest, PreparedContextHoldsZeroedRecordsAndIsReleasedWhole) {
  GpuHost host;
  const JobSizes z = test::selfTestSizes();
  ASSERT_EQ(host.prepareOnCuda(0, z), 0);
  const GpuContext& c = host.context();
  EXPECT_EQ(c.device, 0);
  ASSERT_NE(c.hostAnalysis, nullptr);
  ASSERT_NE(c.hostMatrices[0], nullptr);
  EXPECT_EQ(c.hostMatrices[1], nullptr);
  EXPECT_NE(c.matrixStreams[0], 0u);
  EXPECT_NE(c.analysisStream, 0u);
  // Two records and two blocks on the device, two streams.
  EXPECT_EQ(gpusim::liveAllocations(), 4u);
  EXPECT_EQ(gpusim::liveStreams(), 2u);

  const Analysis& a = *c.hostAnalysis;
  EXPECT_EQ(a.solveSlotCount, 13);
  EXPECT_EQ(a.svdQueueCapacity, 26);
  EXPECT_EQ(a.svdEntrySize, 60);
  EXPECT_EQ(a.matrixSize, 40);
  EXPECT_EQ(a.enforceLevelLimit, -1);
  EXPECT_EQ(a.squareWithinTolerance, 1);
  EXPECT_EQ(a.conditionLimit, 1e30);
  // The blocks were poisoned when allocated and are zero now; the device
  // copies of the records match the host copies.
  EXPECT_TRUE(allBytes(a.deviceBlock, analysisLayout(z).size, 0));
  EXPECT_TRUE(allBytes(c.hostMatrices[0]->deviceBlock, matrixLayout(z).size, 0));
  EXPECT_EQ(std::memcmp(c.deviceAnalysis, c.hostAnalysis, sizeof(Analysis)), 0);
  EXPECT_EQ(std::memcmp(a.matrices[0], c.hostMatrices[0], sizeof(Matrix)), 0);
  EXPECT_EQ(reinterpret_cast<void*>(c.hostMatrices[0]->status), c.hostMatrices[0]->deviceBlock);
  EXPECT_EQ(c.hostMatrices[0]->traceSample, -1);
  EXPECT_EQ(c.hostMatrices[0]->hsKLowerTerm, -1.0);

  EXPECT_EQ(host.releaseCuda(0), 0);
  EXPECT_EQ(host.context().device, -1);
  EXPECT_EQ(host.context().hostAnalysis, nullptr);
  expectNothingLive();
  EXPECT_EQ(gpurt::lastError(), gpurt::kSuccess);

  // A second release (and a release of a free context) makes no runtime call.
  int before = 0, after = 0;
  for (int call = 0; call < int(Call::count); ++call) before += gpusim::calls(Call(call));
  EXPECT_EQ(host.releaseCuda(0), 0);
  EXPECT_EQ(host.releaseCuda(3), 0);
  for (int call = 0; call < int(Call::count); ++call) after += gpusim::calls(Call(call));
  EXPECT_EQ(after, before);
  // And the context can be prepared again.
  EXPECT_EQ(host.prepareAnyCuda(z), 0);
  host.releaseCuda(0);
}

// Every runtime step of a preparation, made to fail in turn (or to throw):
// the preparation reports -213004 (or goes on after a harmless failure),
// nothing stays allocated, the context is free, no error is left pending,
// and the next preparation works.
TEST_F(GpuContextTest, FailureAtAnyStepOfAPreparationLeavesNothingBehind) {
  const JobSizes z = test::selfTestSizes();
  struct Step {
    Call call;
    int calls;  // how many such calls a successful preparation makes
  };
  GpuHost probe;
  std::vector<int> counts(int(Call::count));
  for (int call = 0; call < int(Call::count); ++call) counts[call] = gpusim::calls(Call(call));
  ASSERT_EQ(probe.prepareOnCuda(0, z), 0);
  std::vector<Step> steps;
  for (Call call : {Call::allocate, Call::fill, Call::copyHostToDevice, Call::synchronizeDevice, Call::createStream,
                    Call::allocateHost, Call::getDevice, Call::setDevice, Call::memoryInfo, Call::deviceProperties})
    steps.push_back(Step{call, gpusim::calls(call) - counts[int(call)]});
  probe.releaseCuda(0);
  for (const Step& s : steps) ASSERT_GT(s.calls, 0) << int(s.call);

  // In both copy timings: with late copies, what a failed preparation frees
  // may still have a copy or fill queued for it.
  for (const Step& s : steps) {
    for (int nth = 1; nth <= s.calls; ++nth) {
      for (const auto& [throws, timing] : {std::pair{false, gpusim::CopyTiming::atCall},
                                           std::pair{true, gpusim::CopyTiming::atCall},
                                           std::pair{false, gpusim::CopyTiming::whenReached}}) {
        gpusim::configure(gpusim::oneGoodDevice());
        gpusim::setCopyTiming(timing);
        if (throws) gpusim::throwAt(s.call, nth);
        else gpusim::failCall(s.call, nth);
        GpuHost host;
        const int code = host.prepareOnCuda(0, z);
        const std::string where = "call " + std::to_string(int(s.call)) + " #" + std::to_string(nth) +
                                  (throws ? " throws" : " fails") +
                                  (timing == gpusim::CopyTiming::whenReached ? " (late copies)" : "");
        if (code == 0) {
          // A failure the preparation can go on after (reading the current
          // device): it must not be left pending.
          EXPECT_EQ(gpurt::lastError(), gpurt::kSuccess) << where;
          host.releaseCuda(0);
        }
        EXPECT_TRUE(code == 0 || code == -213004 || code == -213999) << where << ": " << code;
        EXPECT_EQ(host.context().device, -1) << where;
        EXPECT_EQ(gpusim::liveAllocations(), 0u) << where;
        EXPECT_EQ(gpusim::liveStreams(), 0u) << where;
        EXPECT_EQ(gpusim::liveHostAllocations(), 0u) << where;
        EXPECT_EQ(gpurt::lastError(), gpurt::kSuccess) << where;
        EXPECT_EQ(host.prepareOnCuda(0, z), 0) << where;
        host.releaseCuda(0);
        EXPECT_EQ(gpusim::freesWithPendingWrites(), 0u) << where;
      }
    }
  }
}

// With copies that land when their stream gets there, a release still
// frees nothing that the empty images it writes over the device records (or
// anything queued before) have yet to reach: the device is not broken
// afterwards and the context can be prepared again.
TEST_F(GpuContextTest, ReleaseFreesNothingAQueuedCopyStillWrites) {
  gpusim::setCopyTiming(gpusim::CopyTiming::whenReached);
  const JobSizes z = test::selfTestSizes();
  GpuHost host;
  ASSERT_EQ(host.prepareOnCuda(0, z), 0);
  ASSERT_EQ(host.addMatrix(0), 1);
  EXPECT_EQ(host.releaseMatrix(0, 1, true), 0);
  EXPECT_EQ(gpusim::freesWithPendingWrites(), 0u) << "releaseMatrix";
  EXPECT_EQ(host.releaseCuda(0), 0);
  EXPECT_EQ(gpusim::freesWithPendingWrites(), 0u) << "releaseCuda";
  expectNothingLive();
  EXPECT_EQ(gpurt::synchronizeDevice(), gpurt::kSuccess);
  EXPECT_EQ(host.prepareOnCuda(0, z), 0);
  host.releaseCuda(0);
  EXPECT_EQ(gpusim::freesWithPendingWrites(), 0u);
}

// A release whose wait before a free fails (or whose free fails) keeps what
// it could not free; the next release, or the next preparation, frees it.
TEST_F(GpuContextTest, AFailedFreeOfAReleaseIsRetriedWithoutALeak) {
  const JobSizes z = test::selfTestSizes();
  int frees = 0;
  {
    GpuHost probe;
    ASSERT_EQ(probe.prepareOnCuda(0, z), 0);
    ASSERT_EQ(probe.addMatrix(0), 1);
    const int before = gpusim::calls(Call::release);
    probe.releaseCuda(0);
    frees = gpusim::calls(Call::release) - before;
  }
  ASSERT_GT(frees, 2);
  for (const Call call : {Call::synchronizeDevice, Call::release}) {
    for (int nth = 1; nth <= frees; ++nth) {
      for (const bool retryByPreparation : {false, true}) {
        gpusim::configure(gpusim::oneGoodDevice());
        const std::string where = std::string(call == Call::release ? "free" : "wait") + " #" + std::to_string(nth) +
                                  (retryByPreparation ? ", then a preparation" : ", then a release");
        GpuHost host;
        ASSERT_EQ(host.prepareOnCuda(0, z), 0) << where;
        ASSERT_EQ(host.addMatrix(0), 1) << where;
        gpusim::failCall(call, nth);
        host.releaseCuda(0);
        EXPECT_GT(gpusim::liveAllocations(), 0u) << where << ": the failed free's block is held";
        if (retryByPreparation) {
          EXPECT_EQ(host.prepareOnCuda(0, z), 0) << where;
          EXPECT_EQ(host.addMatrix(0), 1) << where;
        }
        host.releaseCuda(0);
        EXPECT_EQ(gpusim::liveAllocations(), 0u) << where;
        EXPECT_EQ(gpusim::liveStreams(), 0u) << where;
        EXPECT_EQ(gpusim::liveHostAllocations(), 0u) << where;
        gpurt::lastError();
      }
    }
  }
}

TEST_F(GpuContextTest, PreparationCodes) {
  const JobSizes z = test::selfTestSizes();
  GpuHost host;
  EXPECT_EQ(host.prepareOnCuda(-1, z), -213001);
  EXPECT_EQ(host.prepareOnCuda(1, z), -213004);  // no such device
  ASSERT_EQ(host.prepareAnyCuda(z), 0);
  EXPECT_EQ(host.prepareOnCuda(0, z), -213002);
  EXPECT_EQ(host.prepareAnyCuda(z), -214001);
  host.releaseCuda(0);

  gpusim::configure(gpusim::noDriver());
  EXPECT_EQ(host.prepareAnyCuda(z), -214002);
  gpusim::configure(gpusim::noRuntime());
  EXPECT_EQ(host.prepareAnyCuda(z), -214002);
  gpusim::Device full;
  full.reservedMemory = full.totalMemory;
  gpusim::configure(platformWith({full}));
  EXPECT_EQ(host.prepareAnyCuda(z), -214003);
  EXPECT_EQ(host.prepareOnCuda(0, z), -213004);
  gpusim::configure(gpusim::oneGoodDevice());
  gpusim::throwAt(Call::deviceCount, 1);
  EXPECT_EQ(host.prepareAnyCuda(z), -214999);
  expectNothingLive();
}

// The first device fails during its preparation, the second is prepared,
// and the failure of the first is not held against the second's uploads.
TEST_F(GpuContextTest, SecondDeviceTakesTheJobWhenTheFirstFails) {
  gpusim::configure(platformWith({gpusim::Device{}, gpusim::Device{}}));
  gpusim::failCall(Call::createStream, 1);  // slot 0's stream on device 0
  GpuHost host;
  const JobSizes z = test::selfTestSizes();
  ASSERT_EQ(host.prepareAnyCuda(z), 0);
  EXPECT_EQ(host.context().device, 1);
  const std::int32_t relation[10] = {};
  const std::uint8_t flags[10] = {};
  EXPECT_EQ(host.setRowFlagsCuda(0, relation, flags, flags), 0);
  host.releaseCuda(0);
  expectNothingLive();
}

TEST_F(GpuContextTest, MatrixSlots) {
  GpuHost host;
  EXPECT_EQ(host.addMatrix(0), -215001);
  ASSERT_EQ(host.prepareOnCuda(0, test::selfTestSizes()), 0);
  EXPECT_EQ(host.addMatrix(1), -215001);
  for (int slot = 1; slot < kMatrixSlots; ++slot) EXPECT_EQ(host.addMatrix(0), slot);
  EXPECT_EQ(host.addMatrix(0), -215002);
  EXPECT_EQ(host.releaseMatrix(0, 2, true), 0);
  EXPECT_EQ(host.context().hostAnalysis->matrices[2], nullptr);
  EXPECT_EQ(host.context().deviceAnalysis->matrices[2], nullptr) << "re-uploaded";
  gpusim::failCall(Call::createStream, 1);
  EXPECT_EQ(host.addMatrix(0), -215003);
  EXPECT_EQ(host.context().hostMatrices[2], nullptr);
  gpusim::throwAt(Call::allocateHost, 1);
  EXPECT_EQ(host.addMatrix(0), -215003);
  EXPECT_EQ(host.releaseMatrix(0, 7, false), 0);
  EXPECT_EQ(host.releaseMatrix(0, -1, false), 0);
  host.releaseCuda(0);
  expectNothingLive();
}

TEST_F(GpuContextTest, WrapperCodes) {
  void* p = nullptr;
  double buffer[4] = {};
  EXPECT_EQ(deviceAlloc(0, 0, &p), -203001);
  EXPECT_EQ(deviceAlloc(0, 8, nullptr), -203001);
  gpusim::failCall(Call::allocate, 1);
  EXPECT_EQ(deviceAlloc(0, 8, &p), -203002);
  gpusim::throwAt(Call::allocate, 1);
  EXPECT_EQ(deviceAlloc(0, 8, &p), -203999);
  EXPECT_EQ(deviceAlloc(3, 8, &p), -201001);
  EXPECT_EQ(ensureDevice(3), -201001);
  EXPECT_EQ(ensureDevice(-1), 0);
  ASSERT_EQ(deviceAlloc(0, 32, &p), 0);

  EXPECT_EQ(copyToDevice(0, p, buffer, 0, 32, 0), -209001);
  EXPECT_EQ(copyToDevice(0, p, buffer, 40, 32, 0), -209001);
  EXPECT_EQ(copyToDevice(0, nullptr, buffer, 8, 32, 0), -209001);
  EXPECT_EQ(copyToDevice(0, p, nullptr, 8, 32, 0), -209001);
  gpusim::failCall(Call::copyHostToDevice, 1);
  EXPECT_EQ(copyToDevice(0, p, buffer, 32, 32, 0), -209002);
  EXPECT_EQ(copyToDevice(0, p, buffer, 32, 32, 0), 0);
  EXPECT_EQ(copyFromDevice(0, buffer, p, 32, 16), -210001) << "capacity below the size";
  gpusim::failCall(Call::copyDeviceToHost, 1);
  EXPECT_EQ(copyFromDevice(0, buffer, p, 32, 32), -20010);
  gpusim::throwAt(Call::copyDeviceToHost, 1);
  EXPECT_EQ(copyFromDevice(0, buffer, p, 32, 32), -210999);

  void* stranger = buffer;
  EXPECT_EQ(deviceFree(0, &stranger), -204001);
  EXPECT_EQ(stranger, static_cast<void*>(buffer)) << "the address stays";
  gpusim::failCall(Call::synchronizeDevice, 1);
  EXPECT_EQ(deviceFree(0, &p), -204001) << "no free without the wait";
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(gpusim::liveAllocations(), 1u);
  EXPECT_EQ(deviceFree(0, &p), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(deviceFree(0, &p), 0);
  EXPECT_EQ(deviceFree(0, nullptr), 0);
  gpurt::lastError();

  Analysis* a = nullptr;
  Matrix* m = nullptr;
  EXPECT_EQ(createAnalysis(nullptr, 0, test::selfTestSizes()), -206001);
  EXPECT_EQ(createMatrix(nullptr, 0, test::selfTestSizes()), -208001);
  gpusim::failCall(Call::allocateHost, 1);
  EXPECT_EQ(createAnalysis(&a, 0, test::selfTestSizes()), -206002);
  gpusim::failCall(Call::allocateHost, 1);
  EXPECT_EQ(createMatrix(&m, 0, test::selfTestSizes()), -208002);
  gpusim::failCall(Call::allocate, 1);
  EXPECT_EQ(createAnalysis(&a, 0, test::selfTestSizes()), -203002);
  EXPECT_EQ(a, nullptr);
  gpusim::failCall(Call::fill, 1);
  EXPECT_EQ(createMatrix(&m, 0, test::selfTestSizes()), -208003) << "a block that cannot be cleared";
  EXPECT_EQ(m, nullptr);
  gpusim::throwAt(Call::allocateHost, 1);
  EXPECT_EQ(createAnalysis(&a, 0, test::selfTestSizes()), -206999);
  gpurt::lastError();
  expectNothingLive();
}

// An exception escaping a function becomes its own -xxx999 code; what was
// allocated before it is taken apart.
TEST_F(GpuContextTest, EscapingExceptionsGiveTheFunctionsCodes) {
  const JobSizes z = test::selfTestSizes();
  struct Case {
    const char* name;
    Call call;
    int nth;  // counted from a prepared context
    std::function<int(GpuHost&)> run;
    int code;
  };
  const double* const planes[4] = {};
  const std::vector<Case> cases = {
      {"deviceFree", Call::release, 1,
       [](GpuHost& h) {
         void* p = h.context().hostAnalysis->matrices[0];
         return deviceFree(0, &p);
       },
       -204999},
      {"createMatrix", Call::allocateHost, 1,
       [&](GpuHost&) {
         Matrix* m = nullptr;
         return createMatrix(&m, 0, z);
       },
       -208999},
      {"addMatrix", Call::createStream, 1, [](GpuHost& h) { return h.addMatrix(0); }, -215999},
      {"setModelArraysCuda", Call::allocateHost, 1,
       [&](GpuHost& h) { return h.setModelArraysCuda(0, 0.0, planes, nullptr); }, -219999},
      {"releaseMatrix", Call::destroyStream, 1, [](GpuHost& h) { return h.releaseMatrix(0, 0, false); }, -225999},
      {"releaseCuda", Call::destroyStream, 2, [](GpuHost& h) { return h.releaseCuda(0); }, -226999},
  };
  for (const Case& c : cases) {
    gpusim::configure(gpusim::oneGoodDevice());
    GpuHost host;
    ASSERT_EQ(host.prepareOnCuda(0, z), 0);
    gpusim::throwAt(c.call, c.nth);
    EXPECT_EQ(c.run(host), c.code) << c.name;
    EXPECT_EQ(gpusim::liveHostAllocations(), std::size_t(host.context().hostAnalysis ? 1 : 0) +
                                                 std::size_t(host.context().hostMatrices[0] ? 1 : 0) +
                                                 std::size_t(host.context().hostMatrices[1] ? 1 : 0))
        << c.name;
  }
  // The preparation's own steps, and the device check.
  gpusim::configure(gpusim::oneGoodDevice());
  gpusim::throwAt(Call::createStream, 2);  // the context's stream
  GpuHost host;
  EXPECT_EQ(host.prepareOnCuda(0, z), -213999);
  expectNothingLive();
  gpusim::throwAt(Call::deviceCount, 1);
  RecordCapture quiet;
  EXPECT_EQ(checkCudaDevices(), -227999);
}

TEST_F(GpuContextTest, FinishKernelReportsAPendingErrorThenWaits) {
  GpuHost host;
  ASSERT_EQ(host.prepareOnCuda(0, test::selfTestSizes()), 0);
  const GpuContext& c = host.context();
  {
    // A launch with more threads per block than the device has.
    launchInitSolves(LaunchDims{1, 4096}, c.matrixStreams[0], c.deviceAnalysis, c.hostAnalysis->matrices[0]);
    RecordCapture capture;
    EXPECT_EQ(finishKernel(&c.matrixStreams[0], 0), -202001);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{std::string("*** finishKernel fail pre: ") +
                                                        gpurt::errorText(gpusim::kInvalidConfiguration)});
  }
  EXPECT_EQ(finishKernel(&c.matrixStreams[0], 0), 0) << "a launch error is not permanent";
  const gpurt::Stream unknown = 0x99;
  EXPECT_EQ(finishKernel(&unknown, 0), -202002);
  gpurt::lastError();
  EXPECT_EQ(finishKernel(nullptr, 0), 0);
  // A kernel that fails while running breaks the device for good.
  gpusim::faultKernel("initSolvesCuda_K", 1);
  launchInitSolves(LaunchDims{1, 1}, c.matrixStreams[0], c.deviceAnalysis, c.hostAnalysis->matrices[0]);
  EXPECT_EQ(finishKernel(&c.matrixStreams[0], 0), -202002);
  EXPECT_LT(finishKernel(&c.matrixStreams[0], 0), 0);
  EXPECT_NE(gpurt::lastError(), gpurt::kSuccess);
  host.releaseCuda(0);
}

}  // namespace
}  // namespace tx4::gpu
