// On a machine with a usable NVIDIA GPU: the device-driven loop gives the
// host-driven loop's results bit for bit on the real device, with chains of
// more than a hundred tail-launched pass controllers (one thread per launch,
// six solve slots per pass). Skipped without a device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/SolveJob.h"

namespace tx4 {
namespace {

struct Results {
  std::int32_t code = 0;
  std::vector<double> statistics = std::vector<double>(6, 0.0), means, fractions, errors;
};

Results solve(const test::SolveJob& j, int blocks, int threads, bool deviceLoop) {
  Results r;
  GpuBridge gpu;
  gpu.SETGPULAUNCHSIZES(blocks, threads);
  if (!test::prepareAndUpload(gpu, j)) {
    r.code = -1;
    return r;
  }
  r.means.assign(std::size_t(j.columns), 0.0);
  r.code = deviceLoop ? gpu.SOLVEMATRIXDYNONGPU(0, j.rows, j.columns, j.model, 0, 0, 0, 0, 0, r.statistics, r.means)
                      : gpu.SOLVEMATRIXONGPU(0, j.rows, j.columns, j.model, 0, 0, 0, 0, 0, r.statistics, r.means);
  const int S = j.sampleCount();
  r.fractions.assign(std::size_t(S) * std::size_t(j.columns), 0.0);
  gpu.DOWNLOADFRACTIONSFROMGPU(0, j.columns, S, r.fractions);
  r.errors.assign(std::size_t(S) * 4, 0.0);
  gpu.DOWNLOADSAMPLEERRORSFROMGPU(0, S, r.errors);
  gpu.RELEASEGPU();
  return r;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(GpuHardware, DeviceLoopMatchesTheHostLoopOverLongChains) {
  {
    GpuBridge probe;
    if (probe.COUNTUSABLEGPUS() < 1) GTEST_SKIP() << "no usable CUDA device";
  }
  struct Case {
    int samples, blocks, threads;
  };
  for (const Case c : {Case{13, 128, 64}, Case{100, 256, 48}, Case{100, 2, 3}, Case{600, 1, 1}}) {
    SCOPED_TRACE(std::to_string(c.samples) + " samples at " + std::to_string(c.blocks) + " x " +
                 std::to_string(c.threads));
    const test::SolveJob job = c.samples == 13 ? test::selfTestJob() : test::selfTestJob(c.samples, 10);
    const Results host = solve(job, c.blocks, c.threads, false);
    const Results device = solve(job, c.blocks, c.threads, true);
    ASSERT_EQ(host.code, 0);
    ASSERT_EQ(device.code, 0);
    EXPECT_TRUE(sameBits(device.statistics, host.statistics));
    EXPECT_TRUE(sameBits(device.means, host.means));
    EXPECT_TRUE(sameBits(device.fractions, host.fractions));
    EXPECT_TRUE(sameBits(device.errors, host.errors));
  }
}

}  // namespace
}  // namespace tx4
