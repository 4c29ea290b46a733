// The constrained linear system of one model and one combination of active
// rows.
//
// Every model row i states  sum_j a(i,j) x(j)  {<=, =, >=}  b(i)  for the
// mineral fractions x. Rows with a tolerance are soft: as equalities they are
// fitted by weighted least squares (weight 1/tolerance). Rows without one are
// hard: enforcing such a row solves it for one pivot column, which is then
// eliminated from every row (Gaussian elimination); the step is recorded so
// that a sample's values can be reduced the same way and the pivot column
// recovered after the least-squares solve. The set of active rows is a Row
// code (bit i-1 for row i) and keys the solver's decomposition cache.
//
// Ownership: the coefficients of one system version live in one immutable
// row-major block shared by every copy. A hard elimination makes a new block;
// a soft enforcement shares its parent's. Step records share the block row
// that was eliminated and their factor vectors. Nothing shared is ever
// changed, so a cached system can be copied by many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "core/Limits.h"
#include "core/SolverSettings.h"

namespace tx4 {

// A row whose tolerance is at most this in magnitude (or not a number) is
// hard: enforced exactly, with weight 1.
inline constexpr double kHardRowTolerance = 1e-7;

// Sums computed side by side in the per-sample solve.
inline constexpr int kSolveLanes = 2;
// n rounded up to whole groups of kSolveLanes.
constexpr int paddedCount(int n) { return (n + kSolveLanes - 1) / kSolveLanes * kSolveLanes; }

// Storage aligned to a group of lanes, for the layouts read a group at a
// time (stated, not assumed from the heap's default).
template <class T>
struct LaneAlignedAllocator {
  using value_type = T;
  static constexpr std::align_val_t alignment{kSolveLanes * sizeof(double)};
  LaneAlignedAllocator() = default;
  template <class U>
  LaneAlignedAllocator(const LaneAlignedAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), alignment)); }
  void deallocate(T* p, std::size_t) { ::operator delete(p, alignment); }
  template <class U>
  bool operator==(const LaneAlignedAllocator<U>&) const { return true; }
};
template <class T>
using AlignedVector = std::vector<T, LaneAlignedAllocator<T>>;

// A run of reals shared between systems and never changed (length known from
// the context: NCOLS for coefficients, NROWS for factors).
using SharedReals = std::shared_ptr<const double>;

// One model row of a system.
struct RelationRow {
  RowCode CODEBIT = 0;        // 2^(ROWNUMBER-1)
  bool CHECKABLE = false;     // a constraint whose violation the search tests
  std::int16_t RELATION = 0;  // -1: <=, 0: =, +1: >=
  std::int16_t ROWNUMBER = 0; // 1-based
  double ROWTOLERANCE = 0.0;  // |tolerance| when above kHardRowTolerance, else 0
  double ROWWEIGHT = 1.0;     // 1/ROWTOLERANCE, or 1
  bool ISDATACURVE = false;   // counts in the residual norm
  bool ISEMPTY = false;       // every coefficient within 1e-7 of 0
  bool HASTOLERANCE = false;  // soft row (fixed at construction)
  bool ISLEASTSQUARES = false;

  // Takes a tolerance: |tolerance| and its reciprocal weight when above
  // kHardRowTolerance; otherwise (not-a-number included) tolerance 0 and
  // weight 1.
  void setTolerance(double tolerance) {
    const double t = tolerance < 0.0 ? -tolerance : tolerance;
    if (t > kHardRowTolerance) {
      ROWTOLERANCE = t;
      ROWWEIGHT = 1.0 / t;
    } else {
      ROWTOLERANCE = 0.0;
      ROWWEIGHT = 1.0;
    }
  }
};

// One column elimination: ROW solved for PIVOTCOLUMN, with ROW's
// coefficients as they stood before the step.
struct SolveForStep {
  std::int32_t STEPORDER = 0;  // 0-based number of the step
  std::int32_t ROW = 0;
  std::int32_t PIVOTCOLUMN = 0;
  SharedReals PIVOTCOEFFS;     // NCOLS reals
};

