// The self-test problem through the whole GPU pipeline on a simulated device:
// the report of a passing device, the comparison's failure messages, and the
// results in every scheduler of the simulator.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gpu/DiagnosticModes.h"
#include "gpu/SelfTestFixture.h"
#include "gpu/SimulatedGpu.h"
#include "gpu/SolveJob.h"

namespace tx4 {
namespace {

namespace fx = gpu::fixture;
using test::RecordCapture;

class SelfTest : public test::SimulatedGpu {};

TEST_F(SelfTest, ACorrectDevicePasses) {
  gpusim::configure(gpusim::oneGoodDevice());
  RecordCapture capture;
  GpuBridge gpu;
  EXPECT_EQ(TESTCUDA(gpu), SelfTestEnd::returned);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.end()),
            (std::vector<std::string>{
                " ", "====", "Running Cuda Diagnostics",
                "Device  0 OK:    8060, 28 SMs,   1536 Threads/SM,   3584 Cores; Memory:   7 GB free of    8 GB total",
                "Samples file Samps100000.txt not found.  Performance statistics will not be generated."}));
  EXPECT_EQ(gpusim::liveAllocations(), 0u) << "the device is released after its diagnostics";
}

TEST_F(SelfTest, ComparisonMessages) {
  const std::vector<double> expected = {13352.59061, 0.19562};
  struct Case {
    std::vector<double> got;
    std::string message;
  };
  for (const Case& c : {Case{{13352.59061, 0.19562}, ""}, Case{{13352.590615, 0.19562}, ""},
                        Case{{13352.59161, 0.19562}, "Averages incorrect by 0.00100000"},
                        Case{{13352.59061, std::nan("")}, "Averages incorrect by NaN"}})
    EXPECT_EQ(selfTestComparison("Averages incorrect by ", c.got, expected), c.message);
}

// Two usable devices, the first failing its sample upload: the bridge's
// record, the first device's failure line, the second device's own line.
TEST_F(SelfTest, AFailingDeviceIsReportedAndTheNextOneTried) {
  const auto platform = test::platformWith({gpusim::Device{}, gpusim::Device{}});
  gpusim::configure(platform);
  {
    GpuBridge probe;
    probe.SETGPULAUNCHSIZES(128, 64);
    ASSERT_TRUE(probe.PREPAREGPUONDEVICE(0, fx::kSamples, fx::kWeightSets, fx::kRows, fx::kColumns));
  }
  const int copiesOfPreparation = gpusim::calls(gpusim::Call::copyHostToDevice);
  gpusim::configure(platform);
  gpusim::failCall(gpusim::Call::copyHostToDevice, copiesOfPreparation + 1);
  RecordCapture capture;
  GpuBridge gpu;
  EXPECT_EQ(TESTCUDA(gpu), SelfTestEnd::returned);
  const auto lines = capture.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{
                " *** Cuda  T code      -209002", "Device  0 failed: loadSampleDataCuda",
                "Device  1 OK:    8060, 28 SMs,   1536 Threads/SM,   3584 Cores; Memory:   7 GB free of    8 GB total",
                "Samples file Samps100000.txt not found.  Performance statistics will not be generated."}));
  EXPECT_EQ(gpusim::liveAllocations(), 0u);
}

// The expected table of the self-test within its tolerance, in every
// scheduler and at the self-test's launch size, and with copies that land
// only when the stream ordering them gets there.
TEST_F(SelfTest, ResultsMatchTheExpectedTableInEveryScheduler) {
  using gpusim::Scheduler;
  struct Run {
    Scheduler scheduler;
    gpusim::CopyTiming timing = gpusim::CopyTiming::atCall;
  };
  for (const Run run : {Run{Scheduler::sequential}, Run{Scheduler::reversed}, Run{Scheduler::pool},
                        Run{Scheduler::interleaved}, Run{Scheduler::sequential, gpusim::CopyTiming::whenReached}}) {
    SCOPED_TRACE(std::to_string(int(run.scheduler)) + ", copy timing " + std::to_string(int(run.timing)));
    const test::SolveResult r =
        test::solveOnSimulator(test::selfTestJob(), 128, 64, run.scheduler, 1, false, run.timing);
    ASSERT_EQ(r.code, 0);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(r.statistics[std::size_t(i)], fx::kExpectedStatistics[i], 1e-5) << i;
    EXPECT_EQ(r.statistics[4], 19.716) << "the condition number of the equality rows of weight set 1";
    for (int c = 0; c < fx::kColumns; ++c)
      EXPECT_NEAR(r.meanFractions[std::size_t(c)], fx::kExpectedMeanFractions[c], 1e-5) << c;
    for (int s = 0; s < fx::kSamples; ++s)
      for (int c = 0; c < fx::kColumns; ++c)
        EXPECT_NEAR(r.fractions[std::size_t(s * fx::kColumns + c)], c < 3 ? fx::kExpectedFractions[s][c] : 0.0, 1e-5)
            << s << " " << c;
    EXPECT_EQ(r.passes, 2) << "candidate 0, then the child with the violated fraction row of column 4";
  }
}

// Without statistics and mean fractions the solve still runs whole: the
// best fractions on the device are the expected ones.
TEST_F(SelfTest, SolveWithoutResultArrays) {
  gpusim::configure(gpusim::oneGoodDevice());
  GpuBridge gpu;
  gpu.SETGPULAUNCHSIZES(128, 64);
  const test::SolveJob job = test::selfTestJob();
  ASSERT_TRUE(test::prepareAndUpload(gpu, job));
  EXPECT_EQ(gpu.SOLVEMATRIXONGPU(0, job.rows, job.columns, job.model, 0, 0, 0, 0, 0, {}, {}), 0);
  std::vector<double> fractions(std::size_t(fx::kSamples * fx::kColumns));
  gpu.DOWNLOADFRACTIONSFROMGPU(0, fx::kColumns, fx::kSamples, fractions);
  for (int s = 0; s < fx::kSamples; ++s)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(fractions[std::size_t(s * fx::kColumns + c)], fx::kExpectedFractions[s][c], 1e-5);
  gpu.RELEASEGPU();
}

// The evaluation's form of the solve fills the named statistics.
TEST_F(SelfTest, EvaluationFormOfTheSolve) {
  gpusim::configure(gpusim::oneGoodDevice());
  GpuBridge gpu;
  gpu.SETGPULAUNCHSIZES(128, 64);
  const test::SolveJob job = test::selfTestJob();
  ASSERT_TRUE(test::prepareAndUpload(gpu, job));
  SolveStatistics r;
  EXPECT_EQ(gpu.SOLVEMATRIXONGPU(0, job.rows, job.columns, job.model, 0, 0, 0, 0, 0, r), 0);
  EXPECT_NEAR(r.meanFitNorm, fx::kExpectedStatistics[0], 1e-5);
  EXPECT_NEAR(r.meanError, fx::kExpectedStatistics[1], 1e-5);
  EXPECT_NEAR(r.meanPenalty, fx::kExpectedStatistics[2], 1e-5);
  EXPECT_NEAR(r.meanErrorPenalty, fx::kExpectedStatistics[3], 1e-5);
  EXPECT_EQ(r.conditionNumber, 19.716);
  EXPECT_EQ(r.penalisedSamples, 11.0);
  for (int c = 0; c < fx::kColumns; ++c) EXPECT_NEAR(r.DDAVGFRACS[std::size_t(c)], fx::kExpectedMeanFractions[c], 1e-5);
  gpu.RELEASEGPU();
}

}  // namespace
}  // namespace tx4
