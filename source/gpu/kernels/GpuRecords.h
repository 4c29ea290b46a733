// The records shared by the GPU host code and every kernel.
//
// `Analysis` describes one prepared job (sizes, solver and metric settings,
// per-sample and per-row arrays), `Matrix` one matrix slot (the model matrix
// being solved, candidates, solve slots, decomposition cache and queue, best
// results and sums). Each exists twice: a host copy that the host fills and
// uploads whole, and a device copy of the same layout that kernels receive.
// All arrays of one record live in one device allocation (`deviceBlock`),
// carved in a fixed order with every array starting on an 8-byte boundary;
// the layout functions below are the only description of that carving, used
// both to create the blocks and to estimate a job's device memory.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/Limits.h"
#include "gpu/kernels/Portability.h"

namespace tx4::gpu {

inline constexpr int kMatrixSlots = 5;
inline constexpr int kPendingCapacity = 20;
inline constexpr int kPenaltyPairs = 13;
// A model row explains a sample's value when one of its coefficients is
// above this in magnitude (the CPU's test for an empty row).
inline constexpr double kExplainedCoefficient = 1e-7;
// Metric 343 counts a sample as penalised when its penalty is above this.
inline constexpr double kPenalised343 = 1e-11;
// A sample's first-valid level when its result must be dropped at the end
// of the solve, whatever its search finds.
inline constexpr std::int8_t kResultDropped = -128;

// Rows of the synthetic rock-physics bounds: records Reuss, Voigt,
// Hashin-Shtrikman lower, Hashin-Shtrikman upper; in each, the rows bounding
// M, MU and K, then -1. 0-based rows, -1 = none.
struct RockPhysicsRowTable {
  std::int16_t rows[4][4];
};

// (threshold, value) of the thirteen sample penalties of metric 343.
struct SamplePenaltyTable {
  double pairs[kPenaltyPairs][2];
};

// Counters driving the solve loop: the first 32 bytes of a Matrix block.
struct SolveStatus {
  std::uint32_t pendingCandidates;
  std::uint32_t slotsInUse;
  std::uint32_t svdRequests;
  std::uint32_t uniqueSvdRequests;
  std::uint32_t svdCacheClaimed;
  std::uint32_t svdCacheCount;
  std::uint32_t samplesWithResult;
  std::uint32_t samplesSummed;
  // 1 when a decomposition of the solve zeroed a singular value for the
  // condition limit alone (see cleanUpEntry).
  std::uint32_t svdConditionCuts;
  // 1 when an in-use sample's solve scaled a positive part so small against
  // its least-squares fractions that the scaling magnifies rounding beyond
  // what the figures hold (see scalingMagnifiesRounding).
  std::uint32_t tinyPositiveParts;
  // Bit i (1 error, 2 penalty, 3 error x penalty) set when an in-use
  // sample's best value i is above the largest cap, 2^32 - 1, so that the
  // sums hold it clamped. The fit norm (0) is never read from the sums.
  std::uint32_t errorsBeyondCap;
  // What the device's rounding may have decided otherwise than the CPU's,
  // for an in-use sample: bit 0, a row's violation by the violation margin
  // (violatedRows); bit 1, which of two solutions with other figures is kept,
  // their fit norms equal to within rounding (evaluateSolvesCuda_D); bit 2,
  // a penalty of the kept solution at one of its thresholds, or whether the
  // sample counts as penalised (kPenaltyByRounding); bit 3, whether the
  // second truncation replaced the kept solution's fractions
  // (kTruncationByRounding); bit 4, whether a decomposition's singular value
  // is cut (cleanUpEntry); bit 5, a solve's figures are not finite (a
  // product beyond the largest double), so the CPU's are its own overflow's.
  std::uint32_t decidedByRounding;
};
inline constexpr int kSolveStatusCounters = int(sizeof(SolveStatus) / sizeof(std::uint32_t));

struct Matrix;

struct Analysis {
  std::int32_t device;
  std::int32_t blocks;
  std::int32_t threadsPerBlock;
  std::int32_t solveSlotCount;
  std::int32_t svdQueueCapacity;
  std::int32_t svdCacheCapacity;
  std::int32_t maxCandidates;
  std::int32_t sampleCount;
  std::int32_t sampleStride;
  std::int32_t weightSetCount;
  std::int32_t rowCount;
  std::int32_t columnCount;
  std::int32_t matrixSize;
  std::int32_t svdEntrySize;
  std::int32_t metricVersion;
  std::int32_t enforceLevelLimit;
  std::uint8_t acceptFirstValid;
  std::uint8_t interpolatePenalties;
  std::uint8_t squareWithinTolerance;
  std::uint8_t doubleTruncateAndScale;  // the clipped second truncation may replace the first
  std::uint8_t countsPenalisedSamples;  // the flag coefficients tell penalised samples apart
  double svdZeroTolerance;
  double conditionLimit;
  double rhsZeroTolerance;
  double violationThreshold;
  double penaltyThreshold;
  // Device arrays, in the order of the block.
  double* sampleValues;            // per sample x sampleStride
  std::int16_t* sampleWeightSet;   // per sample, 0-based
  std::uint8_t* sampleInUse;       // per sample
  std::uint64_t* sampleRowMask;    // per sample
  double* weightSets;              // per weight set x rowCount
  std::int8_t* rowRelation;        // per row: -1, 0, +1
  std::uint8_t* rowInError;        // per row
  std::uint8_t* rowInFitNorm;      // per row
  double* rowPenalty;              // 4 planes x rowCount
  RockPhysicsRowTable* rockPhysicsRows;
  std::uint8_t* columnIsSolid;     // per column
  SamplePenaltyTable* penaltyPairs;
  void* deviceBlock;
  Matrix* matrices[kMatrixSlots];  // device copies; null = slot free
};

struct Matrix {
  std::int32_t device;
  std::uint64_t equalityRowMask;
  std::uint64_t finiteRowMask;
  std::uint64_t explainedRowMask;  // rows with a coefficient above 1e-7 in magnitude
  double hsKLowerTerm;
  double hsKUpperTerm;
  double hsMuLowerTerm;
  double hsMuUpperTerm;
  std::int32_t traceSample;
  // Device arrays, in the order of the block.
  SolveStatus* status;
  double* modelMatrix;                     // column-major, rowCount x columnCount
  std::uint8_t* rowFinite;                 // per row
  std::int8_t* sampleFirstValidLevel;      // per sample
  std::int16_t* sampleCandidateCount;      // per sample
  std::int16_t* candidateLevel;            // per sample x maxCandidates
  std::uint64_t* candidateMask;            // per sample x maxCandidates
  std::uint32_t* sampleNextCandidate;      // per sample
  std::int16_t* candidateOrder;            // per sample x maxCandidates
  double* bestFractions;                   // per sample x columnCount
  double* bestErrors;                      // per sample x 4
  std::uint8_t* bestFlags;                 // per sample: the flags of its best solution
  std::uint32_t* errorCaps;                // 5: the four sums' scale codes (scaleCode), then the penalised count
  std::uint64_t* errorSums;                // 5
  std::uint64_t* fractionSums;             // per column
  std::int32_t* slotSample;                // per solve slot
  std::int32_t* slotSvdEntry;              // per solve slot
  std::int16_t* slotLevel;                 // per solve slot
  std::uint64_t* slotMask;                 // per solve slot
  std::uint64_t* slotViolations;           // per solve slot
  std::uint8_t* slotFlags;                 // per solve slot (kPenaltyByRounding ...)
  double* slotRawFractions;                // per solve slot x columnCount
  double* slotFractions;                   // per solve slot x columnCount
  double* slotErrors;                      // per solve slot x 4
  std::int16_t* svdCacheTag;               // per cache entry
  std::uint64_t* svdCacheKey;              // per cache entry
  std::int32_t* svdCacheOrder;             // per cache entry
  double* svdCacheData;                    // per cache entry x svdEntrySize
  std::int16_t* svdQueueTag;               // svdQueueCapacity
  std::uint64_t* svdQueueKey;              // svdQueueCapacity
  void* deviceBlock;
  // The pending-request list lives in the record itself.
  std::int32_t pendingLock;
  std::uint32_t pendingCount;
  std::uint64_t pendingKey[kPendingCapacity];
  std::int16_t pendingTag[kPendingCapacity];
};

static_assert(std::is_trivially_copyable_v<Analysis> && std::is_standard_layout_v<Analysis>);
static_assert(std::is_trivially_copyable_v<Matrix> && std::is_standard_layout_v<Matrix>);
// A device row set is the pipeline's row code: bit r for 0-based row r.
static_assert(std::is_same_v<RowCode, std::uint64_t> && MAXMODELROWS <= 64);
static_assert(sizeof(SolveStatus) == 48 && sizeof(RockPhysicsRowTable) == 32 && sizeof(SamplePenaltyTable) == 208);

// The nine sizes a job is prepared with.
struct JobSizes {
  std::int32_t blocks = 0;
  std::int32_t threadsPerBlock = 0;
  std::int32_t svdCacheCapacity = 0;
  std::int32_t maxCandidates = 0;
  std::int32_t sampleCount = 0;
  std::int32_t sampleStride = 0;
  std::int32_t weightSetCount = 0;
  std::int32_t rowCount = 0;
  std::int32_t columnCount = 0;
};

// Solves per pass: min(samples, blocks x threads x 6).
inline std::int64_t solveSlotCountOf(const JobSizes& z) {
  const std::int64_t perPass = std::int64_t(z.blocks) * z.threadsPerBlock * 6;
  return z.sampleCount < perPass ? z.sampleCount : perPass;
}

// Doubles per cache entry: U with max(rows, columns) rows (so a system with
// fewer rows than columns has room for its decomposition), the singular
// values and V.
inline std::int64_t svdEntrySizeOf(const JobSizes& z) {
  const std::int64_t uRows = z.rowCount > z.columnCount ? z.rowCount : z.columnCount;
  return std::int64_t(z.columnCount) * (uRows + z.columnCount + 1);
}

// Byte offsets of the arrays of a device block and its total size.
template <int N>
struct BlockLayout {
  std::uint64_t offset[N];
  std::uint64_t size;
};

template <int N>
inline BlockLayout<N> carve(const std::uint64_t (&lengths)[N]) {
  BlockLayout<N> layout{};
  std::uint64_t at = 0;
  for (int i = 0; i < N; ++i) {
    layout.offset[i] = at;
    at += (lengths[i] + 7) / 8 * 8;
  }
  layout.size = at;
  return layout;
}

inline constexpr int kAnalysisArrays = 12;
inline constexpr int kMatrixArrays = 30;

// Negative sizes count as 0; every product is formed in 64 bits.
inline BlockLayout<kAnalysisArrays> analysisLayout(const JobSizes& z) {
  const auto n = [](std::int32_t v) { return std::uint64_t(v > 0 ? v : 0); };
  const std::uint64_t S = n(z.sampleCount), R = n(z.rowCount), L = n(z.columnCount), W = n(z.weightSetCount);
  const std::uint64_t lengths[kAnalysisArrays] = {8 * S * n(z.sampleStride), 2 * S, S, 8 * S, 8 * W * R, R, R, R,
                                                  32 * R, 32, L, 208};
  return carve(lengths);
}

inline BlockLayout<kMatrixArrays> matrixLayout(const JobSizes& z) {
  const auto n = [](std::int64_t v) { return std::uint64_t(v > 0 ? v : 0); };
  const std::uint64_t S = n(z.sampleCount), R = n(z.rowCount), L = n(z.columnCount), M = n(z.maxCandidates),
                      N = n(z.svdCacheCapacity), K = n(solveSlotCountOf(z)), E = n(svdEntrySizeOf(z));
  const std::uint64_t lengths[kMatrixArrays] = {sizeof(SolveStatus), 8 * R * L, R,         S,         2 * S,     2 * S * M,
                                                8 * S * M, 4 * S,     2 * S * M, 8 * S * L, 32 * S,    20,
                                                40,        8 * L,     4 * K,     4 * K,     2 * K,     8 * K,
                                                8 * K,     8 * K * L, 8 * K * L, 32 * K,    2 * N,     8 * N,
                                                4 * N,     8 * N * E, 2 * 2 * K, 8 * 2 * K, K,         S};
  return carve(lengths);
}

}  // namespace tx4::gpu
