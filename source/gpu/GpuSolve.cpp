// The host-driven solve of one model matrix.
#include <cmath>
#include <cstdint>
#include <limits>

#include "gpu/GpuHost.h"
#include "gpu/kernels/DeviceLoop.h"
#include "gpu/kernels/DeviceMath.h"

namespace tx4::gpu {

namespace {

// Solves one model matrix with the host steering the device. beginSolve resets the outputs, then
// queues the matrix upload and its preparation; solveMatrixCuda queues passes of kernels until the
// status it copies back shows no pending candidates; downloadSolveResults turns the device's sums
// into doubles. They share entry_ and the slot's stream, which keeps the queued work in order, so
// beginSolve must succeed before the others use the slot. The fractions and the first four error
// sums are fixed point with 63 fractional bits: a sum of 2^62 reads as 0.5.
double fromFixedPoint(std::uint64_t sum) { return double(sum) * std::pow(2.0, -63.0); }

}  // namespace

// Returning 0 means that the work is queued, not finished: modelMatrix must stay unchanged until
// the caller has synchronised the slot's stream. presetStatistics is how many leading statistics
// are set to -1.
int GpuHost::beginSolve(int context, int slot, const double* modelMatrix, double hsKLowerTerm, double hsKUpperTerm,
                        double hsMuLowerTerm, double hsMuUpperTerm, std::int32_t traceSample, double* statistics,
                        int presetStatistics, double* meanFractions) {
  // Reset ahead of the checks, so a refused call does not show the previous solve's passes and
  // status.
  lastSolvePasses_ = 0;
  lastSolveStatus_ = SolveStatus{};
  const Analysis* hostAnalysis = entry_.hostAnalysis;
  // Also ahead of the checks, so an early return leaves -1 in the outputs. The column count comes
  // from the host analysis, hence the null test.
  if (meanFractions != nullptr && hostAnalysis != nullptr)
    for (int c = 0; c < hostAnalysis->columnCount; ++c) meanFractions[c] = -1.0;
  if (statistics != nullptr)
    for (int i = 0; i < presetStatistics; ++i) statistics[i] = -1.0;
  // The slot's range is tested before it indexes hostMatrices; the order of the conditions
  // matters.
  if (!prepared(context) || slot < 0 || slot >= kMatrixSlots || hostAnalysis == nullptr ||
      entry_.hostMatrices[slot] == nullptr || modelMatrix == nullptr)
    return -222006;
  const Analysis& a = *hostAnalysis;
  const int d = entry_.device;
  if (ensureDevice(d) != 0) return -201001;
  // On the slot's stream, ahead of the preparation that classifies its rows
  // and behind the previous solve's kernels; the caller's next wait for the
  // stream ends its reading of the caller's matrix.
  const gpurt::Stream stream = entry_.matrixStreams[slot];
  // Widened before multiplying, so the product is not formed in int; 10 rows by 4 columns give 320
  // bytes.
  const std::uint64_t matrixBytes = std::uint64_t(a.rowCount) * std::uint64_t(a.columnCount) * 8;
  if (const int c =
          copyToDevice(d, entry_.hostMatrices[slot]->modelMatrix, modelMatrix, matrixBytes, matrixBytes, stream))
    return c;
  launchPrepareMatrix(stream, entry_.deviceAnalysis, a.matrices[slot], hsKLowerTerm, hsKUpperTerm, hsMuLowerTerm,
                      hsMuUpperTerm, traceSample);
  return 0;
}

// Blocks until the solve has ended. Device failures inside the loop give -222001 and those in the
// closing kernels -222002, while an exhausted pass cap gives -222007.
int GpuHost::solveMatrixCuda(int context, int slot, const double* modelMatrix, double hsKLowerTerm,
                             double hsKUpperTerm, double hsMuLowerTerm, double hsMuUpperTerm, std::int32_t traceSample,
                             double* statistics, double* meanFractions) {
  try {
    if (const int c = beginSolve(context, slot, modelMatrix, hsKLowerTerm, hsKUpperTerm, hsMuLowerTerm, hsMuUpperTerm,
                                 traceSample, statistics, 6, meanFractions))
      return c;
    const Analysis& a = *entry_.hostAnalysis;
    const Matrix& hm = *entry_.hostMatrices[slot];
    Analysis* da = entry_.deviceAnalysis;
    Matrix* dm = a.matrices[slot];
    const int d = entry_.device;
    const gpurt::Stream stream = entry_.matrixStreams[slot];
    const LaunchDims dims{unsigned(a.blocks), unsigned(a.threadsPerBlock)};
    const int variant = solveVariantFor(a.rowCount, a.columnCount);
    launchInitMatrix(dims, stream, da, dm);
    // This first wait covers the upload, the preparation and the initialisation; only then does
    // the status describe this solve.
    if (const int c = finishKernel(&stream, d)) return c;
    SolveStatus status{};
    if (const int c = copyFromDevice(d, &status, hm.status, sizeof status, sizeof status)) return c;
    // A slot that starts without pending candidates skips the loop and reports 0 passes.
    while (status.pendingCandidates != 0) {
      // Tested before counting: with a cap of 3, three passes run and a fourth attempt returns
      // -222007, leaving lastSolveStatus_ reset.
      if (lastSolvePasses_ >= solvePassCap(a)) return -222007;
      ++lastSolvePasses_;
      // The pass's nine kernels are queued back to back and run in this order on the stream; the
      // host waits once, after the last.
      launchSolveStep(SolveStep::prepareSampleSolves, dims, stream, da, dm);
      launchSolveStep(SolveStep::queueSampleSvdReqs, dims, stream, da, dm);
      launchSolveStep(SolveStep::condenseSvdReqs, dims, stream, da, dm);
      launchProcessSvdReqs(variant, dims, stream, da, dm);
      launchSolveStep(SolveStep::sortSvdCache, dims, stream, da, dm);
      launchSolveStep(SolveStep::lookupSolveSvds, dims, stream, da, dm);
      launchSolveFractions(variant, dims, stream, da, dm);
      launchSolveStep(SolveStep::evaluateSolves, dims, stream, da, dm);
      launchInitSolves(dims, stream, da, dm);
      if (finishKernel(&stream, d) != 0) return -222001;
      // Downloads do not wait for the project's streams, so this must follow the wait above. The
      // fresh status decides whether another pass runs.
      if (const int c = copyFromDevice(d, &status, hm.status, sizeof status, sizeof status)) return c;
    }
    launchSolveStep(SolveStep::raiseErrorCaps, dims, stream, da, dm);
    launchSolveStep(SolveStep::computeCondition, dims, stream, da, dm);
    launchSolveStep(SolveStep::computeBestSums, dims, stream, da, dm);
    if (finishKernel(&stream, d) != 0) return -222002;
    // The samples with a result as the sums counted them: a sample whose
    // search outgrew its candidate list has lost its result since the loop.
    if (const int c = copyFromDevice(d, &status, hm.status, sizeof status, sizeof status)) return c;
    lastSolveStatus_ = status;
    return downloadSolveResults(slot, status, statistics, meanFractions);
  } catch (...) {
    return -222999;
  }
}

// Also ends the device-driven solve. The slot's stream must already be synchronised; a null output
// pointer skips its part.
int GpuHost::downloadSolveResults(int slot, const SolveStatus& status, double* statistics, double* meanFractions) {
  const Analysis& a = *entry_.hostAnalysis;
  const Matrix& hm = *entry_.hostMatrices[slot];
  const int d = entry_.device;
  const bool noResult = status.samplesWithResult == 0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (meanFractions != nullptr) {
    const std::uint64_t bytes = std::uint64_t(a.columnCount) * 8;
    // Without the buffer the means stay -1: that is a failure, not a result.
    auto* sums = static_cast<std::uint64_t*>(gpurt::allocateHost(std::size_t(bytes)));
    if (sums == nullptr) return -222003;
    // The result is held until the buffer has been released, so a failed copy does not leak it.
    const int c = copyFromDevice(d, sums, hm.fractionSums, bytes, bytes);
    if (c == 0)
      for (int j = 0; j < a.columnCount; ++j) meanFractions[j] = noResult ? nan : fromFixedPoint(sums[j]);
    gpurt::releaseHost(sums);
    if (c != 0) return -222003;
  }
  if (statistics != nullptr) {
    std::uint64_t sums[5] = {};
    std::uint32_t caps[5] = {};
    // Both arrays are fetched before any statistic is written, so a failure here leaves the
    // caller's statistics as they were.
    if (copyFromDevice(d, sums, hm.errorSums, sizeof sums, sizeof sums) != 0) return -222004;
    if (copyFromDevice(d, caps, hm.errorCaps, sizeof caps, sizeof caps) != 0) return -222005;
    // The code in caps[i] gives the factor that undoes the sum's scaling: with a factor of 4, a
    // sum of 2^62 becomes 2.0.
    for (int i = 0; i < 4; ++i) statistics[i] = noResult ? nan : fromFixedPoint(sums[i]) * scaleOfCode(caps[i]);
    // The fifth sum counts thousandths, so 19716 becomes 19.716. It and the next value are
    // reported even when no sample has a result.
    statistics[4] = double(sums[4]) * 0.001;
    statistics[5] = double(caps[4]);
  }
  return 0;
}

}  // namespace tx4::gpu
