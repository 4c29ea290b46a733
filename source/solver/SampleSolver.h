// The solver of one model matrix: its raw constrained system and the cache of
// decomposed systems, one per combination of active rows, shared by the
// threads of one evaluation.
//
// Cache protocol: entries 1..NDECOMPOSED are complete and never change until
// the next flush. NDECOMPOSED is published with release order after an entry
// is written and read with acquire order before entries are read, so look-ups
// take no lock. A thread that misses forms the combination in its own
// private system (formCombination: from the base in row order, so the same
// bits whichever thread or sample meets it first), decomposes it outside the
// lock and stores it under the cache's own mutex, re-checking for a store by
// another thread first. The 1025th store stops with 40001.
//
// Lifecycle: NEWSOLVER builds (or rebuilds, reusing storage) the solver from
// the model; UPDATETOLERANCES installs new tolerances and flushes the cache;
// both run on one thread outside the parallel sample loop. FREESOLVER
// releases everything.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "solver/ConstrainedSystem.h"
#include "core/SolverSettings.h"

namespace tx4 {

inline constexpr int kCacheCapacity = 1024;

struct SampleSolver {
  ConstrainedSystem SYSTEM;                // the raw system: model rows, no elimination
  RowCode BASECODE = 0;                    // code of the base combination
  std::vector<ConstrainedSystem> DECOMPOSED;  // the cache; entry k at index k-1; never resized while in use
  std::int32_t MAXDECOMPOSED = 0;          // capacity: 1024 once created, 0 after release
  alignas(64) std::atomic<std::int32_t> NDECOMPOSED{0};  // the publication point
  SolverSettings settings;                 // snapshot taken by NEWSOLVER
  std::int32_t levelLimit = 1;             // levels of the search, from settings and the row count
  // Per raw-system row: the tolerance it holds (ROWTOLERANCE), the model's
  // tolerance it was built with (which a missing sample tolerance stands
  // for) and whether it has a tolerance in the model (HASTOLERANCE).
  std::array<double, MAXMODELROWS> heldTolerances{};
  std::array<double, MAXMODELROWS> modelTolerances{};
  std::array<std::uint8_t, MAXMODELROWS> softRows{};
  std::unique_ptr<RowCode[]> codes;        // codes[k-1] == DECOMPOSED[k-1].CODE for published k
  // For published entry k and row i: the position of the entry whose code is
  // k's code with row i added, 0 while not known, at [(k-1)*63 + i-1].
  // Stored (release) once a search has found or stored that entry, read
  // (acquire) without a lock; cleared with the cache.
  std::unique_ptr<std::atomic<std::int16_t>[]> childPositions;
  int touchedEntries = 0;                  // entries written since the last flush
  alignas(64) std::mutex cacheLock;        // taken only to store an entry

  SampleSolver() = default;
  SampleSolver(const SampleSolver&) = delete;
  SampleSolver& operator=(const SampleSolver&) = delete;
};

// Builds the solver from the model: DDGAMODEL(i,j) at [(i-1) + (j-1)*ld1]
// (ld1 >= nrows, ld2 >= ncols; 63 and 63 for a slot's DDCMDLMATRIX),
// DDTOLS(1..nrows) the row tolerances, rows the row metadata, settings the
// SOLVER_ snapshot. Decomposes the raw and base systems. A solver object may
// be built again for the next evaluation; its storage is reused. Throws
// std::invalid_argument for a model over 63 x 63 or short metadata; may stop
// with 50001.
void NEWSOLVER(SampleSolver& solver, int ld1, int ld2, int nrows, int ncols, const double* DDGAMODEL,
               const double* DDTOLS, const SolverRowMetadata& rows, const SolverSettings& settings);

// Empty solver with its cache created (or emptied, keeping its storage).
void INITSOLVERDEFAULTS(SampleSolver& solver);

// Releases the raw system and the whole cache; MAXDECOMPOSED, NDECOMPOSED and
// BASECODE become 0.
void FREESOLVER(SampleSolver& solver);

// Releases the raw system and the counted entries, keeping the cache storage.
void CLEARSOLVER(SampleSolver& solver);

// Decomposes the raw system, stores it as entry 1, builds the base system
// (every hard equality enforced) as entry 2 and sets BASECODE. The cache must
// be empty.
void DECOMPOSEBASESYSTEMS(SampleSolver& solver);

// Position 1..NDECOMPOSED of the entry with this code, or -1. Lock-free.
int FINDDECOMPOSED(const SampleSolver& solver, RowCode code);

// Position of the entry for system.CODE. On a miss the caller's private
// system is decomposed outside the lock and its contents move into the
// cache (inserted true; the system is left empty for reuse as scratch). When
// another thread stored the code meanwhile, inserted is false and the
// system stays the caller's, decomposed. Stops with 40001 when the cache is
// full.
int GETDECOMPOSED(SampleSolver& solver, ConstrainedSystem& system, bool& inserted);

// Forms in `system` the combination `code`, which holds BASECODE and is not
// cached yet: from the base entry, the rows of code beyond the base are
// enforced one at a time in ascending row order, each guided by the
// singular values of the combination before it. The combinations on the way
// are taken from the cache where it holds them (they were formed the same
// way) and are otherwise formed and decomposed in `system` alone, never
// stored. So the system, and the entry GETDECOMPOSED makes of it, are the
// same bits whichever sample, parent or thread first meets the combination.
// The rows have been admitted by the column budget of the combination they
// were met in, so the budget is not tested again on the way. The result is
// left undecomposed. False when code does not hold BASECODE, when no
// combination on the way is cached (not even the base), or when a row could
// not be made active; `system` is then the caller's to discard.
bool formCombination(const SampleSolver& solver, RowCode code, ConstrainedSystem& system);

// The cache entry at 1-based position (1..NDECOMPOSED).
inline const ConstrainedSystem& cachedSystem(const SampleSolver& solver, int position) {
  return solver.DECOMPOSED[position - 1];
}

// True when the solver, holding the tolerances it holds, solves a sample
// with tolerances DDTOLS(1..n) as it would holding the sample's own
// (tolerancesShareSolve: every soft row the sample's tolerance as read, bit
// for bit, a missing tolerance standing for the model's). n < NROWS: false.
bool TOLERANCESPROPORTIONAL(const SampleSolver& solver, int n, const double* DDTOLS);

// Installs DDTOLS(1..min(n, NROWS)) as tolerances and weights (flags keep
// their construction values; a tolerance that is not a number stands for the
// model's), flushes the cache and rebuilds the base entries. Not to be
// called while a sample loop uses the solver.
void UPDATETOLERANCES(SampleSolver& solver, int n, const double* DDTOLS);

}  // namespace tx4
