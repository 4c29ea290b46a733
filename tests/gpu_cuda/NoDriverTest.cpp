// The CUDA build on a machine without a driver: the real runtime answers
// every device query with an error, and the program must report it exactly
// and take no device. These run against the toolkit's runtime, not the
// simulator; the simulator's "no driver" platform is checked against the
// same captured output (tests/gpu/no_driver_custat.txt).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "gpu/DeviceChecks.h"
#include "gpu/DiagnosticModes.h"
#include "gpu/GpuRuntime.h"
#include "gpu/NoDriverContract.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

using test::RecordCapture;

// The captured text is split into lines so that it can be compared with what RecordCapture
// collects in process; ProgramModes joins the same lines again for output of a child process. The
// path starts at TX4_SOURCE_DIR, so the working directory does not matter.
std::vector<std::string> capturedSelfTest() {
  return test::lines(test::readFile(std::string(TX4_SOURCE_DIR) + "/tests/gpu/no_driver_custat.txt"));
}

// A driver counts as present only when the query succeeds and the version is above 0, so a call
// that succeeds but leaves version at 0 still means no driver.
bool haveDriver() {
  int version = 0;
  return gpurt::driverVersion(version) == gpurt::kSuccess && version > 0;
}

// GTEST_SKIP in SetUp keeps the body of a TEST_F from running, so the exact error codes below are
// not expected where a driver exists. The plain TEST at the end does not use this fixture and runs
// either way.
class CudaWithoutDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (haveDriver()) GTEST_SKIP() << "a driver is installed";
  }
};

TEST_F(CudaWithoutDriver, RuntimeAnswers) { test::expectNoDriverAnswers(); }

TEST_F(CudaWithoutDriver, HostFunctionCodes) {
  EXPECT_EQ(gpu::countUsableCudaDevices(), -211001);
  EXPECT_FALSE(gpu::hasUsableCudaDevice());
  {
    RecordCapture capture;
    EXPECT_EQ(gpu::checkCudaDevices(), 9900);
  }
  std::vector<std::int32_t> records(12);
  EXPECT_EQ(gpu::getCudaDeviceInfo(1, records), -212001);
  gpu::GpuHost host;
  EXPECT_EQ(host.prepareAnyCuda(gpu::JobSizes{256, 48, 256, 24, 100, 18, 1, 18, 6}), -214002);
  EXPECT_EQ(host.context().device, -1);
}

// The order of calls matters: counting stores -211001 in IICCUDACODE, and the refused preparation
// must not replace it, although prepareAnyCuda on the host returns -214002 in the test above.
TEST_F(CudaWithoutDriver, BridgeTakesNoDeviceAndKeepsItsCode) {
  GpuBridge gpu;
  EXPECT_EQ(gpu.COUNTUSABLEGPUS(), -211001);
  EXPECT_EQ(gpu.IICCUDACODE, -211001);
  EXPECT_FALSE(gpu.PREPAREGPUANYDEVICE(100, 1, 18, 6));
  EXPECT_FALSE(gpu.BBCCUDAREADY);
  EXPECT_EQ(gpu.IICCUDACODE, -211001) << "a refused preparation leaves the last code";
  // Capturing starts only here, so just the lines written by TESTCUDA are compared.
  RecordCapture capture;
  EXPECT_EQ(TESTCUDA(gpu), SelfTestEnd::stopped);
  EXPECT_EQ(capture.lines(), capturedSelfTest());
}

TEST_F(CudaWithoutDriver, ProgramModes) {
  test::TempDir dir;
  const auto captured = capturedSelfTest();
  std::string selfTest;
  // Each line gets its line end back, the last one too, because the child's output is compared as
  // one string.
  for (const auto& line : captured) selfTest += line + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"cuda"}, " ***CUDA_Devcount:      -211001\n"},
      {{"cudiag"}, " ***CUDA_Devcount:      -211001\n prepareAnyCuda Failed\n"},
      {{"custat"}, selfTest},
      {{}, selfTest},
  };
  for (const Case& c : cases) {
    const auto r = test::runExecutable(c.args, dir.path());
    EXPECT_EQ(r.exitStatus, 0) << (c.args.empty() ? "no argument" : c.args[0]);
    EXPECT_EQ(r.out, c.out) << (c.args.empty() ? "no argument" : c.args[0]);
  }
}

// Changes the first match only. A missing text fails the test but returns the input unchanged,
// since replace at npos would throw.
std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A job that asks for a device runs as without the request: no device is
// prepared, nothing is written about it.
TEST_F(CudaWithoutDriver, JobAskingForADeviceRunsAsWithoutTheRequest) {
  test::TempDir dir;
  const std::string job = test::readFile(std::string(TX4_SOURCE_DIR) + "/examples/synthetic-small.job");
  dir.write("plain.job", replaceOnce(job, "synthetic-small.rslt", "plain.rslt"));
  std::string device = replaceOnce(job, "synthetic-small.rslt", "device.rslt");
  // The end marker is put back after the new line, so USE_CUDA 1 lands inside the header.
  device = replaceOnce(device, "BATCH_SETTINGS_END", "USE_CUDA 1\nBATCH_SETTINGS_END");
  dir.write("device.job", replaceOnce(device, "CONTROL_USE_CUDA_DEVICE -1", "CONTROL_USE_CUDA_DEVICE 0"));
  const auto plain = test::runExecutable({"plain.job"}, dir.path());
  const auto asked = test::runExecutable({"device.job"}, dir.path());
  EXPECT_EQ(plain.exitStatus, 0);
  EXPECT_EQ(asked.exitStatus, 0);
  EXPECT_EQ(asked.out, plain.out);
  EXPECT_EQ(test::readFile(dir.path() / "device.rslt"), test::readFile(dir.path() / "plain.rslt"));
}

TEST(CudaBuild, ExportsTheHybridGraphicsSymbol) {
  const std::string command = std::string("nm -D '") + TX4_EXECUTABLE + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string symbols;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) symbols += buffer;
  pclose(pipe);
  // The leading type letter R, for read-only data, and the closing line end make this match a
  // defined symbol of exactly this name, not an undefined or longer one.
  EXPECT_NE(symbols.find(" R NvOptimusEnablementCuda\n"), std::string::npos);
}

}  // namespace
}  // namespace tx4
