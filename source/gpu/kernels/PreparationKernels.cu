// The four kernels that put the device records into the state the solve
// expects: the per-sample row masks of a job (once per optimisation), the
// row classes of a new model matrix, the reset of a matrix slot before a
// solve, and the reset of the solve slots after each pass.
//
// Grid-stride loops: the thread with global index t handles items t, t + G,
// t + 2G, ... (G = threads of the grid) through its body function (_D).
#include "gpu/kernels/DeviceMath.h"
#include "gpu/kernels/GpuRecords.h"
#include "gpu/kernels/Launchers.h"
#include "gpu/kernels/Portability.h"

namespace tx4::gpu {

namespace {

TX4_HOST_DEVICE inline std::uint64_t rowBit(int row) { return std::uint64_t(1) << row; }

TX4_HOST_DEVICE inline std::int64_t largest(std::int64_t a, std::int64_t b) { return a > b ? a : b; }

}  // namespace

// For every sample of the thread: the rows with a finite value and a finite
// weight, and whether the sample stays in use. A sample lacking a row in
// error (or a row whose penalty is active) is dropped. A weight set outside
// 0 .. W-1 (a sample in no weight set) has no finite weight on any row: its
// mask is 0, it is not in use, and the weight table is not read.
TX4_DEVICE void prepareSamplesCuda_D(Analysis* a, std::int64_t first, std::int64_t stride) {
  const std::int64_t S = a->sampleCount, R = a->rowCount, W = a->weightSetCount, V = a->sampleStride;
  const double threshold = a->penaltyThreshold;
  for (std::int64_t s = first; s < S; s += stride) {
    const std::int64_t ws = a->sampleWeightSet[TX4_INDEX(s, S)];
    const bool hasWeightSet = ws >= 0 && ws < W;
    std::uint64_t mask = 0;
    bool keep = hasWeightSet;
    for (std::int64_t r = 0; r < R; ++r) {
      const bool present = hasWeightSet && gx::isFiniteBits(a->sampleValues[TX4_INDEX(s * V + r, S * V)]) &&
                           gx::isFiniteBits(a->weightSets[TX4_INDEX(ws * R + r, W * R)]);
      if (present) {
        if (r <= 63) mask |= rowBit(int(r));
        continue;
      }
      const double* p = a->rowPenalty;
      const bool penaltyActive =
          (p[TX4_INDEX(r, 4 * R)] >= threshold && p[TX4_INDEX(R + r, 4 * R)] >= threshold) ||
          (p[TX4_INDEX(2 * R + r, 4 * R)] >= threshold && p[TX4_INDEX(3 * R + r, 4 * R)] >= threshold);
      if (a->rowInError[TX4_INDEX(r, R)] != 0 || penaltyActive) keep = false;
    }
    a->sampleInUse[TX4_INDEX(s, S)] = (a->sampleInUse[TX4_INDEX(s, S)] != 0 && keep) ? 1 : 0;
    a->sampleRowMask[TX4_INDEX(s, S)] = mask;
  }
}

TX4_KERNEL prepareSamplesCuda_K(Analysis* a) { prepareSamplesCuda_D(a, gx::globalThread(), gx::gridThreads()); }

// Stores the solve's scalars and finds the rows whose model-matrix row is
// entirely finite, among them those with a coefficient above 1e-7 in
// magnitude (the rows the candidate explains; the CPU's solver leaves the
// others out of every system and its metric observes 0 there), and among
// those the equality rows.
TX4_DEVICE void prepareMatrixCuda_D(Analysis* a, Matrix* m, double hsKLowerTerm, double hsKUpperTerm,
                                    double hsMuLowerTerm, double hsMuUpperTerm, std::int32_t traceSample) {
  m->hsKLowerTerm = hsKLowerTerm;
  m->hsKUpperTerm = hsKUpperTerm;
  m->hsMuLowerTerm = hsMuLowerTerm;
  m->hsMuUpperTerm = hsMuUpperTerm;
  m->traceSample = traceSample;
  m->equalityRowMask = 0;
  m->finiteRowMask = 0;
  m->explainedRowMask = 0;
  const std::int64_t R = a->rowCount, L = a->columnCount;
  for (std::int64_t r = 0; r < R; ++r) {
    bool finite = true, explained = false;
    for (std::int64_t c = 0; c < L && finite; ++c) {
      const double coefficient = m->modelMatrix[TX4_INDEX(c * R + r, R * L)];
      finite = gx::isFiniteBits(coefficient);
      explained = explained || ::fabs(coefficient) > kExplainedCoefficient;
    }
    m->rowFinite[TX4_INDEX(r, R)] = finite ? 1 : 0;
    if (r <= 63 && finite) {
      m->finiteRowMask |= rowBit(int(r));
      if (!explained) continue;
      m->explainedRowMask |= rowBit(int(r));
      if (a->rowRelation[TX4_INDEX(r, R)] == 0) m->equalityRowMask |= rowBit(int(r));
    }
  }
}

TX4_KERNEL prepareMatrixCuda_K(Analysis* a, Matrix* m, double hsKLowerTerm, double hsKUpperTerm,
                               double hsMuLowerTerm, double hsMuUpperTerm, std::int32_t traceSample) {
  if (gx::blockIndex() != 0 || gx::threadIndex() != 0 || a == nullptr || m == nullptr) return;
  prepareMatrixCuda_D(a, m, hsKLowerTerm, hsKUpperTerm, hsMuLowerTerm, hsMuUpperTerm, traceSample);
}

namespace {

// The slot arrays and the request queue as a pass leaves them free.
TX4_DEVICE inline void resetSolveItem(const Analysis* a, Matrix* m, std::int64_t i) {
  const std::int64_t K = a->solveSlotCount, L = a->columnCount;
  if (i < K * L) {
    m->slotRawFractions[TX4_INDEX(i, K * L)] = -1.0;
    m->slotFractions[TX4_INDEX(i, K * L)] = -1.0;
  }
  if (i < 4 * K) m->slotErrors[TX4_INDEX(i, 4 * K)] = -1.0;
  if (i < K) {
    m->slotSample[TX4_INDEX(i, K)] = -1;
    m->slotSvdEntry[TX4_INDEX(i, K)] = -1;
    m->slotLevel[TX4_INDEX(i, K)] = -1;
    m->slotMask[TX4_INDEX(i, K)] = 0;
    m->slotViolations[TX4_INDEX(i, K)] = 0;
    m->slotFlags[TX4_INDEX(i, K)] = 0;
  }
  if (i < 2 * K) {
    m->svdQueueTag[TX4_INDEX(i, 2 * K)] = -1;
    m->svdQueueKey[TX4_INDEX(i, 2 * K)] = 0;
  }
  if (i < kPendingCapacity) {
    gx::storeVolatile(&m->pendingKey[TX4_INDEX(i, kPendingCapacity)], std::uint64_t(0));
    gx::storeVolatile(&m->pendingTag[TX4_INDEX(i, kPendingCapacity)], std::int16_t(-1));
  }
}

}  // namespace

// Item i sets element i of every array longer than i: each sample's first
// candidate (its finite rows among the equality rows, level 1), no best
// results, free slots, an empty cache and queue, zero sums, the counters.
TX4_DEVICE void initMatrixCuda_D(Analysis* a, Matrix* m, std::int64_t first, std::int64_t stride) {
  const std::int64_t S = a->sampleCount, L = a->columnCount, M = a->maxCandidates, K = a->solveSlotCount,
                     N = a->svdCacheCapacity, E = a->svdEntrySize;
  const std::int64_t items = largest(largest(largest(S * largest(largest(M, L), 4), K * largest(L, 4)), 2 * K),
                                     largest(largest(N * E, L), kPendingCapacity));
  std::uint32_t* counters = reinterpret_cast<std::uint32_t*>(m->status);
  for (std::int64_t i = first; i < items; i += stride) {
    if (i < S * M) {
      const bool head = i % M == 0;
      const std::uint64_t seed = head ? a->sampleRowMask[TX4_INDEX(i / M, S)] & m->equalityRowMask : 0;
      m->candidateMask[TX4_INDEX(i, S * M)] = seed;
      m->candidateOrder[TX4_INDEX(i, S * M)] = head ? 0 : -1;
      m->candidateLevel[TX4_INDEX(i, S * M)] = head ? 1 : 0;
    }
    if (i < S * L) m->bestFractions[TX4_INDEX(i, S * L)] = -1.0;
    if (i < 4 * S) m->bestErrors[TX4_INDEX(i, 4 * S)] = -1.0;
    if (i < S) {
      m->sampleFirstValidLevel[TX4_INDEX(i, S)] = 0;
      m->sampleCandidateCount[TX4_INDEX(i, S)] = 1;
      m->sampleNextCandidate[TX4_INDEX(i, S)] = 0;
      m->bestFlags[TX4_INDEX(i, S)] = 0;
    }
    resetSolveItem(a, m, i);
    if (i < N) {
      m->svdCacheTag[TX4_INDEX(i, N)] = -1;
      m->svdCacheKey[TX4_INDEX(i, N)] = 0;
      m->svdCacheOrder[TX4_INDEX(i, N)] = -1;
    }
    if (i < N * E) m->svdCacheData[TX4_INDEX(i, N * E)] = 0.0;
    if (i < L) m->fractionSums[TX4_INDEX(i, L)] = 0;
    if (i < kSolveStatusCounters) counters[TX4_INDEX(i, kSolveStatusCounters)] = i == 0 ? std::uint32_t(S) : 0u;
    if (i < 5) {
      m->errorCaps[TX4_INDEX(i, 5)] = 0u;
      m->errorSums[TX4_INDEX(i, 5)] = 0;
    }
  }
  if (first == 0) {
    m->pendingLock = 0;
    m->pendingCount = 0;
  }
}

TX4_KERNEL initMatrixCuda_K(Analysis* a, Matrix* m) { initMatrixCuda_D(a, m, gx::globalThread(), gx::gridThreads()); }

// The end-of-pass reset: slots, queue and pending list, and the per-pass
// counters. Candidates, best results and the cache are kept.
TX4_DEVICE void initSolvesCuda_D(Analysis* a, Matrix* m, std::int64_t first, std::int64_t stride) {
  const std::int64_t L = a->columnCount, K = a->solveSlotCount;
  const std::int64_t launched = std::int64_t(a->blocks) * a->threadsPerBlock;
  const std::int64_t items = largest(largest(largest(L, 4) * largest(K, launched), 2 * K), kPendingCapacity);
  for (std::int64_t i = first; i < items; i += stride) resetSolveItem(a, m, i);
  if (first == 0) {
    m->status->slotsInUse = 0;
    m->status->svdRequests = 0;
    m->status->uniqueSvdRequests = 0;
    gx::storeVolatile(&m->pendingCount, 0u);
    m->pendingLock = 0;
  }
}

TX4_KERNEL initSolvesCuda_K(Analysis* a, Matrix* m) { initSolvesCuda_D(a, m, gx::globalThread(), gx::gridThreads()); }

void launchPrepareSamples(LaunchDims dims, std::uintptr_t stream, Analysis* analysis) {
  TX4_LAUNCH(prepareSamplesCuda_K, dims.blocks, dims.threads, stream, analysis);
}

void launchPrepareMatrix(std::uintptr_t stream, Analysis* analysis, Matrix* matrix, double hsKLowerTerm,
                         double hsKUpperTerm, double hsMuLowerTerm, double hsMuUpperTerm, std::int32_t traceSample) {
  TX4_LAUNCH(prepareMatrixCuda_K, 1u, 1u, stream, analysis, matrix, hsKLowerTerm, hsKUpperTerm, hsMuLowerTerm,
             hsMuUpperTerm, traceSample);
}

void launchInitMatrix(LaunchDims dims, std::uintptr_t stream, Analysis* analysis, Matrix* matrix) {
  TX4_LAUNCH(initMatrixCuda_K, dims.blocks, dims.threads, stream, analysis, matrix);
}

void launchInitSolves(LaunchDims dims, std::uintptr_t stream, Analysis* analysis, Matrix* matrix) {
  TX4_LAUNCH(initSolvesCuda_K, dims.blocks, dims.threads, stream, analysis, matrix);
}

}  // namespace tx4::gpu
