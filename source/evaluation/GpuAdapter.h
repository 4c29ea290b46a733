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

// SOLVEMODELCUDA: evaluates the candidate built in `slot` (1..4) over the
// samples on the prepared device; `individual` is not read.
// [out] r: the device's values (meanFitNorm, meanError, meanPenalty,
//   meanErrorPenalty, conditionNumber, penalisedSamples) and DDAVGFRACS
//   (NNCMNRLS entries); meanMetric is left for the caller to combine.
// With seismic modelling on, each sample's modelled density and velocities
// go to DDCSEISMODELD as on the CPU path, from the device's fractions (a
// sample without a device result from zero fractions, as an unsolved sample
// on the CPU).
// A solve or download that fails, or is skipped because the device was
// already not ready, writes the bridge's " *** Cuda " record(s) and, while
// CONTROL_WRITE_TO_STDOUT is on, "*** TX4 Error: Cuda not ready after
// solve." and "*JobFailed"; the context is then released and BBCCUDAINUSE
// switched off, so that the caller evaluates this candidate and every later
// one on the CPU. r is not meaningful then.
void SOLVEMODELCUDA(GpuBridge& gpu, EvaluationContext& context, std::int32_t individual, std::int32_t slot,
                    SolveStatistics& r);

// The evaluation's GPU hook: SOLVEMODELCUDA on `gpu`, which must outlive
// the context's use of it.
GpuCandidateSolve gpuCandidateSolve(GpuBridge& gpu, EvaluationContext& context);

}  // namespace tx4
