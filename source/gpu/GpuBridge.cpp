/*
 * Turns the callers' 1-based, loosely sized arrays into the exact buffers the GPU host functions
 * take, and keeps one status code that decides whether the next guarded call runs. A preparation
 * sets the handle, the ready flag and the code. Uploads, solves and downloads then ask ISGPUREADY
 * first and store their own result in the code, so a failure holds back the guarded calls after
 * it. Buffer sizes come from the prepared job's host analysis, not from the caller's row and
 * sample arguments. A caller prepares, uploads, solves, downloads from the solved slot and finally
 * releases.
 */
#include "gpu/GpuBridge.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "gpu/DeviceChecks.h"
#include "core/Output.h"

namespace tx4 {

namespace {

// Both limits are part of the job sizes, so changing one affects the device fit checks as well as
// the prepared context.
constexpr std::int32_t kCacheCapacity = 256;
constexpr std::int32_t kMaxCandidates = 24;

// No sample value or weight is taken as zero: the CPU uses every one.
constexpr double kRhsZeroTolerance = 0.0;
constexpr double kViolationThreshold = 1e-7;

// Reduces a count to a status: 3 becomes 0, -7 stays -7. A count of zero also gives 0, so callers
// must test the count itself to learn that there is nothing to use.
std::int32_t codeOfCount(std::int32_t result) { return result < 1 ? result : 0; }

// Only a positive setting is on, so -1 is off. The per-row flags in flagBytes differ: there any
// non-zero value is on.
std::uint8_t settingByte(std::int32_t setting) { return setting > 0 ? 1 : 0; }

// A set flag becomes 255, all bits on. Rows past the end of `flags` stay clear and surplus flags
// are ignored, so the result has exactly `rows` bytes.
std::vector<std::uint8_t> flagBytes(std::span<const std::int32_t> flags, std::size_t rows) {
  std::vector<std::uint8_t> bytes(rows, 0);
  for (std::size_t r = 0; r < rows && r < flags.size(); ++r) bytes[r] = flags[r] != 0 ? 255 : 0;
  return bytes;
}

// `rows` entries of v, zero beyond its end.
std::vector<double> rowsOf(std::span<const double> v, std::size_t rows) {
  // The smaller of the two lengths bounds the copy, which keeps it inside both arrays when v is
  // shorter or longer than `rows`.
  std::vector<double> out(rows, 0.0);
  std::copy_n(v.begin(), std::min(rows, v.size()), out.begin());
  return out;
}

// The first n values of a caller's array, which the device copies whole: the
// array itself when it is long enough, else a copy padded with zeros.
class Padded {
 public:
  // An array that is long enough is only referred to, not copied, so the caller's data must
  // outlive this object.
  Padded(std::span<const double> v, std::size_t n) : source_(v) {
    if (v.size() < n) {
      copy_.assign(n, 0.0);
      std::copy(v.begin(), v.end(), copy_.begin());
    }
  }
  // copy_ is empty exactly when no padding was needed: padding requires v.size() < n, so n is then
  // at least 1.
  const double* data() const { return copy_.empty() ? source_.data() : copy_.data(); }

