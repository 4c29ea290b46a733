// The kernels of one solve of a model matrix: every pass takes one candidate
// row set of each sample into a solve slot, requests and computes the
// decompositions it needs (through a queue into a cache that lives for the
// solve), solves the fractions, keeps each sample's best solution and grows
// its candidates from the rows the solution violates. After the last pass the
// best results are summed as unsigned 64-bit fixed-point numbers, so the
// statistics do not depend on the order in which threads add them.
//
// Threads coordinate only through atomics on the status counters, the
// per-sample candidate indices, the error caps and the sums, and through the
// try-lock of the pending-request list, which no thread waits for. A solve
// slot and a cache entry are claimed by a bounded compare-and-swap that never
// passes its limit, so no claim has to be given back and none can wrap to an
// index another thread owns, however many claims are in flight.
#include "gpu/kernels/Candidates.h"
#include "gpu/kernels/Decomposition.h"
#include "gpu/kernels/DeviceMath.h"
#include "gpu/kernels/GpuRecords.h"
#include "gpu/kernels/Launchers.h"
#include "gpu/kernels/Portability.h"
#include "gpu/kernels/SampleErrors.h"
#include "gpu/kernels/SolveKernels.h"

namespace tx4::gpu {

namespace {

TX4_DEVICE inline int smaller(std::int64_t a, std::int64_t b) { return int(a < b ? a : b); }

// Whether a slot's four errors and its fractions are all finite.
TX4_DEVICE inline bool figuresFinite(int L, const double* errors, const double* raw, const double* fractions) {
  bool finite = true;
  for (int i = 0; i < 4; ++i) finite = finite && gx::isFiniteBits(errors[i]);
  for (int c = 0; c < L; ++c) finite = finite && gx::isFiniteBits(raw[c]) && gx::isFiniteBits(fractions[c]);
  return finite;
}

// The position of (tag, key) in the cache's sorted order.
TX4_DEVICE inline SearchResult searchCache(const Matrix* m, int count, std::int16_t tag, std::uint64_t key) {
  return binarySearch(count, [&](int k) {
    const int e = m->svdCacheOrder[k];
    return compareRequests(m->svdCacheTag[e], m->svdCacheKey[e], tag, key);
  });
}

// Scans the pending list without the lock. An entry is written before the
// count that publishes it; a reader that sees a stale entry only misses it and
// queues a duplicate, which the condense step removes.
TX4_DEVICE inline bool pendingHolds(Matrix* m, std::int16_t tag, std::uint64_t key) {
  for (std::uint32_t i = 0; i < gx::loadVolatile(&m->pendingCount) && i < std::uint32_t(kPendingCapacity); ++i)
    if (gx::loadVolatile(&m->pendingKey[i]) == key && gx::loadVolatile(&m->pendingTag[i]) == tag) return true;
  return false;
}

}  // namespace

// Offers the decomposition request (tag, key) to the pass: nothing when the
// pending list or the cache already has it; otherwise it is remembered in the
// pending list (when the try-lock is had and there is room) and stored in the
// queue, or dropped when the queue is full. Returns the request count read on
// entry when nothing was queued, else the queue position drawn + 1 (or the
// position, when dropped).
TX4_DEVICE std::int32_t enqueueSvdReq(Analysis* a, Matrix* m, std::uint64_t key, std::int16_t tag) {
  SolveStatus* st = m->status;
  const std::int32_t requests = std::int32_t(gx::atomicLoadU32(&st->svdRequests));
  if (pendingHolds(m, tag, key)) return requests;
  if (searchCache(m, int(gx::atomicLoadU32(&st->svdCacheCount)), tag, key).found) return requests;
  if (gx::loadVolatile(&m->pendingCount) <= std::uint32_t(kPendingCapacity - 1)) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      const bool locked = gx::atomicCasI32(&m->pendingLock, 0, 1) == 0;
      if (locked) gx::fenceAcquire();  // the holder reads what earlier holders wrote
      const bool found = pendingHolds(m, tag, key);
      if (!locked) {
        if (found) return requests;
        continue;
      }
      const std::uint32_t count = gx::loadVolatile(&m->pendingCount);
      const bool full = count >= std::uint32_t(kPendingCapacity);
      const bool append = !found && !full;
      if (append) {
        gx::storeVolatile(&m->pendingKey[count], key);
        gx::storeVolatile(&m->pendingTag[count], tag);
        gx::fenceRelease();  // the entry before the count that publishes it
        gx::storeVolatile(&m->pendingCount, count + 1);
      }
      gx::fenceRelease();  // the holder's writes before the lock is free
      gx::atomicCasI32(&m->pendingLock, 1, 0);
      if (found) return requests;
      if (append || full) break;
    }
  }
  // Counts dropped requests too, so a plain increment: a pass offers at most
  // two requests per sample plus one per thread, far below any wrap.
  const std::uint32_t capacity = std::uint32_t(a->svdQueueCapacity);
  const std::uint32_t i = gx::atomicAddU32(&st->svdRequests, 1);
  if (i < capacity) {
    m->svdQueueKey[TX4_INDEX(i, capacity)] = key;
    m->svdQueueTag[TX4_INDEX(i, capacity)] = tag;
    return std::int32_t(i + 1);
  }
  return std::int32_t(i);
}

