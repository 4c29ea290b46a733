// On a machine with a usable NVIDIA GPU: the self-test problem through the
// real device passes on every usable device. Skipped without one.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gpu/DeviceChecks.h"
#include "gpu/DiagnosticModes.h"

namespace tx4 {
namespace {

TEST(GpuHardware, SelfTestProblemPassesOnEveryUsableDevice) {
  GpuBridge gpu;
  const std::int32_t count = gpu.COUNTUSABLEGPUS();
  if (count < 1) GTEST_SKIP() << "no usable CUDA device";
  std::vector<std::int32_t> info(std::size_t(count) * gpu::kDeviceInfoFields);
  const auto ok = std::make_unique<bool[]>(std::size_t(count));
  RUNCUDADIAGNOSTICS(gpu, count, info, std::span<bool>(ok.get(), std::size_t(count)));
  for (std::int32_t i = 0; i < count; ++i) EXPECT_TRUE(ok[std::size_t(i)]) << "device " << info[std::size_t(i) * 12];
}

}  // namespace
}  // namespace tx4
