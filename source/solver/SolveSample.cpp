#include "solver/SolveSample.h"

#include <bit>
#include <cmath>
#include <stdexcept>

#include "core/MissingValues.h"
#include "core/Output.h"
#include "solver/Tx4Matrix.h"

namespace tx4 {

namespace {

constexpr double kSmall = 1e-7;
constexpr double kAboveOne = 1.0000001;
constexpr int kDefaultLevels = 3;

// Nearest whole number, halves away from zero, kept in floating point.
double nearestWhole(double x) { return x >= 0.0 ? std::trunc(x + 0.5) : std::trunc(x - 0.5); }

// Index (0-based) of the lowest set bit; the mask must not be 0.
inline int lowestRow(RowCode mask) { return std::countr_zero(mask); }

// sum_i x(i) a(i) in column order.
inline double rowValue(const double* a, const double* x, int n) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += x[i] * a[i];
  return sum;
}

// The violation rule of one row: <= violated at lhs >= rhs + 1e-7, >= at
// lhs <= rhs - 1e-7, = at |lhs - rhs| >= 1e-7. Not-a-number never violates.
inline bool violates(int relation, double lhs, double rhs) {
  if (relation == -1) return lhs >= rhs + kSmall;
  if (relation == 1) return lhs <= rhs - kSmall;
  return std::fabs(lhs - rhs) >= kSmall;
}

// out[r] = sum over i of x(i) a(r, i), for `count` rows stored by column
// (a(r, i) at byColumn[i * stride + r]); each sum starts at 0 and adds in
// column order, as the row-by-row sums do. Four rows at a time keep their
// partial sums in registers.
inline void sumsByColumn(const double* byColumn, int count, int stride, const double* x, int n, double* out) {
  int r = 0;
  for (; r + 4 <= count; r += 4) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int i = 0; i < n; ++i) {
      const double xi = x[i];
      const double* a = byColumn + static_cast<long>(i) * stride + r;
      s0 += xi * a[0];
      s1 += xi * a[1];
      s2 += xi * a[2];
      s3 += xi * a[3];
    }
    out[r] = s0;
    out[r + 1] = s1;
    out[r + 2] = s2;
    out[r + 3] = s3;
  }
  for (; r < count; ++r) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += x[i] * byColumn[static_cast<long>(i) * stride + r];
    out[r] = sum;
  }
}

// SVDBACKSUBSTITUTE with U stored by rows: the same sums in the same order.
void backSubstituteByRows(const ConstrainedSystem& system, const double* b, double* x, double* tmp) {
  const int m = system.NLSROWS;
  const int n = system.NCOLS;
  const double* w = system.WZERO.data();
  sumsByColumn(system.uByRow.data(), n, n, b, m, tmp);
  for (int j = 0; j < n; ++j) tmp[j] = std::fabs(w[j]) > 1e-8 ? tmp[j] / w[j] : 0.0;
  sumsByColumn(system.V.data(), n, n, tmp, n, x);
}

void appendCode(std::array<RowCode, kCacheCapacity>& list, int& count, RowCode code) {
  // Every listed code has its own cache entry, so a list cannot outgrow the
  // cache; the guard keeps a broken invariant from writing past the list.
  if (count < kCacheCapacity) list[count++] = code;
}

// Queues a code with its cache position.
void queue(std::array<RowCode, kCacheCapacity>& codes, std::array<std::int16_t, kCacheCapacity>& positions,
           int& count, RowCode code, int position) {
  if (count >= kCacheCapacity) return;
  positions[count] = static_cast<std::int16_t>(position);
  codes[count++] = code;
}

// The search's scalars as before any combination is solved.
void resetSearchScalars(SolveWorkspace& ws) {
  ws.LASTNORM = -1.0;
  ws.LASTCODE = 0;
  ws.FIRSTNORM = 0.0;
  ws.BESTNORM = -1.0;
  ws.BESTCODE = 0;
}

void writeTraceLine(RowCode code, double norm) {
  Line().a("Code ").i(static_cast<std::int64_t>(code), 8).a(" Solver ").f(norm, 10, 4).emit();
}

// Solves one cached combination and scores it.
void solveAndScore(const ConstrainedSystem& entry, SolveWorkspace& ws, const SampleSolver& solver) {
  SOLVEWITHDECOMPOSITION(entry, ws);
  KEEPBESTSOLUTION(ws, solver);
}

