// What the CUDA 13 runtime answers on a machine without a driver. The same
// checks run against the real runtime (the cuda build's tests) and against
// the simulator's "no driver" platform, which keeps the simulator honest.
#pragma once

#include <gtest/gtest.h>

#include "gpu/GpuRuntime.h"

namespace tx4::test {

inline void expectNoDriverAnswers() {
  int driver = -5, runtime = -5, count = -5;
  EXPECT_EQ(gpurt::driverVersion(driver), gpurt::kSuccess);
  EXPECT_EQ(driver, 0);
  EXPECT_EQ(gpurt::runtimeVersion(runtime), gpurt::kSuccess);
  EXPECT_EQ(runtime, 13000);
  EXPECT_NE(gpurt::deviceCount(count), gpurt::kSuccess);
  EXPECT_EQ(count, -5) << "a failed count leaves its output alone";
  // The error stays: reading it does not clear it.
  const gpurt::Error pending = gpurt::lastError();
  EXPECT_NE(pending, gpurt::kSuccess);
  EXPECT_EQ(gpurt::lastError(), pending);
  gpurt::DeviceProperties properties;
  EXPECT_NE(gpurt::deviceProperties(properties, 0), gpurt::kSuccess);
  unsigned flags = 9;
  EXPECT_NE(gpurt::getDeviceFlags(flags), gpurt::kSuccess);
  EXPECT_EQ(flags, 9u);
  std::uint64_t freeBytes = 7, totalBytes = 7;
  EXPECT_NE(gpurt::memoryInfo(freeBytes, totalBytes), gpurt::kSuccess);
  EXPECT_EQ(freeBytes, 7u);
  void* address = nullptr;
  EXPECT_NE(gpurt::allocate(&address, 8), gpurt::kSuccess);
  EXPECT_EQ(address, nullptr);
  gpurt::Stream stream = 0;
  EXPECT_NE(gpurt::createStream(stream), gpurt::kSuccess);
  EXPECT_EQ(stream, 0u);
  EXPECT_EQ(gpurt::lastError(), pending);
}

}  // namespace tx4::test
