#include "solver/SolveSample.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Sums computed side by side: each lane is its own sum, formed by the same
// operations in the same order as a sum of its own would be (no contraction,
// no reassociation), so its bits are those of the plain sum.
using Lanes = double __attribute__((vector_size(kSolveLanes * sizeof(double))));
using LaneBits = std::uint64_t __attribute__((vector_size(kSolveLanes * sizeof(double))));
static_assert(kSolveLanes == 2, "broadcast() and laneMask() fill two lanes");

// Every group starts at an even index of an aligned array (the layouts'
// lane-aligned storage, the workspace's and the local arrays), so whole
// groups are aligned and a load can be an operand of the arithmetic.
inline Lanes loadLanes(const double* p) {
  Lanes v;
  std::memcpy(&v, __builtin_assume_aligned(p, sizeof(Lanes)), sizeof v);
  return v;
}
inline void storeLanes(double* p, Lanes v) { std::memcpy(__builtin_assume_aligned(p, sizeof(Lanes)), &v, sizeof v); }
inline Lanes broadcast(double v) { return Lanes{v, v}; }
// Bit k set where lane k of a comparison result is true.
inline unsigned laneMask(LaneBits m) {
#if defined(__SSE2__)
  return static_cast<unsigned>(_mm_movemask_pd(reinterpret_cast<__m128d>(m)));
#else
  return static_cast<unsigned>(m[0] & 1u) | static_cast<unsigned>(m[1] & 2u);
#endif
}

// a where the mask is all ones, b where it is all zeros.
inline Lanes selectLanes(LaneBits mask, Lanes a, Lanes b) {
  return reinterpret_cast<Lanes>((reinterpret_cast<LaneBits>(a) & mask) | (reinterpret_cast<LaneBits>(b) & ~mask));
}
inline double selectBits(std::uint64_t mask, double a, double b) {
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) | (std::bit_cast<std::uint64_t>(b) & ~mask));
}

// V groups of sums of N terms from their panels (see ConstrainedSystem):
// out[r] = sum over i < N of term i of sum r, each sum from 0 in term order.
template <int V, int N>
inline void groupSums(const double* panels, const double* x, double* out) {
  Lanes s[V] = {};
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) {
    const Lanes xi = broadcast(x[i]);
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) s[v] = s[v] + xi * loadLanes(panels + (v * N + i) * kSolveLanes);
  }
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) storeLanes(out + v * kSolveLanes, s[v]);
}

template <int V>
inline void groupSums(const double* panels, const double* x, int n, double* out) {
  Lanes s[V] = {};
  for (int i = 0; i < n; ++i) {
    const Lanes xi = broadcast(x[i]);
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) s[v] = s[v] + xi * loadLanes(panels + (v * n + i) * kSolveLanes);
  }
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) storeLanes(out + v * kSolveLanes, s[v]);
}

template <int N>
void sumsOfTerms(const double* panels, int groups, const double* x, double* out) {
  constexpr int size = N * kSolveLanes;  // one panel
  int g = 0;
  for (; g + 4 <= groups; g += 4) groupSums<4, N>(panels + g * size, x, out + g * kSolveLanes);
  switch (groups - g) {
    case 1: groupSums<1, N>(panels + g * size, x, out + g * kSolveLanes); break;
    case 2: groupSums<2, N>(panels + g * size, x, out + g * kSolveLanes); break;
    case 3: groupSums<3, N>(panels + g * size, x, out + g * kSolveLanes); break;
    default: break;
  }
}

