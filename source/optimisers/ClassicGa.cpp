/*
 * Drives a ClassicGaRun through its generations and supplies the report step that a job can plug
 * in. Control goes from argument checks through allocation and seeding to the loop, after which
 * the best individual is decoded into the caller's arguments. Runs that use the default random
 * state share it with the single-draw functions, so a draw in one place shifts the numbers that
 * follow in the other.
 */
#include "optimisers/ClassicGa.h"

#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tx4 {

G2RandomState& classicGaRandomState() {
  static G2RandomState state;
  return state;
}

double RANDOMNUMBERGA(std::int32_t& seed) { return drawUniform(classicGaRandomState(), seed); }

double RANDOMNUMBERGACOPY(std::int32_t& seed) { return drawUniform(classicGaRandomState(), seed); }

namespace {

void reportGeneration(const RunGaArguments& args, const ClassicGaRun& run, std::int32_t generation,
                      std::int32_t best) {
  if (!args.report || !args.reportProcedure) return;
  const GaRunState& s = run.state;
  args.reportProcedure(s.NNCGAPOPUL, run.layout.parameterCount, s.NNCGABITS, s.NNCGAGENERS, generation, best,
                       run.IICURRGENER, run.DDCURRFITNESS, run.layout.NNPARMBITS, run.layout.limits,
                       run.layout.DDPARMDELTS, run.DDPARMVALS);
}

}  // namespace

void RUNGA(RunGaArguments& args, G2RandomState& random, UniformSource* draws) {
  if (!args.fitness) throw std::invalid_argument("RUNGA: no fitness function");
  if (args.parameterCount > 0 && args.best.size() < static_cast<std::size_t>(args.parameterCount))
    throw std::invalid_argument("RUNGA: the result vector is shorter than the parameter count");
  StateSource stream(random);
  // Built inside the try but used after it, hence the optional. The stream is declared earlier so
  // that it outlives the run that draws from it.
  std::optional<ClassicGaRun> allocated;
  try {
    allocated.emplace(args, draws != nullptr ? *draws : stream);
  } catch (const std::bad_alloc&) {
    throw GaAllocationError("RUNGA: the work arrays cannot be allocated");
  } catch (const std::length_error&) {
    throw GaAllocationError("RUNGA: the work arrays cannot be allocated");
  }
  ClassicGaRun& run = *allocated;
  run.INITIALIZEPOPULATION(random);
  std::int32_t best = 1;
  // The exit test sits between reporting and breeding, so a limit of 3 gives three evaluations and
  // two breedings, and one generation is evaluated in any case.
  for (std::int32_t generation = 1;; ++generation) {
    run.EVALUATEPOPULATION(args.fitness);
    best = run.keepBestIndividual();
    reportGeneration(args, run, generation, best);
    if (generation >= run.state.NNCGAGENERS) break;
    run.breedNextGeneration(generation);
  }
  DECODEBESTINDIVIDUAL(run.layout, run.IIBESTINDVD, args.best);
  // `best` counts from 1. The loop ends before breeding, so the fitness values still belong to the
  // generation it was picked from.
  args.bestFitness = run.DDCURRFITNESS[static_cast<std::size_t>(best - 1)];
}

void REPORTGAGENERATION(const GaReportCallbacks& job, std::int32_t, std::int32_t parameterCount, std::int32_t,
                        std::int32_t generationLimit, std::int32_t generation, std::int32_t, const GaBitTable&,
                        std::span<const double>, std::span<const std::int8_t>, GaLimitsView, std::span<const double>,
                        std::span<const double> DDPARMVALS) {
  if (job.writeMineralHistogram) job.writeMineralHistogram();
  if (generation >= generationLimit && job.writeJobResults) job.writeJobResults(parameterCount, DDPARMVALS, 1);
  // Raised last, so both writers run while the counter still excludes this generation.
  if (job.IICGENERATION != nullptr) ++*job.IICGENERATION;
}

GaReportProcedure reportGaGenerationProcedure(GaReportCallbacks callbacks) {
  // The callbacks move into the returned procedure, but the counter is held by pointer and must
  // outlive it.
  return std::bind_front(&REPORTGAGENERATION, std::move(callbacks));
}

}  // namespace tx4