 private:
  std::span<const double> source_;
  std::vector<double> copy_;
};

// The caller's arrays hold what a solve of the prepared job reads and
// writes: the whole model matrix, six statistics and a mean fraction per
// column (either of the last two may be left out).
bool solveArraysFit(const gpu::Analysis& a, std::span<const double> matrix, std::span<const double> statistics,
                    std::span<const double> meanFractions) {
  // Each factor is widened before the multiplication, so a large model cannot overflow 32 bits.
  const std::size_t needed = std::size_t(a.rowCount) * std::size_t(a.columnCount);
  return matrix.size() >= needed && (statistics.empty() || statistics.size() >= 6) &&
         (meanFractions.empty() || meanFractions.size() >= std::size_t(a.columnCount));
}

}  // namespace

void GpuBridge::writeCudaStateMessage() const {
  FreeRecord("*** Cuda ").logical(BBCCUDAREADY).text(" code ").integer(IICCUDACODE).emit();
}

std::int32_t GpuBridge::CHECKGPUDEVICES() {
  const std::int32_t result = gpu::checkCudaDevices();
  IICCUDACODE = codeOfCount(result);
  return result;
}

void GpuBridge::SETGPUBLOCKINGSYNC() { gpu::setBlockingSyncCuda(); }

std::int32_t GpuBridge::COUNTUSABLEGPUS() {
  const std::int32_t result = gpu::countUsableCudaDevices();
  // The guarded calls test this same code, so a query made between them replaces the status they
  // go by.
  IICCUDACODE = codeOfCount(result);
  return result;
}

std::int32_t GpuBridge::GETGPUDEVICEINFO(std::int32_t count, std::span<std::int32_t> info) {
  // Stored as it comes, without codeOfCount, because this call returns a status and not a count.
  IICCUDACODE = gpu::getCudaDeviceInfo(count, info);
  return IICCUDACODE;
}

std::int32_t GpuBridge::ESTIMATEGPUMEMORY(const gpu::JobSizes& sizes) {
  const std::int32_t result = gpu::estimateCudaMemoryMB(sizes);
  IICCUDACODE = codeOfCount(result);
  return result;
}

// The sizes are read by sizesFor, so they take effect at the next preparation or fit check; a
// context already prepared is not changed.
void GpuBridge::SETGPULAUNCHSIZES(std::int32_t blocks, std::int32_t threads) {
  IICCUDABLOCKS = blocks;
  IICCUDATHREADS = threads;
}

// Both conditions matter: the flag says that a context was prepared, the code that the last call
// storing one succeeded. Asking is not silent, since each refusal writes a record.
bool GpuBridge::ISGPUREADY() {
  if (BBCCUDAREADY && IICCUDACODE == 0) return true;
  writeCudaStateMessage();
  return false;
}

// A sample's stride on the device: its values, its tolerances, its K and
// MU (see UPLOADSAMPLEDATATOGPU).
std::int32_t sampleStrideFor(std::int32_t rows) { return rows > 0 ? 2 * rows + 2 : rows; }

// The fit checks and the preparation both take their sizes from here, so the job that was checked
// is the job that is prepared. The stride follows from the rows: 18 rows give 2 x 18 + 2 = 38.
gpu::JobSizes GpuBridge::sizesFor(std::int32_t samples, std::int32_t weightSets, std::int32_t rows,
                                  std::int32_t columns) const {
  return gpu::JobSizes{IICCUDABLOCKS, IICCUDATHREADS, kCacheCapacity, kMaxCandidates, samples,
                       sampleStrideFor(rows), weightSets, rows, columns};
}

// Handle 0 is valid. A handle of -5 leaves the bridge not ready with code -5; handles 0 and 3 both
// make it ready with code 0.
bool GpuBridge::finishPreparation(std::int32_t handle) {
  IICCUDAHANDLE = handle;
  BBCCUDAREADY = handle >= 0;
  IICCUDACODE = handle < 1 ? handle : 0;
  return BBCCUDAREADY;
}

bool GpuBridge::PREPAREGPUONDEVICE(std::int32_t device, std::int32_t samples, std::int32_t weightSets,
                                   std::int32_t rows, std::int32_t columns) {
  // Cleared before the checks, so a refused job leaves the bridge not ready even when the code is
  // still 0 from an earlier call.
  BBCCUDAREADY = false;
  const gpu::JobSizes sizes = sizesFor(samples, weightSets, rows, columns);
  if (!gpu::hasUsableCudaDevice() || !gpu::deviceFitsCuda(device, sizes)) return false;
  return finishPreparation(host_.prepareOnCuda(device, sizes));
}

bool GpuBridge::PREPAREGPUANYDEVICE(std::int32_t samples, std::int32_t weightSets, std::int32_t rows,
                                    std::int32_t columns) {
  BBCCUDAREADY = false;
  const gpu::JobSizes sizes = sizesFor(samples, weightSets, rows, columns);
  if (!gpu::hasUsableCudaDevice() || !gpu::anyDeviceFitsCuda(sizes)) return false;
  // The host picks the device; the bridge keeps only the resulting handle.
  return finishPreparation(host_.prepareAnyCuda(sizes));
}

// Changes no state, but the answer depends on the current launch sizes and may differ after
// SETGPULAUNCHSIZES.
bool GpuBridge::anyDeviceHolds(std::int32_t samples, std::int32_t weightSets, std::int32_t rows,
                               std::int32_t columns) const {
  return gpu::hasUsableCudaDevice() && gpu::anyDeviceFitsCuda(sizesFor(samples, weightSets, rows, columns));
}

void GpuBridge::UPLOADSAMPLEDATATOGPU(std::int32_t, std::int32_t, std::span<const double> values,
                                      std::span<const std::int32_t> AASAMPWTSETS,
                                      std::span<const std::int32_t> AASAMPINMATRIXERR,
                                      std::span<const double> tolerances, std::span<const double> moduli) {
  if (!ISGPUREADY()) return;
  // Sized from the prepared job, which is what the device copies.
  const gpu::Analysis& a = *host_.context().hostAnalysis;
  const auto S = std::size_t(a.sampleCount), R = std::size_t(a.rowCount), stride = std::size_t(a.sampleStride);
  // -1 marks a sample without a weight set and stays for every number outside the valid range.
  std::vector<std::int16_t> SSSAMPWTSETS(S, -1);
  std::vector<std::uint8_t> BBINMATRIX(S, 0);
  for (std::size_t i = 0; i < S; ++i) {
    // A missing entry reads as 0, which is outside the 1-based range and so means no set. Set 3 is
    // stored as 2.
    const std::int32_t set = i < AASAMPWTSETS.size() ? AASAMPWTSETS[i] : 0;
    if (set >= 1 && set <= a.weightSetCount) SSSAMPWTSETS[i] = std::int16_t(set - 1);
    BBINMATRIX[i] = i < AASAMPINMATRIXERR.size() && AASAMPINMATRIXERR[i] >= 1 ? 255 : 0;
  }
  // Each sample's values, then (in a stride that holds them) its tolerances
  // and moduli; zeros past what the caller gave, not-a-number for extras not
  // given.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One block of `stride` doubles per sample. With 18 rows and a stride of 38, the second sample
  // starts at 38: values in 38 to 55, tolerances in 56 to 73, K and MU in 74 and 75.
  std::vector<double> table(S * stride, 0.0);
  for (std::size_t i = 0; i < S; ++i) {
    double* sample = table.data() + i * stride;
    // The bound on `stride` keeps a sample's values from running into the next sample's block.
    for (std::size_t r = 0; r < R && r < stride; ++r) {
      const std::size_t at = i * R + r;
      sample[r] = at < values.size() ? values[at] : 0.0;
    }
    if (stride < 2 * R + 2) continue;
    for (std::size_t r = 0; r < R; ++r) {
      const std::size_t at = i * R + r;
      sample[R + r] = at < tolerances.size() ? tolerances[at] : nan;
    }
    // The caller's moduli come in pairs, so sample i, counted from 0, has its two at 2i and 2i +
    // 1.
    for (std::size_t k = 0; k < 2; ++k) sample[2 * R + k] = 2 * i + k < moduli.size() ? moduli[2 * i + k] : nan;
  }
  IICCUDACODE = host_.loadSampleDataCuda(IICCUDAHANDLE, table.data(), SSSAMPWTSETS.data(), BBINMATRIX.data());
}

void GpuBridge::UPLOADWEIGHTSETSTOGPU(std::int32_t, std::int32_t, std::span<const double> weights) {
  if (!ISGPUREADY()) return;
  const gpu::Analysis& a = *host_.context().hostAnalysis;
  // Kept as a named local because data() may point into its own padded copy, which has to live
  // until the host call returns.
  const Padded table(weights, std::size_t(a.weightSetCount) * std::size_t(a.rowCount));
  IICCUDACODE = host_.loadWeightSetsCuda(IICCUDAHANDLE, table.data());
}

void GpuBridge::setModelAndPenaltyInfoCuda(std::int32_t, std::int32_t metricVersion, std::int32_t levelLimit,
                                           std::int32_t acceptFirstValid, std::int32_t interpolatePenalties,
                                           std::int32_t squareWithinTolerance, std::span<const std::int32_t> relation,
                                           std::span<const std::int32_t> inError,
                                           std::span<const std::int32_t> inFitNorm, std::span<const double> threshold1,
                                           std::span<const double> coefficient1, std::span<const double> threshold2,
                                           std::span<const double> coefficient2, std::span<const double> pairs,
                                           std::int32_t doubleTruncateAndScale, std::int32_t countsPenalisedSamples) {
  // Each of the three steps asks the guard again, so a failed step stops the later ones. If this
  // step fails, the two after it write one state record each.
  if (ISGPUREADY())
    IICCUDACODE = host_.setModelInfoCuda(IICCUDAHANDLE, metricVersion, levelLimit, settingByte(acceptFirstValid),
                                         settingByte(interpolatePenalties), settingByte(squareWithinTolerance),
                                         kSvdZeroTolerance, kConditionLimit, kRhsZeroTolerance, kViolationThreshold,
                                         settingByte(doubleTruncateAndScale), settingByte(countsPenalisedSamples));
  if (ISGPUREADY()) {
    const auto R = std::size_t(host_.context().hostAnalysis->rowCount);
    std::vector<std::int32_t> relations(R, 0);
    // Rows without a given relation keep 0.
    std::copy_n(relation.begin(), std::min(R, relation.size()), relations.begin());
    const auto inErrorBytes = flagBytes(inError, R), fitNormBytes = flagBytes(inFitNorm, R);
    IICCUDACODE = host_.setRowFlagsCuda(IICCUDAHANDLE, relations.data(), inErrorBytes.data(), fitNormBytes.data());
  }
  if (ISGPUREADY()) {
    const auto R = std::size_t(host_.context().hostAnalysis->rowCount);
    const std::vector<double> planes[4] = {rowsOf(threshold1, R), rowsOf(coefficient1, R), rowsOf(threshold2, R),
                                           rowsOf(coefficient2, R)};
    // These pointers refer to the buffers of `planes`, which must stay alive and unresized through
    // the call. Their order is fixed: first threshold and coefficient, then the second pair.
    const double* const planePointers[4] = {planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data()};
    const std::vector<double> pairTable = rowsOf(pairs, 2 * gpu::kPenaltyPairs);
    IICCUDACODE = host_.setModelArraysCuda(IICCUDAHANDLE, 0.0, planePointers, pairTable.data());
  }
}

void GpuBridge::UPLOADROCKPHYSICSROWSTOGPU(std::int32_t, std::span<const std::int32_t> solid,
                                           std::span<const std::int32_t, 10> a) {
  if (!ISGPUREADY()) return;
  // Regroups the caller's interleaved slots: 1 to 3 go to t0, 4 to 6 to t1, 8 and 9 to t2, 11 and
  // 12 to t3. Rows become 0-based and -1 means no row, so a caller's 0 turns into that mark by
  // itself. For example a[3] = 7, slot 5, gives t1[1] = 6.
  const std::int32_t t0[4] = {a[0] - 1, a[2] - 1, a[4] - 1, -1};
  const std::int32_t t1[4] = {a[1] - 1, a[3] - 1, a[5] - 1, -1};
  const std::int32_t t2[4] = {-1, a[6] - 1, a[8] - 1, -1};
  const std::int32_t t3[4] = {-1, a[7] - 1, a[9] - 1, -1};
  const std::int32_t* const tables[4] = {t0, t1, t2, t3};
  const auto L = std::size_t(host_.context().hostAnalysis->columnCount);
  std::vector<std::uint8_t> columns(L, 0);
  // A set column is 1 here, not the 255 of flagBytes. Columns past the end of `solid` count as not
  // solid.
  for (std::size_t c = 0; c < L && c < solid.size(); ++c) columns[c] = solid[c] != 0 ? 1 : 0;
  IICCUDACODE = host_.setRockPhysicsRowsCuda(IICCUDAHANDLE, columns.data(), tables);
}

std::int32_t GpuBridge::SOLVEMATRIXONGPU(std::int32_t slot, std::int32_t, std::int32_t, std::span<const double> matrix,
                                         double hsKLowerTerm, double hsKUpperTerm, double hsMuLowerTerm,
                                         double hsMuUpperTerm, std::int32_t traceSample, std::span<double> statistics,
                                         std::span<double> meanFractions) {
  // Cleared ahead of the guard, so that an early return cannot show the outcome of an earlier
  // solve.
  lastSolveOutcome_ = {};
  if (!ISGPUREADY()) return IICCUDACODE;
  if (!solveArraysFit(*host_.context().hostAnalysis, matrix, statistics, meanFractions)) {
    // Storing the refusal also holds back the downloads that follow, so results of an earlier
    // solve are not taken for this one's.
    IICCUDACODE = -222006;
    return IICCUDACODE;
  }
  // The trace number becomes 0-based: 1 turns into 0, while 0 and -1 turn into negative numbers
  // that name no sample. Empty spans are passed as an explicit null, since data() of an empty span
  // need not be null.
  IICCUDACODE = host_.solveMatrixCuda(IICCUDAHANDLE, slot, matrix.data(), hsKLowerTerm, hsKUpperTerm, hsMuLowerTerm,
                                      hsMuUpperTerm, traceSample - 1,
                                      statistics.empty() ? nullptr : statistics.data(),
                                      meanFractions.empty() ? nullptr : meanFractions.data());
  // Runs whatever code the solve returned, so a failed solve also has its outcome recorded.
  recordSolveOutcome();
  return IICCUDACODE;
}

std::int32_t GpuBridge::SOLVEMATRIXONGPU(std::int32_t slot, std::int32_t rows, std::int32_t columns,
                                         std::span<const double> matrix, double hsKLowerTerm, double hsKUpperTerm,
                                         double hsMuLowerTerm, double hsMuUpperTerm, std::int32_t traceSample,
                                         SolveStatistics& r) {
  lastSolveOutcome_ = {};
  // Tested here although the called form tests it too: without this return a skipped call would go
  // on to copy the zeroed local arrays into `r`.
  if (!ISGPUREADY()) return IICCUDACODE;
  std::array<double, 6> statistics{};
  std::array<double, MAXMODELCOLS> means{};
  // With more columns than MAXMODELCOLS the span passed on is shorter than the column count, and
  // solveArraysFit refuses the solve instead of letting it write past `means`.
  const std::size_t n = std::size_t(std::clamp(host_.context().hostAnalysis->columnCount, 0, MAXMODELCOLS));
  const std::int32_t code = SOLVEMATRIXONGPU(slot, rows, columns, matrix, hsKLowerTerm, hsKUpperTerm, hsMuLowerTerm,
                                             hsMuUpperTerm, traceSample, statistics, std::span(means).first(n));
  // Reached even when the solve reports an error, so the caller must look at the returned code
  // before using `r`.
  r.setFromDevicePositional(statistics);
  // Only the first n fractions are replaced; later entries of `r` keep their old values.
  std::copy_n(means.begin(), n, r.DDAVGFRACS.begin());
  return code;
}

// Guard, size check, refusal code and outcome match the first form of SOLVEMATRIXONGPU, so a
// change to one belongs in both.
std::int32_t GpuBridge::SOLVEMATRIXDYNONGPU(std::int32_t slot, std::int32_t, std::int32_t,
                                            std::span<const double> matrix, double hsKLowerTerm, double hsKUpperTerm,
                                            double hsMuLowerTerm, double hsMuUpperTerm, std::int32_t traceSample,
                                            std::span<double> statistics, std::span<double> meanFractions) {
  lastSolveOutcome_ = {};
  if (!ISGPUREADY()) return IICCUDACODE;
  if (!solveArraysFit(*host_.context().hostAnalysis, matrix, statistics, meanFractions)) {
    IICCUDACODE = -222006;
    return IICCUDACODE;
  }
  IICCUDACODE = host_.solveMatrixDynCuda(IICCUDAHANDLE, slot, matrix.data(), hsKLowerTerm, hsKUpperTerm,
                                         hsMuLowerTerm, hsMuUpperTerm, traceSample - 1,
                                         statistics.empty() ? nullptr : statistics.data(),
                                         meanFractions.empty() ? nullptr : meanFractions.data());
  recordSolveOutcome();
  return IICCUDACODE;
}

void GpuBridge::DOWNLOADFRACTIONSFROMGPU(std::int32_t slot, std::int32_t columns, std::int32_t samples,
                                         std::span<double> fractions) {
  // Filled first, so both early returns leave the mark and not fractions from an earlier download.
  std::fill(fractions.begin(), fractions.end(), -1.0);
  if (!ISGPUREADY()) return;
  const gpu::Analysis& a = *host_.context().hostAnalysis;
  const std::size_t needed = std::size_t(a.sampleCount) * std::size_t(a.columnCount);
  // Unlike the uploads, this compares the caller's counts with the prepared job, because the
  // position of a fraction depends on the column count. The counts must match exactly, while the
  // buffer may be larger than needed. A refusal is stored and holds back later guarded calls.
  if (columns != a.columnCount || samples != a.sampleCount || fractions.size() < needed) {
    IICCUDACODE = -223001;
    return;
  }
  IICCUDACODE = host_.retrieveFractionsCuda(IICCUDAHANDLE, slot, fractions.data());
}

std::int32_t GpuBridge::DOWNLOADSAMPLEERRORSFROMGPU(std::int32_t slot, std::int32_t samples, std::span<double> errors) {
  std::fill(errors.begin(), errors.end(), -1.0);
  if (!ISGPUREADY()) return IICCUDACODE;
  const gpu::Analysis& a = *host_.context().hostAnalysis;
  // Four values per sample: a job of 100 samples needs room for at least 400.
  if (samples != a.sampleCount || errors.size() < std::size_t(a.sampleCount) * 4) {
    IICCUDACODE = -224001;
    return IICCUDACODE;
  }
  IICCUDACODE = host_.retrieveSampleErrorsCuda(IICCUDAHANDLE, slot, errors.data());
  return IICCUDACODE;
}

// Fills the outcome by position, so the order here must follow the fields of GpuSolveOutcome. The
// bits of decidedByRounding are split into separate flags: a value of 5, bits 1 and 4, sets
// violationByRounding and penaltyByRounding. Bit 32 goes to figuresNotFinite.
void GpuBridge::recordSolveOutcome() {
  const gpu::SolveStatus& status = host_.lastSolveStatus();
  lastSolveOutcome_ =
      GpuSolveOutcome{host_.lastSolveFoundCacheFull(), std::int64_t(status.samplesWithResult),
                      status.svdConditionCuts != 0,             status.errorsBeyondCap,
                      status.tinyPositiveParts != 0,            (status.decidedByRounding & 1u) != 0,
                      (status.decidedByRounding & 2u) != 0,     (status.decidedByRounding & 4u) != 0,
                      (status.decidedByRounding & 8u) != 0,     (status.decidedByRounding & 16u) != 0,
                      (status.decidedByRounding & 32u) != 0};
}

void GpuBridge::RELEASEGPU() {
  // The flag is tested directly, not through ISGPUREADY, so a context is released after a failed
  // call too and no record is written. A second release skips the host call.
  if (BBCCUDAREADY) host_.releaseCuda(IICCUDAHANDLE);
  BBCCUDAREADY = false;
  IICCUDAHANDLE = -1;
  IICCUDACODE = -1;
}

}  // namespace tx4
