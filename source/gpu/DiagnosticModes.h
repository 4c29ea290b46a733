// What the one-word command-line modes do: the device report ("cuda"), the
// check that a GPU context can be prepared ("cudiag") and the GPU self-test
// (no argument, "custat"). The job control only dispatches the mode word.
#pragma once

#include "gpu/GpuBridge.h"

namespace tx4 {

// " ***CUDA_Devcount: " with the usable device count, then one
// "***CUDA_Device: " line of twelve integers per device.
void PRINTCUDADEVICES(GpuBridge& gpu);
// Prepares a context for a small job on any usable device and writes
// "prepareAnyCuda OK" or "prepareAnyCuda Failed".
void checkGpuPreparation(GpuBridge& gpu);

// How the self-test ended: it returned to its caller, or it stopped the run
// after a failure (the caller then ends with status 0 and does not wait).
enum class SelfTestEnd { returned, stopped };

// The GPU self-test with its own console output: the device check, the
// usable-device count and the report of both.
SelfTestEnd TESTCUDA(GpuBridge& gpu);

}  // namespace tx4
