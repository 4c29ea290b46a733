// Launches from device code on the simulated device, with kernels written
// here against the portability header: children of a device stream run
// after their launching grid in launch order, each with its own
// descendants; tail launches run after the grid and everything it launched;
// a bad configuration is a device-side launch error and runs nothing.
#include <gtest/gtest.h>

#include "gpu/SimulatedGpu.h"
#include "gpu/kernels/Launchers.h"
#include "gpu/kernels/Portability.h"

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

}  // namespace
}  // namespace tx4
