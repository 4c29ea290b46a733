// The one place where the job's arrays and settings meet the GPU bridge: the
// uploads of a prepared optimisation and the model hand-over. The bridge
// itself knows nothing of jobs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gpu/GpuBridge.h"
#include "core/JobArrays.h"
#include "core/Settings.h"
#include "evaluation/EvaluationContext.h"

namespace tx4 {

// Clears the enforceability flag of synthetic slot n's row (n 1..12) unless
// penalty entry e (1..25) is in use (use flag non-zero) with a finite
// threshold and value. A slot without a row in the model changes nothing.
// flags: one per model row, true with all bits set.
void CHECKROWENFORCEABLE(int n, int e, const ModelDefinition& model, const PenaltyTable& penalties,
                         std::span<std::int32_t> flags);

// BBROWENFORCEABLE: every row true, then the twelve (slot, penalty entry)
// pairs applied in their order. NNCMDLROWS entries.
std::vector<std::int32_t> rowEnforceability(const ModelDefinition& model, const PenaltyTable& penalties);

// PREPAREMODELFORCUDA: hands the model's fixed data (relations, enforceable
// rows, rows in error, row-violation penalties, sample-penalty pairs, level
// limit and switches) to the prepared context. Failures show at the next
// GPU call.
void PREPAREMODELFORCUDA(GpuBridge& gpu, const OptimisationSettings& settings);

// The uploads of a prepared optimisation in their order: samples, weight
// sets, rock-physics rows, then the model hand-over.
void uploadJobToGpu(GpuBridge& gpu, const OptimisationSettings& settings, const JobArrays& arrays);

// Whether the device computes every candidate of this optimisation as the
// CPU does. It does not when a sample it would solve (one in the metric;
// with seismic modelling on, every sample) has a value that is not finite
// or a tolerance of kHardRowTolerance (1e-7) or less (the CPU enforces such
// a row exactly, the device has no weight for it), when a coefficient limit is not finite, or
// when seismic modelling is on and a sample lies outside the metric (the
// device solves only the samples it counts). Such an optimisation runs on
// the CPU: the context is released and, while CONTROL_WRITE_TO_STDOUT is
// on, "*** TX4 Warning: GPU not used: " names the first cause and the
// sample or coefficient. Returns true when the device may take the job.
bool acceptJobOnGpu(GpuBridge& gpu, const OptimisationSettings& settings, const JobArrays& arrays);

// Why a candidate is evaluated on the CPU instead of the device.
enum class CpuFallback {
  none,                  // the device's figures are the CPU's
  matrixNotFinite,       // the model matrix holds a value that is not finite
  illConditioned,        // the model's condition number is above the device's limit
  cacheFull,             // a decomposition found no room in the device's cache
  samplesWithoutResult,  // a counted sample got no result on the device
  deviceFailed,          // the device is lost for the rest of the optimisation
};

// SOLVEMODELCUDA: evaluates the candidate built in `slot` (1..4) over the
// samples on the prepared device; `individual` is not read.
// [out] r: the device's values (meanFitNorm, meanError, meanPenalty,
//   meanErrorPenalty, conditionNumber, penalisedSamples) and DDAVGFRACS
//   (NNCMNRLS entries); meanMetric is left for the caller to combine.
// With seismic modelling on, each sample's modelled density and velocities
// go to DDCSEISMODELD as on the CPU path, from the device's fractions.
// The condition number is the CPU path's (the model's system with the
// model's tolerances).
// Returns CpuFallback::none when r holds the figures; otherwise the caller
// evaluates this candidate on the CPU and r is not meaningful:
// - a matrix that is not finite, or whose system has a condition number
//   above the device's limit GpuBridge::kConditionLimit (1e5: the device
//   zeroes the singular values below the largest / 1e5 that the CPU's
//   solves keep), is not sent to the device; a solve whose
//   cache overflowed, or that left a counted sample without a result (the
//   CPU counts such a sample with its fractions at 0), is discarded; the
//   device stays in use for the next candidate.
// - a solve or download that fails, or is skipped because the device was
//   already not ready, writes the bridge's " *** Cuda " record(s) and, while
//   CONTROL_WRITE_TO_STDOUT is on, "*** TX4 Error: Cuda not ready after
//   solve." and "*JobFailed"; the context is then released and BBCCUDAINUSE
//   switched off, so that this candidate and every later one run on the CPU.
CpuFallback SOLVEMODELCUDA(GpuBridge& gpu, EvaluationContext& context, std::int32_t individual, std::int32_t slot,
                           SolveStatistics& r);

// The evaluation's GPU hook: SOLVEMODELCUDA on `gpu`, which must outlive
// the context's use of it. The first candidate of the optimisation that
// falls back to the CPU for each cause above but deviceFailed (which writes
// its own records) writes, while CONTROL_WRITE_TO_STDOUT is on, one
// "*** TX4 Warning: " record naming the cause.
GpuCandidateSolve gpuCandidateSolve(GpuBridge& gpu, EvaluationContext& context);

}  // namespace tx4