// Rows of the sample whose value is finite.
RowCode finiteRows(const SolveWorkspace& ws, int nrows) {
  RowCode mask = 0;
  for (int i = 0; i < nrows; ++i) {
    if (!ISNOTFINITE(ws.RHSRAW[i])) mask |= RowCode{1} << i;
  }
  return mask;
}

}  // namespace

std::unique_ptr<SolveWorkspace> NEWSOLVEWORKSPACE(int nrows, int ncols) {
  if (nrows > MAXMODELROWS || ncols > MAXMODELCOLS)
    throw std::invalid_argument("solve workspace larger than 63 rows or columns");
  return std::make_unique<SolveWorkspace>();
}

void FREESOLVEWORKSPACE(std::unique_ptr<SolveWorkspace>& workspace) { workspace.reset(); }

void RESETSOLVEWORKSPACE(SolveWorkspace& ws, int nrows, int ncols) {
  resetSearchScalars(ws);
  for (int j = 0; j < ncols; ++j) {
    ws.XBEST[j] = 0.0;
    ws.XBNRM[j] = 0.0;
    ws.XRAW[j] = 0.0;
    ws.XNORM[j] = 0.0;
    ws.XTEMP[j] = 0.0;
  }
  for (int i = 0; i < nrows; ++i) {
    ws.RHSRAW[i] = 0.0;
    ws.RHSSOLVEIN[i] = 0.0;
    ws.RHSUPDATE[i] = 0.0;
    ws.RHSSOLVE[i] = 0.0;
  }
  for (int k = 0; k < nrows + ncols; ++k) ws.TEMP[k] = 0.0;
}

int searchLevelLimit(double constraintLoops, int nrows) {
  const double v = constraintLoops;
  double levels = kDefaultLevels;
  if (v > 1.0) {
    levels = nearestWhole(v);
  } else if (v > 0.0 && v <= 1.0) {
    levels = nearestWhole(static_cast<double>(nrows) * v);
  }
  if (levels < 1.0) levels = 1.0;
  if (levels > static_cast<double>(nrows)) levels = static_cast<double>(nrows);
  return static_cast<int>(levels);
}

bool ISCODEINLIST(RowCode code, int /*n*/, int count, const RowCode* LLDONE) {
  for (int i = 0; i < count; ++i) {
    if (LLDONE[i] == code) return true;
  }
  return false;
}

void PREPAREREDUCEDRHS(SolveWorkspace& ws, const ConstrainedSystem& system) {
  const int nrows = system.NROWS();
  double* update = ws.RHSUPDATE.data();
  // RHSSOLVEIN is read only at the step rows captured below and RHSSOLVE
  // only up to NLSROWS, so neither needs clearing.
  for (int i = 0; i < nrows; ++i) update[i] = ws.RHSRAW[i];
  for (int s = 0; s < system.NELIMINATED; ++s) {
    const int r = system.SOLVEFORS[s].ROW;
    // The pivot value is the step row's value as the earlier steps left it,
    // as in Gaussian elimination; the recovery uses the same captured value.
    const double pivotValue = update[r - 1];
    ws.RHSSOLVEIN[r - 1] = pivotValue;
    const double* factors = system.RHSUPDATES[s].SUBTRACTFACTORS.get();
#pragma omp simd
    for (int q = 0; q < nrows; ++q) update[q] = update[q] - factors[q] * pivotValue;
  }
  int j = 0;
  for (RowCode rows = system.masks.leastSquares; rows != 0; rows &= rows - 1) {
    const int i = lowestRow(rows);
    ws.RHSSOLVE[j++] = update[i] * system.RELATIONS[i].ROWWEIGHT;
  }
}

void RECOVERELIMINATEDCOLUMNS(SolveWorkspace& ws, const ConstrainedSystem& system) {
  const int n = system.NCOLS;
  double* x = ws.XRAW.data();
  for (int s = system.NELIMINATED - 1; s >= 0; --s) {
    const SolveForStep& step = system.SOLVEFORS[s];
    const int c = step.PIVOTCOLUMN - 1;
    const double* a = step.PIVOTCOEFFS.get();
    double sum = 0.0;
    for (int j = 0; j < n; ++j) {
      if (j != c) sum += a[j] * x[j];
    }
    x[c] = (ws.RHSSOLVEIN[step.ROW - 1] - sum) / a[c];
  }
}

