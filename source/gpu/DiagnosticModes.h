// What the one-word command-line modes do: the device report ("cuda"), the
// check that a GPU context can be prepared ("cudiag") and the GPU self-test
// (no argument, "custat"). The job control only dispatches the mode word.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "gpu/GpuBridge.h"

namespace tx4 {

// " ***CUDA_Devcount: " with the usable device count, then one
// "***CUDA_Device: " line of twelve integers per device.
void PRINTCUDADEVICES(GpuBridge& gpu);
// Prepares a context for a small job on any usable device and writes
// "prepareAnyCuda OK" or "prepareAnyCuda Failed".
void checkGpuPreparation(GpuBridge& gpu);

// Runs the self-test problem through the whole GPU pipeline on each of the
// `count` usable devices and compares the results with the expected ones;
// writes one line per device. `DEVINFO`: 12 x count, filled with the device
// records; `DEVOK`: count flags, true for each device that passed.
void RUNCUDADIAGNOSTICS(GpuBridge& gpu, std::int32_t count, std::span<std::int32_t> DEVINFO, std::span<bool> DEVOK);

// The self-test's comparison: empty when every result is within 1e-5 of its
// expected value, else `what` followed by the largest difference (8
// decimals); a difference that is not a number fails.
std::string selfTestComparison(const char* what, std::span<const double> got, std::span<const double> expected);

// How the self-test ended: it returned to its caller, or it stopped the run
// after a failure (the caller then ends with status 0 and does not wait).
enum class SelfTestEnd { returned, stopped };

// The GPU self-test with its own console output: the device check, the
// usable-device count, the diagnostics on every usable device, then the
// benchmark on the devices that passed when the working directory holds its
// sample file "Samps100000.txt" (else a line saying it is missing).
SelfTestEnd TESTCUDA(GpuBridge& gpu);

}  // namespace tx4
