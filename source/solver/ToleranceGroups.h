// Which samples may share a solver's tolerances.
//
// A solver holds one tolerance per row: |t| when above 1e-7, else 0 (weight
// 1). A sample's tolerance that is not a number (missing) stands for the
// row's tolerance in the model the solver was built with. A sample may be
// solved with tolerances other than its own only where that gives it its
// own answer:
//   - hard rows (no tolerance in the model) never use a tolerance, so their
//     entries do not matter;
//   - every soft row holds the sample's tolerance, to rounding (a relative
//     difference of at most kToleranceRounding); 0 (weight 1) only 0 and an
//     infinite tolerance (weight 0) only an infinite one.
// Multiples are not shared: the solver's singular-value cut-offs are partly
// absolute, so scaling every weight by a common factor can move a singular
// value across them (tolerances a few orders above the rows' coefficients
// at one scale and not at the other change the fractions by up to 1).
//
// The device's weight sets use the same comparison: a set holds equal
// tolerances only.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tx4 {

struct SampleSolver;

// Relative bound of "the same to rounding": a few units in the last place,
// enough for tolerances written as decimals that are the same number
// (0.3 against 3 x 0.1) and no looser.
inline constexpr double kToleranceRounding = 4.0 * DBL_EPSILON;

// x and y are finite or infinite alike and |x - y| <= kToleranceRounding x
// max(|x|, |y|). Not-a-number matches nothing.
inline bool sameWithinRounding(double x, double y) {
  if (x == y) return true;
  const double ax = x < 0.0 ? -x : x, ay = y < 0.0 ? -y : y;
  const double d = x > y ? x - y : y - x;
  // An infinity against anything else gives an infinite d, not-a-number a
  // not-a-number one: both fail.
  return d < HUGE_VAL && d <= kToleranceRounding * (ax > ay ? ax : ay);
}

// The tolerance a solver row holds for a sample's `given` tolerance:
// `model` (the row's tolerance in the model) when given is not a number,
// then its magnitude when above 1e-7, else 0.
double heldTolerance(double given, double model);

// True when a solver whose rows hold `held` (1..nrows), with `soft` marking
// the rows that have a tolerance in the model (those whose weights the solve
// uses) and `model` the model's tolerances, solves a sample with tolerances
// DDTOLS(1..nrows) as it would holding the sample's own (see above).
bool tolerancesShareSolve(int nrows, const double* held, const std::uint8_t* soft, const double* model,
                          const double* DDTOLS);

// The samples grouped as the passes of an evaluation meet them. Group 1 is
// that of the model's tolerances (the solver's first); each further group
// starts at the lowest sample not yet grouped, whose tolerances its solver
// holds, and takes every later sample not yet grouped that shares them.
// Samples that an evaluation passes over (`evaluated` 0) are grouped after
// all the others, in the same way, so they never change another sample's
// group.
struct SolveGroups {
  std::vector<std::int32_t> groupOf;  // per sample (index s-1), from 1
  std::vector<std::int32_t> first;    // per group (index g-1): its first sample, 0 for the model's group
  std::int32_t evaluatedGroups = 1;   // groups 1..this hold the evaluated samples (the evaluation's passes)
  // The samples of group g, in sample order: members[start[g-1] .. start[g]).
  std::vector<std::int32_t> members;
  std::vector<std::int32_t> start;
};

// `solver` has been built with the model's tolerances (and not updated
// since); `tolerances` holds R per sample, sample s at (s-1)*R.
void groupSamplesBySolve(const SampleSolver& solver, int R, std::int32_t N, const double* tolerances,
                         const std::uint8_t* evaluated, SolveGroups& groups);

}  // namespace tx4
