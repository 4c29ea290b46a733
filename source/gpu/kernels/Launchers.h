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

// The kernels of the solve of a model matrix. The per-sample and per-slot
// ones run on the given grid; condense, sort and the condition number on one
// thread whatever `dims` says.
enum class SolveStep {
  prepareSampleSolves,  // one candidate of each sample into a solve slot
  queueSampleSvdReqs,   // decompositions of the next candidates, a pass ahead
  condenseSvdReqs,      // the pass's distinct requests, sorted
  sortSvdCache,         // new cache entries into the cache's order
  lookupSolveSvds,      // each slot's cache entry
  evaluateSolves,       // best solutions, new candidates, error caps
  raiseErrorCaps,       // caps covering every best error (after the passes)
  computeCondition,     // condition number of the equality rows (after the passes)
  computeBestSums,      // fixed-point sums of the best results
};
void launchSolveStep(SolveStep step, LaunchDims dims, std::uintptr_t stream, Analysis* analysis, Matrix* matrix);
// The decomposition and fraction-solve kernels of a work-vector size from
// solveVariantFor (0: the variants that use the device heap).
void launchProcessSvdReqs(int variant, LaunchDims dims, std::uintptr_t stream, Analysis* analysis, Matrix* matrix);
void launchSolveFractions(int variant, LaunchDims dims, std::uintptr_t stream, Analysis* analysis, Matrix* matrix);

// What the current device allows the kernels that a job launches, from
// their loaded images: the largest block of the sample preparation, the
// largest block every kernel launched on the job's grid can take (a solve
// launches on blocks x threads, or fewer from the device), and the largest
// per-thread stack of the kernels launched from device code, which cannot
// grow the device's stack as a launch from the host does. `variant` (from
// solveVariantFor) selects the decomposition and fraction-solve kernels.
struct LaunchLimits {
  unsigned sampleThreads = 0;
  unsigned gridThreads = 0;
  std::uint64_t deviceLaunchStack = 0;
};
// 0, or the runtime's error for the first kernel that cannot be loaded (a
// device this build carries no code for fails here).
int launchLimits(int variant, LaunchLimits& limits);

}  // namespace tx4::gpu