// Takes at most one candidate of each sample of the thread into a solve slot
// and requests its decomposition. A candidate index past the created ones is
// left for a later pass; a created candidate without usable rows (only a
// first candidate can be one) is retired: used up without a slot. A sample
// belongs to one thread per launch, so its next index is read first and moved
// on only once the candidate has a slot (or is retired): nothing is undone.
TX4_DEVICE void prepareSampleSolvesCuda_D(Analysis* a, Matrix* m, std::int64_t first, std::int64_t stride) {
  SolveStatus* st = m->status;
  const std::int64_t S = a->sampleCount, M = a->maxCandidates, K = a->solveSlotCount;
  std::int64_t P = gx::atomicLoadU32(&st->pendingCandidates), U = gx::atomicLoadU32(&st->slotsInUse);
  if (U >= K || P < 1 || first >= S) return;
  for (std::int64_t s = first; P > 0 && U < K && s < S; s += stride) {
    const std::uint32_t c = gx::atomicLoadU32(&m->sampleNextCandidate[s]);
    if (c >= M) continue;
    const std::uint64_t key = a->sampleRowMask[s] & m->candidateMask[TX4_INDEX(s * M + c, S * M)];
    if (key == 0) {
      if (std::int64_t(c) < m->sampleCandidateCount[s]) {
        gx::atomicAddU32(&m->sampleNextCandidate[s], 1);
        P = std::int64_t(gx::atomicSubU32(&st->pendingCandidates, 1)) - 1;
      } else {
        P = gx::atomicLoadU32(&st->pendingCandidates);
        U = gx::atomicLoadU32(&st->slotsInUse);
      }
      continue;
    }
    const std::uint32_t k = gx::atomicIncBelow(&st->slotsInUse, std::uint32_t(K));
    U = k;
    if (std::int64_t(k) >= K) {  // no slot left: the candidate waits for a later pass
      P = gx::atomicLoadU32(&st->pendingCandidates);
      break;
    }
    gx::atomicAddU32(&m->sampleNextCandidate[s], 1);
    m->slotLevel[TX4_INDEX(k, K)] = m->candidateLevel[s * M + c];
    m->slotMask[k] = key;
    m->slotSample[k] = std::int32_t(s);
    const std::int16_t tag = a->sampleWeightSet[s];
    if (tag >= 0) enqueueSvdReq(a, m, key, tag);
    P = std::int64_t(gx::atomicSubU32(&st->pendingCandidates, 1)) - 1;
  }
}

TX4_KERNEL prepareSampleSolvesCuda_K(Analysis* a, Matrix* m) {
  prepareSampleSolvesCuda_D(a, m, gx::globalThread(), gx::gridThreads());
}

// Requests, one pass ahead, the decomposition of each sample's next
// candidate, while the queue has room.
TX4_DEVICE void queueSampleSvdReqsCuda_D(Analysis* a, Matrix* m, std::int64_t first, std::int64_t stride) {
  SolveStatus* st = m->status;
  const std::int64_t S = a->sampleCount, M = a->maxCandidates, Q2 = 2 * std::int64_t(a->solveSlotCount);
  std::int64_t Q = gx::atomicLoadU32(&st->svdRequests);
  if (first >= S || Q >= Q2) return;
  for (std::int64_t s = first; s < S && Q < Q2; s += stride) {
    const std::int16_t tag = a->sampleWeightSet[s];
    const std::uint32_t c = gx::atomicLoadU32(&m->sampleNextCandidate[s]);
    if (c >= M || tag < 0) continue;
    const std::uint64_t key = a->sampleRowMask[s] & m->candidateMask[TX4_INDEX(s * M + c, S * M)];
    if (key == 0) continue;
    Q = gx::atomicLoadU32(&st->svdRequests);
    Q = enqueueSvdReq(a, m, key, tag);
  }
}

