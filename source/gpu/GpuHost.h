// The GPU context of a job and everything done with it: preparation on a
// device, the device records and their single allocations, the checked
// wrappers through which the host reaches device memory and kernels, the
// uploads, and the release.
//
// Return codes: 0 or a non-negative result (a context index, a matrix slot)
// on success; -(function x 1000 + step) on failure and -(function x 1000 +
// 999) when an exception escapes. Function numbers: 201 ensureDevice, 202
// finishKernel, 203 deviceAlloc, 204 deviceFree, 205 destroyAnalysis, 206
// createAnalysis, 207 destroyMatrix, 208 createMatrix, 209 copyToDevice, 210
// copyFromDevice (its failed copy is -20010), 213 prepareOnCuda, 214
// prepareAnyCuda, 215 addMatrix, 216 loadSampleDataCuda, 217
// loadWeightSetsCuda (bad arguments -127001), 218 setRowFlagsCuda, 219
// setModelArraysCuda, 220 setRockPhysicsRowsCuda, 221 setModelInfoCuda, 223
// retrieveFractionsCuda, 224 retrieveSampleErrorsCuda, 225 releaseMatrix, 226
// releaseCuda, 222 solveMatrixCuda. A function passes a callee's code on
// unless a step has a code of its own.
#pragma once

#include <cstdint>

#include "gpu/GpuRuntime.h"
#include "gpu/kernels/GpuRecords.h"
#include "gpu/kernels/Launchers.h"

namespace tx4::gpu {

// The one entry of the context table; `device` -1 = free.
struct GpuContext {
  std::int32_t device = -1;
  Analysis* hostAnalysis = nullptr;
  Analysis* deviceAnalysis = nullptr;
  Matrix* hostMatrices[kMatrixSlots] = {};
  gpurt::Stream matrixStreams[kMatrixSlots] = {};  // 0 = none
  gpurt::Stream analysisStream = 0;                // 0 = none
};

// Checked wrappers (codes in the header comment). A negative device is
// accepted without selecting one. `capacity` is the byte size of the
// destination.
int ensureDevice(int device);
int deviceAlloc(int device, std::uint64_t bytes, void** address);
// Waits for the device before the free (whatever is queued may still touch
// the memory); a failed wait or free keeps the address: -204001.
int deviceFree(int device, void** address);
// Queues the copy on `stream`, the stream of the kernels that read it (0:
// the default stream, which only a device-wide wait orders before kernels on
// the context's streams). It reads `source` until the stream has passed it,
// so the caller keeps the source until it waits for the stream.
int copyToDevice(int device, void* destination, const void* source, std::uint64_t bytes, std::uint64_t capacity,
                 gpurt::Stream stream);
// Synchronous, on the default stream: the caller first waits for the stream
// whose kernels wrote the source.
int copyFromDevice(int device, void* destination, const void* source, std::uint64_t bytes, std::uint64_t capacity);
// Waits for `stream` (the whole device when null); fails with -202001 (after
// printing "*** finishKernel fail pre: " and the runtime's text) when an
// error was pending, else with -202002 when the wait fails.
int finishKernel(const gpurt::Stream* stream, int device);

// Host records with their device blocks, zero-filled (on the default
// stream: the preparation waits for the device before the blocks are used)
// and carved; the empty images written over device records before they are
// freed.
int createAnalysis(Analysis** out, int device, const JobSizes& sizes);
int createMatrix(Matrix** out, int device, const JobSizes& sizes);
// When the block's free fails (its wait included) the record and the holder
// are kept, with the block's address, for a later release.
int destroyAnalysis(Analysis** holder, int device);
int destroyMatrix(Matrix** holder, int device);
Analysis emptyAnalysisImage();
Matrix emptyMatrixImage();

// Launch geometry of the sample preparation: at most maxCandidates threads
// per block, no more blocks than needed.
LaunchDims sampleLaunchDims(int blocks, int maxCandidates, int samples);

// The context table and the operations on it. Not thread-safe: the GPU is
// driven from one thread.
class GpuHost {
 public:
  GpuHost() = default;
  GpuHost(const GpuHost&) = delete;
  GpuHost& operator=(const GpuHost&) = delete;

  // Prepares the context on `device` (which must fit the job): the device's
  // stack for launches from device code, the Analysis records, matrix slot 0
  // and the context's stream. Returns 0, -213001
  // (negative device), -213002 (context in use), -213004 (no fit or a step
  // failed; nothing is left allocated) or -213999.
  int prepareOnCuda(int device, const JobSizes& sizes);
  // The first device in ordinal order that fits and is prepared. Returns 0,
  // -214001 (context in use), -214002 (device count failed or 0), -214003
  // (no device took the job) or -214999.
  int prepareAnyCuda(const JobSizes& sizes);
  // Releases every record, block and stream of the context; returns 0. A
  // context other than 0, a free context or a second release does nothing,
  // except that a block whose free failed (the wait for the device before
  // it, or the free) stays held with its record, and the next release, or
  // the next preparation first, frees it.
  int releaseCuda(int context);
  // The first free matrix slot with its records and stream: the slot, or
  // -215001 (context not prepared), -215002 (no free slot), -215003.
  int addMatrix(int context);
  int releaseMatrix(int context, int slot, bool reupload);

