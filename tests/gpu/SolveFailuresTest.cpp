// Failures of the host-driven solve, each with its code, on the simulated
// device: the results keep their presets (-1) and the bridge reports the
// code before the next guarded call.
#include <gtest/gtest.h>

#include <string>

#include "gpu/SimulatedGpu.h"
#include "gpu/SolveJob.h"

namespace tx4 {
namespace {

using gpusim::Call;

class SolveFailures : public test::SimulatedGpu {};

TEST_F(SolveFailures, EachFailureReturnsItsCode) {
  struct Case {
    std::string name;
    void (*inject)();
    std::int32_t code;
  };
  // The fixture solves in two passes: its device-to-host copies are the
  // status block after the preparation, after each pass and after the sums,
  // then the fraction sums, the error sums and the caps.
  const Case cases[] = {
      {"matrix upload", [] { gpusim::failCall(Call::copyHostToDevice, 1); }, -209002},
      {"preparation kernels", [] { gpusim::faultKernel("initMatrixCuda_K", 1); }, -202002},
      {"a pass", [] { gpusim::faultKernel("evaluateSolvesCuda_K", 1); }, -222001},
      {"a launch of a pass", [] { gpusim::failCall(Call::launch, 4); }, -222001},
      {"status download", [] { gpusim::failCall(Call::copyDeviceToHost, 2); }, -20010},
      {"sums", [] { gpusim::faultKernel("computeBestSumsCuda_K", 1); }, -222002},
      {"status download after the sums", [] { gpusim::failCall(Call::copyDeviceToHost, 4); }, -20010},
      {"fraction sums", [] { gpusim::failCall(Call::copyDeviceToHost, 5); }, -222003},
      {"fraction-sum buffer", [] { gpusim::failCall(Call::allocateHost, 1); }, -222003},
      {"error sums", [] { gpusim::failCall(Call::copyDeviceToHost, 6); }, -222004},
      {"caps", [] { gpusim::failCall(Call::copyDeviceToHost, 7); }, -222005},
      {"an exception in the wait", [] { gpusim::throwAt(Call::synchronizeStream, 1); }, -202999},
      {"an exception", [] { gpusim::throwAt(Call::allocateHost, 1); }, -222999},
  };
  const test::SolveJob job = test::selfTestJob();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gpusim::configure(gpusim::oneGoodDevice());
    GpuBridge gpu;
    gpu.SETGPULAUNCHSIZES(128, 64);
    ASSERT_TRUE(test::prepareAndUpload(gpu, job));
    ASSERT_TRUE(gpu.ISGPUREADY());
    c.inject();
    std::vector<double> statistics(6, 0.0), means(4, 0.0);
    EXPECT_EQ(gpu.SOLVEMATRIXONGPU(0, job.rows, job.columns, job.model, 0, 0, 0, 0, 0, statistics, means), c.code);
    // The mean fractions are converted before the statistics are fetched.
    if (c.code != -222004 && c.code != -222005) {
      EXPECT_EQ(means, std::vector<double>(4, -1.0));
    }
    if (c.code != -222004 && c.code != -222005) {
      EXPECT_EQ(statistics, std::vector<double>(6, -1.0));
    }
    test::RecordCapture capture;
    EXPECT_FALSE(gpu.ISGPUREADY());
    EXPECT_EQ(capture.lines(), std::vector<std::string>{" *** Cuda  T code " + [&] {
                std::string n = std::to_string(c.code);
                return std::string(12 - n.size(), ' ') + n;
              }()});
    gpu.RELEASEGPU();
    // A kernel that failed breaks the device for good, so its memory cannot
    // be given back; every other failure leaves nothing behind.
    if (c.name.find("kernels") == std::string::npos && c.name != "a pass" && c.name != "sums") expectNothingLive();
  }
}

}  // namespace
}  // namespace tx4