TX4_KERNEL queueSampleSvdReqsCuda_K(Analysis* a, Matrix* m) {
  queueSampleSvdReqsCuda_D(a, m, gx::globalThread(), gx::gridThreads());
}

// Sorts the queued requests into the front of the queue and drops
// duplicates; every request up to the queue's capacity is examined.
TX4_DEVICE void condenseSvdReqsCuda_D(Analysis* a, Matrix* m) {
  SolveStatus* st = m->status;
  const std::uint32_t Q = st->svdRequests, u = st->uniqueSvdRequests;
  if (Q <= u) return;
  const std::uint32_t capacity = std::uint32_t(a->svdQueueCapacity);
  int n = int(u);
  for (std::uint32_t i = u; i < Q && i < capacity; ++i) {
    const std::int16_t tag = m->svdQueueTag[i];
    const std::uint64_t key = m->svdQueueKey[i];
    m->svdQueueTag[i] = -1;
    m->svdQueueKey[i] = 0;
    const SearchResult at =
        binarySearch(n, [&](int k) { return compareRequests(m->svdQueueTag[k], m->svdQueueKey[k], tag, key); });
    if (at.found) continue;
    for (int k = n; k > at.position; --k) {
      m->svdQueueTag[k] = m->svdQueueTag[k - 1];
      m->svdQueueKey[k] = m->svdQueueKey[k - 1];
    }
    m->svdQueueTag[at.position] = tag;
    m->svdQueueKey[at.position] = key;
    ++n;
  }
  st->uniqueSvdRequests = std::uint32_t(n);
}

TX4_KERNEL condenseSvdReqsCuda_K(Analysis* a, Matrix* m) {
  if (gx::blockIndex() == 0 && gx::threadIndex() == 0) condenseSvdReqsCuda_D(a, m);
}

// One thread per unique request: claims a cache entry, builds the weighted
// design matrix in it and decomposes it there. A request that cannot be
// decomposed (a matrix that is not finite, no convergence) keeps its entry
// claimed but untagged. A request that finds the cache full is dropped and
// leaves the claim counter at capacity + 1, never more: after a solve, a
// counter above the capacity says that some decomposition found no room, and
// min(counter, capacity) is the number of entries claimed.
TX4_DEVICE void processSvdReqsCuda_D(Analysis* a, Matrix* m, std::int64_t first, std::int64_t stride, double* work) {
  SolveStatus* st = m->status;
  const std::int64_t unique = gx::atomicLoadU32(&st->uniqueSvdRequests);
  const std::uint32_t N = std::uint32_t(a->svdCacheCapacity);
  const EntryShape z = entryShape(a->rowCount, a->columnCount);
  for (std::int64_t r = first; r < unique; r += stride) {
    const std::int16_t tag = m->svdQueueTag[r];
    const std::uint64_t key = m->svdQueueKey[r];
    if (tag < 0 || key == 0 || tag >= a->weightSetCount) continue;
    const std::uint32_t e = gx::atomicIncBelow(&st->svdCacheClaimed, N + 1);
    if (e >= N) continue;
    double* entry = m->svdCacheData + std::int64_t(e) * a->svdEntrySize;
    if (!prepareSVD(z, m->modelMatrix, a->weightSets + std::int64_t(tag) * a->rowCount, m->rowFinite, key, entry))
      continue;
    if (!decomposeEntry(z, entry, work)) continue;
    const CutOutcome cut = cleanUpEntry(z, entry, a->svdZeroTolerance);
    if (cut.forCondition) gx::atomicMaxU32(&st->svdConditionCuts, 1u);
    if (cut.byRounding) gx::atomicOrU32(&st->decidedByRounding, 16u);
    m->svdCacheTag[e] = tag;
    m->svdCacheKey[e] = key;
  }
}

template <int N>
TX4_KERNEL processSvdReqsCuda_Fixed_K(Analysis* a, Matrix* m) {
  double work[N];
  processSvdReqsCuda_D(a, m, gx::globalThread(), gx::gridThreads(), work);
}

TX4_KERNEL processSvdReqsCuda_Alloc_K(Analysis* a, Matrix* m) {
  const int n = a->rowCount > a->columnCount ? a->rowCount : a->columnCount;
  double* work = static_cast<double*>(gx::deviceMalloc(std::uint64_t(n) * sizeof(double)));
  if (work == nullptr) return;  // the thread's requests stay undone; their slots fail
  processSvdReqsCuda_D(a, m, gx::globalThread(), gx::gridThreads(), work);
  gx::deviceFree(work);
}

