// The bridge: the only way the job control, the model evaluation and the
// self-test reach the GPU. Its routines take the pipeline's forms (1-based
// numbers, 4-byte flags, arrays by reference), convert them for the host
// functions and keep the state of the one GPU context: the last status code,
// the context handle, the launch sizes and the ready flag.
//
// Once a GPU call has failed, every guarded routine writes the record
// " *** Cuda " + ready flag + " code " + last code (whatever
// CONTROL_WRITE_TO_STDOUT says) and does nothing else, so the run goes on
// without the GPU until RELEASEGPU.
//
// One GpuBridge exists per use: the batch owns one for the whole batch, a
// diagnostic mode its own. It is driven from one thread.
#pragma once

#include <cstdint>
#include <span>

#include "core/SolveStatistics.h"
#include "gpu/GpuHost.h"

namespace tx4 {

// What the last solve through the bridge left: whether a decomposition it
// needed found the device's cache full (the solves that needed it failed),
// and how many samples got a result.
struct GpuSolveOutcome {
  bool cacheFull = false;
  std::int64_t samplesWithResult = 0;
  // A decomposition of the search zeroed a singular value for the condition
  // limit alone: some combination's condition is above the limit.
  bool conditionCut = false;
  // A sample's error (bit 1), penalty (bit 2) or error x penalty (bit 3)
  // was above the largest the device's sums hold, 2^32 - 1, so that its mean
  // is clamped.
  std::uint32_t errorsBeyondCap = 0;
  // A sample's solve scaled a positive part so tiny against its
  // least-squares fractions that the scaling shows the device's rounding.
  bool tinyPositivePart = false;
  // A row's violation test was decided by rounding.
  bool violationByRounding = false;
  // Which of two solutions of a sample is kept was decided by rounding.
  bool rankingByRounding = false;
  // A kept solution's penalty lies at one of its thresholds to within
  // rounding, or whether its sample counts as penalised does.
  bool penaltyByRounding = false;
  // Whether the second truncation replaced a kept solution's fractions was
  // decided by rounding.
  bool truncationByRounding = false;
  // A decomposition's singular value lies within rounding of the cut.
  bool cutByRounding = false;
  // A solve's errors or fractions were not finite (a product beyond the
  // largest double).
  bool figuresNotFinite = false;
};

class GpuBridge {
 public:
  // The device's solve constants, handed to every prepared context: a
  // singular value at or below kSvdZeroTolerance, or at or below it times
  // the largest, is zeroed (one unit in the last place below 1e-5, as on the
  // CPU); kConditionLimit bounds the condition the device reports.
  static constexpr double kSvdZeroTolerance = 9.999999999999999e-06;
  static constexpr double kConditionLimit = 100000.00000000001;

  GpuBridge() = default;
  GpuBridge(const GpuBridge&) = delete;
  GpuBridge& operator=(const GpuBridge&) = delete;

  // The device check's console report and composite status (0 = good).
  std::int32_t CHECKGPUDEVICES();
  // Adds blocking synchronisation on every device; failures are ignored.
  void SETGPUBLOCKINGSYNC();
  // Usable devices, or a negative status when the device query fails.
  std::int32_t COUNTUSABLEGPUS();
  // One 12-integer record per usable device into `info` (12 x count).
  std::int32_t GETGPUDEVICEINFO(std::int32_t count, std::span<std::int32_t> info);
  // Device memory in MiB for a job of these nine sizes.
  std::int32_t ESTIMATEGPUMEMORY(const gpu::JobSizes& sizes);
  void SETGPULAUNCHSIZES(std::int32_t blocks, std::int32_t threads);
  // True when a context is ready and the last code is 0; otherwise writes
  // the " *** Cuda " record and returns false.
  bool ISGPUREADY();
  // Prepares the context for a job of these sizes on `device`, or on the
  // first device that takes it. False, with the last code unchanged and no
  // message, when no usable device exists, none fits, or the device path
  // cannot take the sizes.
  bool PREPAREGPUONDEVICE(std::int32_t device, std::int32_t samples, std::int32_t weightSets, std::int32_t rows,
                          std::int32_t columns);
  bool PREPAREGPUANYDEVICE(std::int32_t samples, std::int32_t weightSets, std::int32_t rows, std::int32_t columns);
  // Whether a usable device would hold a job of these sizes (nothing is
  // prepared).
  bool anyDeviceHolds(std::int32_t samples, std::int32_t weightSets, std::int32_t rows, std::int32_t columns) const;

