// A job that asks for a GPU device. Without a device (the program as built,
// which has no CUDA) it runs exactly as without the request. On a simulated
// good device its preparation uploads the job and the context is released
// at the end of the optimisation; the records and results do not change
// beyond the candidates' figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "gpu/DeviceJobs.h"
#include "gpu/SimulatedGpu.h"
#include "job/Program.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;
using gpusim::Call;

// The small synthetic example, its results written to `results`, with or
// without the device request (in the batch header and in the settings).
std::string exampleJob(bool askForDevice, const std::string& results) {
  std::string job = test::readFile(std::string(TX4_SOURCE_DIR) + "/examples/synthetic-small.job");
  job = test::replaceFirst(job, "OUTPUT_RESULTS synthetic-small.rslt", "OUTPUT_RESULTS " + results);
  return askForDevice ? test::deviceRequested(job) : job;
}

TEST(GpuJob, RequestWithoutDeviceChangesNothing) {
  test::TempDir dir;
  dir.write("plain.job", exampleJob(false, "plain.rslt"));
  dir.write("device.job", exampleJob(true, "device.rslt"));
  const auto plain = test::runExecutable({"plain.job"}, dir.path());
  const auto device = test::runExecutable({"device.job"}, dir.path());
  EXPECT_EQ(plain.exitStatus, 0);
  EXPECT_EQ(device.exitStatus, 0);
  EXPECT_EQ(device.out, plain.out);
  EXPECT_EQ(device.out.find("*** Cuda"), std::string::npos);
  EXPECT_EQ(test::readFile(dir.path() / "device.rslt"), test::readFile(dir.path() / "plain.rslt"));
}

class GpuJobOnSimulatedDevice : public test::SimulatedGpu {};

TEST_F(GpuJobOnSimulatedDevice, PreparationUploadsTheJobAndTheRunReleasesIt) {
  test::TempDir dir;
  const auto run = [&](bool askForDevice, const std::string& name) {
    const fs::path job = dir.write(name + ".job", exampleJob(askForDevice, (dir.path() / (name + ".rslt")).string()));
    test::RecordCapture capture;
    EXPECT_EQ(runProgram({job.string()}), 0);
    return capture.lines();
  };
  gpusim::configure(gpusim::noRuntime());
  const auto plain = run(false, "plain");

  gpusim::configure(gpusim::oneGoodDevice());
  const auto device = run(true, "device");
  // The same records (the candidates' figures are compared with the CPU's
  // in GpuPathTest) and the same results, recomputed on the CPU.
  ASSERT_EQ(device.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (plain[i].rfind("*Individual ", 0) != 0) {
      EXPECT_EQ(device[i], plain[i]);
    }
  }
  EXPECT_EQ(test::readFile(dir.path() / "device.rslt"), test::readFile(dir.path() / "plain.rslt"));
  // Prepared (records, blocks, streams), uploaded (samples, weight sets,
  // rock-physics rows, model), the samples prepared on the device, and all
  // of it released after the optimisation.
  EXPECT_EQ(gpusim::calls(Call::allocate), 4);
  EXPECT_GE(gpusim::calls(Call::copyHostToDevice), 12);
  const auto launches = gpusim::launches();
  ASSERT_FALSE(launches.empty());
  EXPECT_EQ(launches[0].kernel, "prepareSamplesCuda_K");
  EXPECT_TRUE(launches[0].ran);
  EXPECT_EQ(std::count_if(launches.begin(), launches.end(),
                          [](const gpusim::Launch& l) { return l.kernel == "prepareSamplesCuda_K"; }),
            1);
  expectNothingLive();
  EXPECT_EQ(gpurt::lastError(), gpurt::kSuccess);
}

}  // namespace
}  // namespace tx4