// The sums of `groups` groups of n terms each from their panels into out
// (whole groups); up to four groups at a time keep their sums in registers,
// and up to eight terms are unrolled.
inline void sumsByColumn(const double* panels, int groups, const double* x, int n, double* out) {
  switch (n) {
    case 1: sumsOfTerms<1>(panels, groups, x, out); return;
    case 2: sumsOfTerms<2>(panels, groups, x, out); return;
    case 3: sumsOfTerms<3>(panels, groups, x, out); return;
    case 4: sumsOfTerms<4>(panels, groups, x, out); return;
    case 5: sumsOfTerms<5>(panels, groups, x, out); return;
    case 6: sumsOfTerms<6>(panels, groups, x, out); return;
    case 7: sumsOfTerms<7>(panels, groups, x, out); return;
    case 8: sumsOfTerms<8>(panels, groups, x, out); return;
    default: break;
  }
  const int size = n * kSolveLanes;
  int g = 0;
  for (; g + 4 <= groups; g += 4) groupSums<4>(panels + g * size, x, n, out + g * kSolveLanes);
  for (; g < groups; ++g) groupSums<1>(panels + g * size, x, n, out + g * kSolveLanes);
}

// SVDBACKSUBSTITUTE with U stored by rows: the same sums in the same order.
// tmp and x receive whole groups (colStride entries).
void backSubstituteByRows(const ConstrainedSystem& system, const double* b, double* x, double* tmp) {
  const int m = system.NLSROWS;
  const int n = system.NCOLS;
  const int stride = system.colStride;
  const int groups = stride / kSolveLanes;
  sumsByColumn(system.uByRow.data(), groups, b, m, tmp);
  for (int g = 0; g < stride; g += kSolveLanes) {
    const Lanes q = loadLanes(tmp + g) / loadLanes(system.wDivisor.data() + g);
    LaneBits keep;
    std::memcpy(&keep, system.wKeep.data() + g, sizeof keep);
    storeLanes(tmp + g, reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(q) & keep));
  }
  sumsByColumn(system.vByColumn.data(), groups, tmp, n, x);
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

// Rows of the sample whose value is finite (ISNOTFINITE false): v - v is 0
// exactly for a finite v and not a number otherwise. Two rows at a time
// (RHSRAW is padded with 0).
RowCode finiteRows(const SolveWorkspace& ws, int nrows) {
  RowCode mask = 0;
  for (int i = 0; i < nrows; i += kSolveLanes) {
    const Lanes v = loadLanes(ws.RHSRAW.data() + i);
    mask |= RowCode{laneMask(reinterpret_cast<LaneBits>(v - v == Lanes{}))} << i;
  }
  return nrows >= 64 ? mask : mask & ((RowCode{1} << nrows) - 1);
}

// The arrays one combination's solve works in.
struct SolveArrays {
  const double* RHSRAW;
  double* RHSUPDATE;
  double* RHSSOLVEIN;
  double* RHSSOLVE;
  double* XRAW;
  double* TEMP;
};

SolveArrays arraysOf(SolveWorkspace& ws) {
  return {ws.RHSRAW.data(), ws.RHSUPDATE.data(), ws.RHSSOLVEIN.data(), ws.RHSSOLVE.data(), ws.XRAW.data(),
          ws.TEMP.data()};
}

SolveArrays arraysOf(const SolveWorkspace& ws, CombinationValues& v) {
  return {ws.RHSRAW.data(), v.RHSUPDATE.data(), v.RHSSOLVEIN.data(), v.RHSSOLVE.data(), v.XRAW.data(),
          v.TEMP.data()};
}

// True when the system's first steps are the parent's steps: the same step
// records (shared when the system was copied from the parent), in order.
bool startsWithStepsOf(const ConstrainedSystem& system, const ConstrainedSystem& parent) {
  const int shared = parent.NELIMINATED;
  if (system.NELIMINATED < shared || system.NROWS() != parent.NROWS()) return false;
  for (int s = 0; s < shared; ++s) {
    if (system.RHSUPDATES[s].SUBTRACTFACTORS != parent.RHSUPDATES[s].SUBTRACTFACTORS ||
        system.SOLVEFORS[s].ROW != parent.SOLVEFORS[s].ROW)
      return false;
  }
  return true;
}

