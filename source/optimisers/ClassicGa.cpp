#include "optimisers/ClassicGa.h"

#include <algorithm>
#include <stdexcept>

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

// Step 8 of a generation: (P + C - 1) div C matings over the shuffled order,
// neighbours j..j+3 for each, reshuffled when fewer than four remain.
void breedChildren(ClassicGaRun& run) {
  const std::int32_t P = run.state.NNCGAPOPUL;
  const std::int32_t C = run.state.NNCGACHILDREN;
  std::int32_t child = 1;
  std::int32_t j = 1;
  for (std::int32_t mating = 1; mating <= (P + C - 1) / C; ++mating) {
    if (j + 3 > P) {
      run.SHUFFLEPOPULATION();
      j = 1;
    }
    const auto [mate1, mate2] = run.TOURNAMENTSELECT(j);
    j += 4;
    run.CROSSOVERGENERATION(child, mate1, mate2);
    child += C;
  }
}

void breedNextGeneration(ClassicGaRun& run, std::int32_t generation) {
  const GaRunState& s = run.state;
  if (s.BBCGANICHING) run.APPLYNICHING();
  run.SHUFFLEPOPULATION();
  breedChildren(run);
  if ((s.BBCGAJUMP || s.BBCGACREEP) && !s.BBCGAMICRO) run.MUTATEGENERATION();
  if (s.BBCGAMICRO) run.CHECKMICROGACONVERGENCE();
  run.ADVANCEGENERATION(generation + 1);
}

}  // namespace

void RUNGA(RunGaArguments& args, G2RandomState& random, UniformSource* draws) {
  if (!args.fitness) throw std::invalid_argument("RUNGA: no fitness function");
  if (args.parameterCount > 0 && args.best.size() < static_cast<std::size_t>(args.parameterCount))
    throw std::invalid_argument("RUNGA: the result vector is shorter than the parameter count");
  StateSource stream(random);
  ClassicGaRun run(args, draws != nullptr ? *draws : stream);
  run.INITIALIZEPOPULATION(random);
  std::int32_t best = 1;
  for (std::int32_t generation = 1;; ++generation) {
    run.EVALUATEPOPULATION(args.fitness);
    best = run.bestIndividual();
    std::copy_n(run.IICURRGENER.row(best).begin(), run.state.NNCGABITS, run.IIBESTINDVD.row(1).begin());
    run.decodeInto(run.IIBESTINDVD, 1);
    reportGeneration(args, run, generation, best);
    if (generation >= run.state.NNCGAGENERS) break;
    breedNextGeneration(run, generation);
  }
  DECODEINDIVIDUAL(run.layout, run.IIBESTINDVD.row(1), args.best);
  args.bestFitness = run.DDCURRFITNESS[static_cast<std::size_t>(best - 1)];
}

}  // namespace tx4
