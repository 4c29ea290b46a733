// Device checks on simulated platforms: the console report and composite
// status of every edge case, the usable count, the device records, blocking
// synchronisation, the memory estimate and the fit tests.
#include <gtest/gtest.h>

#include "gpu/DeviceChecks.h"
#include "gpu/GpuRuntime.h"
#include "gpu/SimulatedGpu.h"

namespace tx4::gpu {
namespace {

using gpusim::Device;
using test::platformWith;
using test::RecordCapture;

constexpr std::uint64_t MiB = std::uint64_t(1) << 20;

Device device(int major, int minor, std::uint64_t totalMiB = 8192) {
  Device d;
  d.major = major;
  d.minor = minor;
  d.totalMemory = totalMiB * MiB;
  return d;
}

class DeviceChecks : public test::SimulatedGpu {};

TEST_F(DeviceChecks, ReportLinesAndCompositeStatus) {
  Device unreadable = device(8, 6);
  unreadable.propertiesFail = true;
  struct Case {
    const char* name;
    gpusim::Platform platform;
    int countFailures;  // device-count queries made to fail
    std::vector<std::string> lines;
    int result;
  };
  const std::string good = "Device 1 compute capability 8060 OK: 8192 MB global";
  const std::vector<Case> cases = {
      {"no runtime", gpusim::noRuntime(), 0,
       {"Runtime version check failed: -1 -1", "No CUDA devices found on system"}, 9100},
      {"no driver", gpusim::noDriver(), 0, {"Runtime version check failed: 0 13000", "Device check failed: -1"}, 9900},
      {"count fails", platformWith({device(8, 6)}), 1, {"Runtime version 13000 OK", "Device check failed: -1"}, 900},
      {"old driver, good device", platformWith({device(8, 6)}, 10010, 10020), 0,
       {"Runtime version 10010 is too old", "    Update to NVidia driver version 440.33 or later",
        "1 CUDA devices found", "Device 0 compute capability 8060 OK: 8192 MB global"},
       1000},
      {"runtime older than 10020", platformWith({device(8, 6)}, 10010, 10010), 0,
       {"Runtime version 10010 is too old", "    Update to NVidia driver version 440.33 or later",
        "1 CUDA devices found", "Device 0 compute capability 8060 OK: 8192 MB global"},
       1000},
      {"cc 3.0 with 2 GiB", platformWith({device(3, 0, 2048)}), 0,
       {"Runtime version 13000 OK", "1 CUDA devices found", "Device 0 compute capability 3000 not supported",
        "GeForce 600 or Quadro K series or higher required."},
       20},
      {"too little memory", platformWith({device(7, 5, 100)}), 0,
       {"Runtime version 13000 OK", "1 CUDA devices found", "Device 0 insufficient global memory 100"}, 10},
      {"properties unreadable", platformWith({unreadable}), 0,
       {"Runtime version 13000 OK", "1 CUDA devices found",
        std::string("Device 0 check failed: ") + gpurt::errorText(gpusim::kInjected)},
       90},
      {"too old, then good", platformWith({device(3, 0), device(8, 6)}), 0,
       {"Runtime version 13000 OK", "2 CUDA devices found", "Device 0 compute capability 3000 not supported", good,
        "GeForce 600 or Quadro K series or higher required."},
       0},
      {"worst of three", platformWith({device(3, 0), unreadable, device(6, 1, 64)}), 0,
       {"Runtime version 13000 OK", "3 CUDA devices found", "Device 0 compute capability 3000 not supported",
        std::string("Device 1 check failed: ") + gpurt::errorText(gpusim::kInjected),
        "Device 2 insufficient global memory 64", "GeForce 600 or Quadro K series or higher required."},
       90},
  };
  for (const Case& c : cases) {
    gpusim::configure(c.platform);
    if (c.countFailures > 0) gpusim::failCall(gpusim::Call::deviceCount, 1);
    RecordCapture capture;
    EXPECT_EQ(checkCudaDevices(), c.result) << c.name;
    EXPECT_EQ(capture.lines(), c.lines) << c.name;
    if (!c.platform.driverMissing) {
      EXPECT_EQ(gpurt::lastError(), gpurt::kSuccess) << c.name << ": error left pending";
    }
  }
}

TEST_F(DeviceChecks, UsableDevicesNeedVersionsAndComputeCapability) {
  struct Case {
    const char* name;
    gpusim::Platform platform;
    int usable;
  };
  const std::vector<Case> cases = {
      {"no runtime", gpusim::noRuntime(), 0},
      {"no driver", gpusim::noDriver(), -211001},
      {"cc 3.0 and 3.5", platformWith({device(3, 0), device(3, 5)}), 1},
      {"driver older than runtime", platformWith({device(8, 6)}, 12000, 12010), 0},
      {"runtime 10010", platformWith({device(8, 6)}, 10010, 10010), 0},
      {"runtime 10020", platformWith({device(8, 6), device(7, 5, 64)}, 10020, 10020), 2},
  };
  for (const Case& c : cases) {
    gpusim::configure(c.platform);
    EXPECT_EQ(countUsableCudaDevices(), c.usable) << c.name;
    EXPECT_EQ(hasUsableCudaDevice(), c.usable > 0) << c.name;
  }
}

TEST_F(DeviceChecks, DeviceRecordsOfTheUsableDevices) {
  Device a = device(8, 6), b = device(8, 0, 40960);
  a.multiProcessors = 28;
  b.multiProcessors = 108;
  b.threadsPerMultiProcessor = 2048;
  b.reservedMemory = 1024 * MiB;
  gpusim::configure(platformWith({device(3, 0), a, b}, 13020, 13000));
  std::vector<std::int32_t> records(24, 7);
  ASSERT_EQ(getCudaDeviceInfo(2, records), 0);
  const std::vector<std::int32_t> expected = {1, 8, 6, 8060, 13020, 13000, 28,  1536, 1024, 3584, 8192,  7992,
                                              2, 8, 0, 8000, 13020, 13000, 108, 2048, 1024, 6912, 40960, 39936};
  EXPECT_EQ(records, expected);
  EXPECT_EQ(gpusim::currentDevice(), 2) << "left at the last device described";

  // Fewer usable devices than asked: the unfilled record stays -1.
  std::vector<std::int32_t> three(36, 7);
  EXPECT_EQ(getCudaDeviceInfo(3, three), -212002);
  EXPECT_EQ(std::vector<std::int32_t>(three.begin() + 24, three.end()), std::vector<std::int32_t>(12, -1));
  // More usable devices than asked: nothing is written past the caller's records.
  std::vector<std::int32_t> one(13, 7);
  EXPECT_EQ(getCudaDeviceInfo(1, std::span(one).first(12)), -212002);
  EXPECT_EQ(one[12], 7);
  // Count 0 writes nothing.
  std::vector<std::int32_t> none(12, 7);
  EXPECT_EQ(getCudaDeviceInfo(0, none), 0);
  EXPECT_EQ(none, std::vector<std::int32_t>(12, 7));
}

TEST_F(DeviceChecks, DeviceRecordFailures) {
  Device stubborn = device(8, 6);
  stubborn.setDeviceFails = true;
  gpusim::configure(platformWith({stubborn}));
  std::vector<std::int32_t> r(12, 7);
  EXPECT_EQ(getCudaDeviceInfo(1, r), 0);
  EXPECT_EQ(r, (std::vector<std::int32_t>{0, 8, 6, 8060, -1, -1, 28, 1536, 1024, 3584, -1, -1}));
  EXPECT_EQ(gpurt::lastError(), gpurt::kSuccess);

  gpusim::configure(gpusim::noDriver());
  EXPECT_EQ(getCudaDeviceInfo(1, r), -212001);
  EXPECT_EQ(r, std::vector<std::int32_t>(12, -1));
  gpusim::configure(gpusim::noRuntime());
  EXPECT_EQ(getCudaDeviceInfo(1, r), -212001);
  gpusim::configure(platformWith({device(8, 6)}));
  gpusim::throwAt(gpusim::Call::deviceProperties, 1);
  EXPECT_EQ(getCudaDeviceInfo(1, r), -212999);
  gpusim::throwAt(gpusim::Call::deviceCount, 1);
  EXPECT_EQ(countUsableCudaDevices(), -211999);
}

TEST_F(DeviceChecks, CoresPerMultiprocessor) {
  const std::vector<std::array<int, 3>> table = {{3, 5, 192}, {5, 0, 128}, {6, 0, 64},  {6, 1, 128}, {6, 2, 128},
                                                 {7, 5, 64},  {8, 0, 64},  {8, 6, 128}, {8, 9, 64},  {9, 0, 64}};
  for (const auto& [major, minor, cores] : table) EXPECT_EQ(coresPerMultiprocessor(major, minor), cores);
}

TEST_F(DeviceChecks, BlockingSynchronisationOnEveryDevice) {
  Device locked = device(8, 6), spinning = device(8, 6);
  locked.flagsFail = true;
  spinning.flags = 8;  // another flag is kept
  gpusim::configure(platformWith({device(8, 6), locked, spinning}));
  EXPECT_EQ(setBlockingSyncCuda(), 0);
  EXPECT_EQ(gpusim::deviceFlags(0), 4u);
  EXPECT_EQ(gpusim::deviceFlags(2), 12u);
  EXPECT_EQ(gpusim::currentDevice(), 2);
  // The failure on device 1 was tolerated and is not left for a later check.
  EXPECT_EQ(gpurt::lastError(), gpurt::kSuccess);

  gpusim::configure(gpusim::noRuntime());
  EXPECT_EQ(setBlockingSyncCuda(), 0);
}

// Reference sizes of the two fixed jobs, from the block layouts worked out
// by hand: the self-test job needs a 1,968-byte Analysis block and a
// 133,520-byte Matrix block, the "cudiag" job 16,544 and 366,944 bytes (a 44-byte
// solve status padded to 48).
TEST_F(DeviceChecks, MemoryEstimateInBytesAndMiB) {
  EXPECT_EQ(analysisLayout(test::selfTestSizes()).size, 1968u);
  EXPECT_EQ(matrixLayout(test::selfTestSizes()).size, 133520u);
  EXPECT_EQ(estimateCudaMemoryBytes(test::selfTestSizes()), 4136544u);
  EXPECT_EQ(estimateCudaMemoryMB(test::selfTestSizes()), 5);
  EXPECT_EQ(analysisLayout(test::cudiagSizes()).size, 16544u);
  EXPECT_EQ(matrixLayout(test::cudiagSizes()).size, 366944u);
  EXPECT_EQ(estimateCudaMemoryBytes(test::cudiagSizes()), 16501632u);
  EXPECT_EQ(estimateCudaMemoryMB(test::cudiagSizes()), 17);
  // One sample, row, column and set: every array rounded up to 8 bytes.
  const JobSizes tiny{1, 1, 1, 1, 1, 1, 1, 1, 1};
  const auto a = analysisLayout(tiny);
  EXPECT_EQ(a.size, 8u * 9 + 32 + 32 + 208);  // nine 8-byte arrays, the penalty planes, the tables
  for (std::uint64_t offset : a.offset) EXPECT_EQ(offset % 8, 0u);
  // 10 rows and 4 columns: 60 doubles per cache entry; fewer rows than
  // columns pad U to as many rows as columns.
  EXPECT_EQ(svdEntrySizeOf(test::selfTestSizes()), 60);
  EXPECT_EQ(svdEntrySizeOf(JobSizes{1, 1, 1, 1, 1, 3, 1, 3, 5}), 5 * (5 + 5 + 1));
  // Solve slots: the samples, at most blocks x threads x 6.
  EXPECT_EQ(solveSlotCountOf(JobSizes{256, 48, 256, 24, 100000, 10, 1, 10, 4}), 73728);
  EXPECT_EQ(solveSlotCountOf(test::selfTestSizes()), 13);
}

TEST_F(DeviceChecks, FitTests) {
  const JobSizes job = test::cudiagSizes();
  const std::uint64_t estimate = estimateCudaMemoryBytes(job);
  Device roomy = device(8, 6), tight = device(8, 6), narrow = device(8, 6), small = device(8, 6),
         imageless = device(8, 6);
  tight.reservedMemory = tight.totalMemory - estimate + 1;
  narrow.threadsPerBlock = 32;  // fewer than the 48 threads per block
  small.multiProcessors = 1;
  small.threadsPerMultiProcessor = 2048;  // fewer than 256 x 48 threads
  imageless.kernelImage = false;
  struct Case {
    const char* name;
    Device d;
    bool fits;
  };
  const std::vector<Case> cases = {{"roomy", roomy, true},
                                   {"free memory below the estimate", tight, false},
                                   {"threads per block", narrow, false},
                                   {"threads per device", small, false},
                                   {"no kernel image for the device", imageless, false}};
  for (const Case& c : cases) {
    gpusim::configure(platformWith({c.d}));
    EXPECT_EQ(deviceFitsCuda(0, job), c.fits) << c.name;
    EXPECT_EQ(anyDeviceFitsCuda(job), c.fits) << c.name;
    EXPECT_EQ(gpurt::lastError(), gpurt::kSuccess) << c.name << ": a refusal leaves no error";
  }
  // A device without an image for this build still counts as usable and is
  // reported; only jobs are kept off it.
  gpusim::configure(platformWith({imageless}));
  EXPECT_EQ(countUsableCudaDevices(), 1);

  // The first device is too small, the second fits.
  gpusim::configure(platformWith({tight, roomy}));
  EXPECT_TRUE(anyDeviceFitsCuda(job));
  EXPECT_EQ(gpusim::currentDevice(), 1);

  // Sizes the device path cannot take fit nowhere.
  gpusim::configure(platformWith({roomy}));
  for (JobSizes z : {JobSizes{256, 48, 256, 24, 0, 18, 1, 18, 6}, JobSizes{256, 48, 256, 24, 100, 18, 0, 18, 6},
                     JobSizes{256, 48, 256, 24, 100, 18, 32768, 18, 6}, JobSizes{256, 48, 256, 24, 100, 64, 1, 64, 6},
                     JobSizes{256, 48, 256, 24, 100, 18, 1, 18, 0}})
    EXPECT_FALSE(anyDeviceFitsCuda(z));
  EXPECT_TRUE(anyDeviceFitsCuda(JobSizes{256, 48, 256, 24, 100, 18, 32767, 18, 6}));
  gpusim::throwAt(gpusim::Call::memoryInfo, 1);
  EXPECT_FALSE(deviceFitsCuda(0, job));
}

// Registers per thread hold some kernels below the device's 1,024 threads
// per block (computeBestSumsCuda_K stops at 320 on compute capabilities 7.5
// to 9.0); the fit test asks each kernel the job launches: the
// decomposition and fraction solve of the job's width, the grid kernels at
// the job's block, the sample preparation at min(candidates, samples).
TEST_F(DeviceChecks, FitTestAsksEveryKernelTheJobLaunches) {
  const auto limited = [](const char* kernel, unsigned threads) {
    Device d = device(8, 6);
    d.kernelThreadLimits[kernel] = threads;
    return d;
  };
  // 64 blocks x T threads; 18 rows (width 20) or 10 rows (width 10).
  const auto wide = [](int threads) { return JobSizes{64, threads, 256, 24, 100, 18, 1, 18, 6}; };
  const auto narrow = [](int threads) { return JobSizes{64, threads, 256, 24, 100, 10, 1, 10, 6}; };
  struct Case {
    const char* name;
    Device d;
    JobSizes job;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"320 threads", device(8, 6), wide(320), true},
      {"321 threads: the best sums' registers", device(8, 6), wide(321), false},
      {"the fraction solve of the job's width", limited("solveFractionsCuda_Fixed_K<20>", 32), wide(48), false},
      {"at that kernel's limit", limited("solveFractionsCuda_Fixed_K<20>", 32), wide(32), true},
      {"another width's fraction solve", limited("solveFractionsCuda_Fixed_K<20>", 32), narrow(48), true},
      {"the decomposition of the job's width", limited("processSvdReqsCuda_Fixed_K<10>", 40), narrow(48), false},
      {"the error caps", limited("raiseErrorCapsCuda_K", 40), narrow(48), false},
      {"the sample preparation's 24 threads", limited("prepareSamplesCuda_K", 16), narrow(8), false},
      {"13 samples: 13 threads", limited("prepareSamplesCuda_K", 16), JobSizes{64, 8, 256, 24, 13, 10, 1, 10, 6},
       true},
      {"a single-thread kernel", limited("condenseSvdReqsCuda_K", 1), wide(48), true},
  };
  for (const Case& c : cases) {
    gpusim::configure(platformWith({c.d}));
    EXPECT_EQ(deviceFitsCuda(0, c.job), c.fits) << c.name;
    EXPECT_EQ(anyDeviceFitsCuda(c.job), c.fits) << c.name;
    EXPECT_EQ(gpurt::lastError(), gpurt::kSuccess) << c.name;
  }
}

// Launches from device code cannot grow the device's stack per thread:
// preparation raises it to the largest frame that the job's kernels launch
// from the device, and never lowers it.
TEST_F(DeviceChecks, StackForLaunchesFromTheDevice) {
  struct Case {
    const char* name;
    std::size_t before;
    JobSizes job;
    std::size_t after;
    int sets;  // calls that set the stack
  };
  const std::vector<Case> cases = {
      {"width 10: the fraction solve's 176 bytes", 64, test::selfTestSizes(), 176, 1},
      {"width 20: 336 bytes", 64, test::cudiagSizes(), 336, 1},
      {"width 64: 1,040 bytes", 512, JobSizes{256, 48, 256, 24, 100, 63, 1, 63, 40}, 1040, 1},
      {"already enough", 1040, test::cudiagSizes(), 1040, 0},
  };
  for (const Case& c : cases) {
    Device d = device(7, 5);
    d.stackSize = c.before;
    gpusim::configure(platformWith({d}));
    EXPECT_EQ(reserveDeviceLaunchStack(c.job), 0) << c.name;
    EXPECT_EQ(gpusim::deviceStackSize(0), c.after) << c.name;
    EXPECT_EQ(gpusim::calls(gpusim::Call::setStackSize), c.sets) << c.name;
  }
  Device d = device(7, 5);
  d.stackSize = 64;
  gpusim::configure(platformWith({d}));
  gpusim::failCall(gpusim::Call::setStackSize, 1);
  EXPECT_EQ(reserveDeviceLaunchStack(test::cudiagSizes()), gpusim::kInjected);
  gpusim::failCall(gpusim::Call::stackSize, 1, gpusim::kInvalidValue);
  EXPECT_EQ(reserveDeviceLaunchStack(test::cudiagSizes()), gpusim::kInvalidValue);
  EXPECT_EQ(gpusim::deviceStackSize(0), 64u);
  d.kernelImage = false;
  gpusim::configure(platformWith({d}));
  EXPECT_EQ(reserveDeviceLaunchStack(test::cudiagSizes()), gpusim::kNoKernelImage);
}

}  // namespace
}  // namespace tx4::gpu
