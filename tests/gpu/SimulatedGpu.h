// Test support for the GPU host code on the simulated device.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/GpuHost.h"
#include "gpu/sim/SimulatedDevice.h"
#include "support/TestSupport.h"

namespace tx4::test {

// Each test starts on a platform of its own and leaves the simulator as the
// other test programs expect it: no runtime, no device.
class SimulatedGpu : public ::testing::Test {
 protected:
  void TearDown() override {
    gpusim::configure(gpusim::noRuntime());
    gpusim::setScheduler(gpusim::Scheduler::sequential);
  }
  static void expectNothingLive() {
    EXPECT_EQ(gpusim::liveAllocations(), 0u);
    EXPECT_EQ(gpusim::liveStreams(), 0u);
    EXPECT_EQ(gpusim::liveHostAllocations(), 0u);
  }
};

// A platform with good versions and the given devices.
inline gpusim::Platform platformWith(std::vector<gpusim::Device> devices, int driver = 13000, int runtime = 13000) {
  gpusim::Platform p;
  p.driverVersion = driver;
  p.runtimeVersion = runtime;
  p.devices = std::move(devices);
  return p;
}

// The self-test's job sizes: 13 samples, 2 weight sets, 10 rows, 4 columns at
// 128 x 64, and those of the "cudiag" check: 100, 1, 18, 6 at 256 x 48.
inline gpu::JobSizes selfTestSizes() { return gpu::JobSizes{128, 64, 256, 24, 13, 10, 2, 10, 4}; }
inline gpu::JobSizes cudiagSizes() { return gpu::JobSizes{256, 48, 256, 24, 100, 18, 1, 18, 6}; }

}  // namespace tx4::test
