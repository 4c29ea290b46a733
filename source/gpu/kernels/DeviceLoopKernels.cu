// The device-driven solve loop as a chain of controller grids of one thread.
//
// solveMatrixDynCuda_K launches the slot's initialisation and tail-launches
// the first pass controller. A pass controller starts only when the grid
// before it and everything that grid launched have finished, so the status
// counters it reads are final: while candidates are pending (and the pass
// cap is not reached) it launches the kernels of one pass into a stream of
// its own and tail-launches the next controller; otherwise it tail-launches
// the sums. A launch that fails ends the loop with a message, and the sums
// still run after the work already launched.
#include "gpu/kernels/DeviceLoop.h"
#include "gpu/kernels/DeviceMath.h"
#include "gpu/kernels/Launchers.h"
#include "gpu/kernels/SolveKernels.h"

namespace tx4::gpu {

namespace {

// The launch size of the analysis, shrunk to `count` items.
struct Grid {
  std::uint32_t blocks, threads;
};

TX4_DEVICE inline Grid sizedFor(const Analysis* a, std::uint64_t count) {
  Grid g{std::uint32_t(a->blocks), std::uint32_t(a->threadsPerBlock)};
  getKernelConfig_D(count, g.blocks, g.threads);
  return g;
}

}  // namespace

// The decomposition and fraction-solve kernels for work vectors of
// max(size1, size2), launched into `stream`.
TX4_DEVICE void launchProcessSvdReqs_D(int size1, int size2, int blocks, int threads, Analysis* a, Matrix* m,
                                       gx::DeviceStream& stream) {
  const unsigned B = unsigned(blocks), T = unsigned(threads);
  TX4_LAUNCH_SOLVE_VARIANT(TX4_DEVICE_LAUNCH, solveVariantFor(size1, size2), processSvdReqsCuda_Fixed_K,
                           processSvdReqsCuda_Alloc_K, B, T, stream, a, m)
}

TX4_DEVICE void launchSolveFractions_D(int size1, int size2, int blocks, int threads, Analysis* a, Matrix* m,
                                       gx::DeviceStream& stream) {
  const unsigned B = unsigned(blocks), T = unsigned(threads);
  TX4_LAUNCH_SOLVE_VARIANT(TX4_DEVICE_LAUNCH, solveVariantFor(size1, size2), solveFractionsCuda_Fixed_K,
                           solveFractionsCuda_Alloc_K, B, T, stream, a, m)
}

namespace {

// True when no launch of the calling thread has failed since the last check.
TX4_DEVICE inline bool launched() { return gx::deviceLastError() == 0; }

// Tail-launches what follows the passes: the error caps, the condition
// number and the sums, in that order, after the calling grid and all its
// work. `pass` is the number of passes run, for the message.
TX4_DEVICE void tailLaunchSums(Analysis* a, Matrix* m, int pass) {
  const Grid g = sizedFor(a, std::uint64_t(a->sampleCount));
  TX4_TAIL_LAUNCH(raiseErrorCapsCuda_K, g.blocks, g.threads, a, m);
  bool ok = launched();
  TX4_TAIL_LAUNCH(computeConditionCuda_K, 1u, 1u, a, m);
  ok = launched() && ok;
  TX4_TAIL_LAUNCH(computeBestSumsCuda_K, g.blocks, g.threads, a, m);
  ok = launched() && ok;
  if (!ok) TX4_PRINTF("Sums %i failed\n", pass);
}

// Launches the kernels of one pass into `stream`; false when a launch
// failed. The counters that size the decomposition and the per-slot kernels
// are read now, before the pass's kernels have run: they may be stale or 0
// (then the full launch is used), which every kernel's grid-stride loop
// allows.
TX4_DEVICE bool launchPass(Analysis* a, Matrix* m, gx::DeviceStream& stream) {
  SolveStatus* st = m->status;
  const std::uint64_t S = std::uint64_t(a->sampleCount);
  bool ok = true;
  Grid g = sizedFor(a, S);
  TX4_DEVICE_LAUNCH(prepareSampleSolvesCuda_K, g.blocks, g.threads, stream, a, m);
  ok = launched() && ok;
  TX4_DEVICE_LAUNCH(queueSampleSvdReqsCuda_K, g.blocks, g.threads, stream, a, m);
  ok = launched() && ok;
  TX4_DEVICE_LAUNCH(condenseSvdReqsCuda_K, 1u, 1u, stream, a, m);
  ok = launched() && ok;
  g = sizedFor(a, gx::loadVolatile(&st->uniqueSvdRequests));
  launchProcessSvdReqs_D(a->rowCount, a->columnCount, int(g.blocks), int(g.threads), a, m, stream);
  ok = launched() && ok;
  TX4_DEVICE_LAUNCH(sortSvdCacheCuda_K, 1u, 1u, stream, a, m);
  ok = launched() && ok;
  g = sizedFor(a, gx::loadVolatile(&st->slotsInUse));
  TX4_DEVICE_LAUNCH(lookupSolveSvdsCuda_K, g.blocks, g.threads, stream, a, m);
  ok = launched() && ok;
  g = sizedFor(a, gx::loadVolatile(&st->slotsInUse));
  launchSolveFractions_D(a->rowCount, a->columnCount, int(g.blocks), int(g.threads), a, m, stream);
  ok = launched() && ok;
  TX4_DEVICE_LAUNCH(evaluateSolvesCuda_K, g.blocks, g.threads, stream, a, m);
  ok = launched() && ok;
  g = sizedFor(a, std::uint64_t(a->solveSlotCount));
  TX4_DEVICE_LAUNCH(initSolvesCuda_K, g.blocks, g.threads, stream, a, m);
  ok = launched() && ok;
  return ok;
}

}  // namespace

// The controller of pass `pass` + 1, started when all earlier work has
// finished.
TX4_KERNEL solveMatrixDynPassCuda_K(Analysis* a, Matrix* m, int pass) {
  if (gx::blockIndex() != 0 || gx::threadIndex() != 0) return;
  if (gx::loadVolatile(&m->status->pendingCandidates) == 0 || pass >= solvePassCap(*a)) {
    tailLaunchSums(a, m, pass);
    return;
  }
  ++pass;
  gx::DeviceStream stream = 0;
  if (gx::createDeviceStream(stream) != 0) {
    TX4_PRINTF("Stream creation failed\n");
    tailLaunchSums(a, m, pass - 1);
    return;
  }
  bool ok = launchPass(a, m, stream);
  gx::destroyDeviceStream(stream);  // its work still runs
  if (ok) {
    TX4_TAIL_LAUNCH(solveMatrixDynPassCuda_K, 1u, 1u, a, m, pass);
    ok = launched();
  }
  if (ok) return;
  TX4_PRINTF("Loop %i failed\n", pass);
  tailLaunchSums(a, m, pass);
}

// The controller: initialises the slot, then hands over to the first pass
// controller. The four Hashin-Shtrikman terms are not read here (the matrix
// preparation has stored them).
TX4_KERNEL solveMatrixDynCuda_K(Analysis* a, Matrix* m, double, double, double, double) {
  if (gx::blockIndex() != 0 || gx::threadIndex() != 0) return;
  gx::DeviceStream stream = 0;
  if (gx::createDeviceStream(stream) != 0) {
    TX4_PRINTF("Stream creation failed\n");
    return;
  }
  TX4_DEVICE_LAUNCH(initMatrixCuda_K, unsigned(a->blocks), unsigned(a->threadsPerBlock), stream, a, m);
  const bool ok = launched();
  gx::destroyDeviceStream(stream);
  if (!ok) {
    TX4_PRINTF("Prep failed\n");
    return;
  }
  TX4_TAIL_LAUNCH(solveMatrixDynPassCuda_K, 1u, 1u, a, m, 0);
  if (launched()) return;
  TX4_PRINTF("Loop %i failed\n", 0);
  tailLaunchSums(a, m, 0);
}

void launchSolveMatrixDyn(std::uintptr_t stream, Analysis* analysis, Matrix* matrix, double hsKLowerTerm,
                          double hsKUpperTerm, double hsMuLowerTerm, double hsMuUpperTerm) {
  TX4_LAUNCH(solveMatrixDynCuda_K, 1u, 1u, stream, analysis, matrix, hsKLowerTerm, hsKUpperTerm, hsMuLowerTerm,
             hsMuUpperTerm);
}

int launchLimits(int variant, LaunchLimits& limits) {
  LaunchLimits l{~0u, ~0u, 0};
  int error = 0;
  // Takes one kernel's limits into the sample preparation's (sample), the
  // grid's (grid) and the device launches' (device) figures.
  const auto take = [&](int e, unsigned threads, std::uint64_t stack, bool sample, bool grid, bool device) {
    if (error != 0) return;
    if (e != 0) {
      error = e;
      return;
    }
    if (sample) l.sampleThreads = threads < l.sampleThreads ? threads : l.sampleThreads;
    if (grid) l.gridThreads = threads < l.gridThreads ? threads : l.gridThreads;
    if (device) l.deviceLaunchStack = stack > l.deviceLaunchStack ? stack : l.deviceLaunchStack;
  };
#define TX4_TAKE_LIMITS(kernel, sample, grid, device)                    \
  {                                                                      \
    unsigned tx4Threads = 0;                                             \
    std::uint64_t tx4Stack = 0;                                          \
    const int tx4Error = TX4_KERNEL_LIMITS(kernel, tx4Threads, tx4Stack); \
    take(tx4Error, tx4Threads, tx4Stack, sample, grid, device);          \
  }
  // Launched from the host only.
  TX4_TAKE_LIMITS(prepareSamplesCuda_K, true, false, false)
  TX4_TAKE_LIMITS(prepareMatrixCuda_K, false, false, false)
  TX4_TAKE_LIMITS(solveMatrixDynCuda_K, false, false, false)
  // On the job's grid, from the host or the device.
  TX4_TAKE_LIMITS(initMatrixCuda_K, false, true, true)
  TX4_TAKE_LIMITS(initSolvesCuda_K, false, true, true)
  TX4_TAKE_LIMITS(prepareSampleSolvesCuda_K, false, true, true)
  TX4_TAKE_LIMITS(queueSampleSvdReqsCuda_K, false, true, true)
  TX4_TAKE_LIMITS(lookupSolveSvdsCuda_K, false, true, true)
  TX4_TAKE_LIMITS(evaluateSolvesCuda_K, false, true, true)
  TX4_TAKE_LIMITS(raiseErrorCapsCuda_K, false, true, true)
  TX4_TAKE_LIMITS(computeBestSumsCuda_K, false, true, true)
#define TX4_TAKE_GRID_LIMITS(kernel, ...) TX4_TAKE_LIMITS(kernel, false, true, true)
  TX4_LAUNCH_SOLVE_VARIANT(TX4_TAKE_GRID_LIMITS, variant, processSvdReqsCuda_Fixed_K, processSvdReqsCuda_Alloc_K)
  TX4_LAUNCH_SOLVE_VARIANT(TX4_TAKE_GRID_LIMITS, variant, solveFractionsCuda_Fixed_K, solveFractionsCuda_Alloc_K)
#undef TX4_TAKE_GRID_LIMITS
  // One thread, from the device.
  TX4_TAKE_LIMITS(condenseSvdReqsCuda_K, false, false, true)
  TX4_TAKE_LIMITS(sortSvdCacheCuda_K, false, false, true)
  TX4_TAKE_LIMITS(computeConditionCuda_K, false, false, true)
  TX4_TAKE_LIMITS(solveMatrixDynPassCuda_K, false, false, true)
#undef TX4_TAKE_LIMITS
  if (error == 0) limits = l;
  return error;
}

}  // namespace tx4::gpu
