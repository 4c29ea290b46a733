// On a machine with a usable NVIDIA GPU: in one prepared context, solves of
// alternating model matrices (the second with a row that is not finite)
// each give bit for bit what a fresh context gives for that matrix, with the
// passes driven from the host and from the device. A matrix copy or an
// unfinished mark that landed after the kernels reading it would show as the
// previous matrix's row classes, or as a device-driven solve that never
// ends. Skipped without a device.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "gpu/SolveJob.h"

namespace tx4 {
namespace {

using Statistics = std::array<double, 6>;

// Solves `matrices` in turn in one context; one statistics row per solve.
std::vector<Statistics> solveInTurn(const test::SolveJob& job, const std::vector<std::vector<double>>& matrices,
                                    bool deviceLoop) {
  GpuBridge gpu;
  gpu.SETGPULAUNCHSIZES(128, 64);
  EXPECT_TRUE(test::prepareAndUpload(gpu, job));
  std::vector<Statistics> out;
  std::vector<double> means(std::size_t(job.columns));
  for (const std::vector<double>& m : matrices) {
    Statistics s{};
    const int code = deviceLoop ? gpu.SOLVEMATRIXDYNONGPU(0, job.rows, job.columns, m, 0, 0, 0, 0, 0, s, means)
                                : gpu.SOLVEMATRIXONGPU(0, job.rows, job.columns, m, 0, 0, 0, 0, 0, s, means);
    EXPECT_EQ(code, 0);
    out.push_back(s);
  }
  gpu.RELEASEGPU();
  return out;
}

bool sameBits(const Statistics& a, const Statistics& b) { return std::memcmp(a.data(), b.data(), sizeof a) == 0; }

TEST(GpuHardware, EachSolveSeesItsOwnMatrixAfterAnother) {
  {
    GpuBridge probe;
    if (probe.COUNTUSABLEGPUS() < 1) GTEST_SKIP() << "no usable CUDA device";
  }
  const test::SolveJob job = test::selfTestJob(100, 10);
  std::vector<double> second = job.model;
  second[4] = std::numeric_limits<double>::quiet_NaN();  // row 5, column 1
  std::vector<std::vector<double>> alternating;
  for (int i = 0; i < 20; ++i) alternating.push_back(i % 2 == 0 ? job.model : second);
  for (const bool deviceLoop : {false, true}) {
    SCOPED_TRACE(deviceLoop ? "device-driven" : "host-driven");
    const Statistics first = solveInTurn(job, {job.model}, deviceLoop).at(0);
    const Statistics other = solveInTurn(job, {second}, deviceLoop).at(0);
    ASSERT_FALSE(sameBits(first, other));
    const std::vector<Statistics> inTurn = solveInTurn(job, alternating, deviceLoop);
    for (std::size_t i = 0; i < inTurn.size(); ++i)
      EXPECT_TRUE(sameBits(inTurn[i], i % 2 == 0 ? first : other)) << "solve " << i;
  }
}

}  // namespace
}  // namespace tx4
