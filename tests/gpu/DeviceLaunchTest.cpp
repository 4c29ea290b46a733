// Launches from device code on the simulated device, with kernels written
// here against the portability header: children of a device stream run
// after their launching grid in launch order, each with its own
// descendants; tail launches run after the grid and everything it launched;
// a bad configuration is a device-side launch error and runs nothing; so is
// a block above the kernel's own limit or a kernel whose stack the device
// has not reserved, which only the host's launches grow.
#include <gtest/gtest.h>

#include <cmath>

#include "gpu/SimulatedGpu.h"
#include "gpu/SolveJob.h"
#include "gpu/kernels/Launchers.h"
#include "gpu/kernels/Portability.h"
#include "gpu/kernels/SolveKernels.h"

namespace tx4 {
namespace {

// Each grid appends its mark once (thread 0 of block 0) to a shared log.
struct Trace {
  std::uint32_t count = 0;
  int marks[32] = {};
};

TX4_DEVICE void mark(Trace* t, int m) {
  if (gx::globalThread() != 0) return;
  const std::uint32_t at = gx::atomicAddU32(&t->count, 1u);
  if (at < 32) t->marks[at] = m;
}

TX4_KERNEL childTailKernel(Trace* t) { mark(t, 11); }

TX4_KERNEL childKernel(Trace* t, int m) {
  mark(t, m);
  if (m == 10 && gx::globalThread() == 0) TX4_TAIL_LAUNCH(childTailKernel, 1u, 1u, t);
}

TX4_KERNEL tailKernel(Trace* t, int m) { mark(t, m); }

// Marks 1, launches child 10 (which tail-launches 11), tails 30 and 31, then
// child 20; the children go into a device stream of their own.
TX4_KERNEL parentKernel(Trace* t) {
  mark(t, 1);
  if (gx::globalThread() != 0) return;
  gx::DeviceStream s = 0;
  if (gx::createDeviceStream(s) != 0) return;
  TX4_DEVICE_LAUNCH(childKernel, 2u, 3u, s, t, 10);
  TX4_TAIL_LAUNCH(tailKernel, 1u, 1u, t, 30);
  TX4_TAIL_LAUNCH(tailKernel, 1u, 1u, t, 31);
  TX4_DEVICE_LAUNCH(childKernel, 1u, 2u, s, t, 20);
  gx::destroyDeviceStream(s);
}

// A chain of passes: each pass tail-launches the next until none is left.
TX4_KERNEL passKernel(Trace* t, int pass) {
  mark(t, pass);
  if (gx::globalThread() == 0 && pass > 0) TX4_TAIL_LAUNCH(passKernel, 1u, 1u, t, pass - 1);
}

TX4_KERNEL badLaunchKernel(Trace* t) {
  if (gx::globalThread() != 0) return;
  TX4_DEVICE_LAUNCH(tailKernel, 1u, 100000u, gx::DeviceStream(0), t, 99);
  mark(t, gx::deviceLastError() != 0 ? 1 : 0);
  mark(t, gx::deviceLastError());  // cleared by the first read
}

// Launches of real kernels that the device must refuse (so their null
// records are never read): the best sums at 321 threads, whose registers
// allow 320; the 64-wide fraction solve, whose 1,024-byte frame is above the
// device's stack.
TX4_KERNEL refusedLaunchesKernel(Trace* t) {
  if (gx::globalThread() != 0) return;
  gpu::Analysis* a = nullptr;
  gpu::Matrix* m = nullptr;
  TX4_DEVICE_LAUNCH(gpu::computeBestSumsCuda_K, 1u, 321u, gx::DeviceStream(0), a, m);
  mark(t, gx::deviceLastError());
  TX4_DEVICE_LAUNCH(gpu::solveFractionsCuda_Fixed_K<64>, 1u, 1u, gx::DeviceStream(0), a, m);
  mark(t, gx::deviceLastError());
}

// Launches tailKernel from the device at `threads`.
TX4_KERNEL launchTailKernel(Trace* t, unsigned threads) {
  if (gx::globalThread() != 0) return;
  TX4_DEVICE_LAUNCH(tailKernel, 1u, threads, gx::DeviceStream(0), t, 40 + int(threads));
  mark(t, gx::deviceLastError());
}

class DeviceLaunches : public test::SimulatedGpu {
 protected:
  void SetUp() override { gpusim::configure(gpusim::oneGoodDevice()); }
  static std::vector<int> marks(const Trace& trace) {
    return std::vector<int>(trace.marks, trace.marks + std::min<std::uint32_t>(trace.count, 32));
  }
};

TEST_F(DeviceLaunches, ChildrenInLaunchOrderThenTails) {
  for (auto scheduler : {gpusim::Scheduler::sequential, gpusim::Scheduler::reversed, gpusim::Scheduler::pool}) {
    gpusim::configure(gpusim::oneGoodDevice());
    gpusim::setScheduler(scheduler, 3);
    Trace trace;
    Trace* t = &trace;
    TX4_LAUNCH(parentKernel, 4u, 2u, gpurt::Stream(0), t);
    EXPECT_EQ(marks(trace), (std::vector<int>{1, 10, 11, 20, 30, 31}));
  }
  const auto log = gpusim::launches();
  ASSERT_EQ(log.size(), 6u);
  const std::vector<std::string> kernels = {"parentKernel", "childKernel", "childTailKernel",
                                            "childKernel",  "tailKernel",  "tailKernel"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(log[i].kernel, kernels[i]);
    EXPECT_EQ(log[i].fromDevice, i > 0);
  }
  EXPECT_EQ(log[1].blocks, 2u);
  EXPECT_EQ(log[1].threads, 3u);
}

TEST_F(DeviceLaunches, TailChainRunsPassAfterPass) {
  Trace trace;
  Trace* t = &trace;
  TX4_LAUNCH(passKernel, 1u, 1u, gpurt::Stream(0), t, 5);
  EXPECT_EQ(marks(trace), (std::vector<int>{5, 4, 3, 2, 1, 0}));
}

TEST_F(DeviceLaunches, BadConfigurationIsADeviceLaunchError) {
  Trace trace;
  Trace* t = &trace;
  TX4_LAUNCH(badLaunchKernel, 1u, 1u, gpurt::Stream(0), t);
  EXPECT_EQ(marks(trace), (std::vector<int>{1, 0}));
  EXPECT_EQ(gpusim::launches().size(), 1u) << "nothing was launched from the device";
}

TEST_F(DeviceLaunches, BlocksAboveAKernelsLimitAreRefusedWithTheRuntimesError) {
  // From the host: the runtime's error, and nothing runs.
  gpu::launchSolveStep(gpu::SolveStep::computeBestSums, gpu::LaunchDims{1, 321}, 0, nullptr, nullptr);
  EXPECT_EQ(gpurt::lastError(), gpusim::kLaunchOutOfResources);
  EXPECT_STREQ(gpurt::errorText(gpusim::kLaunchOutOfResources), "simulated: too many resources requested for launch");
  ASSERT_EQ(gpusim::launches().size(), 1u);
  EXPECT_FALSE(gpusim::launches()[0].ran);

  // From the device: the launching thread's error, and nothing runs.
  gpusim::Device d = gpusim::oneGoodDevice().devices[0];
  d.stackSize = 512;
  gpusim::configure(test::platformWith({d}));
  Trace trace;
  Trace* t = &trace;
  TX4_LAUNCH(refusedLaunchesKernel, 1u, 1u, gpurt::Stream(0), t);
  EXPECT_EQ(marks(trace), (std::vector<int>{gpusim::kLaunchOutOfResources, gpusim::kLaunchOutOfResources}));
  EXPECT_EQ(gpusim::launches().size(), 1u);

  // A device whose limit for a kernel differs from the table's: up to the
  // limit the kernel runs, from either side; above it, it does not.
  d.kernelThreadLimits["tailKernel"] = 4;
  gpusim::configure(test::platformWith({d}));
  Trace limited;
  t = &limited;
  TX4_LAUNCH(tailKernel, 1u, 4u, gpurt::Stream(0), t, 4);
  EXPECT_EQ(gpurt::lastError(), gpurt::kSuccess);
  TX4_LAUNCH(tailKernel, 1u, 5u, gpurt::Stream(0), t, 5);
  EXPECT_EQ(gpurt::lastError(), gpusim::kLaunchOutOfResources);
  TX4_LAUNCH(launchTailKernel, 1u, 1u, gpurt::Stream(0), t, 4u);
  TX4_LAUNCH(launchTailKernel, 1u, 1u, gpurt::Stream(0), t, 5u);
  EXPECT_EQ(marks(limited), (std::vector<int>{4, 0, 44, gpusim::kLaunchOutOfResources}));
}

// The device-driven solve of a 10-wide job launches the 160-byte fraction
// solve from the device. Preparation reserves that stack; on a device whose
// stack is below it, the pass's decomposition and fraction solve are not
// launched: the loop says so and no sample gets a result.
TEST_F(DeviceLaunches, DeviceDrivenSolveRunsInTheStackThatPreparationReserved) {
  const test::SolveJob job = test::selfTestJob();
  struct Run {
    std::int32_t code = 0;
    std::vector<double> statistics = std::vector<double>(6);
    std::vector<std::string> lines;
  };
  const auto solve = [&](bool undoTheReservation) {
    gpusim::Device d = gpusim::oneGoodDevice().devices[0];
    d.stackSize = 64;
    gpusim::configure(test::platformWith({d}));
    GpuBridge gpu;
    gpu.SETGPULAUNCHSIZES(128, 64);
    EXPECT_TRUE(test::prepareAndUpload(gpu, job));
    EXPECT_EQ(gpusim::deviceStackSize(0), 176u);
    if (undoTheReservation) {
      EXPECT_EQ(gpurt::setStackSize(64), gpurt::kSuccess);
    }
    Run r;
    std::vector<double> means(std::size_t(job.columns));
    test::RecordCapture capture;
    r.code = gpu.SOLVEMATRIXDYNONGPU(0, job.rows, job.columns, job.model, 0, 0, 0, 0, 0, r.statistics, means);
    r.lines = capture.lines();
    gpu.RELEASEGPU();
    return r;
  };
  const Run reserved = solve(false);
  EXPECT_EQ(reserved.code, 0);
  EXPECT_TRUE(reserved.lines.empty());
  EXPECT_NEAR(reserved.statistics[1], 169.22482, 1e-4);  // the self-test's mean error
  const Run undone = solve(true);
  EXPECT_EQ(undone.lines, std::vector<std::string>{"Loop 1 failed"});
  EXPECT_TRUE(std::isnan(undone.statistics[1]));
}

// A failed reservation is a failed preparation step: nothing stays
// allocated, nothing is printed, and the job goes to the CPU.
TEST_F(DeviceLaunches, AFailedStackReservationFailsThePreparation) {
  gpusim::Device d = gpusim::oneGoodDevice().devices[0];
  d.stackSize = 64;
  gpusim::configure(test::platformWith({d}));
  gpusim::failCall(gpusim::Call::setStackSize, 1);
  gpu::GpuHost host;
  test::RecordCapture capture;
  EXPECT_EQ(host.prepareOnCuda(0, test::selfTestSizes()), -213004);
  EXPECT_TRUE(capture.lines().empty());
  expectNothingLive();
  EXPECT_EQ(gpurt::lastError(), gpurt::kSuccess);
  gpusim::failCall(gpusim::Call::setStackSize, 1);
  GpuBridge gpu;
  EXPECT_FALSE(gpu.PREPAREGPUONDEVICE(0, 13, 2, 10, 4));
  EXPECT_FALSE(gpu.ISGPUREADY());
  expectNothingLive();
}

}  // namespace
}  // namespace tx4
