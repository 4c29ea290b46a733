// Settings of the classic genetic algorithm: the 24 arguments of RUNGA, the
// run's own copy of the settings (GaRunState) and their check.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "optimisers/ClassicGaEncoding.h"

namespace tx4 {

// The fitness function (EVALUATEMODEL): (parameter count n, the n decoded
// parameter values, individual number 1..P, evaluation slot) -> fitness.
// Larger is better; not-a-number ranks below every number. The run always
// passes slot 1 and calls it serially.
using GaFitnessFunction = std::function<double(std::int32_t parameterCount, std::span<const double> values,
                                               std::int32_t individual, std::int32_t slot)>;

// The report procedure (REPORTGAGENERATION), called once per generation after
// its evaluation, with: NNCGAPOPUL, the parameter count, NNCGABITS,
// NNCGAGENERS, the generation number (from 1), the index of the generation's
// best individual, IICURRGENER (P x NNCGABITS), DDCURRFITNESS (P, before
// niching), NNPARMBITS (n), the limits (n x 2), DDPARMDELTS (n) and
// DDPARMVALS (n, the decoded best individual of the generation).
using GaReportProcedure = std::function<void(
    std::int32_t populationSize, std::int32_t parameterCount, std::int32_t bitCount, std::int32_t generationLimit,
    std::int32_t generation, std::int32_t bestIndividual, const GaBitTable& IICURRGENER,
    std::span<const double> DDCURRFITNESS, std::span<const std::int8_t> NNPARMBITS, GaLimitsView limits,
    std::span<const double> DDPARMDELTS, std::span<const double> DDPARMVALS)>;

// The 24 arguments of RUNGA, in their order. The spans must hold at least
// the parameter count of entries (limits: 2 n, as GaLimitsView lays them out).
struct RunGaArguments {
  std::int32_t generations = 0;         // 1: GA_NUM_GENERATIONS
  std::int32_t populationSize = 0;      // 2: GA_POPULATION_SIZE
  std::int32_t childrenPerMating = 0;   // 3: GA_NUM_CHILDREN
  bool microGa = false;                 // 4: GA_USE_MICROGA > 0
  bool elitism = false;                 // 5: GA_USE_ELITISM > 0
  bool niching = false;                 // 6: GA_USE_NICHING > 0
  std::int32_t crossoverType = 0;       // 7: GA_CROSSOVER, <= 0 single-point, >= 1 uniform
  double crossoverProbability = 0.0;    // 8: GA_CROSSOVER_PROBABILITY
  bool jumpMutation = false;            // 9: GA_USE_JUMP_MUTATION > 0 and GA_JUMP_PROBABILITY > 1e-5
  double jumpProbability = 0.0;         // 10: GA_JUMP_PROBABILITY
  bool creepMutation = false;           // 11: GA_USE_CREEP_MUTATION > 0 and GA_CREEP_PROBABILITY > 1e-5
  double creepProbability = 0.0;        // 12: GA_CREEP_PROBABILITY
  std::int32_t parameterCount = 0;      // 13: NNCCOEFFS (n)
  std::span<double> limits;             // 14: DDCPARMLIMS, n x 2 (in, updated: negligible ranges -> midpoint)
  std::span<std::int32_t> steps;        // 15: NNCPARMSTEPS, n (in, updated: clamped counts)
  bool reintroduce = false;             // 16: GA_REINTRODUCE_INITIAL_MATRIX > 0
  std::span<const double> preferred;    // 17: DDCPREFPARMS, n
  std::int32_t randomAlgorithm = 3;     // 18: algorithm of the run's generator
  std::int32_t seed = 0;                // 19: first value of GA_RANDOM_NUMBER_SEED
  bool report = true;                   // 20: call the report procedure
  GaFitnessFunction fitness;            // 21: EVALUATEMODEL
  std::span<double> best;               // 22: out, DDCOPTPARMS, n: decoded best of the last generation
  double bestFitness = 0.0;             // 23: out, its fitness
  GaReportProcedure reportProcedure;    // 24: optional, REPORTGAGENERATION
};

// The settings and sizes of one run, written at its start.
struct GaRunState {
  std::int32_t NNCGAGENERS = 1;       // generation limit, >= 1
  std::int32_t NNCGAPOPUL = 1;        // population size P, >= 1
  std::int32_t NNCGACHILDREN = 1;     // children per mating, 1 or 2
  std::int32_t IICGAXOVERTYPE = 0;    // 0 single-point, 1 uniform
  double DDCGAXOVERPROB = 0.0;        // crossover probability, [0, 1]
  double DDCGAJUMPPROB = 0.0;         // jump probability per bit, [0, 1]
  double DDCGACREEPPROB = 0.0;        // creep probability per parameter, [0, 1]
  bool BBCGAMICRO = false;
  bool BBCGAELITISM = false;
  bool BBCGANICHING = false;
  bool BBCGAJUMP = false;
  bool BBCGACREEP = false;
  bool BBCGAREINTRO = false;
  std::int32_t IICGARANDALGO = 3;     // generator algorithm
  std::int32_t IICGASEED = 0;         // -|seed|: the seed word of the seeding draw
  std::int32_t NNCGABITS = 0;         // bits per individual
  bool BBCGAFIXCODES = false;         // changed individuals need repair
};

// Step 1 of RUNGA's set-up: arguments 1-12, 16 and 18 into a GaRunState,
// and IICGASEED = -|seed| (computed in 64 bits: seed -2^31 gives -2^31).
GaRunState gaRunStateFromArguments(const RunGaArguments& args);

// CHECKGASETTINGS: clamps the generation limit and population to >= 1, the
// children to 1..2, the crossover type to 0/1 and the probabilities to
// [0, 1] (not-a-number to 0); the micro-GA forces elitism, no niching, one
// child, no mutation and crossover probability 1.0 (single-point) or 0.5
// (uniform). For each of the n parameters: a negative step count becomes 0;
// a negligible range (|a - b| below 1e-8 relative to |a| + |b|, or below
// 1e-8 absolute) gets step count 0 and both limits at its midpoint; fewer
// than 3 steps take the parameter out of niching, and niching is switched
// off without a niche parameter. A preferred value outside its limits
// switches reintroduction off. BBNICHEPARM has n entries.
void CHECKGASETTINGS(GaRunState& run, std::int32_t parameterCount, GaLimitsView limits,
                     std::span<const double> preferred, std::span<std::int32_t> steps,
                     std::span<std::int8_t> BBNICHEPARM);

}  // namespace tx4
