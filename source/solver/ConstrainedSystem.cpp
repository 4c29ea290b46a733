/*
 * Keeps a set of model rows as a linear system, turns chosen rows into equalities and decomposes
 * the weighted least-squares rows. SETUPSYSTEMFROMMODEL fills the system, ENFORCERELATION changes
 * it row by row, and COMPUTEDECOMPOSITION must run after such changes before the singular values
 * and solve layouts match the rows again. Coefficient blocks are shared between copies of a system
 * and are replaced rather than modified, so a copy can go its own way cheaply. Masks, the
 * elimination flag and the solve layouts are derived data that must be refreshed or cleared
 * whenever rows change.
 */
#include "solver/ConstrainedSystem.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/Stop.h"
#include "solver/Tx4Matrix.h"

namespace tx4 {

namespace {

// Coefficients of at most this magnitude count as zero in the emptiness, proportionality and pivot
// tests.
constexpr double kSmall = 1e-7;
// One unit in the last place below 1e-5 (bits 3EE4F8B588E368F0): the cut for
// singular values, absolute and relative to the largest.
constexpr double kSingularCut = 9.999999999999999e-6;
// Lower limit for the divisor of the condition number, which keeps it from dividing by zero.
constexpr double kConditionFloor = 1e-18;
constexpr int kRowOutsideSystemStop = 40003;

std::int16_t relationOf(std::int32_t code) { return code < 0 ? -1 : (code > 0 ? 1 : 0); }

// The step arrays hold NEQ entries; a further step would write past them.
bool stepFree(const ConstrainedSystem& system) { return system.NELIMINATED < system.NEQ(); }

// Column budget and step capacity of a hard-row elimination. Independent of
// the row, so it can be evaluated once per system.
bool hardEliminationAllowed(const ConstrainedSystem& system) {
  if (!stepFree(system)) return false;
  // A budget of 0 or less switches the column test off, leaving only the step capacity to decide.
  const int budget = system.minNonzeroCols;
  if (budget <= 0) return true;
  // With 5 columns and 2 eliminated, 3 remain: a budget of 4 fails here, while a budget of 3 goes
  // on to the count below.
  if (system.NCOLS - system.NELIMINATED < budget) return false;
  int counted = 0;
  const int nrows = system.NROWS();
  for (int j = 0; j < system.NCOLS; ++j) {
    for (int q = 1; q <= nrows; ++q) {
      // Only rows with a tolerance make a column count, and the break below counts each column
      // once however many rows use it.
      if (!system.RELATIONS[q - 1].HASTOLERANCE) continue;
      if (std::fabs(system.LHSCOEFFS(q)[j]) > kSmall) {
        ++counted;
        break;
      }
    }
    if (counted >= budget) return true;
  }
  return false;
}

// Pivot column of a hard row (1-based), 0 when no coefficient qualifies.
int choosePivotColumn(const double* c, int m, int n, const double* singularValues) {
  int pivot = 0;
  double smallest = 0.0;
  for (int j = 1; j <= m; ++j) {
    const double magnitude = std::fabs(c[j - 1]);
    if (magnitude > kSmall && (pivot == 0 || magnitude < smallest)) {
      pivot = j;
      smallest = magnitude;
    }
  }
  if (n >= m && m >= 1) {
    // The column whose singular value (taken by column number) is smallest.
    double bound = std::fabs(singularValues[0]);
    for (int k = 2; k <= n; ++k) {
      const double value = std::fabs(singularValues[k - 1]);
      if (value > bound) bound = value;
    }
    // One more than the largest value, so that even the column with the largest singular value can
    // win when it is the only usable one.
    bound += 1.0;
    for (int j = 1; j <= m; ++j) {
      const double value = std::fabs(singularValues[j - 1]);
      if (std::fabs(c[j - 1]) > kSmall && value < bound) {
        pivot = j;
        bound = value;
      }
    }
  }
  return pivot;
}

// Panels of `count` sums of `terms` terms each: term i of sum r is
// value(r, i), at [((r / kSolveLanes) * terms + i) * kSolveLanes + r % kSolveLanes];
// the sums past count are zero.
template <class Value>
void buildPanels(AlignedVector<double>& panels, int count, int terms, Value value) {
  // The size covers the padded count, so the lanes past the last sum exist and hold zeros. With 4
  // lanes and 3 terms, for example, term 2 of sum 5 would lie at (1 * 3 + 2) * 4 + 1 = 21.
  panels.assign(static_cast<std::size_t>(paddedCount(count)) * terms, 0.0);
  for (int r = 0; r < count; ++r)
    for (int i = 0; i < terms; ++i)
      panels[(static_cast<std::size_t>(r / kSolveLanes) * terms + i) * kSolveLanes + r % kSolveLanes] = value(r, i);
}

// Copies that let the per-sample solve compute independent sums side by
// side (the same products and sums, so the same bits).
void buildSolveLayouts(ConstrainedSystem& system) {
  const int nrows = system.NROWS();
  const int n = system.NCOLS;
  const int rowStride = paddedCount(nrows);
  const int colStride = paddedCount(n);
  system.rowStride = rowStride;
  system.colStride = colStride;
  buildPanels(system.coefficientsByColumn, nrows, n, [&](int r, int j) { return system.LHSCOEFFS(r + 1)[j]; });
  system.dataCurveRows.clear();
  for (int i = 0; i < nrows; ++i) {
    if (system.RELATIONS[i].ISDATACURVE) system.dataCurveRows.push_back(i);
  }
  const int curves = static_cast<int>(system.dataCurveRows.size());
  system.curveStride = paddedCount(curves);
  // Padding entries repeat the first data-curve row, so they name an existing row, and their
  // weight of 0 cancels what it would contribute.
  system.dataCurveRowsPadded.assign(system.curveStride, curves > 0 ? system.dataCurveRows[0] : 0);
  system.dataCurveWeights.assign(system.curveStride, 0.0);
  for (int d = 0; d < curves; ++d) {
    system.dataCurveRowsPadded[d] = system.dataCurveRows[d];
    system.dataCurveWeights[d] = system.RELATIONS[system.dataCurveRows[d]].ROWWEIGHT;
  }
  buildPanels(system.dataCurvesByColumn, curves, n,
              [&](int d, int j) { return system.LHSCOEFFS(system.dataCurveRows[d] + 1)[j]; });
  // One padded block of row factors per elimination step, in the order in which the steps were
  // made.
  system.stepFactors.assign(static_cast<std::size_t>(system.NELIMINATED) * rowStride, 0.0);
  for (int s = 0; s < system.NELIMINATED; ++s) {
    const double* factors = system.RHSUPDATES[s].SUBTRACTFACTORS.get();
    for (int q = 0; q < nrows; ++q) system.stepFactors[static_cast<std::size_t>(s) * rowStride + q] = factors[q];
  }
  // Rows are gathered in ascending order, the same order in which COMPUTEDECOMPOSITION fills U, so
  // entry i here belongs to row i of U.
  system.leastSquaresRows.clear();
  system.leastSquaresWeights.clear();
  for (int i = 0; i < nrows; ++i) {
    if (!system.RELATIONS[i].ISLEASTSQUARES) continue;
    system.leastSquaresRows.push_back(i);
    system.leastSquaresWeights.push_back(system.RELATIONS[i].ROWWEIGHT);
  }
  // NLSROWS is -1 before any decomposition and 0 when there were no least-squares rows; both leave
  // the U and V panels empty.
  const int m = system.NLSROWS > 0 ? system.NLSROWS : 0;
  const bool decomposed = m > 0 && !system.V.empty() && !system.WZERO.empty();
  system.uByRow.clear();
  system.vByColumn.clear();
  // A dropped singular value keeps divisor 1 and an all-zero mask, so no divisor is ever 0; a kept
  // one gets its own value and a mask of all ones.
  system.wDivisor.assign(colStride, 1.0);
  system.wKeep.assign(colStride, 0);
  if (decomposed) {
    const std::size_t ld = static_cast<std::size_t>(system.ULD);
    // U is stored by column with ULD entries each, so sum j runs down column j over the m
    // least-squares rows. V below is read along row j instead.
    buildPanels(system.uByRow, n, m, [&](int j, int i) { return system.U[i + j * ld]; });
    buildPanels(system.vByColumn, n, n, [&](int j, int k) { return system.V[j + static_cast<std::size_t>(k) * n]; });
    for (int j = 0; j < n; ++j) {
      if (std::fabs(system.WZERO[j]) > 1e-8) {
        system.wDivisor[j] = system.WZERO[j];
        system.wKeep[j] = ~std::uint64_t{0};
      }
    }
  }
  system.hasSolveLayouts = true;
}

// The layouts are copies of coefficients, relations, steps and decomposition, so every function
// here that changes one of these calls this first or before it returns. Otherwise hasSolveLayouts
// would vouch for old numbers.
void clearSolveLayouts(ConstrainedSystem& system) {
  system.coefficientsByColumn.clear();
  system.uByRow.clear();
  system.vByColumn.clear();
  system.wDivisor.clear();
  system.wKeep.clear();
  system.dataCurvesByColumn.clear();
  system.dataCurveRows.clear();
  system.dataCurveRowsPadded.clear();
  system.dataCurveWeights.clear();
  system.stepFactors.clear();
  system.leastSquaresRows.clear();
  system.leastSquaresWeights.clear();
  system.rowStride = 0;
  system.colStride = 0;
  system.curveStride = 0;
  system.hasSolveLayouts = false;
}

}  // namespace

// A row without columns counts as empty.
bool ISROWEMPTY(const double* coeffs, int n) {
  for (int j = 0; j < n; ++j) {
    if (std::fabs(coeffs[j]) > kSmall) return false;  // not-a-number fails the test: counts as zero
  }
  return true;
}

// Reads RELATION, HASTOLERANCE and ISEMPTY, so all three must be current. An inequality can
// therefore become a least-squares row only once its relation has been set to 0.
bool UPDATELEASTSQUARESFLAG(RelationRow& row) {
  row.ISLEASTSQUARES = row.RELATION == 0 && row.HASTOLERANCE && !row.ISEMPTY;
  return row.ISLEASTSQUARES;
}

// A not-a-number tolerance fails the comparison and makes the row hard, matching the count of hard
// rows in SETUPSYSTEMFROMMODEL.
bool UPDATEROWHASTOLERANCE(RelationRow& row) {
  row.HASTOLERANCE = std::fabs(row.ROWTOLERANCE) > kHardRowTolerance;
  return row.HASTOLERANCE;
}

bool ISNONEMPTYINEQUALITY(const RelationRow& row) { return row.RELATION != 0 && !row.ISEMPTY; }

// The factor comes from the first position where both values are nonzero and must then hold
// everywhere. (2, 0, 4) and (1, 0, 2) give factor 2 and match; with (1, 0, 3) the last position
// leaves 4 - 6 = -2 and fails. The factor may be negative, two zero vectors match, and a zero
// vector does not match a nonzero one.
bool VECTORSPROPORTIONAL(int n, const double* DDV, const double* DDW) {
  if (n < 1) return true;
  double factor = 1.0;
  bool factorTaken = false;
  for (int i = 0; i < n; ++i) {
    const bool a = std::fabs(DDV[i]) > kSmall;
    const bool b = std::fabs(DDW[i]) > kSmall;
    if (a && b) {
      if (!factorTaken) {
        factor = DDV[i] / DDW[i];
        factorTaken = true;
      }
      if (std::fabs(DDV[i] - factor * DDW[i]) > kSmall) return false;
    } else if (a != b) {
      return false;
    }
  }
  return true;
}

// Rebuilds the masks from nothing, so bits of rows that lost a property disappear. Call it after
// the last change to the rows, the coefficients or the step count.
void refreshDerivedRowData(ConstrainedSystem& system) {
  RowMasks masks;
  for (const RelationRow& row : system.RELATIONS) {
    if (row.ISLEASTSQUARES) masks.leastSquares |= row.CODEBIT;
    if (row.ISEMPTY) masks.empty |= row.CODEBIT;
    if (row.CHECKABLE) masks.checkable |= row.CODEBIT;
    if (row.RELATION != 0) masks.inequality |= row.CODEBIT;
    if (row.RELATION == -1) masks.lessEqual |= row.CODEBIT;
    if (row.ISDATACURVE) masks.dataCurve |= row.CODEBIT;
    if (row.HASTOLERANCE) masks.hasTolerance |= row.CODEBIT;
  }
  system.masks = masks;
  // The null test comes first because the budget count reads the coefficients.
  system.canEliminateHardRow = system.coefficients != nullptr && hardEliminationAllowed(system);
}

void SETUPSYSTEMFROMMODEL(ConstrainedSystem& system, int ld1, int ld2, int nrows, int ncols, const double* DDGAMODEL,
                          const double* DDTOLS, const SolverRowMetadata& rows, const SolverSettings& settings) {
  if (nrows < 0 || nrows > MAXMODELROWS || ncols < 0 || ncols > MAXMODELCOLS)
    throw std::invalid_argument("solver model of " + std::to_string(nrows) + " rows and " + std::to_string(ncols) +
                                " columns (at most 63 each)");
  // ld1 is the distance between columns in DDGAMODEL, so it may exceed the row count but not fall
  // below it.
  if ((nrows > 0 && ld1 < nrows) || (ncols > 0 && ld2 < ncols))
    throw std::invalid_argument("solver model storage smaller than the model");
  const auto metadataShort = [nrows](std::span<const std::int32_t> s) {
    return s.size() < static_cast<std::size_t>(nrows);
  };
  if (metadataShort(rows.IICROWRELN) || metadataShort(rows.IICROWISCRV) || metadataShort(rows.IICROWISAUTO))
    throw std::invalid_argument("solver row metadata shorter than the row count");

  int hardRows = 0;
  for (int i = 0; i < nrows; ++i) {
    if (!(std::fabs(DDTOLS[i]) > kHardRowTolerance)) ++hardRows;
  }
  // Each hard-row elimination uses one step and one pivot column, so the smaller count limits
  // them: 5 hard rows with 3 columns give 3 steps.
  const int neq = hardRows < ncols ? hardRows : ncols;

  system.CODE = 0;
  system.RELATIONS.assign(nrows, RelationRow{});
  system.SOLVEFORS.assign(neq, SolveForStep{});
  system.RHSUPDATES.assign(neq, RhsUpdate{});
  auto block = std::make_shared<std::vector<double>>(static_cast<std::size_t>(nrows) * ncols);
  for (int i = 1; i <= nrows; ++i) {
    RelationRow& row = system.RELATIONS[i - 1];
    row.ROWNUMBER = static_cast<std::int16_t>(i);
    // The order of the next steps matters: the tolerance flag feeds ISDATACURVE, ISEMPTY needs the
    // copied coefficients, and CHECKABLE is derived from the flags set before it.
    row.RELATION = relationOf(rows.IICROWRELN[i - 1]);
    row.setTolerance(DDTOLS[i - 1]);
    UPDATEROWHASTOLERANCE(row);
    row.ISDATACURVE =
        rows.IICROWISCRV[i - 1] != 0 && rows.IICROWISAUTO[i - 1] == 0 && row.HASTOLERANCE && row.RELATION == 0;
    double* coeffs = block->data() + static_cast<long>(i - 1) * ncols;
    // Turns column storage into row storage. With ld1 = 10 and 4 columns, row 2, column 3 is read
    // from index 1 + 2 * 10 = 21 and written to index 4 + 2 = 6 of the block.
    for (int j = 1; j <= ncols; ++j) coeffs[j - 1] = DDGAMODEL[(i - 1) + static_cast<long>(j - 1) * ld1];
    row.ISEMPTY = ISROWEMPTY(coeffs, ncols);
    UPDATELEASTSQUARESFLAG(row);
    row.CHECKABLE = !(row.ISEMPTY || row.ISLEASTSQUARES || row.ISDATACURVE);
    // Row i owns bit i - 1, so row 3 has the value 4. CODE starts with the rows that are
    // least-squares from the outset, and enforcing a row adds its bit.
    row.CODEBIT = RowCode{1} << (i - 1);
    if (row.ISLEASTSQUARES) system.CODE |= row.CODEBIT;
  }
  system.coefficients = std::move(block);
  system.TEMP.assign(static_cast<std::size_t>(nrows) + ncols, 0.0);
  system.U.clear();
  system.WRAW.clear();
  system.WZERO.clear();
  system.V.clear();
  system.ULD = 0;
  // Marks the system as not yet decomposed, as distinct from 0 for a decomposition without rows.
  system.NLSROWS = -1;
  system.NCOLS = ncols;
  system.NELIMINATED = 0;
  system.CONDITION = 0.0;
  system.minNonzeroCols = settings.SOLVER_MIN_NONZERO_COLS;
  clearSolveLayouts(system);
  // Comes last because the elimination test reads the column count, the step count and the budget
  // set just above.
  refreshDerivedRowData(system);
}

namespace {

// ENFORCERELATION, with the column budget of a hard row tested or not.
bool enforceRelation(ConstrainedSystem& system, int r, int n, const double* DDSINGVALS, bool testBudget) {
  const int nrows = system.NROWS();
  if (r < 1 || r > nrows) stopProgram(kRowOutsideSystemStop);
  RelationRow& enforced = system.RELATIONS[r - 1];
  // A row already in CODE is in force, and enforcing it twice would use up a step for nothing.
  if (system.CODE & enforced.CODEBIT) return false;

  // Such a row needs no pivot: it becomes an equality and, if not empty, joins the least-squares
  // rows. An empty row that was already an equality gets its bit in CODE, yet the result is false.
  if (enforced.HASTOLERANCE || enforced.ISEMPTY) {
    const std::int16_t oldRelation = enforced.RELATION;
    enforced.RELATION = 0;
    UPDATELEASTSQUARESFLAG(enforced);
    system.CODE |= enforced.CODEBIT;
    clearSolveLayouts(system);
    refreshDerivedRowData(system);
    return oldRelation != 0;
  }

  // Without the budget test a free step is still required, because the step arrays are indexed
  // below.
  if (!(testBudget ? hardEliminationAllowed(system) : stepFree(system))) return false;
  const int m = system.NCOLS;
  const int p = choosePivotColumn(system.LHSCOEFFS(r), m, n, DDSINGVALS);
  // Nothing has been changed up to here, so a refusal leaves the system as it was.
  if (p == 0) return false;

  const std::shared_ptr<const std::vector<double>> oldBlock = system.coefficients;
  const int k = system.NELIMINATED + 1;
  SolveForStep& step = system.SOLVEFORS[k - 1];
  step.STEPORDER = k - 1;
  step.ROW = r;
  step.PIVOTCOLUMN = p;
  // Points at the row as it stands before this step, in the old block, which stays unmodified.
  step.PIVOTCOEFFS = SharedReals(oldBlock, system.LHSCOEFFS(r));
  system.NELIMINATED = k;

  if (system.TEMP.size() < static_cast<std::size_t>(nrows + m)) system.TEMP.resize(nrows + m);
  double* pivotRow = system.TEMP.data();
  for (double& t : system.TEMP) t = 0.0;
  for (int j = 0; j < m; ++j) pivotRow[j] = system.LHSCOEFFS(r)[j];
  // choosePivotColumn only accepts magnitudes above kSmall, so the divisions by pv cannot meet a
  // zero.
  const double pv = pivotRow[p - 1];

  auto factors = std::make_shared<std::vector<double>>(nrows, 0.0);
  // The result goes to a new block because copies made by COPYSYSTEM and the pivot rows of earlier
  // steps still refer to the old one.
  auto block = std::make_shared<std::vector<double>>(oldBlock->size());
  for (int q = 1; q <= nrows; ++q) {
    RelationRow& row = system.RELATIONS[q - 1];
    const double* before = oldBlock->data() + static_cast<long>(q - 1) * m;
    double* after = block->data() + static_cast<long>(q - 1) * m;
    // A row proportional to the pivot row stops being checkable, the pivot row itself included.
    // The test needs the coefficients before elimination, and a row once excluded is not
    // readmitted by later steps.
    if (row.CHECKABLE) row.CHECKABLE = !VECTORSPROPORTIONAL(m, pivotRow, before);
    // For pivot row (2, 4) with p = 1, a row (1, 5) gets f = 0.5 and becomes (0, 3). The pivot row
    // has f = 1 and turns into zeros, so it ends up empty.
    const double f = before[p - 1] / pv;
    for (int j = 0; j < m; ++j) after[j] = before[j] - pivotRow[j] * f;
    row.ISEMPTY = ISROWEMPTY(after, m);
    (*factors)[q - 1] = f;
  }
  RhsUpdate& update = system.RHSUPDATES[k - 1];
  update.ROW = r;
  // The factors are kept with the step so that right-hand sides can be put through the same row
  // operations without repeating the elimination.
  update.SUBTRACTFACTORS = SharedReals(factors, factors->data());
  system.coefficients = std::move(block);

  enforced.RELATION = 0;
  UPDATELEASTSQUARESFLAG(enforced);
  system.CODE |= enforced.CODEBIT;
  clearSolveLayouts(system);
  // Must follow the changes to the relation, the empty flags and the step count, all of which
  // enter the masks or the elimination flag.
  refreshDerivedRowData(system);
  return true;
}

}  // namespace

bool ENFORCERELATION(ConstrainedSystem& system, int r, int n, const double* DDSINGVALS) {
  return enforceRelation(system, r, n, DDSINGVALS, true);
}

// For callers that have already tested canEliminateHardRow, whose answer does not depend on the
// row. It holds only until the next row is enforced.
bool enforceAdmittedRelation(ConstrainedSystem& system, int r, int n, const double* DDSINGVALS) {
  return enforceRelation(system, r, n, DDSINGVALS, false);
}

int COUNTLEASTSQUARESROWS(const ConstrainedSystem& system) {
  int count = 0;
  for (const RelationRow& row : system.RELATIONS) count += row.ISLEASTSQUARES ? 1 : 0;
  return count;
}

void COMPUTEDECOMPOSITION(ConstrainedSystem& system) {
  clearSolveLayouts(system);
  system.U.clear();
  system.WRAW.clear();
  system.WZERO.clear();
  system.V.clear();
  system.ULD = 0;
  const int m = COUNTLEASTSQUARESROWS(system);
  const int n = system.NCOLS;
  system.TEMP.assign(static_cast<std::size_t>(system.NROWS()) + n, 0.0);
  // Without rows there is nothing to decompose: WRAW becomes n zeros and V stays empty, but the
  // layouts are still built for the coefficients and steps.
  if (m < 1) {
    system.NLSROWS = 0;
    system.WRAW.assign(n, 0.0);
    buildSolveLayouts(system);
    return;
  }
  // With fewer rows than columns the decomposition needs NCOLS rows of
  // storage; the rows past m stay zero.
  const int ld = m > n ? m : n;
  system.U.assign(static_cast<std::size_t>(ld) * n, 0.0);
  system.WRAW.assign(n, 0.0);
  system.WZERO.assign(n, 0.0);
  system.V.assign(static_cast<std::size_t>(n) * n, 0.0);
  system.NLSROWS = m;
  system.ULD = ld;
  int j = 0;
  for (int i = 1; i <= system.NROWS(); ++i) {
    const RelationRow& row = system.RELATIONS[i - 1];
    if (!row.ISLEASTSQUARES) continue;
    const double* coeffs = system.LHSCOEFFS(i);
    // Each row is scaled by its weight, so a right-hand side must be scaled by the same weights,
    // which the layouts keep in leastSquaresWeights.
    for (int k = 0; k < n; ++k) system.U[j + static_cast<long>(k) * ld] = coeffs[k] * row.ROWWEIGHT;
    ++j;
  }
  SVDCMP(system.U.data(), m, n, ld, n, system.WRAW.data(), system.V.data(), system.TEMP.data());
  // WRAW keeps the values as computed; only WZERO has the small ones set to zero.
  system.WZERO = system.WRAW;
  if (n < 1) {
    buildSolveLayouts(system);
    return;
  }
  double wmax = std::fabs(system.WRAW[0]);
  double wmin = wmax;
  for (int k = 1; k < n; ++k) {
    const double value = std::fabs(system.WRAW[k]);
    if (value > wmax) wmax = value;
    if (value < wmin) wmin = value;
  }
  // A largest value of 10 with a smallest of 0 gives 10 / 1e-18 = 1e19 instead of infinity.
  system.CONDITION = wmax / (wmin > kConditionFloor ? wmin : kConditionFloor);
  for (int k = 0; k < n; ++k) {
    const double value = std::fabs(system.WRAW[k]);
    // The relative cut matters when wmax exceeds 1: at wmax = 500 a value of 0.004 is dropped
    // although it is far above the absolute cut. Below 1 the absolute cut decides.
    if (value <= kSingularCut || value <= kSingularCut * wmax) system.WZERO[k] = 0.0;
  }
  // Has to follow the zeroing, because the divisors and masks are taken from WZERO.
  buildSolveLayouts(system);
}

// Source and destination must be different objects, since the destination's steps are blanked
// before the source's are read.
void COPYSYSTEM(const ConstrainedSystem& source, ConstrainedSystem& destination, bool withDecomposition) {
  destination.CODE = source.CODE;
  destination.RELATIONS = source.RELATIONS;
  // The arrays keep the full step capacity, but only the steps made so far are copied; the rest
  // stay at their defaults.
  destination.SOLVEFORS.assign(source.SOLVEFORS.size(), SolveForStep{});
  destination.RHSUPDATES.assign(source.RHSUPDATES.size(), RhsUpdate{});
  for (int s = 0; s < source.NELIMINATED; ++s) {
    destination.SOLVEFORS[s] = source.SOLVEFORS[s];
    destination.RHSUPDATES[s] = source.RHSUPDATES[s];
  }
  // Shares the block instead of duplicating it, which works because an elimination installs a new
  // block and never writes to a shared one.
  destination.coefficients = source.coefficients;
  destination.NCOLS = source.NCOLS;
  destination.NELIMINATED = source.NELIMINATED;
  destination.CONDITION = source.CONDITION;
  destination.NLSROWS = source.NLSROWS;
  // TEMP is scratch space, so its size is carried over but not its contents.
  destination.TEMP.assign(source.TEMP.size(), 0.0);
  if (withDecomposition) {
    destination.U = source.U;
    destination.WRAW = source.WRAW;
    destination.WZERO = source.WZERO;
    destination.V = source.V;
    destination.ULD = source.ULD;
    destination.coefficientsByColumn = source.coefficientsByColumn;
    destination.uByRow = source.uByRow;
    destination.vByColumn = source.vByColumn;
    destination.wDivisor = source.wDivisor;
    destination.wKeep = source.wKeep;
    destination.dataCurvesByColumn = source.dataCurvesByColumn;
    destination.dataCurveRows = source.dataCurveRows;
    destination.dataCurveRowsPadded = source.dataCurveRowsPadded;
    destination.dataCurveWeights = source.dataCurveWeights;
    destination.stepFactors = source.stepFactors;
    destination.leastSquaresRows = source.leastSquaresRows;
    destination.leastSquaresWeights = source.leastSquaresWeights;
    destination.rowStride = source.rowStride;
    destination.colStride = source.colStride;
    destination.curveStride = source.curveStride;
    destination.hasSolveLayouts = source.hasSolveLayouts;
  } else {
    // NLSROWS still carries the source's count here, so the empty arrays, not that number, show
    // that the copy has no decomposition.
    destination.U.clear();
    destination.WRAW.clear();
    destination.WZERO.clear();
    destination.V.clear();
    destination.ULD = 0;
    clearSolveLayouts(destination);
  }
  destination.minNonzeroCols = source.minNonzeroCols;
  destination.masks = source.masks;
  destination.canEliminateHardRow = source.canEliminateHardRow;
}

void FREESYSTEMARRAYS(ConstrainedSystem& system) {
  system.RELATIONS.clear();
  system.SOLVEFORS.clear();
  system.RHSUPDATES.clear();
  system.U.clear();
  system.WRAW.clear();
  system.WZERO.clear();
  system.V.clear();
  system.TEMP.clear();
  // Gives up this system's share only; copies that hold the same block keep it alive.
  system.coefficients.reset();
  system.CODE = 0;
  system.NLSROWS = -1;
  system.NCOLS = 0;
  system.NELIMINATED = 0;
  system.ULD = 0;
  system.masks = RowMasks{};
  // Set directly, as there are no coefficients left for refreshDerivedRowData to test.
  system.canEliminateHardRow = false;
  clearSolveLayouts(system);
}

// The flag has no effect: the arrays are released in either case.
void FREETEMPSYSTEM(ConstrainedSystem& system, bool /*releaseOwned*/) { FREESYSTEMARRAYS(system); }

}  // namespace tx4