// Inserts the entries decomposed in this pass into the cache's sorted order.
// Entries without a decomposition are left out, so they never match; the
// scan starts at the count of ordered entries and skips entries already in
// the order.
TX4_DEVICE void sortSvdCacheCuda_D(Analysis* a, Matrix* m) {
  SolveStatus* st = m->status;
  const std::uint32_t claimed = st->svdCacheClaimed;
  int n = int(st->svdCacheCount);
  if (claimed <= std::uint32_t(n)) return;
  const int N = a->svdCacheCapacity;
  for (int e = n; e < int(claimed) && e < N; ++e) {
    const std::int16_t tag = m->svdCacheTag[e];
    const std::uint64_t key = m->svdCacheKey[e];
    if (tag < 0 || key == 0) continue;
    const SearchResult at = searchCache(m, n, tag, key);
    if (at.found) continue;
    for (int k = n; k > at.position; --k) m->svdCacheOrder[k] = m->svdCacheOrder[k - 1];
    m->svdCacheOrder[at.position] = e;
    ++n;
  }
  st->svdCacheCount = std::uint32_t(n);
}

TX4_KERNEL sortSvdCacheCuda_K(Analysis* a, Matrix* m) {
  if (gx::blockIndex() == 0 && gx::threadIndex() == 0) sortSvdCacheCuda_D(a, m);
}

// Gives every solve slot the cache entry of its decomposition, -1 for none.
TX4_DEVICE void lookupSolveSvdsCuda_D(Analysis* a, Matrix* m, std::int64_t first, std::int64_t stride) {
  SolveStatus* st = m->status;
  const int used = smaller(gx::atomicLoadU32(&st->slotsInUse), a->solveSlotCount);
  const int count = int(st->svdCacheCount);
  for (std::int64_t k = first; k < used; k += stride) {
    const std::int32_t s = m->slotSample[k];
    m->slotSvdEntry[k] = -1;
    if (s < 0) continue;
    const SearchResult at = searchCache(m, count, a->sampleWeightSet[s], m->slotMask[k]);
    if (at.found) m->slotSvdEntry[k] = m->svdCacheOrder[at.position];
  }
}

TX4_KERNEL lookupSolveSvdsCuda_K(Analysis* a, Matrix* m) {
  lookupSolveSvdsCuda_D(a, m, gx::globalThread(), gx::gridThreads());
}