// PREPAREREDUCEDRHS. With the values of the combination that this one was
// formed from, and steps that begin with that combination's steps, the
// shared steps have already been applied to those values: only the steps
// after them are applied, the same operations in the same order.
void prepareReducedRhs(const SolveArrays& a, const ConstrainedSystem& system, const CombinationValues* parent) {
  const int nrows = system.NROWS();
  double* update = a.RHSUPDATE;
  // RHSSOLVEIN is read only at the step rows captured below and RHSSOLVE
  // only up to NLSROWS, so neither needs clearing.
  int first = 0;
  if (parent != nullptr && startsWithStepsOf(system, *parent->system)) {
    first = parent->system->NELIMINATED;
    for (int i = 0; i < nrows; ++i) update[i] = parent->RHSUPDATE[i];
    for (int s = 0; s < first; ++s) {
      const int r = system.SOLVEFORS[s].ROW;
      a.RHSSOLVEIN[r - 1] = parent->RHSSOLVEIN[r - 1];
    }
  } else {
    for (int i = 0; i < nrows; ++i) update[i] = a.RHSRAW[i];
  }
  for (int s = first; s < system.NELIMINATED; ++s) {
    const int r = system.SOLVEFORS[s].ROW;
    // The pivot value is the step row's value as the earlier steps left it,
    // as in Gaussian elimination; the recovery uses the same captured value.
    const double pivotValue = update[r - 1];
    a.RHSSOLVEIN[r - 1] = pivotValue;
    const double* factors = system.RHSUPDATES[s].SUBTRACTFACTORS.get();
#pragma omp simd
    for (int q = 0; q < nrows; ++q) update[q] = update[q] - factors[q] * pivotValue;
  }
  int j = 0;
  for (RowCode rows = system.masks.leastSquares; rows != 0; rows &= rows - 1) {
    const int i = lowestRow(rows);
    a.RHSSOLVE[j++] = update[i] * system.RELATIONS[i].ROWWEIGHT;
  }
}

// prepareReducedRhs with the padded layouts: whole groups of rows at a
// time, the first step reading its input where it lies. The same operations
// in the same order per row.
void prepareReducedRhsPadded(const SolveArrays& a, const ConstrainedSystem& system, const CombinationValues* parent) {
  const int stride = system.rowStride;
  double* update = a.RHSUPDATE;
  const double* source = a.RHSRAW;
  int first = 0;
  if (parent != nullptr && startsWithStepsOf(system, *parent->system)) {
    first = parent->system->NELIMINATED;
    source = parent->RHSUPDATE.data();
    for (int s = 0; s < first; ++s) {
      const int r = system.SOLVEFORS[s].ROW;
      a.RHSSOLVEIN[r - 1] = parent->RHSSOLVEIN[r - 1];
    }
  }
  if (first == system.NELIMINATED) {
    for (int g = 0; g < stride; g += kSolveLanes) storeLanes(update + g, loadLanes(source + g));
  }
  for (int s = first; s < system.NELIMINATED; ++s) {
    const int r = system.SOLVEFORS[s].ROW;
    // The pivot value is the step row's value as the earlier steps left it.
    const double pivotValue = source[r - 1];
    a.RHSSOLVEIN[r - 1] = pivotValue;
    const Lanes pivot = broadcast(pivotValue);
    const double* factors = system.stepFactors.data() + static_cast<std::size_t>(s) * stride;
    for (int g = 0; g < stride; g += kSolveLanes)
      storeLanes(update + g, loadLanes(source + g) - loadLanes(factors + g) * pivot);
    source = update;
  }
  const int m = static_cast<int>(system.leastSquaresRows.size());
  const std::int32_t* rows = system.leastSquaresRows.data();
  const double* weights = system.leastSquaresWeights.data();
  for (int j = 0; j < m; ++j) a.RHSSOLVE[j] = update[rows[j]] * weights[j];
}

void recoverEliminatedColumns(const SolveArrays& a, const ConstrainedSystem& system) {
  const int n = system.NCOLS;
  double* x = a.XRAW;
  for (int s = system.NELIMINATED - 1; s >= 0; --s) {
    const SolveForStep& step = system.SOLVEFORS[s];
    const int c = step.PIVOTCOLUMN - 1;
    const double* coeffs = step.PIVOTCOEFFS.get();
    double sum = 0.0;
    for (int j = 0; j < c; ++j) sum += coeffs[j] * x[j];
    for (int j = c + 1; j < n; ++j) sum += coeffs[j] * x[j];
    x[c] = (a.RHSSOLVEIN[step.ROW - 1] - sum) / coeffs[c];
  }
}

