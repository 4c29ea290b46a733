/*
 * Drives three console modes on a bridge the caller owns: a listing of device records, a trial
 * preparation of a context and a staged self-test. The self-test moves to its next stage only when
 * the last one left something to work with: device check, usable count, buffers, diagnostics,
 * benchmark. The diagnostics fill the record and flag buffers that the benchmark then reads, so
 * their order matters.
 */
#include "gpu/DiagnosticModes.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

#include "gpu/Benchmark.h"
#include "gpu/DeviceChecks.h"
#include "core/Output.h"

namespace tx4 {

void PRINTCUDADEVICES(GpuBridge& gpu) {
  const std::int32_t count = gpu.COUNTUSABLEGPUS();
  FreeRecord("***CUDA_Devcount: ").integer(count).emit();
  // A failed query prints its negative status as the count and ends here, so the buffer size is
  // never computed from a negative number.
  if (count <= 0) return;
  std::vector<std::int32_t> info(static_cast<std::size_t>(count) * gpu::kDeviceInfoFields);
  gpu.GETGPUDEVICEINFO(count, info);
  for (std::int32_t j = 0; j < count; ++j) {
    Line line;
    line.a("***CUDA_Device: ", 16);
    for (int field = 0; field < gpu::kDeviceInfoFields; ++field)
      line.i(info[static_cast<std::size_t>(j) * gpu::kDeviceInfoFields + field], 12);
    line.emit();
  }
}

void checkGpuPreparation(GpuBridge& gpu) {
  // The trial job has 100 samples, 1 weight set, 18 rows and 6 columns.
  writeRecord(gpu.PREPAREGPUANYDEVICE(100, 1, 18, 6) ? "prepareAnyCuda OK" : "prepareAnyCuda Failed");
}

SelfTestEnd TESTCUDA(GpuBridge& gpu) {
  writeStdoutLine(" ");
  writeStdoutLine("====");
  writeStdoutLine("Testing CUDA");
  const std::int32_t check = gpu.CHECKGPUDEVICES();
  if (check != 0) {
    Line().a("CUDA test failed: Code ").i(check, 12).emit();
    return SelfTestEnd::stopped;
  }
  const std::int32_t usable = gpu.COUNTUSABLEGPUS();
  if (usable < 1) {
    writeStdoutLine("No supported CUDA devices found");
    writeStdoutLine("Only devices with compute capability 3.0 and above are supported.");
    writeStdoutLine("This includes GeForce 600 or higher, and Quadro K series or later.");
    writeStdoutLine("NVidia driver version 440.33 or higher is also required.");
    return SelfTestEnd::stopped;
  }
  Line().a("Found ").i(usable, 2).a(" supported CUDA devices").emit();
  std::vector<std::int32_t> DEVINFO;
  // A plain array, since std::vector<bool> packs its flags and cannot back the std::span<bool>
  // made below.
  std::unique_ptr<bool[]> DEVOK;
  try {
    DEVINFO.resize(std::size_t(usable) * gpu::kDeviceInfoFields);
    // make_unique clears the flags, so a device counts as failed until the diagnostics mark it.
    DEVOK = std::make_unique<bool[]>(std::size_t(usable));
  } catch (const std::bad_alloc&) {
    Line().a("Diagnostics buffer allocation failed: ").i(1, 12).emit();
    return SelfTestEnd::stopped;
  }
  const std::span<bool> ok(DEVOK.get(), std::size_t(usable));
  RUNCUDADIAGNOSTICS(gpu, usable, DEVINFO, ok);
  if (std::find(ok.begin(), ok.end(), true) == ok.end()) {
    writeStdoutLine("No usable CUDA devices");
  } else if (!std::filesystem::exists(gpu::kPerfSamplesFile)) {
    writeStdoutLine("Samples file Samps100000.txt not found.  Performance statistics will not be generated.");
  } else {
    RUNCUDAPERFORMANCE(usable, DEVINFO, ok);
  }
  // Also reached when no device passed: that is reported on the console, not as a stop.
  return SelfTestEnd::returned;
}

}  // namespace tx4