// Solves each slot of the thread with its cached decomposition: weighted
// right-hand side, Hashin-Shtrikman rows of the key, back-substitution,
// truncation and scaling, then the slot's errors and violated rows. A slot
// that cannot be solved gets sample -1.
TX4_DEVICE void solveFractionsCuda_D(Analysis* a, Matrix* m, std::int64_t first, std::int64_t stride, double* b,
                                     double* work) {
  SolveStatus* st = m->status;
  const int used = smaller(gx::atomicLoadU32(&st->slotsInUse), a->solveSlotCount);
  const int R = a->rowCount, L = a->columnCount;
  const EntryShape z = entryShape(R, L);
  const HsRows hs = hsRowsOf(a, m);
  for (std::int64_t k = first; k < used; k += stride) {
    const std::int32_t s = m->slotSample[k];
    if (s < 0) continue;
    const std::int16_t tag = a->sampleWeightSet[s];
    const std::uint64_t key = m->slotMask[k];
    const std::int32_t e = m->slotSvdEntry[k];
    const double* values = a->sampleValues + std::int64_t(s) * a->sampleStride;
    const double* weights = a->weightSets + std::int64_t(tag < 0 ? 0 : tag) * R;
    bool ok = e >= 0 && tag >= 0 && prepareRHS(R, values, m->rowFinite, weights, key, a->rhsZeroTolerance, b);
    for (int h = 0; h < 4 && ok; ++h)
      if (hs.rows[h] >= 0 && hs.rows[h] < R && inMask(key, hs.rows[h]) && m->rowFinite[hs.rows[h]] != 0)
        fixHsRhs(a, R, h, hs.rows[h], values, weights, hs.terms[h], b);
    double* raw = m->slotRawFractions + k * L;
    double* fractions = m->slotFractions + k * L;
    bool clipped = false, truncationByRounding = false;
    if (ok) {
      const double* entry = m->svdCacheData + std::int64_t(e) * a->svdEntrySize;
      const double* u = entry;
      const double* w = entry + std::int64_t(z.uRows) * L;
      const double* v = w + L;
      for (int j = 0; j < L; ++j) {
        double t = 0.0;
        if (w[j] != 0.0) {
          double sum = 0.0;
          for (int r = 0; r < R; ++r) sum += u[r + std::int64_t(j) * z.uRows] * b[r];
          t = sum / w[j];
        }
        work[j] = t;
      }
      for (int j = 0; j < L; ++j) {
        double x = 0.0;
        for (int i = 0; i < L; ++i) x += v[j + std::int64_t(i) * L] * work[i];
        raw[j] = x;
      }
      ok = truncscaleSingle(L, raw, fractions);
      if (ok && a->doubleTruncateAndScale != 0)
        clipped = secondTruncation(a, m, s, raw, fractions, work, truncationByRounding);
    }
    if (!ok) {
      m->slotSample[k] = -1;
      continue;
    }
    bool violationByRounding = false;
    SlotView view{a, m, int(k), s, m->slotLevel[k], key, raw, fractions, m->slotErrors + 4 * k,
                  m->slotViolations + k, &violationByRounding};
    view.clipped = clipped;
    std::uint8_t flags = a->metricVersion == 343 ? computeSolveErrors343(view) : computeSolveErrors(view);
    if (truncationByRounding) flags |= kTruncationByRounding;
    m->slotFlags[k] = flags;
    if (violationByRounding) gx::atomicOrU32(&st->decidedByRounding, 1u);
    // A product beyond the largest double (huge values times large weights
    // or fractions): the CPU's figures are its own overflow's.
    if (a->sampleInUse[s] != 0 && !figuresFinite(L, view.errors, raw, fractions))
      gx::atomicOrU32(&st->decidedByRounding, 32u);
  }
}

template <int N>
TX4_KERNEL solveFractionsCuda_Fixed_K(Analysis* a, Matrix* m) {
  double b[N];
  double work[N];
  solveFractionsCuda_D(a, m, gx::globalThread(), gx::gridThreads(), b, work);
}

TX4_KERNEL solveFractionsCuda_Alloc_K(Analysis* a, Matrix* m) {
  double* b = static_cast<double*>(gx::deviceMalloc(std::uint64_t(a->rowCount) * sizeof(double)));
  double* work = static_cast<double*>(gx::deviceMalloc(std::uint64_t(a->columnCount) * sizeof(double)));
  if (b != nullptr && work != nullptr) {
    solveFractionsCuda_D(a, m, gx::globalThread(), gx::gridThreads(), b, work);
  } else {
    // Without work vectors the thread fails its slots, so their candidates
    // are used up as every failed solve's are.
    const int used = smaller(gx::atomicLoadU32(&m->status->slotsInUse), a->solveSlotCount);
    for (std::int64_t k = gx::globalThread(); k < used; k += gx::gridThreads()) m->slotSample[k] = -1;
  }
  if (b != nullptr) gx::deviceFree(b);
  if (work != nullptr) gx::deviceFree(work);
}

// Fit norms this close, relative, may rank otherwise on the CPU when one of
// them comes from magnified rounding.
inline constexpr double kNearTie = 1e-3;
// Fit norms this close, relative, are equal to the rounding of the device's
// fractions and sums against the CPU's (about 1e-13 on well-conditioned
// systems).
inline constexpr double kTieMargin = 1e-12;

namespace {

// Whether two solutions' error, penalty, error x penalty or fractions
// differ by more than a tenth of what the figures hold (1e-6 relative, 1e-8
// absolute near zero).
TX4_DEVICE inline bool figuresDiffer(int L, const double* errors, const double* best, const double* fractions,
                                     const double* bestFractions) {
  auto apart = [](double x, double y) {
    const double scale = ::fabs(x) > ::fabs(y) ? ::fabs(x) : ::fabs(y);
    return !(::fabs(x - y) <= 1e-7 * scale + 1e-9);
  };
  for (int i = 1; i < 4; ++i)
    if (apart(errors[i], best[i])) return true;
  for (int c = 0; c < L; ++c)
    if (apart(fractions[c], bestFractions[c])) return true;
  return false;
}

// Whether two solutions' final fractions are exact on both programs (their
// flags) and the same bits.
TX4_DEVICE inline bool exactTie(int L, std::uint8_t flags, std::uint8_t bestFlags, const double* fractions,
                                const double* bestFractions) {
  if ((flags & bestFlags & kExactFractions) == 0) return false;
  for (int c = 0; c < L; ++c)
    if (!(fractions[c] == bestFractions[c])) return false;
  return true;
}

}  // namespace

