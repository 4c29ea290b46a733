// Per-sample solve: the mineral fractions of one sample by a search over
// combinations of active rows.
//
// The sample is solved with the raw system (when it differs from the base),
// then with the base combination (every hard equality enforced), then level
// by level: each solved combination whose raw solution violates inequality
// rows yields, per violated row, the combination with that row added. Each
// solution is truncated to non-negative fractions, scaled to a unit sum and
// scored by the weighted residual of the data curves; the smallest wins.
//
// A SolveWorkspace belongs to one thread and is reused for every sample that
// thread solves: nothing is allocated and no lock is taken on a sample's
// common path (only a cache miss decomposes and stores).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "solver/ConstrainedSystem.h"
#include "solver/SampleSolver.h"

namespace tx4 {

struct alignas(64) SolveWorkspace {
  double LASTNORM = -1.0;   // norm of the most recently scored solution
  RowCode LASTCODE = 0;     // code of the most recently solved combination
  double FIRSTNORM = 0.0;   // norm of the first solution kept
  double BESTNORM = -1.0;   // below -1e-7: nothing kept yet
  RowCode BESTCODE = 0;
  std::array<double, MAXMODELCOLS> XBEST{};  // raw fractions of the best
  std::array<double, MAXMODELCOLS> XBNRM{};  // scaled fractions of the best
  std::array<double, MAXMODELCOLS> XRAW{};   // raw solution of the last solve
  std::array<double, MAXMODELCOLS> XNORM{};  // truncated and scaled XRAW
  std::array<double, MAXMODELCOLS> XTEMP{};  // clipped second candidate
  std::array<double, MAXMODELROWS> RHSRAW{};      // the sample's values
  std::array<double, MAXMODELROWS> RHSSOLVEIN{};  // step rows' values before their step
  std::array<double, MAXMODELROWS> RHSUPDATE{};   // values after the elimination updates
  std::array<double, MAXMODELROWS> RHSSOLVE{};    // weighted values of the least-squares rows, packed
  std::array<double, MAXMODELROWS + MAXMODELCOLS> TEMP{};
  // Code lists of the search, read only up to their counts.
  std::array<RowCode, kCacheCapacity> CODECURR;
  std::array<RowCode, kCacheCapacity> CODENEW;
  std::array<RowCode, kCacheCapacity> CODEDONE;
  // Cache positions of CODECURR and CODENEW.
  std::array<std::int16_t, kCacheCapacity> positionCurr;
  std::array<std::int16_t, kCacheCapacity> positionNew;
  // Private system for forming new combinations.
  ConstrainedSystem scratch;
};

// A workspace for systems of up to 63 rows and columns (nrows and ncols are
// accepted for symmetry with the solver's sizes; they must not exceed 63).
std::unique_ptr<SolveWorkspace> NEWSOLVEWORKSPACE(int nrows, int ncols);

// Scalars to their initial values and the value arrays of nrows rows and
// ncols columns to 0.
void RESETSOLVEWORKSPACE(SolveWorkspace& workspace, int nrows, int ncols);

// FREESOLVEWORKSPACE: releases a workspace and all it holds (value arrays,
// code lists, the vectors its scratch system owns).
// [in,out] workspace: empty on return; an empty one stays empty.
void FREESOLVEWORKSPACE(std::unique_ptr<SolveWorkspace>& workspace);

// Levels of the search from SOLVER_CONSTRAINT_LOOPS v: near(v) for v > 1,
// near(nrows*v) for 0 < v <= 1, else 3; clamped to 1..nrows in floating
// point before the conversion (so huge or infinite v gives nrows).
int searchLevelLimit(double constraintLoops, int nrows);

// Mineral fractions of one sample. solver: shared by the threads of the
// evaluation (only its cache grows); workspace: the calling thread's.
// DDRHS: callerRows values, one per model row (callerRows >= the model's row
// count, else no solution). DDXRAW / DDXNORM: callerCols entries, receive the
// raw and the truncated-and-scaled fractions of the best solution (0 when
// none; at most the model's column count is written, the rest set to 0).
// improvement: (first - best)/first, or the plain difference when either is
// within 1e-7. bestCode: code of the best combination. trace: writes a
// "Code ... Solver ..." line per solve when traceNumber >= 0.
// Returns the best norm (>= 0), -1.0 when nothing was solved, or not-a-number
// when a data-curve value is not a number.
double SOLVESAMPLE(SampleSolver& solver, SolveWorkspace& workspace, int callerRows, const double* DDRHS,
                   int callerCols, double* DDXRAW, double* DDXNORM, double& improvement, RowCode& bestCode,
                   bool traceSwitch, int traceNumber);

// The search itself; SOLVESAMPLE without the improvement.
double SEARCHCONSTRAINTCOMBINATIONS(SampleSolver& solver, SolveWorkspace& workspace, int callerRows,
                                    const double* DDRHS, int callerCols, double* DDXRAW, double* DDXNORM,
                                    RowCode& bestCode, bool traceSwitch, int traceNumber);

// True when code is one of LLDONE[0..count); n is the list's capacity.
bool ISCODEINLIST(RowCode code, int n, int count, const RowCode* LLDONE);

// Raw fractions XRAW of the sample RHSRAW for one decomposed combination;
// sets LASTCODE.
void SOLVEWITHDECOMPOSITION(const ConstrainedSystem& system, SolveWorkspace& workspace);
// RHSUPDATE (values after the eliminations), RHSSOLVEIN (each step row's
// value just before its step, which is also the step's pivot value) and
// RHSSOLVE (weighted least-squares values, packed in row order).
void PREPAREREDUCEDRHS(SolveWorkspace& workspace, const ConstrainedSystem& system);
// Overwrites XRAW at each step's pivot column from the step row, last step
// first.
void RECOVERELIMINATEDCOLUMNS(SolveWorkspace& workspace, const ConstrainedSystem& system);

// Scores XRAW against the raw system and keeps it when it is the first or
// strictly better.
void KEEPBESTSOLUTION(SolveWorkspace& workspace, const SampleSolver& solver);
// XNORM from XRAW: negatives to 0, divided by the sum when above 1e-7; with
// doubleTruncateAndScale a clipped candidate replaces it when its norm is
// strictly smaller.
void TRUNCATEANDSCALEFRACTIONS(SolveWorkspace& workspace, const ConstrainedSystem& system,
                               bool doubleTruncateAndScale);
// sqrt of the sum over data-curve rows of (|sum_i DDX(i) a(i) - DDRHS(j)| w)^2.
// DDX: the system's NCOLS entries; DDRHS: its NROWS entries (n and m are the
// callers' lengths and are not used to bound the loops).
double WEIGHTEDRESIDUALNORM(const ConstrainedSystem& system, int n, const double* DDX, int m, const double* DDRHS);
// Whether XRAW violates 1-based row `row` of system against RHSUPDATE: <=
// when lhs >= rhs + 1e-7, >= when lhs <= rhs - 1e-7, = when |lhs - rhs| >= 1e-7.
bool ISRELATIONVIOLATED(const SolveWorkspace& workspace, const ConstrainedSystem& system, int row);
// Size of the violation (0 up to 1e-7), divided by the row's tolerance when
// it has one.
double RELATIONVIOLATION(const SolveWorkspace& workspace, const ConstrainedSystem& system, int row);

}  // namespace tx4
