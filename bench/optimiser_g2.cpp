// G2's own work per generation: ranking, breeding, mutation, clamping and
// convergence check, and the bookkeeping of the evaluation, with a fitness
// that costs next to nothing. Compare the time per individual ("individuals")
// with the time of one candidate evaluation, about samples x the per-sample
// solve of bench_solver_sample: the optimiser's share should be far below 1%.
// P 10 and 30 with N 30 are the shapes of the example jobs (five log rows and
// a unit-sum row over five minerals); tools/synthetic_well.py writes such a
// job of any size for timing whole runs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "optimisers/G2Run.h"

namespace {

using namespace tx4;

// A checked G2 problem of P individuals and N coefficients in [-1, 2], with
// micro-GA restarts and mutation switched on so that every step does work.
struct Problem {
  G2Options options;
  G2State state;
  G2RandomState random;

  Problem(std::int32_t P, std::int32_t N) {
    options.GA_POPULATION_SIZE = P;
    options.GA_NUM_GENERATIONS = 1000;
    options.GA_CREEP_PROBABILITY = 0.02;
    options.GA_JUMP_PROBABILITY = 0.1;
    options.GA_USE_MICROGA = 1;
    options.G2_RANDOM_NUMBER_SEED = 12345;
    const std::vector<double> lower(static_cast<std::size_t>(N), -1.0), upper(static_cast<std::size_t>(N), 2.0),
        preferred(static_cast<std::size_t>(N), 0.0);
    loadG2Problem(state, options, lower, upper, preferred);
    ALLOCATECONTINUOUSGAARRAYS(state);
    CHECKG2SETTINGS(options, state, false);
  }
};

// Sphere around 1: cheap, deterministic.
double trivialFitness(std::span<const double> x, std::int32_t, std::int32_t) {
  double sum = 0.0;
  for (double v : x) sum += (v - 1.0) * (v - 1.0);
  return -sum;
}

G2Callbacks quietCallbacks() {
  G2Callbacks callbacks;
  callbacks.fitness = trivialFitness;
  callbacks.writeToStdout = false;
  return callbacks;
}

// One later generation per iteration, after a first generation outside the
// timing.
void BM_G2Generation(benchmark::State& bench) {
  const auto P = static_cast<std::int32_t>(bench.range(0));
  const auto N = static_cast<std::int32_t>(bench.range(1));
  Problem problem(P, N);
  G2Optimiser g2(problem.options, problem.state, quietCallbacks(), problem.random);
  seedRandomGenerator(problem.random, problem.options.G2_RANDOM_NUMBER_ALGORITHM, problem.options.G2_RANDOM_NUMBER_SEED);
  g2.runState().NNCG2CENTRALITY = problem.options.G2_AVG_CENTRALITY;
  g2.runState().IICG2CURRGEN = 1;
  g2.INITIALIZEFIRSTGENERATION();
  g2.MUTATENEWGENERATION();
  g2.CHECKCONVERGENCEANDRESTART();
  g2.EVALUATENEWGENR();
  for (auto _ : bench) {
    ++g2.runState().IICG2CURRGEN;
    g2.PREPARENEXTGENERATION();
    g2.MUTATENEWGENERATION();
    g2.CHECKCONVERGENCEANDRESTART();
    g2.EVALUATENEWGENR();
    benchmark::DoNotOptimize(problem.state.DDCG2BESTFIT);
  }
  bench.counters["individuals"] = benchmark::Counter(static_cast<double>(P) * static_cast<double>(bench.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_G2Generation)
    ->ArgNames({"P", "N"})
    ->ArgsProduct({{30, 100, 200}, {10, 40}})
    ->Args({10, 30})
    ->Args({30, 30})
    ->Args({200, 200})
    ->Unit(benchmark::kMicrosecond);

// The first generation, whose Latin hypercube blocks cost n^2 N.
void BM_G2FirstGeneration(benchmark::State& bench) {
  const auto P = static_cast<std::int32_t>(bench.range(0));
  const auto N = static_cast<std::int32_t>(bench.range(1));
  Problem problem(P, N);
  G2Optimiser g2(problem.options, problem.state, quietCallbacks(), problem.random);
  seedRandomGenerator(problem.random, 3, 12345);
  for (auto _ : bench) {
    g2.INITIALIZEFIRSTGENERATION();
    benchmark::DoNotOptimize(problem.state.DDCPARMSNEW.values().data());
  }
}
BENCHMARK(BM_G2FirstGeneration)->ArgNames({"P", "N"})->Args({30, 40})->Args({200, 200})->Unit(benchmark::kMicrosecond);

}  // namespace