// Keeps each sample's best solution (the smaller fit norm, compared as the
// CPU compares its norms, by their square roots; a tie keeps the older),
// grows its candidates, and raises the error caps by the best errors
// of the samples that have no candidate left.
TX4_DEVICE void evaluateSolvesCuda_D(Analysis* a, Matrix* m, std::int64_t first, std::int64_t stride) {
  SolveStatus* st = m->status;
  const int used = smaller(gx::atomicLoadU32(&st->slotsInUse), a->solveSlotCount);
  const std::int64_t L = a->columnCount, M = a->maxCandidates;
  const bool firstValidRule = a->acceptFirstValid != 0;
  double highest[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::int64_t j = first; j < used; j += stride) {
    const std::int32_t s = m->slotSample[j];
    if (s < 0) continue;
    const double* errors = m->slotErrors + 4 * j;
    if (!(errors[0] >= 0.0)) continue;
    double* best = m->bestErrors + 4 * std::int64_t(s);
    const double b0 = best[0];
    const bool eligible =
        !(firstValidRule && m->sampleFirstValidLevel[s] >= 1 && m->sampleFirstValidLevel[s] < m->slotLevel[j]);
    const double norm = ::sqrt(errors[0]), bestNorm = ::sqrt(b0);
    const bool better = !(b0 >= 0.0 && bestNorm <= norm);
    const bool replace = eligible && better;
    // A solution whose scaled fractions show the device's rounding, kept or
    // close enough to the kept one that rounding may decide between them:
    // the candidate's figures would be the rounding's, the CPU computes them.
    if (eligible && a->sampleInUse[s] != 0 && (better || ::fabs(norm - bestNorm) <= kNearTie * bestNorm) &&
        scalingMagnifiesRounding(int(L), m->slotRawFractions + j * L))
      gx::atomicMaxU32(&st->tinyPositiveParts, 1u);
    // Fit norms equal to rounding (such as solutions that scale to the same
    // fractions): which is kept is the rounding's, and matters when their
    // figures differ.
    // A tie between two solutions whose final fractions are the same exact
    // bits (0 or 1 whatever the rounding, as solutions that scale to the same
    // single mineral) is exact on the CPU too: both keep the first.
    if (eligible && a->sampleInUse[s] != 0 && b0 >= 0.0 && ::fabs(norm - bestNorm) <= kTieMargin * bestNorm &&
        !exactTie(int(L), m->slotFlags[j], m->bestFlags[s], m->slotFractions + j * L, m->bestFractions + s * L) &&
        figuresDiffer(int(L), errors, best, m->slotFractions + j * L, m->bestFractions + s * L))
      gx::atomicOrU32(&st->decidedByRounding, 2u);
    if (replace) {
      for (int i = 0; i < 4; ++i) best[i] = errors[i];
      for (std::int64_t c = 0; c < L; ++c) m->bestFractions[s * L + c] = m->slotFractions[j * L + c];
      m->bestFlags[s] = m->slotFlags[j];
      if (b0 < 0.0 && a->sampleInUse[s] != 0)
        gx::atomicAddU32(&st->samplesWithResult, 1);
    }
    growCandidates(a, m, int(j), s);
    if (a->sampleInUse[s] != 0) {
      const std::uint32_t next = gx::atomicLoadU32(&m->sampleNextCandidate[s]);
      const bool finished =
          next >= M || m->candidateMask[s * M + next] == 0 || m->sampleFirstValidLevel[s] >= 1;
      if (finished)
        for (int i = 0; i < 4; ++i) highest[i] = best[i] > highest[i] ? best[i] : highest[i];
    }
  }
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t cap = scaleCode(highest[i]);
    if (cap != 0) gx::atomicMaxU32(&m->errorCaps[i], cap);
  }
}

TX4_KERNEL evaluateSolvesCuda_K(Analysis* a, Matrix* m) {
  evaluateSolvesCuda_D(a, m, gx::globalThread(), gx::gridThreads());
}

