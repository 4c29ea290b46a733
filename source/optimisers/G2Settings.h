// Settings and job-level arrays of the real-coded optimiser G2, and the check
// that brings the settings into their working ranges before a run.
//
// G2Options carries the GA_ and G2_ values that steer G2 (the settings
// structs GaSettings and G2Parameters, declared once in core/Settings.h). The
// preparation copies the job's settings into a G2Options; CHECKG2SETTINGS then
// rewrites it in place.
// G2State holds the G2 scalars and arrays of one optimisation: the population
// arrays, the limits, the preferred and the best coefficient vectors.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/Settings.h"
#include "optimisers/RealTable.h"

namespace tx4 {

// Everything that steers a G2 run: its own parameters and the GA_ values it
// shares with the classic genetic algorithm. Of the GA_ values G2 reads
// GA_NUM_GENERATIONS, GA_POPULATION_SIZE, GA_CREEP_PROBABILITY (its mutation
// rate), GA_JUMP_PROBABILITY (the chance that a mutated gene jumps to its
// mirror) and GA_USE_MICROGA (> 0: restart a converged population).
struct G2Options : G2Parameters, GaSettings {
  std::int32_t GA_REINTRODUCE_INITIAL_MATRIX = 0;  // != 0: may put the preferred vector back
};

// The G2 part of one optimisation's OptimizerState.
struct G2State {
  std::int32_t NNCG2GENERS = 0;  // generation limit
  std::int32_t NNCG2POPUL = 0;   // population size P
  std::int32_t NNCG2PARMS = 0;   // coefficient count N
  double DDCG2CREEPPROB = 0.0;
  double DDCG2JUMPPROB = 0.0;
  double DDCG2LIKESUM = 0.0;
  std::int32_t NNCG2EVALTHRDS = 1;  // threads of the evaluation loop

  RealTable DDCPARMSNEW;  // P x N: the generation being built, then evaluated
  RealTable DDCPARMSOLD;  // P x N: the previous evaluated generation (parents)
  std::vector<double> DDCINDVFITS;         // P: fitness, larger is better
  std::vector<std::int32_t> IICSORTEDINDV;  // P: rows of DDCPARMSOLD, best first
  RealTable DDCEVALPARMS;  // 4 x N: row s is the vector handed to the fitness by slot s
  RealTable DDCPARMLIMS;   // N x 2: lower limit in column 1, upper in column 2
  std::vector<double> DDCPREFPARMS;  // N: preferred vector
  std::vector<double> DDCOPTPARMS;   // N: best individual of the last evaluated generation
  std::int32_t IICG2BESTINDV = 0;    // its row, 0 for none
  double DDCG2BESTFIT = 0.0;         // its fitness
};

// The G2 share of an optimisation's preparation: copies the generation count,
// population, creep and jump probabilities into the G2 scalars, sets
// NNCG2PARMS to the coefficient count, and fills DDCPARMLIMS and DDCPREFPARMS
// from the three vectors (each of the coefficient count; lower[i] and
// upper[i] need not be in order yet; vectors of different lengths throw
// std::invalid_argument). Allocates nothing.
void loadG2Problem(G2State& state, const G2Options& options, std::span<const double> lower,
                   std::span<const double> upper, std::span<const double> preferred);

// ALLOCATECONTINUOUSGAARRAYS: sizes the population arrays for
// max(NNCG2POPUL, 1) individuals and max(NNCG2PARMS, 0) coefficients,
// DDCEVALPARMS and DDCOPTPARMS for the coefficients; all zero-filled. At least
// one row is allocated because the settings check raises a population below 1
// to 1 after this sizing. These are the only copies of G2's populations.
// Returns false when the memory could not be had: the allocation seam
// refuses the routine, the arrays would not fit beside the job arrays in the
// job's memory budget, or the allocation fails.
bool ALLOCATECONTINUOUSGAARRAYS(G2State& state);

// CHECKG2SETTINGS: raises the generation count and population to at least 1;
// stops with 60001 when there is no coefficient; clamps the settings into
// their ranges (a not-a-number setting takes the lower bound of its range);
// sums the method weights into DDCG2LIKESUM and stops with 60002 when the sum
// is below 1e-4; puts each coefficient's limits in order and the preferred
// value inside them. Before a stop, while writeToStdout is on, it writes the
// error record and "*JobFailed". Returns normally or stops the program.
void CHECKG2SETTINGS(G2Options& options, G2State& state, bool writeToStdout);

}  // namespace tx4
