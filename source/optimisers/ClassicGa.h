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

// REPORTGAGENERATION: the job's report procedure, called by RUNGA after each
// generation's evaluation with the twelve report arguments (see
// GaReportProcedure). Calls the histogram writer; when the generation
// number has reached the generation limit, writes the results for the
// decoded best individual with model slot 1; last raises IICGENERATION by 1.
//   job             [in]  the job's routines
//   parameterCount  [in]  argument 2: n
//   generationLimit [in]  argument 4: NNCGAGENERS
//   generation      [in]  argument 5: the generation just evaluated, from 1
//   DDPARMVALS      [in]  argument 12: n decoded values of the generation's best
// Arguments 1, 3, 6 to 11 are passed for the procedure's interface and not read.
void REPORTGAGENERATION(const GaReportCallbacks& job, std::int32_t populationSize, std::int32_t parameterCount,
                        std::int32_t bitCount, std::int32_t generationLimit, std::int32_t generation,
                        std::int32_t bestIndividual, const GaBitTable& IICURRGENER,
                        std::span<const double> DDCURRFITNESS, std::span<const std::int8_t> NNPARMBITS,
                        GaLimitsView limits, std::span<const double> DDPARMDELTS, std::span<const double> DDPARMVALS);

// REPORTGAGENERATION bound to the job's routines, as RUNGA's report
// procedure (argument 24).
GaReportProcedure reportGaGenerationProcedure(GaReportCallbacks callbacks);

}  // namespace tx4