  // Guarded uploads. `values` holds one column of `rows` values per sample;
  // AASAMPWTSETS the 1-based weight set of each sample (outside 1..W: none);
  // AASAMPINMATRIXERR the metric count of each sample (in use when >= 1).
  // `tolerances`, one column of `rows` per sample, and `moduli`, the K and
  // MU of each sample as the CPU's evaluation computes them, are stored
  // after each sample's values (a stride of 2 x rows + 2); not-a-number where not
  // given, and the device then takes 1 / the weight and the sample's value.
  void UPLOADSAMPLEDATATOGPU(std::int32_t rows, std::int32_t samples, std::span<const double> values,
                             std::span<const std::int32_t> AASAMPWTSETS,
                             std::span<const std::int32_t> AASAMPINMATRIXERR,
                             std::span<const double> tolerances = {}, std::span<const double> moduli = {});
  // `weights`: rows x weight sets, one column per set.
  void UPLOADWEIGHTSETSTOGPU(std::int32_t rows, std::int32_t weightSets, std::span<const double> weights);
  // The model's fixed data in three guarded steps (model information, row
  // flags with the sample preparation, row and sample penalties). The three
  // switches are job settings, true when above 0; the per-row flags are true
  // when non-zero; each array has `rows` entries, the pairs 26.
  void setModelAndPenaltyInfoCuda(std::int32_t rows, std::int32_t metricVersion, std::int32_t levelLimit,
                                  std::int32_t acceptFirstValid, std::int32_t interpolatePenalties,
                                  std::int32_t squareWithinTolerance, std::span<const std::int32_t> relation,
                                  std::span<const std::int32_t> inError, std::span<const std::int32_t> inFitNorm, std::span<const double> threshold1,
                                  std::span<const double> coefficient1, std::span<const double> threshold2,
                                  std::span<const double> coefficient2, std::span<const double> pairs,
                                  std::int32_t doubleTruncateAndScale = 0, std::int32_t countsPenalisedSamples = 0);
  // `solid`: one flag per model column (non-zero = solid); `syntheticRows`:
  // the 1-based model rows of the synthetic slots 1, 4, 2, 5, 3, 6, 8, 11,
  // 9, 12 in that order (outside the model: no row).
  void UPLOADROCKPHYSICSROWSTOGPU(std::int32_t minerals, std::span<const std::int32_t> solid,
                                  std::span<const std::int32_t, 10> syntheticRows);
  // Solves the prepared job's samples with one model matrix (rows x columns,
  // column-major) in matrix slot `slot`; `traceSample` is 1-based (0 or -1:
  // none). `statistics`: the six values of the device solve (mean fit norm,
  // mean error, mean penalty, mean error x penalty, condition number,
  // penalised samples); `meanFractions`: one per column. Either may be
  // empty. Guarded; returns the solve's code.
  std::int32_t SOLVEMATRIXONGPU(std::int32_t slot, std::int32_t rows, std::int32_t columns,
                                std::span<const double> matrix, double hsKLowerTerm, double hsKUpperTerm,
                                double hsMuLowerTerm, double hsMuUpperTerm, std::int32_t traceSample,
                                std::span<double> statistics, std::span<double> meanFractions);
  // The same solve for the evaluation: fills the device's six values of `r`
  // (setFromDevicePositional) and its mean fractions of the `columns`
  // columns. When the call is skipped `r` is left as it is.
  std::int32_t SOLVEMATRIXONGPU(std::int32_t slot, std::int32_t rows, std::int32_t columns,
                                std::span<const double> matrix, double hsKLowerTerm, double hsKUpperTerm,
                                double hsMuLowerTerm, double hsMuUpperTerm, std::int32_t traceSample,
                                SolveStatistics& r);
  // The first form of SOLVEMATRIXONGPU with the passes driven from the
  // device (solveMatrixDynCuda). Nothing in the evaluation calls it.
  std::int32_t SOLVEMATRIXDYNONGPU(std::int32_t slot, std::int32_t rows, std::int32_t columns,
                                   std::span<const double> matrix, double hsKLowerTerm, double hsKUpperTerm,
                                   double hsMuLowerTerm, double hsMuUpperTerm, std::int32_t traceSample,
                                   std::span<double> statistics, std::span<double> meanFractions);
  // Per-sample best fractions (columns x samples) and errors (4 x samples)
  // of the last solve; every element is -1.0 when the call is skipped.
  void DOWNLOADFRACTIONSFROMGPU(std::int32_t slot, std::int32_t columns, std::int32_t samples,
                                std::span<double> fractions);
  std::int32_t DOWNLOADSAMPLEERRORSFROMGPU(std::int32_t slot, std::int32_t samples, std::span<double> errors);
  // Releases a prepared context; then not ready, handle -1, code -1.
  void RELEASEGPU();
  // The outcome of the last SOLVEMATRIXONGPU or SOLVEMATRIXDYNONGPU; all
  // clear when it was skipped or refused.
  const GpuSolveOutcome& lastSolveOutcome() const { return lastSolveOutcome_; }

  std::int32_t IICCUDACODE = -1;
  std::int32_t IICCUDAHANDLE = -1;
  std::int32_t IICCUDABLOCKS = 256;
  std::int32_t IICCUDATHREADS = 48;
  bool BBCCUDAREADY = false;

  const gpu::GpuHost& host() const { return host_; }

 private:
  gpu::JobSizes sizesFor(std::int32_t samples, std::int32_t weightSets, std::int32_t rows,
                         std::int32_t columns) const;
  bool finishPreparation(std::int32_t handle);
  void recordSolveOutcome();
  void writeCudaStateMessage() const;

  gpu::GpuHost host_;
  GpuSolveOutcome lastSolveOutcome_;
};

}  // namespace tx4