// SOLVEWITHDECOMPOSITION into the given arrays, starting from a parent's
// values when given. Its steps are inlined into it (flatten): a combination
// is solved in a few hundred instructions, where calls count.
[[gnu::flatten]] void solveCombination(const ConstrainedSystem& system, const SolveArrays& a,
                                       const CombinationValues* parent) {
  if (system.hasSolveLayouts) {
    prepareReducedRhsPadded(a, system, parent);
  } else {
    prepareReducedRhs(a, system, parent);
  }
  const int n = system.NCOLS;
  if (system.NLSROWS >= 1) {
    // The back-substitution writes every column.
    if (system.hasSolveLayouts) {
      backSubstituteByRows(system, a.RHSSOLVE, a.XRAW, a.TEMP);
    } else {
      // U has ULD rows of storage (at least NCOLS), not NLSROWS.
      SVDBACKSUBSTITUTE(system.U.data(), system.WZERO.data(), system.V.data(), system.NLSROWS, n, system.ULD, n,
                        a.RHSSOLVE, a.XRAW, a.TEMP);
    }
  } else {
    for (int j = 0; j < n; ++j) a.XRAW[j] = 0.0;
  }
  recoverEliminatedColumns(a, system);
}

// Solves a cached combination into values of its own.
void solveInto(const ConstrainedSystem& system, const SolveWorkspace& ws, CombinationValues& values,
               const CombinationValues* parent) {
  values.system = &system;
  solveCombination(system, arraysOf(ws, values), parent);
}

// Scores a combination solved into its own values as SOLVEWITHDECOMPOSITION
// followed by KEEPBESTSOLUTION would.
void scoreSolved(const CombinationValues& values, SolveWorkspace& ws, const SampleSolver& solver) {
  const int n = values.system->NCOLS;
  // Copied a pair at a time, as the choice of the best reads them.
  for (int j = 0; j < n; j += kSolveLanes) storeLanes(ws.XRAW.data() + j, loadLanes(values.XRAW.data() + j));
  ws.LASTCODE = values.system->CODE;
  KEEPBESTSOLUTION(ws, solver);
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
  prepareReducedRhs(arraysOf(ws), system, nullptr);
}

void RECOVERELIMINATEDCOLUMNS(SolveWorkspace& ws, const ConstrainedSystem& system) {
  recoverEliminatedColumns(arraysOf(ws), system);
}

void SOLVEWITHDECOMPOSITION(const ConstrainedSystem& system, SolveWorkspace& ws) {
  solveCombination(system, arraysOf(ws), nullptr);
  ws.LASTCODE = system.CODE;
}

