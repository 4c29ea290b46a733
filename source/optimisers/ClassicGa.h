// The classic bit-string genetic algorithm (RUNGA).
//
// Each parameter takes the values of an even grid between its two limits,
// its step index held in as few bits as its step count needs
// (ClassicGaEncoding.h). A run checks and clamps its settings, draws a first
// generation, and then for each of NNCGAGENERS generations evaluates every
// individual through the fitness function, picks the best (the first with
// the greatest fitness), reports, and, unless it was the last generation,
// breeds the next one: optional fitness sharing, a shuffle, tournaments
// between neighbours, crossover, mutation or the micro-GA restart, and the
// replacement with elitism and reintroduction of the preferred individual.
// The result is the decoded best individual of the last generation.
//
// The algorithm knows nothing of jobs: the fitness function and the report
// procedure are callables, and its random numbers come from its own
// generator state, separate from G2's.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>

#include "optimisers/ClassicGaOperators.h"
#include "optimisers/ClassicGaSettings.h"
#include "optimisers/RandomGenerators.h"

namespace tx4 {

// The classic algorithm's process-wide generator state. It lives as long as
// the process, so that a seed of 0 continues the stream of the previous run.
G2RandomState& classicGaRandomState();

// RANDOMNUMBERGA / RANDOMNUMBERGACOPY: one draw of the classic algorithm's
// generator (drawUniform on classicGaRandomState()).
double RANDOMNUMBERGA(std::int32_t& seed);
double RANDOMNUMBERGACOPY(std::int32_t& seed);

// Thrown by RUNGA, before the first draw and the first evaluation, when the
// run's work arrays (population x bits per individual) cannot be allocated.
struct GaAllocationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// RUNGA: runs the classic genetic algorithm with its 24 arguments (see
// RunGaArguments). Updates the limits (negligible ranges to their
// midpoints) and step counts of `args`, calls args.fitness P x NNCGAGENERS
// times, calls args.reportProcedure once per generation when args.report is
// true and it is set, and leaves the decoded best individual of the last
// generation in args.best and its fitness in args.bestFitness.
// The run seeds and draws from `random`; when `draws` is given, every draw
// after the seeding draw comes from it instead (tests script or count them).
// Throws std::invalid_argument when the fitness function is missing or a
// span is shorter than the parameter count, and GaAllocationError when the
// work arrays do not fit in memory.
void RUNGA(RunGaArguments& args, G2RandomState& random = classicGaRandomState(), UniformSource* draws = nullptr);

// What the job's report procedure (REPORTGAGENERATION) does with RUNGA's
// twelve report arguments, over the job's own routines.
struct GaReportCallbacks {
  // WRITEMINERALHISTOGRAM, after every generation. Optional.
  std::function<void()> writeMineralHistogram;
  // WRITEJOBRESULTS (parameter count, coefficients, model slot), once: after
  // the generation whose number reaches the generation limit.
  std::function<void(std::int32_t parameterCount, std::span<const double> coefficients, std::int32_t slot)>
      writeJobResults;
  // IICGENERATION, raised by 1 after every generation. Optional.
  std::int32_t* IICGENERATION = nullptr;
};

// REPORTGAGENERATION as a report procedure for RUNGA: calls the histogram
// writer; when the generation number (argument 5) is at least the generation
// limit (argument 4), writes the results for the vector of argument 12 with
// the parameter count of argument 2 and model slot 1; last raises
// IICGENERATION by 1. Reads no other argument.
GaReportProcedure reportGaGenerationProcedure(GaReportCallbacks callbacks);

}  // namespace tx4