void SOLVEWITHDECOMPOSITION(const ConstrainedSystem& system, SolveWorkspace& ws) {
  PREPAREREDUCEDRHS(ws, system);
  const int n = system.NCOLS;
  for (int j = 0; j < n; ++j) ws.XRAW[j] = 0.0;
  if (system.NLSROWS >= 1) {
    if (system.hasSolveLayouts) {
      backSubstituteByRows(system, ws.RHSSOLVE.data(), ws.XRAW.data(), ws.TEMP.data());
    } else {
      // U has ULD rows of storage (at least NCOLS), not NLSROWS.
      SVDBACKSUBSTITUTE(system.U.data(), system.WZERO.data(), system.V.data(), system.NLSROWS, n, system.ULD, n,
                        ws.RHSSOLVE.data(), ws.XRAW.data(), ws.TEMP.data());
    }
  }
  RECOVERELIMINATEDCOLUMNS(ws, system);
  ws.LASTCODE = system.CODE;
}

double WEIGHTEDRESIDUALNORM(const ConstrainedSystem& system, int /*n*/, const double* DDX, int /*m*/,
                            const double* DDRHS) {
  const int ncols = system.NCOLS;
  double sum = 0.0;
  if (system.hasSolveLayouts) {
    const int curves = static_cast<int>(system.dataCurveRows.size());
    double lhs[MAXMODELROWS];
    sumsByColumn(system.dataCurvesByColumn.data(), curves, curves, DDX, ncols, lhs);
    for (int d = 0; d < curves; ++d) {
      const int j = system.dataCurveRows[d];
      const double diff = std::fabs(lhs[d] - DDRHS[j]) * system.RELATIONS[j].ROWWEIGHT;
      sum = sum + diff * diff;
    }
    return std::sqrt(sum);
  }
  for (RowCode rows = system.masks.dataCurve; rows != 0; rows &= rows - 1) {
    const int j = lowestRow(rows);
    const double lhs = rowValue(system.LHSCOEFFS(j + 1), DDX, ncols);
    const double d = std::fabs(lhs - DDRHS[j]) * system.RELATIONS[j].ROWWEIGHT;
    sum = sum + d * d;
  }
  return std::sqrt(sum);
}

void TRUNCATEANDSCALEFRACTIONS(SolveWorkspace& ws, const ConstrainedSystem& system, bool doubleTruncateAndScale) {
  const int n = system.NCOLS;
  double* xnorm = ws.XNORM.data();
  bool changed = false;
  bool above = false;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    double value = ws.XRAW[i];
    if (value < 0.0) {
      value = 0.0;
      changed = true;
    }
    if (value > kAboveOne) above = true;
    xnorm[i] = value;
    sum += value;
  }
  if (std::fabs(sum - 1.0) > kSmall) changed = true;
  if (sum > kSmall) {
#pragma omp simd
    for (int i = 0; i < n; ++i) xnorm[i] /= sum;
  }
  if (!(doubleTruncateAndScale && changed && above)) return;

  double* clipped = ws.XTEMP.data();
  double sum2 = 0.0;
  for (int i = 0; i < n; ++i) {
    double value = ws.XRAW[i];
    if (value < 0.0) value = 0.0;
    if (value > 1.0) value = 1.0;
    clipped[i] = value;
    sum2 += value;
  }
  for (int i = 0; i < n; ++i) clipped[i] /= sum2;
  const int nrows = system.NROWS();
  const double norm1 = WEIGHTEDRESIDUALNORM(system, n, xnorm, nrows, ws.RHSRAW.data());
  const double norm2 = WEIGHTEDRESIDUALNORM(system, n, clipped, nrows, ws.RHSRAW.data());
  if (norm1 > norm2) {
    for (int i = 0; i < n; ++i) xnorm[i] = clipped[i];
  }
}

