/*
 * Builds the raw system of a model and fills a cache of decomposed systems that is searched by row
 * code. NEWSOLVER and UPDATETOLERANCES both empty the cache and end in DECOMPOSEBASESYSTEMS, which
 * stores the first entries and sets BASECODE. On a cache miss, formCombination extends the longest
 * cached prefix of the wanted rows in a system of the caller's, and GETDECOMPOSED decomposes that
 * system and moves it into the next entry. An entry exists for readers only once publishEntry has
 * raised NDECOMPOSED over it.
 */
#include "solver/SampleSolver.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <utility>

#include "core/Stop.h"
#include "solver/SolveSample.h"
#include "solver/ToleranceGroups.h"

namespace tx4 {

namespace {

constexpr int kCacheFullStop = 40001;

// Scans published codes [from, count) for code; returns the 1-based position
// or -1.
int scanCodes(const SampleSolver& solver, RowCode code, int from, int count) {
  const RowCode* codes = solver.codes.get();
  for (int i = from; i < count; ++i) {
    if (codes[i] == code) return i + 1;
  }
  return -1;
}

// Keeps the raw system's tolerances beside the solver for the sharing test.
void keepHeldTolerances(SampleSolver& solver) {
  const std::vector<RelationRow>& rows = solver.SYSTEM.RELATIONS;
  for (std::size_t i = 0; i < rows.size() && i < solver.heldTolerances.size(); ++i) {
    solver.heldTolerances[i] = rows[i].ROWTOLERANCE;
    solver.softRows[i] = rows[i].HASTOLERANCE ? 1 : 0;
  }
}

// Writes entry k's code and publishes entries 1..k.
void publishEntry(SampleSolver& solver, int k) {
  // The code must be in place before the count is stored: a reader that sees k scans codes up to
  // index k-1 without a lock.
  solver.codes[k - 1] = solver.DECOMPOSED[k - 1].CODE;
  solver.NDECOMPOSED.store(k, std::memory_order_release);
}

// Empties by touchedEntries, not NDECOMPOSED, because the base slot can be written without being
// published. Links are cleared for the same entries only, so 2 touched entries reset 2 * 63 = 126
// links.
void flushCache(SampleSolver& solver) {
  for (int k = 0; k < solver.touchedEntries; ++k) FREESYSTEMARRAYS(solver.DECOMPOSED[k]);
  if (solver.childPositions) {
    const std::size_t used = static_cast<std::size_t>(solver.touchedEntries) * MAXMODELROWS;
    for (std::size_t k = 0; k < used; ++k) solver.childPositions[k].store(0, std::memory_order_relaxed);
  }
  solver.touchedEntries = 0;
  solver.NDECOMPOSED.store(0, std::memory_order_release);
  solver.BASECODE = 0;
}

}  // namespace

void INITSOLVERDEFAULTS(SampleSolver& solver) {
  // Holds on first use and after FREESOLVER, which leaves the vector empty; otherwise the existing
  // entries are kept and only flushed.
  if (solver.DECOMPOSED.size() != static_cast<std::size_t>(kCacheCapacity)) {
    solver.DECOMPOSED.clear();
    solver.DECOMPOSED.resize(kCacheCapacity);
    solver.codes = std::make_unique<RowCode[]>(kCacheCapacity);
    const std::size_t links = static_cast<std::size_t>(kCacheCapacity) * MAXMODELROWS;
    solver.childPositions = std::make_unique<std::atomic<std::int16_t>[]>(links);
    for (std::size_t k = 0; k < links; ++k) solver.childPositions[k].store(0, std::memory_order_relaxed);
    solver.touchedEntries = 0;
  }
  flushCache(solver);
  solver.MAXDECOMPOSED = kCacheCapacity;
  FREESYSTEMARRAYS(solver.SYSTEM);
  solver.SYSTEM.CONDITION = 0.0;
}

void NEWSOLVER(SampleSolver& solver, int ld1, int ld2, int nrows, int ncols, const double* DDGAMODEL,
               const double* DDTOLS, const SolverRowMetadata& rows, const SolverSettings& settings) {
  INITSOLVERDEFAULTS(solver);
  solver.settings = settings;
  SETUPSYSTEMFROMMODEL(solver.SYSTEM, ld1, ld2, nrows, ncols, DDGAMODEL, DDTOLS, rows, settings);
  solver.levelLimit = searchLevelLimit(settings.SOLVER_CONSTRAINT_LOOPS, solver.SYSTEM.NROWS());
  // Kept as given, sign included, while heldTolerances takes the magnitude, or 0 for a hard row,
  // from the rows just set up.
  for (int i = 0; i < solver.SYSTEM.NROWS(); ++i) solver.modelTolerances[static_cast<std::size_t>(i)] = DDTOLS[i];
  keepHeldTolerances(solver);
  DECOMPOSEBASESYSTEMS(solver);
}

void FREESOLVER(SampleSolver& solver) {
  solver.SYSTEM = ConstrainedSystem{};
  solver.DECOMPOSED.clear();
  // clear alone would keep the vector's capacity allocated.
  solver.DECOMPOSED.shrink_to_fit();
  solver.codes.reset();
  solver.childPositions.reset();
  solver.touchedEntries = 0;
  solver.MAXDECOMPOSED = 0;
  solver.NDECOMPOSED.store(0, std::memory_order_release);
  solver.BASECODE = 0;
}

void CLEARSOLVER(SampleSolver& solver) {
  FREESYSTEMARRAYS(solver.SYSTEM);
  flushCache(solver);
  solver.MAXDECOMPOSED = static_cast<std::int32_t>(solver.DECOMPOSED.size());
}

void DECOMPOSEBASESYSTEMS(SampleSolver& solver) {
  // Both base entries need a slot, so a released solver, with capacity 0, is left as it is.
  if (solver.MAXDECOMPOSED < 2) return;
  COMPUTEDECOMPOSITION(solver.SYSTEM);
  ConstrainedSystem& raw = solver.DECOMPOSED[0];
  ConstrainedSystem& base = solver.DECOMPOSED[1];
  COPYSYSTEM(solver.SYSTEM, raw, true);
  solver.touchedEntries = solver.touchedEntries > 1 ? solver.touchedEntries : 1;
  publishEntry(solver, 1);
  // Stands as the base code unless a hard equality is enforced below.
  solver.BASECODE = raw.CODE;

  // The base differs from the raw system only by its hard equalities.
  const auto hardEquality = [](const RelationRow& row) { return row.RELATION == 0 && !row.HASTOLERANCE; };
  if (std::none_of(solver.SYSTEM.RELATIONS.begin(), solver.SYSTEM.RELATIONS.end(), hardEquality)) return;
  COPYSYSTEM(solver.SYSTEM, base, false);
  // Counted before anything is published, so that a flush also releases a base copy that stays
  // unpublished.
  solver.touchedEntries = 2 > solver.touchedEntries ? 2 : solver.touchedEntries;
  bool changed = false;
  const int n = static_cast<int>(raw.WRAW.size());
  for (int i = 1; i <= base.NROWS(); ++i) {
    const RelationRow& row = base.RELATIONS[i - 1];
    if (hardEquality(row)) {
      // Every hard equality is guided by the raw system's singular values, since base has no
      // decomposition of its own until the loop ends.
      const bool result = ENFORCERELATION(base, i, n, raw.WRAW.data());
      changed = changed || result;
    }
  }
  if (changed) {
    COMPUTEDECOMPOSITION(base);
    publishEntry(solver, 2);
    solver.BASECODE = base.CODE;
  }
}

int FINDDECOMPOSED(const SampleSolver& solver, RowCode code) {
  const int count = solver.NDECOMPOSED.load(std::memory_order_acquire);
  return scanCodes(solver, code, 0, count);
}

int GETDECOMPOSED(SampleSolver& solver, ConstrainedSystem& system, bool& inserted) {
  inserted = false;
  const RowCode code = system.CODE;
  const int seen = solver.NDECOMPOSED.load(std::memory_order_acquire);
  const int found = scanCodes(solver, code, 0, seen);
  if (found >= 1) return found;

  COMPUTEDECOMPOSITION(system);

  std::lock_guard<std::mutex> lock(solver.cacheLock);
  const int count = solver.NDECOMPOSED.load(std::memory_order_acquire);
  // Entries before seen were already compared and do not change, so only later ones are scanned:
  // with seen 5 and count 7, just entries 6 and 7. Holding the lock from here to the publication
  // keeps a code from being stored twice.
  const int storedMeanwhile = scanCodes(solver, code, seen, count);
  if (storedMeanwhile >= 1) return storedMeanwhile;
  const int k = count + 1;
  if (k > solver.MAXDECOMPOSED) stopProgram(kCacheFullStop);
  // The entry takes the system's contents; the caller gets the entry's old
  // (released) storage back as its next scratch.
  ConstrainedSystem& entry = solver.DECOMPOSED[k - 1];
  std::swap(entry, system);
  FREESYSTEMARRAYS(system);
  if (k > solver.touchedEntries) solver.touchedEntries = k;
  inserted = true;
  publishEntry(solver, k);
  return k;
}

bool formCombination(const SampleSolver& solver, RowCode code, ConstrainedSystem& system) {
  const RowCode base = solver.BASECODE;
  if ((code & base) != base) return false;
  // The rows beyond the base, ascending; the longest cached combination of
  // the base with the first k of them is where forming starts.
  std::array<int, MAXMODELROWS + 1> rows{};
  int count = 0;
  // Each pass takes the lowest set bit and then clears it. With base 0001 and code 1011, added is
  // 1010 and rows becomes 2, 4.
  for (RowCode added = code & ~base; added != 0 && count < MAXMODELROWS + 1; added &= added - 1)
    rows[static_cast<std::size_t>(count++)] = std::countr_zero(added) + 1;
  RowCode formed = code;
  int k = count;
  int position = -1;
  // Drops the highest remaining row before each look-up. For rows 2 and 4 it tries base plus row
  // 2, then the base alone. A code equal to the base has no rows to drop, so the loop is skipped
  // and the result is false.
  while (k > 0 && position < 1) {
    --k;
    formed &= ~(RowCode{1} << (rows[static_cast<std::size_t>(k)] - 1));
    position = FINDDECOMPOSED(solver, formed);
  }
  if (position < 1) return false;
  const ConstrainedSystem& start = cachedSystem(solver, position);
  COPYSYSTEM(start, system, false);
  // The singular values that guide each pivot, copied: the system's own are
  // replaced when it is decomposed.
  std::array<double, MAXMODELCOLS> singular{};
  const auto takeSingularValues = [&singular](const ConstrainedSystem& from) {
    const int n = std::min(static_cast<int>(from.WRAW.size()), MAXMODELCOLS);
    std::copy_n(from.WRAW.begin(), n, singular.begin());
    return n;
  };
  int n = takeSingularValues(start);
  for (int j = k; j < count; ++j) {
    // The first row uses the values copied from the cached start; each later row needs those of
    // the system just extended.
    if (j > k) {
      COMPUTEDECOMPOSITION(system);
      n = takeSingularValues(system);
    }
    const int r = rows[static_cast<std::size_t>(j)];
    enforceAdmittedRelation(system, r, n, singular.data());
    // The row's bit is tested instead of the return value, which is also false when an equality
    // was merely marked active.
    if ((system.CODE & (RowCode{1} << (r - 1))) == 0) return false;
  }
  return true;
}

bool TOLERANCESPROPORTIONAL(const SampleSolver& solver, int n, const double* DDTOLS) {
  const int nrows = solver.SYSTEM.NROWS();
  const int length = n < 0 ? 0 : n;
  // Every row needs a tolerance to compare, so a short list never matches; a negative n counts as
  // 0.
  if (length < nrows) return false;
  if (nrows < 1) return true;
  return tolerancesShareSolve(nrows, solver.heldTolerances.data(), solver.softRows.data(),
                              solver.modelTolerances.data(), DDTOLS);
}

void UPDATETOLERANCES(SampleSolver& solver, int n, const double* DDTOLS) {
  ConstrainedSystem& raw = solver.SYSTEM;
  const int nrows = raw.NROWS();
  const int length = n < 0 ? 0 : n;
  const int m = length < nrows ? length : nrows;
  for (int i = 0; i < m; ++i) {
    RelationRow& row = raw.RELATIONS[i];
    // A missing tolerance stands for the model's.
    row.setTolerance(std::isnan(DDTOLS[i]) ? solver.modelTolerances[static_cast<std::size_t>(i)] : DDTOLS[i]);
  }
  keepHeldTolerances(solver);
  // Cached systems carry the old weights, so they must go before the base entries are rebuilt from
  // the updated raw rows.
  flushCache(solver);
  solver.MAXDECOMPOSED = static_cast<std::int32_t>(solver.DECOMPOSED.size());
  DECOMPOSEBASESYSTEMS(solver);
}

}  // namespace tx4
