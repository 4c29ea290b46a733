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

// PREPAREMODELFORCUDA: hands the model's fixed data (relations, rows in
// error, row-violation penalties, sample-penalty pairs, level
// limit and switches) to the prepared context. Failures show at the next
// GPU call.
void PREPAREMODELFORCUDA(GpuBridge& gpu, const OptimisationSettings& settings);

// The uploads of a prepared optimisation in their order: samples, weight
// sets, rock-physics rows, then the model hand-over.
void uploadJobToGpu(GpuBridge& gpu, const OptimisationSettings& settings, const JobArrays& arrays);

// Whether the device computes every candidate of this optimisation as the
// CPU does. It does not when a sample it would solve (one in the metric;
// with seismic modelling on, every sample) has a value that is not finite,
// a tolerance of kHardRowTolerance (1e-7) or less (the CPU weighs such a
// row with 1, its misfit in the row's units; the device's weight sets hold
// no such weight) or a log-row tolerance
// below kNearHardTolerance, when seismic modelling is on and a sample lies
// outside the metric (the device solves only the samples it counts), or for
// the model settings named in the definition. Such an optimisation runs on
// the CPU: the context is released and, while CONTROL_WRITE_TO_STDOUT is
// on, "*** TX4 Warning: GPU not used: " names the first cause and the
// sample or coefficient. Returns true when the device may take the job.
bool acceptJobOnGpu(GpuBridge& gpu, const OptimisationSettings& settings, const JobArrays& arrays);

// For an optimisation without weight sets (every sample holds a hard row):
// while CONTROL_WRITE_TO_STDOUT is on and a usable device would hold the
// job with one weight set, "*** TX4 Warning: GPU not used: " names the
// first cause as acceptJobOnGpu does. The optimisation runs on the CPU.
void declineJobWithoutWeightSets(const GpuBridge& gpu, const OptimisationSettings& settings, const JobArrays& arrays);

// Why a candidate is evaluated on the CPU instead of the device.
// A model value above this in magnitude keeps the candidate on the CPU.
inline constexpr double kHugeModelValue = 1e100;
// A sample tolerance of a log row (not a synthetic rock-physics row) below
// this, a weight above 1e4, keeps the job on the CPU: the device's
// rounding, magnified by such weights, shows in the figures and in which
// rows count as violated or penalised.
inline constexpr double kNearHardTolerance = 1e-4;
// A model whose system has a condition number above this keeps the
// candidate on the CPU: the device's decompositions round otherwise than
// the CPU's, and the condition magnifies the difference (8.3e4 moved a mean
// fraction by 1.06e-6 relative, 2.8e4 by 6e-7); below 1e4 it stays well
// under the 1e-6 that the figures are held to.
inline constexpr double kDeviceConditionLimit = 1e4;

enum class CpuFallback {
  none,                  // the device's figures are the CPU's
  matrixNotFinite,       // the model matrix holds a value that is not finite
  matrixHuge,            // the model matrix holds a value above kHugeModelValue in magnitude
  illConditioned,        // the model's condition number is above kDeviceConditionLimit
  cacheFull,             // a decomposition found no room in the device's cache
  combinationIllConditioned,  // a row combination of the search is above the device's condition limit
  samplesWithoutResult,  // a counted sample got no result on the device
  errorBeyondCap,        // a sample's error is above the largest the device's sums hold
  penaltyBeyondCap,      // a sample's penalty is above it
  errorPenaltyBeyondCap, // a sample's error x penalty is above it
  tinyPositivePart,      // a sample's scaled fractions would show the device's rounding
  violationByRounding,   // a row's violation test hung on the device's rounding
  rankingByRounding,     // the choice between two solutions of a sample hung on it
  penaltyByRounding,     // a kept solution's penalty at a threshold, or its penalised count, hung on it
  truncationByRounding,  // whether the second truncation replaced a kept solution's fractions hung on it
  cutByRounding,         // a singular value within rounding of the cut
  figuresNotFinite,      // a solve's figures overflowed on the device
  seismicCorrelationByRounding,  // the seismic correlation lies within the device's rounding of a penalty threshold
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
// - a matrix that is not finite, that holds a value above kHugeModelValue in
//   magnitude (squares of its weighted values approach the largest double,
//   where the CPU's decompositions may not converge and stop the run), or
//   whose system has a condition number above kDeviceConditionLimit (1e4,
//   below the device's own limit GpuBridge::kConditionLimit, 1e5, where it
//   zeroes the singular values that the CPU's solves keep), is not sent to
//   the device; a solve whose
//   cache overflowed, whose search decomposed a row combination with a
//   condition above that limit (the CPU eliminates the enforced rows
//   exactly and keeps every direction the device would drop), or that left
//   a counted sample without a result (the CPU counts such a sample with its
//   fractions at 0), is discarded; so is one whose seismic correlation, from
//   the device's fractions, lies so near the threshold of a seismic penalty
//   in use that the CPU's may lie on its other side (see
//   seismicCorrelationByRounding in the definition); the device stays in use
//   for the next candidate.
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

// How many candidates of this process the device's figures were taken for
// (the simulated-device program reports it, to measure the device's share).
std::int64_t gpuCandidatesAnswered();

}  // namespace tx4
