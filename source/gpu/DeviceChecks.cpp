#include "gpu/DeviceChecks.h"

#include <algorithm>

#include "gpu/GpuRuntime.h"
#include "gpu/HostOutput.h"
#include "gpu/kernels/DeviceMath.h"
#include "gpu/kernels/Launchers.h"

namespace tx4::gpu {

namespace {

constexpr int kMinimumComputeCode = 3048;  // codes above it are supported
constexpr int kMinimumRuntime = 10020;
constexpr std::uint64_t kMinimumMemoryMB = 127;
constexpr int kMaxWeightSets = 32767;

int computeCode(const gpurt::DeviceProperties& p) { return p.major * 1000 + p.minor * 10; }

// A failure the caller goes on after must not be left pending: the next
// check of the last error would take it for a failed kernel.
void tolerate(gpurt::Error e) {
  if (e != gpurt::kSuccess) gpurt::lastError();
}

struct Versions {
  int driver = -1;
  int runtime = -1;
  bool good() const { return driver > 0 && runtime > 0 && driver >= runtime && runtime >= kMinimumRuntime; }
};

Versions readVersions() {
  Versions v;
  tolerate(gpurt::driverVersion(v.driver));
  tolerate(gpurt::runtimeVersion(v.runtime));
  return v;
}

bool usable(int device, const Versions& versions, gpurt::DeviceProperties& properties) {
  const gpurt::Error e = gpurt::deviceProperties(properties, device);
  tolerate(e);
  return e == gpurt::kSuccess && computeCode(properties) > kMinimumComputeCode && versions.good();
}

bool fits(int device, const JobSizes& z, std::uint64_t estimate) {
  if (gpurt::setDevice(device) != gpurt::kSuccess) return false;
  std::uint64_t freeBytes = 0, totalBytes = 0;
  if (gpurt::memoryInfo(freeBytes, totalBytes) != gpurt::kSuccess) return false;
  gpurt::DeviceProperties p;
  if (!usable(device, readVersions(), p)) return false;
  const auto launched = std::uint64_t(z.blocks) * std::uint64_t(z.threadsPerBlock);
  if (freeBytes < estimate || std::uint64_t(p.maxThreadsPerBlock) < std::uint64_t(z.threadsPerBlock) ||
      std::uint64_t(p.multiProcessorCount) * std::uint64_t(p.maxThreadsPerMultiProcessor) < launched)
    return false;
  // A device this build carries no code for would fail at its first launch,
  // and so would a kernel whose registers leave room for fewer threads per
  // block than the launch has. The sample preparation runs min(candidates,
  // samples) threads per block, the other grid kernels the job's block.
  LaunchLimits limits;
  if (launchLimits(solveVariantFor(z.rowCount, z.columnCount), limits) != gpurt::kSuccess) return false;
  return std::uint64_t(limits.gridThreads) >= std::uint64_t(z.threadsPerBlock) &&
         std::uint64_t(limits.sampleThreads) >= std::uint64_t(std::min(z.maxCandidates, z.sampleCount));
}

// Runs a fit test, leaving no error of a refused device behind.
bool fitsTolerated(int device, const JobSizes& z, std::uint64_t estimate) {
  try {
    const bool ok = fits(device, z, estimate);
    if (!ok) gpurt::lastError();
    return ok;
  } catch (...) {
    return false;
  }
}

}  // namespace

int coresPerMultiprocessor(int major, int minor) {
  switch (major) {
    case 3: return 192;
    case 5: return 128;
    case 6: return minor == 1 || minor == 2 ? 128 : 64;
    case 8: return minor == 6 ? 128 : 64;
    default: return 64;
  }
}

int checkCudaDevices() {
  try {
    const Versions v = readVersions();
    int base = 0;
    if (v.driver <= 0 || v.runtime <= 0) {
      printLine("Runtime version check failed: %i %i\n", v.driver, v.runtime);
      base = 9000;
    } else if (v.driver < v.runtime || v.runtime < kMinimumRuntime) {
      printLine("Runtime version %i is too old\n", v.driver);
      printLine("    Update to NVidia driver version 440.33 or later\n");
      base = 1000;
    } else {
      printLine("Runtime version %i OK\n", v.driver);
    }

    int count = -1;
    tolerate(gpurt::deviceCount(count));
    if (count < 0) {
      printLine("Device check failed: %i\n", count);
      return base + 900;
    }
    if (count == 0) {
      printLine("No CUDA devices found on system\n");
      return base + 100;
    }
    printLine("%i CUDA device%s found\n", count, "s");
    int worst = 0;
    bool passed = false, tooOld = false;
    for (int i = 0; i < count; ++i) {
      gpurt::DeviceProperties p;
      const gpurt::Error e = gpurt::deviceProperties(p, i);
      tolerate(e);
      const unsigned long long megabytes = p.totalGlobalMemory >> 20;
      if (e != gpurt::kSuccess) {
        printLine("Device %i check failed: %s\n", i, gpurt::errorText(e));
        worst = std::max(worst, 90);
      } else if (computeCode(p) < 3050) {
        printLine("Device %i compute capability %i not supported\n", i, computeCode(p));
        worst = std::max(worst, 20);
        tooOld = true;
      } else if (megabytes < kMinimumMemoryMB) {
        printLine("Device %i insufficient global memory %llu\n", i, megabytes);
        worst = std::max(worst, 10);
      } else {
        printLine("Device %i compute capability %i OK: %llu MB global\n", i, computeCode(p), megabytes);
        passed = true;
      }
    }
    if (tooOld) printLine("GeForce 600 or Quadro K series or higher required.\n");
    return passed ? base : base + worst;
  } catch (...) {
    return -227999;
  }
}

int countUsableCudaDevices() {
  try {
    int count = -1;
    if (gpurt::deviceCount(count) != gpurt::kSuccess || count < 0) {
      gpurt::lastError();
      return -211001;
    }
    const Versions v = readVersions();
    int usableCount = 0;
    for (int d = 0; d < count; ++d) {
      gpurt::DeviceProperties p;
      if (usable(d, v, p)) ++usableCount;
    }
    return usableCount;
  } catch (...) {
    return -211999;
  }
}

int getCudaDeviceInfo(int count, std::span<std::int32_t> records) {
  try {
    if (count < 1) return 0;
    const std::size_t room = std::min<std::size_t>(std::size_t(count), records.size() / kDeviceInfoFields);
    std::fill_n(records.begin(), room * kDeviceInfoFields, -1);
    int devices = -1;
    if (gpurt::deviceCount(devices) != gpurt::kSuccess || devices < 1) {
      gpurt::lastError();
      return -212001;
    }
    const Versions v = readVersions();
    std::size_t filled = 0;
    for (int d = 0; d < devices; ++d) {
      gpurt::DeviceProperties p;
      if (!usable(d, v, p)) continue;
      if (filled < room) {
        std::int32_t* r = &records[filled * kDeviceInfoFields];
        r[0] = d;
        r[1] = p.major;
        r[2] = p.minor;
        r[3] = computeCode(p);
        r[6] = p.multiProcessorCount;
        r[7] = p.maxThreadsPerMultiProcessor;
        r[8] = p.maxThreadsPerBlock;
        r[9] = p.multiProcessorCount * coresPerMultiprocessor(p.major, p.minor);
        const gpurt::Error e = gpurt::setDevice(d);
        tolerate(e);
        if (e == gpurt::kSuccess) {
          int version = -1;
          if (gpurt::driverVersion(version) == gpurt::kSuccess) r[4] = version;
          else gpurt::lastError();
          version = -1;
          if (gpurt::runtimeVersion(version) == gpurt::kSuccess) r[5] = version;
          else gpurt::lastError();
          std::uint64_t freeBytes = 0, totalBytes = 0;
          if (gpurt::memoryInfo(freeBytes, totalBytes) == gpurt::kSuccess) {
            r[10] = std::int32_t(totalBytes >> 20);
            r[11] = std::int32_t(freeBytes >> 20);
          } else {
            gpurt::lastError();
          }
        }
      }
      ++filled;
    }
    return filled == std::size_t(count) ? 0 : -212002;
  } catch (...) {
    return -212999;
  }
}

int setBlockingSyncCuda() {
  try {
    const auto addBlockingSync = [] {
      unsigned flags = 0;
      gpurt::Error e = gpurt::getDeviceFlags(flags);
      if (e == gpurt::kSuccess) e = gpurt::setDeviceFlags(flags | gpurt::kScheduleBlockingSync);
      tolerate(e);
    };
    addBlockingSync();
    int count = 0;
    if (gpurt::deviceCount(count) != gpurt::kSuccess) {
      gpurt::lastError();
      return 0;
    }
    for (int d = 0; d < count; ++d) {
      const gpurt::Error e = gpurt::setDevice(d);
      tolerate(e);
      if (e == gpurt::kSuccess) addBlockingSync();
    }
  } catch (...) {
  }
  return 0;
}

std::uint64_t estimateCudaMemoryBytes(const JobSizes& z) {
  const auto n = [](std::int32_t v) { return std::uint64_t(v > 0 ? v : 0); };
  const std::uint64_t perThreadMatrices =
      8 * n(z.blocks) * n(z.threadsPerBlock) * n(z.rowCount) * n(z.columnCount);
  return 3 * (matrixLayout(z).size + analysisLayout(z).size + 768 + perThreadMatrices) / 2;
}

int estimateCudaMemoryMB(const JobSizes& z) { return int(estimateCudaMemoryBytes(z) >> 20) + 2; }

bool jobSizesSupported(const JobSizes& z) {
  return z.sampleCount >= 1 && z.weightSetCount >= 1 && z.weightSetCount <= kMaxWeightSets && z.rowCount >= 1 &&
         z.rowCount <= MAXMODELROWS && z.columnCount >= 1 && z.columnCount <= MAXMODELCOLS && z.blocks >= 1 &&
         z.threadsPerBlock >= 1 && z.svdCacheCapacity >= 1 && z.maxCandidates >= 1 && z.sampleStride >= z.rowCount;
}

bool hasUsableCudaDevice() {
  const int n = countUsableCudaDevices();
  return n > 0;
}

bool deviceFitsCuda(int device, const JobSizes& sizes) {
  if (!jobSizesSupported(sizes)) return false;
  return fitsTolerated(device, sizes, estimateCudaMemoryBytes(sizes));
}

bool anyDeviceFitsCuda(const JobSizes& sizes) {
  try {
    if (!jobSizesSupported(sizes)) return false;
    const std::uint64_t estimate = estimateCudaMemoryBytes(sizes);
    int count = -1;
    if (gpurt::deviceCount(count) != gpurt::kSuccess || count < 1) {
      gpurt::lastError();
      return false;
    }
    for (int d = 0; d < count; ++d)
      if (fitsTolerated(d, sizes, estimate)) return true;
    return false;
  } catch (...) {
    return false;
  }
}

int reserveDeviceLaunchStack(const JobSizes& sizes) {
  LaunchLimits limits;
  if (const int e = launchLimits(solveVariantFor(sizes.rowCount, sizes.columnCount), limits)) return e;
  std::size_t current = 0;
  if (const gpurt::Error e = gpurt::stackSize(current)) return e;
  if (current >= limits.deviceLaunchStack) return gpurt::kSuccess;
  return gpurt::setStackSize(std::size_t(limits.deviceLaunchStack));
}

}  // namespace tx4::gpu