// Before the sums: drops the result of every sample whose search needed a
// row set beyond its candidate list (growCandidates), and raises each error
// cap to cover the best error of every in-use sample that has a result, so
// no sample's error is clamped below its own value (a sample whose last
// candidate failed was never seen finished). Reports the in-use samples
// whose kept solution's figures hang on rounding.
TX4_DEVICE void raiseErrorCapsCuda_D(Analysis* a, Matrix* m, std::int64_t first, std::int64_t stride) {
  double highest[4] = {0.0, 0.0, 0.0, 0.0};
  const std::int64_t L = a->columnCount;
  for (std::int64_t s = first; s < a->sampleCount; s += stride) {
    double* best = m->bestErrors + 4 * s;
    if (m->sampleFirstValidLevel[s] < 0 && best[0] >= 0.0) {
      if (a->sampleInUse[s] != 0) gx::atomicSubU32(&m->status->samplesWithResult, 1);
      for (int i = 0; i < 4; ++i) best[i] = -1.0;
      for (std::int64_t c = 0; c < L; ++c) m->bestFractions[s * L + c] = -1.0;
    }
    if (a->sampleInUse[s] == 0 || !(best[0] >= 0.0)) continue;
    for (int i = 0; i < 4; ++i) highest[i] = best[i] > highest[i] ? best[i] : highest[i];
    // The kept solution's figures hang on rounding (its flags).
    const std::uint32_t byRounding = ((m->bestFlags[s] & kPenaltyByRounding) != 0 ? 4u : 0u) |
                                     ((m->bestFlags[s] & kTruncationByRounding) != 0 ? 8u : 0u);
    if (byRounding != 0) gx::atomicOrU32(&m->status->decidedByRounding, byRounding);
  }
  std::uint32_t beyond = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t cap = scaleCode(highest[i]);
    if (cap != 0) gx::atomicMaxU32(&m->errorCaps[i], cap);
    if (i >= 1 && highest[i] > kLargestErrorCap) beyond |= 1u << i;
  }
  if (beyond != 0) gx::atomicOrU32(&m->status->errorsBeyondCap, beyond);
}

TX4_KERNEL raiseErrorCapsCuda_K(Analysis* a, Matrix* m) {
  raiseErrorCapsCuda_D(a, m, gx::globalThread(), gx::gridThreads());
}

// The condition number of the solve, once, on one thread: from the cached
// decomposition of the equality rows with the lowest weight set, x 1000 and
// rounded; 0 when there is none.
TX4_DEVICE void computeConditionCuda_D(Analysis* a, Matrix* m) {
  const int count = int(m->status->svdCacheCount);
  const EntryShape z = entryShape(a->rowCount, a->columnCount);
  m->errorSums[4] = 0;
  for (int k = 0; k < count; ++k) {
    const int e = m->svdCacheOrder[k];
    if (m->svdCacheTag[e] < 0 || m->svdCacheKey[e] != m->equalityRowMask) continue;
    const double condition = entryCondition(z, m->svdCacheData + std::int64_t(e) * a->svdEntrySize, a->conditionLimit);
    m->errorSums[4] = toUnsigned64(condition * 1000.0 + 0.4999);
    return;
  }
}

TX4_KERNEL computeConditionCuda_K(Analysis* a, Matrix* m) {
  if (gx::blockIndex() == 0 && gx::threadIndex() == 0) computeConditionCuda_D(a, m);
}

// Adds up the best fractions and the clamped best errors of the in-use
// samples in fixed point: each value scaled so that the sum over the samples
// with a result stays below 2^63. Integer sums: the same in any order.
TX4_DEVICE void computeBestSumsCuda_D(Analysis* a, Matrix* m, std::int64_t first, std::int64_t stride) {
  SolveStatus* st = m->status;
  const std::uint32_t withResult = gx::atomicLoadU32(&st->samplesWithResult);
  const double N = withResult < 1 ? 1.0 : double(withResult);
  const std::int64_t L = a->columnCount;
  double caps[4];
  for (int i = 0; i < 4; ++i) caps[i] = scaleOfCode(m->errorCaps[i]);
  std::uint64_t fractionSums[64];
  for (int c = 0; c < 64; ++c) fractionSums[c] = 0;
  std::uint64_t errorSums[4] = {0, 0, 0, 0};
  std::uint32_t n = 0, penalised = 0;
  // A sample counts as penalised as the CPU's metric counts it: metric 343
  // above 1e-11, the standard metric above 0.
  const double penalisedAbove = a->metricVersion == 343 ? kPenalised343 : 0.0;
  for (std::int64_t s = first; s < a->sampleCount; s += stride) {
    if (a->sampleInUse[s] == 0) continue;
    for (std::int64_t c = 0; c < L && c < 64; ++c)
      fractionSums[c] += toUnsigned64((m->bestFractions[s * L + c] * kTwoTo63) / N);
    const double* best = m->bestErrors + 4 * s;
    // A power-of-two scale divides exactly; no value is above its scale.
    for (int i = 0; i < 4; ++i)
      if (caps[i] > 0.0) errorSums[i] += toUnsigned64(((clampToCap(best[i], caps[i]) / caps[i]) * kTwoTo63) / N);
    if (best[2] > penalisedAbove) ++penalised;
    ++n;
  }
  if (n == 0) return;
  for (std::int64_t c = 0; c < L && c < 64; ++c) gx::atomicAddU64(&m->fractionSums[c], fractionSums[c]);
  for (int i = 0; i < 4; ++i) gx::atomicAddU64(&m->errorSums[i], errorSums[i]);
  gx::atomicAddU32(&st->samplesSummed, n);
  gx::atomicAddU32(&m->errorCaps[4], penalised);
}

