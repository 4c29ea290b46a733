// The diagnostic modes' actions on simulated platforms: the device report,
// the preparation check and the first steps of the self-test, exactly as the
// real program prints them. The "no driver" platform must print what the
// CUDA build printed on a machine without a driver (captured in
// no_driver_custat.txt).
#include <gtest/gtest.h>

#include "gpu/DiagnosticModes.h"
#include "gpu/NoDriverContract.h"
#include "gpu/SimulatedGpu.h"

namespace tx4 {
namespace {

using test::platformWith;
using test::RecordCapture;

class DiagnosticModes : public test::SimulatedGpu {};

// Runs the self-test on a fresh bridge and returns the records it wrote, so the platform must be
// configured before the call. The capture is opened before the bridge is built and closes on
// return, which lets a test open its own afterwards. A wrong end is a non-fatal failure: the lines
// still reach the caller for comparison.
std::vector<std::string> selfTestLines(SelfTestEnd expectedEnd) {
  RecordCapture capture;
  GpuBridge gpu;
  EXPECT_EQ(TESTCUDA(gpu), expectedEnd);
  return capture.lines();
}

TEST_F(DiagnosticModes, NoDriverRuntimeAnswersAsTheRealOne) {
  gpusim::configure(gpusim::noDriver());
  test::expectNoDriverAnswers();
}

TEST_F(DiagnosticModes, NoDriverPrintsWhatTheCudaBuildPrints) {
  gpusim::configure(gpusim::noDriver());
  const auto captured = test::lines(test::readFile(std::string(TX4_SOURCE_DIR) + "/tests/gpu/no_driver_custat.txt"));
  // Pins the reference to six lines first, so an empty or shortened file cannot pass by matching
  // equally short output.
  ASSERT_EQ(captured.size(), 6u);
  EXPECT_EQ(selfTestLines(SelfTestEnd::stopped), captured);

  RecordCapture capture;
  GpuBridge gpu;
  PRINTCUDADEVICES(gpu);
  checkGpuPreparation(gpu);
  // The error code stands where the number of devices would, right-aligned in the 13 columns after
  // the colon: six blanks and -211001 here, twelve blanks and one digit for a count of 0 or 2.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{" ***CUDA_Devcount:      -211001", " prepareAnyCuda Failed"}));
  EXPECT_EQ(gpu.IICCUDACODE, -211001) << "a refused preparation leaves the code";
}

TEST_F(DiagnosticModes, NoRuntimePrintsWhatTheBuildWithoutCudaPrints) {
  gpusim::configure(gpusim::noRuntime());
  EXPECT_EQ(selfTestLines(SelfTestEnd::stopped),
            (std::vector<std::string>{" ", "====", "Testing CUDA", "Runtime version check failed: -1 -1",
                                      "No CUDA devices found on system", "CUDA test failed: Code         9100"}));
  RecordCapture capture;
  GpuBridge gpu;
  PRINTCUDADEVICES(gpu);
  // Without a runtime the count is a plain 0, whereas a runtime without a driver gives a negative
  // code.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{" ***CUDA_Devcount:            0"});
}

TEST_F(DiagnosticModes, SelfTestCountsTheUsableDevices) {
  gpusim::Device old;
  old.major = 3;
  old.minor = 0;
  gpusim::configure(platformWith({old, gpusim::Device{}}));
  const auto found = selfTestLines(SelfTestEnd::returned);
  // Guards the index 8 below, which would otherwise read past a report that ended early.
  ASSERT_GE(found.size(), 9u);
  EXPECT_EQ(found[8], "Found  1 supported CUDA devices");

  // The device check passes, then the count cannot be read.
  gpusim::configure(gpusim::oneGoodDevice());
  // The check makes the first count call, so the second one has to fail to get past it.
  gpusim::failCall(gpusim::Call::deviceCount, 2);
  const auto none = selfTestLines(SelfTestEnd::stopped);
  // Only the closing advice is compared, because the lines before it belong to the device check.
  EXPECT_EQ(std::vector<std::string>(none.end() - 4, none.end()),
            (std::vector<std::string>{"No supported CUDA devices found",
                                      "Only devices with compute capability 3.0 and above are supported.",
                                      "This includes GeForce 600 or higher, and Quadro K series or later.",
                                      "NVidia driver version 440.33 or higher is also required."}));
  // A driver older than the runtime: the check's sum ends the self-test.
  gpusim::configure(platformWith({gpusim::Device{}}, 12000, 13000));
  EXPECT_EQ(selfTestLines(SelfTestEnd::stopped).back(), "CUDA test failed: Code         1000");
}

TEST_F(DiagnosticModes, DeviceReportAndPreparationCheck) {
  gpusim::Device second;
  second.major = 7;
  second.minor = 5;
  second.multiProcessors = 40;
  second.threadsPerMultiProcessor = 1024;
  gpusim::configure(platformWith({gpusim::Device{}, second}));
  RecordCapture capture;
  GpuBridge gpu;
  PRINTCUDADEVICES(gpu);
  checkGpuPreparation(gpu);
  ASSERT_EQ(capture.lines().size(), 4u);
  EXPECT_EQ(capture.lines()[0], " ***CUDA_Devcount:            2");
  const std::string first = capture.lines()[1];
  // The field comparison ignores the blanks between values, so the length is what catches a
  // changed column width.
  EXPECT_EQ(first.size(), 160u);
  EXPECT_EQ(test::fields(first), (std::vector<std::string>{"***CUDA_Device:", "0", "8", "6", "8060", "13000", "13000",
                                                           "28", "1536", "1024", "3584", "8192", "7992"}));
  EXPECT_EQ(test::fields(capture.lines()[2])[1], "1");
  // The per-multiprocessor factor depends on the device: the first report has 28 x 128 = 3584 in
  // this field, this one 40 x 64 = 2560.
  EXPECT_EQ(test::fields(capture.lines()[2])[10], "2560");
  EXPECT_EQ(capture.lines()[3], " prepareAnyCuda OK");
  // The check leaves the bridge prepared; it does not release what it took.
  EXPECT_TRUE(gpu.BBCCUDAREADY);
  EXPECT_EQ(gpu.IICCUDACODE, 0);
}

}  // namespace
}  // namespace tx4
