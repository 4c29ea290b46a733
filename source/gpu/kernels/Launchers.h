// Host-callable launches of the kernels. The host code never launches a
// kernel itself: it calls these, which nvcc compiles as device launches and
// the host compiler as launches on the simulated device. A launch returns at
// once; its errors surface as the runtime's last error.
#pragma once

#include <cstdint>

#include "gpu/kernels/GpuRecords.h"

namespace tx4::gpu {

struct LaunchDims {
  unsigned blocks = 1;
  unsigned threads = 1;
};

// Each sample's usable rows and whether it can be evaluated (one thread per
// sample, grid-stride).
void launchPrepareSamples(LaunchDims dims, std::uintptr_t stream, Analysis* analysis);
// The solve's scalars and the row classes of a new model matrix (one thread).
void launchPrepareMatrix(std::uintptr_t stream, Analysis* analysis, Matrix* matrix, double hsKLowerTerm,
                         double hsKUpperTerm, double hsMuLowerTerm, double hsMuUpperTerm, std::int32_t traceSample);
// Resets every per-sample, per-slot and cache array of a matrix slot.
void launchInitMatrix(LaunchDims dims, std::uintptr_t stream, Analysis* analysis, Matrix* matrix);
// Frees the solve slots and the request queue at the end of a pass.
void launchInitSolves(LaunchDims dims, std::uintptr_t stream, Analysis* analysis, Matrix* matrix);

// 0 when the current device can run this build's kernels, else the runtime's
// error for loading them.
int kernelImageError();

}  // namespace tx4::gpu