void KEEPBESTSOLUTION(SolveWorkspace& ws, const SampleSolver& solver) {
  const ConstrainedSystem& raw = solver.SYSTEM;
  const int n = raw.NCOLS;
  TRUNCATEANDSCALEFRACTIONS(ws, raw, solver.settings.SOLVER_DOUBLE_TRUNCATE_AND_SCALE);
  ws.LASTNORM = WEIGHTEDRESIDUALNORM(raw, n, ws.XNORM.data(), raw.NROWS(), ws.RHSRAW.data());
  bool keep = false;
  if (ws.BESTNORM < -kSmall) {
    ws.FIRSTNORM = ws.LASTNORM;
    keep = true;
  } else {
    keep = ws.LASTNORM < ws.BESTNORM;
  }
  if (!keep) return;
  for (int i = 0; i < n; ++i) {
    ws.XBEST[i] = ws.XRAW[i];
    ws.XBNRM[i] = ws.XNORM[i];
  }
  ws.BESTNORM = ws.LASTNORM;
  ws.BESTCODE = ws.LASTCODE;
}

bool ISRELATIONVIOLATED(const SolveWorkspace& ws, const ConstrainedSystem& system, int row) {
  const RelationRow& relation = system.RELATIONS[row - 1];
  const double lhs = rowValue(system.LHSCOEFFS(row), ws.XRAW.data(), system.NCOLS);
  return violates(relation.RELATION, lhs, ws.RHSUPDATE[relation.ROWNUMBER - 1]);
}

double RELATIONVIOLATION(const SolveWorkspace& ws, const ConstrainedSystem& system, int row) {
  const RelationRow& relation = system.RELATIONS[row - 1];
  const double lhs = rowValue(system.LHSCOEFFS(row), ws.XRAW.data(), system.NCOLS);
  const double d = lhs - ws.RHSUPDATE[relation.ROWNUMBER - 1];
  double v = std::fabs(d);
  if (relation.RELATION == -1) v = d > 0.0 ? d : 0.0;
  if (relation.RELATION == 1) v = -d > 0.0 ? -d : 0.0;
  if (!(v > kSmall)) return 0.0;
  return relation.ROWTOLERANCE > kSmall ? v / relation.ROWTOLERANCE : v;
}