  // Uploads. Sizes come from the context's Analysis; the arrays must hold
  // them. Each returns 0 or the code of its failing step, once its copies
  // have landed (a failed wait for them: -209002), so the caller may free
  // its arrays and every later launch, on any stream, sees them.
  int loadSampleDataCuda(int context, const double* values, const std::int16_t* weightSet, const std::uint8_t* inUse);
  int loadWeightSetsCuda(int context, const double* weights);
  int setModelInfoCuda(int context, std::int32_t metricVersion, std::int32_t enforceLevelLimit,
                       std::uint8_t acceptFirstValid, std::uint8_t interpolatePenalties,
                       std::uint8_t squareWithinTolerance, double svdZeroTolerance, double conditionLimit,
                       double rhsZeroTolerance, double violationThreshold,
                       std::uint8_t doubleTruncateAndScale = 0, std::uint8_t countsPenalisedSamples = 0);
  // Also derives every sample's usable rows on the device (sample
  // preparation kernel, on the context's stream, waited for).
  int setRowFlagsCuda(int context, const std::int32_t* relation, const std::uint8_t* inError,
                      const std::uint8_t* inFitNorm);
  int setModelArraysCuda(int context, double penaltyThreshold, const double* const planes[4], const double* pairs);
  int setRockPhysicsRowsCuda(int context, const std::uint8_t* columnIsSolid, const std::int32_t* const tables[4]);

  // Solves every sample of the prepared job with one model matrix
  // (rowCount x columnCount, column-major) in matrix slot `slot`: passes of
  // the solve kernels until no candidate is pending, then the sums. Fills
  // the six statistics (mean fit norm, error, penalty, error x penalty,
  // condition number, penalised samples) and the mean fraction of each
  // column, either of which may be null; both are preset to -1.0, and the
  // means are not-a-number when no sample got a result. Returns 0, a
  // wrapper's code, -222001 (a pass failed), -222002 (the sums),
  // -222003..-222005 (downloads of the sums), -222006 (bad context or
  // slot), -222007 (more passes than a solve can need) or -222999.
  int solveMatrixCuda(int context, int slot, const double* modelMatrix, double hsKLowerTerm, double hsKUpperTerm,
                      double hsMuLowerTerm, double hsMuUpperTerm, std::int32_t traceSample, double* statistics,
                      double* meanFractions);
  // The same solve driven from the device: one device thread initialises
  // the slot, runs the passes as a chain of tail launches and then the sums
  // (kernel failures are printed there). The sixth statistic is not preset.
  // Returns 0, a wrapper's code, -222003..-222005, -222006, -222007 (the
  // chain ended without initialising the slot or with candidates pending: a
  // launch failed, or the pass cap was reached) or -222999.
  int solveMatrixDynCuda(int context, int slot, const double* modelMatrix, double hsKLowerTerm,
                         double hsKUpperTerm, double hsMuLowerTerm, double hsMuUpperTerm, std::int32_t traceSample,
                         double* statistics, double* meanFractions);
  // Passes run by the last solve and its status block as the last pass left
  // it (cache entries, samples with a result), for reports.
  int lastSolvePasses() const { return lastSolvePasses_; }
  const SolveStatus& lastSolveStatus() const { return lastSolveStatus_; }
  // Whether a decomposition request of the last finished solve (host- or
  // device-driven) found the cache full: a claim that finds no room leaves
  // svdCacheClaimed above the capacity, and the solves that needed the
  // decomposition failed, so the solve's figures are not the model's.
  bool lastSolveFoundCacheFull() const {
    return entry_.hostAnalysis != nullptr &&
           lastSolveStatus_.svdCacheClaimed > std::uint32_t(entry_.hostAnalysis->svdCacheCapacity);
  }

  // The best fractions (sampleCount x columnCount) and the best errors
  // (sampleCount x 4) of the last solve of `slot`, sample-major, -1.0 where a
  // sample has no result. Return 0, -223001 / -224001 (bad arguments or
  // context not prepared), -223002 / -224002 (no such slot) or the copy's
  // code.
  int retrieveFractionsCuda(int context, int slot, double* fractions);
  int retrieveSampleErrorsCuda(int context, int slot, double* errors);

  const GpuContext& context() const { return entry_; }

 private:
  bool prepared(int context) const;
  // Whether the context holds nothing: no record, block or stream.
  bool released() const;
  // Queues the host Analysis record over the device's on the context's
  // stream (the default stream while the preparation has not created it).
  int uploadAnalysisRecord();
  // Waits for the context's stream; `code` (an upload's result) when it is
  // not 0, else 0 or -209002 when the wait fails.
  int finishUploads(int code);
  // The start both solves share: the last solve's report cleared, the
  // first `presetStatistics` statistics and the mean fractions preset to
  // -1.0, the context and slot checked (-222006), the model matrix copied to
  // the slot and its preparation launched on the slot's stream. Returns 0 or
  // the failing step's code.
  int beginSolve(int context, int slot, const double* modelMatrix, double hsKLowerTerm, double hsKUpperTerm,
                 double hsMuLowerTerm, double hsMuUpperTerm, std::int32_t traceSample, double* statistics,
                 int presetStatistics, double* meanFractions);
  // Fills the statistics and mean fractions of a finished solve of `slot`.
  int downloadSolveResults(int slot, const SolveStatus& status, double* statistics, double* meanFractions);

  // The device that holds the context's blocks: also after a release that
  // left some of them (the context is then no longer on a device, but the
  // host record still names the one its blocks are on).
  int ownerDevice() const {
    return entry_.device >= 0 ? entry_.device : (entry_.hostAnalysis != nullptr ? entry_.hostAnalysis->device : -1);
  }

  GpuContext entry_;
  int lastSolvePasses_ = 0;
  SolveStatus lastSolveStatus_{};
};

}  // namespace tx4::gpu
