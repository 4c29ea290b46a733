// Which samples may share a solver's tolerances.
//
// A solver reads a tolerance as it installs it: a missing one (not a number)
// stands for the row's tolerance in the model the solver was built with;
// then the magnitude, and 1e-7 or less as 0 (weight 1). Rows without a
// tolerance in the model (hard rows) never use theirs. A sample shares a
// solve only with tolerances that read, on every row with a tolerance in the
// model, as the very same number as its own: bit for bit, with no margin for
// rounding and no factor. Near ties in a solve (several row combinations that
// fit the data exactly) are decided by rounding, so a weight 1 unit in the
// last place away, or a common factor (the singular-value cut-offs are
// partly absolute), can change a sample's answer completely. With equal
// weights the solve is the same whichever sample brought them, so a
// sample's answer depends only on its own logs and its own tolerances as
// read.
//
// The evaluation's passes, the results writer's solver changes and the
// device's weight sets are this one partition of the samples, with the same
// first members.
#pragma once

#include <cstdint>
#include <vector>

namespace tx4 {

struct SampleSolver;

// The tolerance a solver row holds for a sample's `given` tolerance:
// `model` (the row's tolerance in the model) when given is not a number,
// then its magnitude when above 1e-7, else 0.
double heldTolerance(double given, double model);

// Whether a row with this model tolerance has a tolerance (a soft row).
bool softRow(double model);

// True when a solver whose rows hold `held` (1..nrows), with `soft` marking
// the rows that have a tolerance in the model (those whose weights the solve
// uses) and `model` the model's tolerances, holds the tolerances of a sample
// with DDTOLS(1..nrows) as read (see above), bit for bit.
bool tolerancesShareSolve(int nrows, const double* held, const std::uint8_t* soft, const double* model,
                          const double* DDTOLS);

// The samples grouped as the passes of an evaluation meet them. Group 1 is
// that of the model's tolerances (the solver's first); each further group
// starts at the lowest sample not yet grouped, whose tolerances its solver
// holds, and takes every later sample whose tolerances read the same.
// Samples that an evaluation passes over (`evaluated` 0) are grouped after
// all the others, in the same way, so they never change another sample's
// group. Time linear in the samples (a hash of the tolerances as read).
struct SolveGroups {
  std::vector<std::int32_t> groupOf;  // per sample (index s-1), from 1
  std::vector<std::int32_t> first;    // per group (index g-1): its first sample, 0 for the model's group
  std::int32_t evaluatedGroups = 1;   // groups 1..this hold the evaluated samples (the evaluation's passes)
  // The samples of group g, in sample order: members[start[g-1] .. start[g]).
  std::vector<std::int32_t> members;
  std::vector<std::int32_t> start;
};

// A solver of `nrows` rows built with the model tolerances `model` (soft
// rows as softRow gives them); `tolerances` holds R per sample, sample s at
// (s-1)*R.
void groupSamplesBySolve(int nrows, const double* model, int R, std::int32_t N, const double* tolerances,
                         const std::uint8_t* evaluated, SolveGroups& groups);

// The same for `solver`, built with the model's tolerances.
void groupSamplesBySolve(const SampleSolver& solver, int R, std::int32_t N, const double* tolerances,
                         const std::uint8_t* evaluated, SolveGroups& groups);

}  // namespace tx4