double WEIGHTEDRESIDUALNORM(const ConstrainedSystem& system, int /*n*/, const double* DDX, int /*m*/,
                            const double* DDRHS) {
  const int ncols = system.NCOLS;
  double sum = 0.0;
  if (system.hasSolveLayouts) {
    const int curves = static_cast<int>(system.dataCurveRows.size());
    alignas(32) double lhs[kPaddedRows];
    sumsByColumn(system.dataCurvesByColumn.data(), system.curveStride / kSolveLanes, DDX, ncols, lhs);
    // |lhs - value| * weight and its square for two curves at a time (each
    // pair of values gathered in a register and stored whole, so that the
    // load that follows is not held up), then the squares added in row order.
    const int stride = system.curveStride;
    const std::int32_t* rows = system.dataCurveRowsPadded.data();
    const double* weights = system.dataCurveWeights.data();
    const LaneBits magnitude = ~LaneBits{} >> 1;
    alignas(16) double squares[kPaddedRows];
    for (int g = 0; g < stride; g += kSolveLanes) {
      const Lanes values = {DDRHS[rows[g]], DDRHS[rows[g + 1]]};
      const Lanes difference = loadLanes(lhs + g) - values;
      const Lanes diff =
          reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(difference) & magnitude) * loadLanes(weights + g);
      storeLanes(squares + g, diff * diff);
    }
    for (int d = 0; d < curves; ++d) sum = sum + squares[d];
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
  // Without branches (whether a fraction is negative depends on the
  // sample), two fractions at a time; the lanes past n are left out of the
  // flags. Then the sum in column order.
  RowCode negatives = 0;
  RowCode aboveOne = 0;
  const Lanes limit = broadcast(kAboveOne);
  for (int g = 0; g < n; g += kSolveLanes) {
    const Lanes raw = loadLanes(ws.XRAW.data() + g);
    const LaneBits negative = reinterpret_cast<LaneBits>(raw < Lanes{});
    const Lanes value = reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(raw) & ~negative);
    negatives |= RowCode{laneMask(negative)} << g;
    aboveOne |= RowCode{laneMask(reinterpret_cast<LaneBits>(value > limit))} << g;
    storeLanes(xnorm + g, value);
  }
  const RowCode used = (RowCode{1} << n) - 1u;  // n < 64
  changed = (negatives & used) != 0;
  above = (aboveOne & used) != 0;
  for (int i = 0; i < n; ++i) sum += xnorm[i];
  if (std::fabs(sum - 1.0) > kSmall) changed = true;
  if (sum > kSmall) {
    const Lanes divisor = broadcast(sum);
    for (int g = 0; g < n; g += kSolveLanes) storeLanes(xnorm + g, loadLanes(xnorm + g) / divisor);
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

// The truncation and the norm are inlined into it (flatten).
[[gnu::flatten]] void KEEPBESTSOLUTION(SolveWorkspace& ws, const SampleSolver& solver) {
  const ConstrainedSystem& raw = solver.SYSTEM;
  const int n = raw.NCOLS;
  TRUNCATEANDSCALEFRACTIONS(ws, raw, solver.settings.SOLVER_DOUBLE_TRUNCATE_AND_SCALE);
  ws.LASTNORM = WEIGHTEDRESIDUALNORM(raw, n, ws.XNORM.data(), raw.NROWS(), ws.RHSRAW.data());
  // Kept when it is the first or strictly better. The choice waits for the
  // longest chain of the solve (sum, divisions, norm, square root), so it is
  // made without a branch: a mispredicted one would discard the work begun
  // on the next combination.
  const bool first = ws.BESTNORM < -kSmall;
  const bool keep = first | (ws.LASTNORM < ws.BESTNORM);
  const std::uint64_t firstBits = std::uint64_t{0} - static_cast<std::uint64_t>(first);
  const std::uint64_t keepBits = std::uint64_t{0} - static_cast<std::uint64_t>(keep);
  ws.FIRSTNORM = selectBits(firstBits, ws.LASTNORM, ws.FIRSTNORM);
  const LaneBits keepLanes = {keepBits, keepBits};
  for (int i = 0; i < n; i += kSolveLanes) {
    storeLanes(ws.XBEST.data() + i, selectLanes(keepLanes, loadLanes(ws.XRAW.data() + i), loadLanes(ws.XBEST.data() + i)));
    storeLanes(ws.XBNRM.data() + i,
               selectLanes(keepLanes, loadLanes(ws.XNORM.data() + i), loadLanes(ws.XBNRM.data() + i)));
  }
  ws.BESTNORM = selectBits(keepBits, ws.LASTNORM, ws.BESTNORM);
  ws.BESTCODE = (ws.LASTCODE & keepBits) | (ws.BESTCODE & ~keepBits);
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
  const int levelLimit = solver.levelLimit;
  // Only the scalars need resetting: every array is written before it is
  // read within one search (XBEST and XBNRM once a solution is kept).
  resetSearchScalars(ws);
  bestCode = 0;
  // A sample vector shorter than the model cannot be solved.
  if (callerRows < nrows) return -1.0;
  // Stored a pair at a time (the pad after an odd count 0), as the first
  // solves read them: a load that spans two smaller stores just made waits.
  int i = 0;
  for (; i + 2 <= nrows; i += 2) storeLanes(ws.RHSRAW.data() + i, Lanes{DDRHS[i], DDRHS[i + 1]});
  if (i < nrows) storeLanes(ws.RHSRAW.data() + i, Lanes{DDRHS[i], 0.0});
  const RowCode finiteValues = finiteRows(ws, nrows);

  double result = -1.0;
  int ndone = 0;
  int nnew = 0;
  int ncands = 0;

  // Cache positions travel with the queued codes: entries stay in place
  // for the whole pass, so a queued code need not be looked up again.
  std::array<std::int16_t, kCacheCapacity>& positionCurr = ws.positionCurr;
  std::array<std::int16_t, kCacheCapacity>& positionNew = ws.positionNew;
  const int rawPosition = raw.CODE != solver.BASECODE ? FINDDECOMPOSED(solver, raw.CODE) : -1;
  const int basePosition = FINDDECOMPOSED(solver, solver.BASECODE);
  if (basePosition >= 1) {
    ws.CODECURR[0] = solver.BASECODE;
    positionCurr[0] = static_cast<std::int16_t>(basePosition);
    ws.parentCurr[0] = -1;
    ncands = 1;
  }
  // The raw and the base combination are solved before either is scored;
  // level L keeps its values in bank L % 2.
  if (rawPosition >= 1) solveInto(cachedSystem(solver, rawPosition), ws, ws.rawValues, nullptr);
  bool baseSolved = false;
  if (basePosition >= 1) {
    solveInto(cachedSystem(solver, basePosition), ws, ws.levelValues[1][0], nullptr);
    baseSolved = true;
  }
  if (rawPosition >= 1) {
    scoreSolved(ws.rawValues, ws, solver);
    result = ws.BESTNORM;
    appendCode(ws.CODEDONE, ndone, raw.CODE);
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
    std::array<CombinationValues, kLevelBatch>& values = ws.levelValues[static_cast<std::size_t>(level & 1)];
    const std::array<CombinationValues, kLevelBatch>& parents =
        ws.levelValues[static_cast<std::size_t>((level + 1) & 1)];
    // The level's combinations, independent of each other, solved one after
    // the other before any is scored.
    const int batch = ncands < kLevelBatch ? ncands : kLevelBatch;
    for (int k = baseSolved ? 1 : 0; k < batch; ++k) {
      const int parent = ws.parentCurr[k];
      solveInto(cachedSystem(solver, positionCurr[k]), ws, values[static_cast<std::size_t>(k)],
                parent >= 0 ? &parents[static_cast<std::size_t>(parent)] : nullptr);
    }
    baseSolved = false;
    for (int k = 0; k < ncands; ++k) {
      const RowCode c = ws.CODECURR[k];
      const ConstrainedSystem& candidate = cachedSystem(solver, positionCurr[k]);
      CombinationValues& solved = k < kLevelBatch ? values[static_cast<std::size_t>(k)] : ws.spareValues;
      if (k >= kLevelBatch) solveInto(candidate, ws, solved, nullptr);
      scoreSolved(solved, ws, solver);
      appendCode(ws.CODEDONE, ndone, c);
      result = ws.BESTNORM;
      if (traceSwitch && traceNumber >= 0) writeTraceLine(ws.LASTCODE, ws.LASTNORM);
      if (lastLevel) continue;

      const RowMasks& m = candidate.masks;
      const RowCode takingPart = m.checkable & m.inequality & ~m.leastSquares & ~m.empty & ~c & finiteValues;
      if (takingPart == 0) {
        valid = true;
        continue;
      }
      // Left-hand sides of the rows from the first to the last one taking
      // part, then the violated ones among those taking part, without
      // branches on the sample's values.
      alignas(32) double lhs[kPaddedRows];
      const int firstGroup = lowestRow(takingPart) / kSolveLanes;
      const int lastGroup = (63 - std::countl_zero(takingPart)) / kSolveLanes;
      sumsByColumn(candidate.coefficientsByColumn.data() + firstGroup * ncols * kSolveLanes, lastGroup + 1 - firstGroup,
                   solved.XRAW.data(), ncols, lhs + firstGroup * kSolveLanes);
      // Taking part means an inequality: <= violated at lhs >= rhs + 1e-7,
      // >= at lhs <= rhs - 1e-7; both tested for a pair of rows at a time.
      RowCode violatedRows = 0;
      const Lanes margin = broadcast(kSmall);
      for (int g = firstGroup * kSolveLanes; g < (lastGroup + 1) * kSolveLanes; g += kSolveLanes) {
        const Lanes left = loadLanes(lhs + g);
        const Lanes rhs = loadLanes(solved.RHSUPDATE.data() + g);
        const RowCode above = laneMask(reinterpret_cast<LaneBits>(left >= rhs + margin));
        const RowCode below = laneMask(reinterpret_cast<LaneBits>(left <= rhs - margin));
        const RowCode lessEqual = m.lessEqual >> g;
        violatedRows |= ((above & lessEqual) | (below & ~lessEqual)) << g;
      }
      violatedRows &= takingPart;
      if (violatedRows == 0) {
        valid = true;
        continue;
      }
      // The combinations formed from this one start from its values.
      const std::int8_t parentIndex = k < kLevelBatch ? static_cast<std::int8_t>(k) : std::int8_t{-1};
      // Positions of the entries formed from this one, as far as known.
      std::atomic<std::int16_t>* children =
          solver.childPositions.get() + static_cast<std::size_t>(positionCurr[k] - 1) * MAXMODELROWS;
      // A hard row is refused exactly when this candidate's column budget or
      // step capacity is spent (known without copying). The refusal holds
      // whether or not the cache has the combination already: another
      // parent, sample or thread may have stored it, and a sample tries the
      // combinations it would try with an empty cache.
      const RowCode admitted = candidate.canEliminateHardRow ? violatedRows : violatedRows & m.hasTolerance;
      for (RowCode rows = admitted; rows != 0; rows &= rows - 1) {
        const int i = lowestRow(rows) + 1;
        const RowCode next = c | candidate.RELATIONS[i - 1].CODEBIT;
        if (ISCODEINLIST(next, kCacheCapacity, ndone, ws.CODEDONE.data()) ||
            ISCODEINLIST(next, kCacheCapacity, nnew, ws.CODENEW.data()))
          continue;
        // A known position is the one FINDDECOMPOSED finds: entries stay in
        // place until the cache is flushed.
        int cached = children[i - 1].load(std::memory_order_acquire);
        if (cached < 1) {
          cached = FINDDECOMPOSED(solver, next);
          if (cached >= 1) children[i - 1].store(static_cast<std::int16_t>(cached), std::memory_order_release);
        }
        if (cached >= 1) {
          ws.parentNew[static_cast<std::size_t>(std::min(nnew, kCacheCapacity - 1))] = parentIndex;
          queue(ws.CODENEW, positionNew, nnew, next, cached);
          continue;
        }
        const bool hardRow = !candidate.RELATIONS[i - 1].HASTOLERANCE;
        // Formed from the base in row order, not from this candidate, so
        // that the entry does not depend on which parent or thread met the
        // combination first.
        if (!formCombination(solver, next, ws.scratch)) {
          FREETEMPSYSTEM(ws.scratch, false);
          continue;
        }
        bool inserted = false;
        const int index = GETDECOMPOSED(solver, ws.scratch, inserted);
        if (!inserted) FREETEMPSYSTEM(ws.scratch, hardRow);
        if (index >= 1) {
          children[i - 1].store(static_cast<std::int16_t>(index), std::memory_order_release);
          ws.parentNew[static_cast<std::size_t>(std::min(nnew, kCacheCapacity - 1))] = parentIndex;
          queue(ws.CODENEW, positionNew, nnew, next, index);
        }
      }
    }
    if (lastLevel) break;
    for (int k = 0; k < nnew; ++k) {
      ws.CODECURR[k] = ws.CODENEW[k];
      positionCurr[k] = positionNew[k];
      ws.parentCurr[k] = ws.parentNew[k];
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