double SEARCHCONSTRAINTCOMBINATIONS(SampleSolver& solver, SolveWorkspace& ws, int callerRows, const double* DDRHS,
                                    int callerCols, double* DDXRAW, double* DDXNORM, RowCode& bestCode,
                                    bool traceSwitch, int traceNumber) {
  const ConstrainedSystem& raw = solver.SYSTEM;
  const int nrows = raw.NROWS();
  const int ncols = raw.NCOLS;
  for (int j = 0; j < callerCols; ++j) {
    DDXRAW[j] = 0.0;
    DDXNORM[j] = 0.0;
  }
  const int levelLimit = searchLevelLimit(solver.settings.SOLVER_CONSTRAINT_LOOPS, nrows);
  // Only the scalars need resetting: every array is written before it is
  // read within one search (XBEST and XBNRM once a solution is kept).
  resetSearchScalars(ws);
  bestCode = 0;
  // A sample vector shorter than the model cannot be solved.
  if (callerRows < nrows) return -1.0;
  for (int i = 0; i < nrows; ++i) ws.RHSRAW[i] = DDRHS[i];
  const RowCode finite = finiteRows(ws, nrows);

  double result = -1.0;
  int ndone = 0;
  int nnew = 0;
  int ncands = 0;

  if (raw.CODE != solver.BASECODE) {
    const int position = FINDDECOMPOSED(solver, raw.CODE);
    if (position >= 1) {
      solveAndScore(cachedSystem(solver, position), ws, solver);
      result = ws.BESTNORM;
      appendCode(ws.CODEDONE, ndone, raw.CODE);
    }
  }
  // Cache positions travel with the queued codes: entries stay in place
  // for the whole pass, so a queued code need not be looked up again.
  std::array<std::int16_t, kCacheCapacity>& positionCurr = ws.positionCurr;
  std::array<std::int16_t, kCacheCapacity>& positionNew = ws.positionNew;
  const int basePosition = FINDDECOMPOSED(solver, solver.BASECODE);
  if (basePosition >= 1) {
    ws.CODECURR[0] = solver.BASECODE;
    positionCurr[0] = static_cast<std::int16_t>(basePosition);
    ncands = 1;
  }

  const bool acceptFirstValid = solver.settings.SOLVER_ACCEPT_FIRST_VALID;
  int level = 0;
  bool valid = false;
  while (true) {
    if (acceptFirstValid && valid) break;
    if (ncands == 0) break;
    ++level;
    nnew = 0;
    const bool lastLevel = level >= levelLimit;
    for (int k = 0; k < ncands; ++k) {
      const RowCode c = ws.CODECURR[k];
      const ConstrainedSystem& candidate = cachedSystem(solver, positionCurr[k]);
      solveAndScore(candidate, ws, solver);
      appendCode(ws.CODEDONE, ndone, c);
      result = ws.BESTNORM;
      if (traceSwitch && traceNumber >= 0) writeTraceLine(ws.LASTCODE, ws.LASTNORM);
      if (lastLevel) continue;

      bool violated = false;
      const RowMasks& m = candidate.masks;
      const RowCode takingPart = m.checkable & m.inequality & ~m.leastSquares & ~m.empty & ~c & finite;
      // Left-hand sides of the rows from the first one taking part on.
      double lhs[MAXMODELROWS];
      const int firstRow = takingPart != 0 ? lowestRow(takingPart) : nrows;
      if (takingPart != 0)
        sumsByColumn(candidate.coefficientsByColumn.data() + firstRow, nrows - firstRow, nrows, ws.XRAW.data(), ncols,
                     lhs + firstRow);
      for (RowCode rows = takingPart; rows != 0; rows &= rows - 1) {
        const int i = lowestRow(rows) + 1;
        if (!violates(candidate.RELATIONS[i - 1].RELATION, lhs[i - 1], ws.RHSUPDATE[i - 1])) continue;
        violated = true;
        const RowCode next = c | candidate.RELATIONS[i - 1].CODEBIT;
        if (ISCODEINLIST(next, kCacheCapacity, ndone, ws.CODEDONE.data()) ||
            ISCODEINLIST(next, kCacheCapacity, nnew, ws.CODENEW.data()))
          continue;
        const int cached = FINDDECOMPOSED(solver, next);
        if (cached >= 1) {
          queue(ws.CODENEW, positionNew, nnew, next, cached);
          continue;
        }
        const bool hardRow = !candidate.RELATIONS[i - 1].HASTOLERANCE;
        // A hard row is refused exactly when the candidate's column budget or
        // step capacity is spent; known without copying.
        if (hardRow && !candidate.canEliminateHardRow) continue;
        COPYSYSTEM(candidate, ws.scratch, false);
        if (!ENFORCERELATION(ws.scratch, i, static_cast<int>(candidate.WRAW.size()), candidate.WRAW.data())) {
          FREETEMPSYSTEM(ws.scratch, false);
          continue;
        }
        bool inserted = false;
        const int index = GETDECOMPOSED(solver, ws.scratch, inserted);
        if (!inserted) FREETEMPSYSTEM(ws.scratch, hardRow);
        if (index >= 1) queue(ws.CODENEW, positionNew, nnew, next, index);
      }
      if (!violated) valid = true;
    }
    if (lastLevel) break;
    for (int k = 0; k < nnew; ++k) {
      ws.CODECURR[k] = ws.CODENEW[k];
      positionCurr[k] = positionNew[k];
    }
    ncands = nnew;
  }

  if (result > -kSmall) {
    const int copied = ncols < callerCols ? ncols : callerCols;
    for (int j = 0; j < copied; ++j) {
      DDXRAW[j] = ws.XBEST[j];
      DDXNORM[j] = ws.XBNRM[j];
    }
  }
  bestCode = ws.BESTCODE;
  return result;
}

double SOLVESAMPLE(SampleSolver& solver, SolveWorkspace& ws, int callerRows, const double* DDRHS, int callerCols,
                   double* DDXRAW, double* DDXNORM, double& improvement, RowCode& bestCode, bool traceSwitch,
                   int traceNumber) {
  improvement = 0.0;
  const double result = SEARCHCONSTRAINTCOMBINATIONS(solver, ws, callerRows, DDRHS, callerCols, DDXRAW, DDXNORM,
                                                     bestCode, traceSwitch, traceNumber);
  const double d = ws.FIRSTNORM - ws.BESTNORM;
  improvement = (std::fabs(d) > kSmall && ws.FIRSTNORM > kSmall) ? d / ws.FIRSTNORM : d;
  return result;
}

}  // namespace tx4
