// On a machine with a usable NVIDIA GPU: the launch limits each device
// reports for this build's kernels. On compute capability 7.5 they are the
// simulated device's table (the best sums' registers allow 320 threads per
// block; the fraction solve's frame is 16 bytes per work-vector entry); on
// every device the fit test takes a block at the tightest kernel's limit and
// refuses one thread more, and the stack reserved for launches from the
// device covers the largest frame launched there. Skipped without a device.
#include <gtest/gtest.h>

#include <string>

#include "gpu/DeviceChecks.h"
#include "gpu/GpuBridge.h"
#include "gpu/GpuRuntime.h"
#include "gpu/kernels/Launchers.h"

namespace tx4 {
namespace {

TEST(GpuHardware, KernelLaunchLimitsOfEveryUsableDevice) {
  {
    GpuBridge probe;
    if (probe.COUNTUSABLEGPUS() < 1) GTEST_SKIP() << "no usable CUDA device";
  }
  int count = 0;
  ASSERT_EQ(gpurt::deviceCount(count), gpurt::kSuccess);
  for (int d = 0; d < count; ++d) {
    gpurt::DeviceProperties p;
    if (gpurt::deviceProperties(p, d) != gpurt::kSuccess) continue;
    ASSERT_EQ(gpurt::setDevice(d), gpurt::kSuccess);
    for (int variant : {8, 10, 12, 15, 20, 30, 40, 50, 64}) {
      SCOPED_TRACE("device " + std::to_string(d) + ", width " + std::to_string(variant));
      gpu::LaunchLimits limits;
      ASSERT_EQ(gpu::launchLimits(variant, limits), gpurt::kSuccess);
      EXPECT_GE(limits.gridThreads, 32u);
      EXPECT_LE(limits.gridThreads, unsigned(p.maxThreadsPerBlock));
      if (p.major == 7 && p.minor == 5) {
        EXPECT_EQ(limits.gridThreads, 288u);
        EXPECT_EQ(limits.sampleThreads, 1024u);
        EXPECT_EQ(limits.deviceLaunchStack, 16u * unsigned(variant));
      }
      const int rows = variant < 64 ? variant : 63;
      const gpu::JobSizes at{1, int(limits.gridThreads), 256, 24, 100, rows, 1, rows, 4};
      gpu::JobSizes above = at;
      above.threadsPerBlock += 1;
      EXPECT_TRUE(gpu::deviceFitsCuda(d, at));
      EXPECT_FALSE(gpu::deviceFitsCuda(d, above));
      ASSERT_EQ(gpu::reserveDeviceLaunchStack(at), gpurt::kSuccess);
      std::size_t stack = 0;
      ASSERT_EQ(gpurt::stackSize(stack), gpurt::kSuccess);
      EXPECT_GE(stack, limits.deviceLaunchStack);
    }
  }
}

}  // namespace
}  // namespace tx4
