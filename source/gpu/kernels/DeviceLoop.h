// The solve loop driven from the device: one thread launches the kernels of
// each pass and decides, when a pass and everything it launched have
// finished, whether another pass is needed. There is no device-side wait:
// each controller grid tail-launches the next one, which the device starts
// only after the launching grid and all its work have completed.
#pragma once

#include <cstdint>

#include "gpu/kernels/GpuRecords.h"
#include "gpu/kernels/Portability.h"

namespace tx4::gpu {

// Shrinks a launch of `blocks` x `threads` to `count` items of work: one
// block of `count` threads when the count is below the block size, else no
// more blocks than needed. A count, block or thread number of 0 leaves both
// as they are (the full launch).
TX4_HOST_DEVICE inline void getKernelConfig_D(std::uint64_t count, std::uint32_t& blocks, std::uint32_t& threads) {
  if (blocks == 0 || threads == 0 || count == 0) return;
  if (threads > count) {
    threads = std::uint32_t(count);
    blocks = 1;
  } else if (std::uint64_t(blocks) * threads > count) {
    blocks = std::uint32_t((count + threads - 1) / threads);
  }
}

// Most passes a solve can need: each pass takes or retires at least one
// candidate, and a solve creates at most samples x candidates of them.
TX4_HOST_DEVICE inline std::int64_t solvePassCap(const Analysis& a) {
  return std::int64_t(a.sampleCount) * a.maxCandidates + 1;
}

// Launches, from the host into `stream`, the controller of the device-driven
// loop (one thread) for a matrix slot whose matrix has been prepared: it
// initialises the slot, runs the passes while candidates are pending (at
// most solvePassCap) and then the sums. Failures are printed on the device:
// "Stream creation failed", "Prep failed", "Loop <pass> failed" (the sums
// still run), "Sums <pass> failed".
void launchSolveMatrixDyn(std::uintptr_t stream, Analysis* analysis, Matrix* matrix, double hsKLowerTerm,
                          double hsKUpperTerm, double hsMuLowerTerm, double hsMuUpperTerm);

}  // namespace tx4::gpu