TX4_KERNEL computeBestSumsCuda_K(Analysis* a, Matrix* m) {
  computeBestSumsCuda_D(a, m, gx::globalThread(), gx::gridThreads());
}

// Host-callable launches.

void launchSolveStep(SolveStep step, LaunchDims dims, std::uintptr_t stream, Analysis* a, Matrix* m) {
  switch (step) {
    case SolveStep::prepareSampleSolves: TX4_LAUNCH(prepareSampleSolvesCuda_K, dims.blocks, dims.threads, stream, a, m); break;
    case SolveStep::queueSampleSvdReqs: TX4_LAUNCH(queueSampleSvdReqsCuda_K, dims.blocks, dims.threads, stream, a, m); break;
    case SolveStep::condenseSvdReqs: TX4_LAUNCH(condenseSvdReqsCuda_K, 1u, 1u, stream, a, m); break;
    case SolveStep::sortSvdCache: TX4_LAUNCH(sortSvdCacheCuda_K, 1u, 1u, stream, a, m); break;
    case SolveStep::lookupSolveSvds: TX4_LAUNCH(lookupSolveSvdsCuda_K, dims.blocks, dims.threads, stream, a, m); break;
    case SolveStep::evaluateSolves: TX4_LAUNCH(evaluateSolvesCuda_K, dims.blocks, dims.threads, stream, a, m); break;
    case SolveStep::raiseErrorCaps: TX4_LAUNCH(raiseErrorCapsCuda_K, dims.blocks, dims.threads, stream, a, m); break;
    case SolveStep::computeCondition: TX4_LAUNCH(computeConditionCuda_K, 1u, 1u, stream, a, m); break;
    case SolveStep::computeBestSums: TX4_LAUNCH(computeBestSumsCuda_K, dims.blocks, dims.threads, stream, a, m); break;
  }
}

void launchProcessSvdReqs(int variant, LaunchDims dims, std::uintptr_t stream, Analysis* a, Matrix* m) {
  TX4_LAUNCH_SOLVE_VARIANT(TX4_LAUNCH, variant, processSvdReqsCuda_Fixed_K, processSvdReqsCuda_Alloc_K, dims.blocks,
                           dims.threads, stream, a, m)
}

void launchSolveFractions(int variant, LaunchDims dims, std::uintptr_t stream, Analysis* a, Matrix* m) {
  TX4_LAUNCH_SOLVE_VARIANT(TX4_LAUNCH, variant, solveFractionsCuda_Fixed_K, solveFractionsCuda_Alloc_K, dims.blocks,
                           dims.threads, stream, a, m)
}

// Every fixed-size variant, for launches from other translation units.
#define TX4_SOLVE_VARIANTS(N)                                            \
  template TX4_KERNEL processSvdReqsCuda_Fixed_K<N>(Analysis*, Matrix*); \
  template TX4_KERNEL solveFractionsCuda_Fixed_K<N>(Analysis*, Matrix*);
TX4_SOLVE_VARIANTS(8)
TX4_SOLVE_VARIANTS(10)
TX4_SOLVE_VARIANTS(12)
TX4_SOLVE_VARIANTS(15)
TX4_SOLVE_VARIANTS(20)
TX4_SOLVE_VARIANTS(30)
TX4_SOLVE_VARIANTS(40)
TX4_SOLVE_VARIANTS(50)
TX4_SOLVE_VARIANTS(64)
#undef TX4_SOLVE_VARIANTS

}  // namespace tx4::gpu