// The multiples of the step's row subtracted from every row (1 for the row
// itself), parallel to SolveForStep.
struct RhsUpdate {
  std::int64_t ROW = 0;
  SharedReals SUBTRACTFACTORS;  // NROWS reals
};

// Row flags as bit sets over the rows, for scans in ascending row order.
struct RowMasks {
  RowCode leastSquares = 0;
  RowCode empty = 0;
  RowCode checkable = 0;
  RowCode inequality = 0;  // RELATION not 0
  RowCode lessEqual = 0;   // RELATION -1
  RowCode dataCurve = 0;
  RowCode hasTolerance = 0;
};

struct ConstrainedSystem {
  RowCode CODE = 0;
  std::vector<RelationRow> RELATIONS;  // row i at index i-1
  std::vector<SolveForStep> SOLVEFORS; // capacity NEQ, 1..NELIMINATED in use
  std::vector<RhsUpdate> RHSUPDATES;   // parallel to SOLVEFORS
  std::vector<double> U;               // ULD x NCOLS, rows past NLSROWS zero; empty when absent
  std::vector<double> WRAW;            // NCOLS, unsorted; empty when absent
  std::vector<double> WZERO;           // NCOLS, small values cut; empty when absent
  std::vector<double> V;               // NCOLS x NCOLS; empty when absent
  std::vector<double> TEMP;            // NROWS + NCOLS of scratch
  std::int32_t NLSROWS = -1;
  std::int32_t NCOLS = 0;
  std::int32_t NELIMINATED = 0;
  double CONDITION = 0.0;

  // Coefficient block, NROWS x NCOLS, row-major.
  std::shared_ptr<const std::vector<double>> coefficients;
  // Leading dimension of U: max(NLSROWS, NCOLS), so that SVDCMP always has
  // at least NCOLS rows of storage.
  std::int32_t ULD = 0;
  // Column budget setting, carried by every copy.
  std::int32_t minNonzeroCols = 3;
  // Derived from the rows (refreshed whenever the rows change).
  RowMasks masks;
  // Whether a hard row can be eliminated now: the column budget holds and a
  // step is free. The same for every hard row of this system.
  bool canEliminateHardRow = false;
  // Layouts for the per-sample solve, made with the decomposition: copies of
  // the row coefficients, of U and V and of the data-curve rows in which
  // every sum has the same products in the same order as the plain loops,
  // so the same bits. Each sum layout is a set of panels, one per group of
  // kSolveLanes sums (the count of sums rounded up, the padding zero): term
  // i of sum g * kSolveLanes + lane at [(g * terms + i) * kSolveLanes +
  // lane], so that a group's sums are computed side by side from
  // consecutive values.
  // coefficientsByColumn: the rows' sums over the columns (rowStride sums);
  // uByRow: U^T b, the columns' sums over the least-squares rows, and
  // vByColumn: V t, the columns' sums over the columns (colStride sums
  // each); dataCurvesByColumn: the data-curve rows' sums over the columns
  // (curveStride sums). wDivisor holds WZERO where the back-substitution
  // keeps a value and 1 elsewhere, wKeep all ones where it keeps it
  // (colStride entries each).
  AlignedVector<double> coefficientsByColumn;
  AlignedVector<double> uByRow;
  AlignedVector<double> vByColumn;
  AlignedVector<double> wDivisor;
  AlignedVector<std::uint64_t> wKeep;
  AlignedVector<double> dataCurvesByColumn;
  std::vector<std::int32_t> dataCurveRows;
  // Per data curve padded to curveStride: its row index (the padding
  // repeats the first, 0 without curves) and ROWWEIGHT (padding 0).
  std::vector<std::int32_t> dataCurveRowsPadded;
  AlignedVector<double> dataCurveWeights;
  // The steps' SUBTRACTFACTORS padded to rowStride (NELIMINATED x rowStride),
  // and the least-squares rows (0-based) with their weights, in row order.
  AlignedVector<double> stepFactors;
  std::vector<std::int32_t> leastSquaresRows;
  AlignedVector<double> leastSquaresWeights;
  std::int32_t rowStride = 0;
  std::int32_t colStride = 0;
  std::int32_t curveStride = 0;
  bool hasSolveLayouts = false;

