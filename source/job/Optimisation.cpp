/*
 * Runs one prepared optimisation with G2 when G2_USE_REAL_GENES is set and with the classic
 * genetic algorithm otherwise. Either optimiser reaches the model through callbacks that pass
 * candidate coefficients to EVALUATEMODEL and write histograms and results, all on one
 * EvaluationContext. The callbacks hold that context by reference, so it must outlive the run.
 * PREPAREOPTIMIZATION must have filled the job arrays and the G2 state first.
 */
#include "job/Optimisation.h"

#include <span>

#include "job/JobArrayAllocation.h"
#include "evaluation/CandidateEvaluation.h"
#include "evaluation/EvaluationContext.h"
#include "evaluation/GpuAdapter.h"
#include "evaluation/ResultsFile.h"
#include "evaluation/SeismicAdapter.h"
#include "core/Output.h"
#include "core/Stop.h"
#include "optimisers/ClassicGa.h"
#include "optimisers/G2Run.h"
#include "optimisers/RandomGenerators.h"

namespace tx4 {

namespace {

// The shared generator starts every optimisation from the same state,
// whatever earlier optimisations drew from it.
constexpr std::int32_t kSharedReseed = 44116677;
// Algorithm of the classic genetic algorithm's own generator.
constexpr std::int32_t kClassicGaAlgorithm = 3;

void runG2(EvaluationContext& ctx, Optimisation& opt) {
  G2Callbacks callbacks;
  callbacks.fitness = [&ctx](std::span<const double> coefficients, std::int32_t individual, std::int32_t slot) {
    return EVALUATEMODEL(ctx, static_cast<std::int32_t>(coefficients.size()), coefficients, individual, slot);
  };
  callbacks.report = [&ctx](std::int32_t) { WRITEMINERALHISTOGRAM(ctx); };
  callbacks.finish = [&ctx](std::span<const double> coefficients, std::int32_t slot) {
    WRITEJOBRESULTS(ctx, static_cast<std::int32_t>(coefficients.size()), coefficients, slot);
  };
  // Passed by address, so the optimiser and the evaluation code work on the same generation
  // counter.
  callbacks.IICGENERATION = &ctx.IICGENERATION;
  callbacks.writeToStdout = ctx.settings.control.CONTROL_WRITE_TO_STDOUT;
  G2Optimiser g2(opt.g2Options, opt.g2, callbacks, g2RandomState());
  g2.run();
}

void runClassicGa(EvaluationContext& ctx, Optimisation& opt) {
  const OptimisationSettings& s = ctx.settings;
  const GaSettings& ga = s.ga;
  JobArrays& a = opt.arrays;
  RunGaArguments r;
  r.generations = ga.GA_NUM_GENERATIONS;
  r.populationSize = ga.GA_POPULATION_SIZE;
  r.childrenPerMating = ga.GA_NUM_CHILDREN;
  // The switches are integers: 1 or more turns a feature on, 0 or a negative value leaves it off.
  r.microGa = ga.GA_USE_MICROGA > 0;
  r.elitism = ga.GA_USE_ELITISM > 0;
  r.niching = ga.GA_USE_NICHING > 0;
  r.crossoverType = ga.GA_CROSSOVER;
  r.crossoverProbability = ga.GA_CROSSOVER_PROBABILITY;
  // Needs both the switch and a probability above 1e-5: 0.02 keeps the mutation, 0.000001 turns it
  // off even with the switch at 1. Creep mutation follows the same rule.
  r.jumpMutation = ga.GA_USE_JUMP_MUTATION > 0 && ga.GA_JUMP_PROBABILITY > 1e-5;
  r.jumpProbability = ga.GA_JUMP_PROBABILITY;
  r.creepMutation = ga.GA_USE_CREEP_MUTATION > 0 && ga.GA_CREEP_PROBABILITY > 1e-5;
  r.creepProbability = ga.GA_CREEP_PROBABILITY;
  r.parameterCount = s.model.NNCCOEFFS;
  r.limits = a.DDCPARMLIMS.vector();
  // Holds the number of possible values less one, as the preparation stored it: 64 possible values
  // give 63 steps.
  r.steps = a.NNCPARMSTEPS.vector();
  r.reintroduce = s.kept.GA_REINTRODUCE_INITIAL_MATRIX > 0;
  r.preferred = a.DDCPREFPARMS.vector();
  r.randomAlgorithm = kClassicGaAlgorithm;
  r.seed = ga.GA_RANDOM_NUMBER_SEED;
  r.report = true;
  r.fitness = [&ctx](std::int32_t n, std::span<const double> values, std::int32_t individual, std::int32_t slot) {
    return EVALUATEMODEL(ctx, n, values, individual, slot);
  };
  r.best = a.DDCOPTPARMS.vector();
  GaReportCallbacks report;
  report.writeMineralHistogram = [&ctx] { WRITEMINERALHISTOGRAM(ctx); };
  report.writeJobResults = [&ctx](std::int32_t n, std::span<const double> coefficients, std::int32_t slot) {
    WRITEJOBRESULTS(ctx, n, coefficients, slot);
  };
  report.IICGENERATION = &ctx.IICGENERATION;
  r.reportProcedure = reportGaGenerationProcedure(report);
  try {
    RUNGA(r);
  } catch (const GaAllocationError&) {
    // A population too large for memory is the classic algorithm's
    // allocation failure, found only once the run sizes its generations.
    RELEASEJOBARRAYS(a);
    // Status and text match those PREPAREOPTIMIZATION gives when the discrete arrays cannot be
    // allocated.
    failJob(s.control.CONTROL_WRITE_TO_STDOUT, 10011, FreeRecord("*** TX4 Error: Discrete allocation failed."));
  }
}

}  // namespace

void RUNOPTIMIZATION(BatchContext& batch, Optimisation& opt) {
  OptimisationSettings& s = batch.settings;
  EvaluationContext ctx(s, opt.arrays);
  ctx.seismic = makeSeismicServices(ctx);
  // The preparation clears this flag when the device does not take the job, so candidates then
  // stay on the CPU.
  if (s.control.BBCCUDAINUSE) ctx.solveOnGpu = gpuCandidateSolve(batch.gpu, ctx);

  SHAREDRANDOMDRAW(kSharedReseed);
  // Set before either optimiser is handed the counter's address.
  ctx.IICGENERATION = 1;
  if (s.g2.G2_USE_REAL_GENES)
    runG2(ctx, opt);
  else
    runClassicGa(ctx, opt);

  // Reached only when the optimiser returns; an allocation failure in the classic run stops the
  // job before this record.
  if (s.control.CONTROL_WRITE_TO_STDOUT) writeRecord("*AnalyzeOk");
}

}  // namespace tx4