  int NROWS() const { return static_cast<int>(RELATIONS.size()); }
  int NEQ() const { return static_cast<int>(SOLVEFORS.size()); }
  // Coefficients of 1-based row i (NCOLS reals).
  const double* LHSCOEFFS(int i) const { return coefficients->data() + static_cast<long>(i - 1) * NCOLS; }
  bool hasDecomposition() const { return !WRAW.empty(); }
};

// Row metadata of the model (one entry per model row, at least nrows).
struct SolverRowMetadata {
  std::span<const std::int32_t> IICROWRELN;    // <0: <=, 0: =, >0: >=
  std::span<const std::int32_t> IICROWISCRV;   // non-zero: a curve row
  std::span<const std::int32_t> IICROWISAUTO;  // non-zero: added automatically
};

// True when no coefficient of n exceeds 1e-7 in magnitude (not-a-number
// counts as zero); n = 0 is empty.
bool ISROWEMPTY(const double* coeffs, int n);
// ISLEASTSQUARES := RELATION 0 and HASTOLERANCE and not ISEMPTY; returns it.
bool UPDATELEASTSQUARESFLAG(RelationRow& row);
// HASTOLERANCE := |ROWTOLERANCE| > kHardRowTolerance; returns it.
bool UPDATEROWHASTOLERANCE(RelationRow& row);
// RELATION not 0 and not ISEMPTY.
bool ISNONEMPTYINEQUALITY(const RelationRow& row);

// True when DDV(1..n) and DDW(1..n) are multiples of each other within 1e-7
// (absolute); n < 1 gives true.
bool VECTORSPROPORTIONAL(int n, const double* DDV, const double* DDW);

// Builds the raw system from the model: DDGAMODEL(i,j) at
// [(i-1) + (j-1)*ld1], ld1 >= nrows, ld2 >= ncols; DDTOLS: nrows tolerances;
// rows: metadata of nrows rows. Throws std::invalid_argument when the sizes
// do not fit (more than 63 rows or columns, short metadata).
void SETUPSYSTEMFROMMODEL(ConstrainedSystem& system, int ld1, int ld2, int nrows, int ncols, const double* DDGAMODEL,
                          const double* DDTOLS, const SolverRowMetadata& rows, const SolverSettings& settings);

// Makes 1-based row r active. Returns true when the system now needs a
// decomposition of its own (a hard row eliminated, or an inequality made an
// equality); false when the row was active, an equality was only marked, or
// a hard row was refused (system unchanged). DDSINGVALS(1..n) guides the
// pivot choice (a decomposed system's WRAW). r outside 1..NROWS stops with
// 40003.
bool ENFORCERELATION(ConstrainedSystem& system, int r, int n, const double* DDSINGVALS);
// ENFORCERELATION for a row already admitted by the column budget of the
// combination it was met in: the budget is not tested again (the step
// capacity still is). Used to form a combination in its own row order.
bool enforceAdmittedRelation(ConstrainedSystem& system, int r, int n, const double* DDSINGVALS);

// Number of rows with ISLEASTSQUARES.
int COUNTLEASTSQUARESROWS(const ConstrainedSystem& system);

// Decomposes the weighted least-squares rows of the system in place (U,
// WRAW, WZERO, V, NLSROWS, ULD, CONDITION). May stop with 50001.
void COMPUTEDECOMPOSITION(ConstrainedSystem& system);

// Makes destination a copy of source sharing the coefficient block and the
// step vectors; U, WRAW, WZERO and V are copied only withDecomposition.
void COPYSYSTEM(const ConstrainedSystem& source, ConstrainedSystem& destination, bool withDecomposition);

// Releases a system's records and arrays (their storage is kept for reuse)
// and drops its shared references: CODE 0, NLSROWS -1, NCOLS 0,
// NELIMINATED 0.
void FREESYSTEMARRAYS(ConstrainedSystem& system);

// Discards a private system of the search. Shared vectors are released by
// their last owner, so releaseOwned needs no action of its own.
void FREETEMPSYSTEM(ConstrainedSystem& system, bool releaseOwned);

// Recomputes masks and canEliminateHardRow from the rows.
void refreshDerivedRowData(ConstrainedSystem& system);

}  // namespace tx4
