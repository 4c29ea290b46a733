// The classic genetic algorithm's own work per generation: the decoding and
// bookkeeping of the evaluation, the best scan, niching (quadratic in the
// population), shuffles and tournaments, crossover, mutation with repair of
// spare codes, and the advance with elitism and reintroduction. The fitness
// costs next to nothing, so the time is the optimiser's alone.
//
// "draws" is the number of random draws per generation, whose cost is the
// generator's. "pct_of_evals" is that time as a percentage of the
// generation's evaluations at a stated cost of 1 ms per evaluation. That is
// a low bound: the public well has about 13000 samples, and a warm-cache
// sample solve of a small model takes about 0.6 us (bench_solver_sample),
// so one evaluation is about 8 ms of solving, about 1.1 ms of wall time even
// when spread perfectly over seven threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "optimisers/ClassicGa.h"

namespace {

using namespace tx4;

constexpr double kEvaluationSeconds = 1e-3;

enum Mode : std::int64_t { kUniformNiching = 0, kSinglePoint = 1, kMicroGa = 2 };

// P individuals of n coefficients on 0..1 in 100 steps (7 bits each, so
// spare codes and repairs), every switch of the mode on.
struct Problem {
  std::vector<double> limits;
  std::vector<std::int32_t> steps;
  std::vector<double> preferred;
  std::vector<double> best;
  RunGaArguments args;

  Problem(std::int32_t P, std::int32_t n, Mode mode) {
    const auto size = static_cast<std::size_t>(n);
    limits.assign(2 * size, 0.0);
    for (std::size_t i = size; i < 2 * size; ++i) limits[i] = 1.0;
    steps.assign(size, 100);
    preferred.assign(size, 0.3);
    best.assign(size, 0.0);
    args.generations = 1000000;
    args.populationSize = P;
    args.childrenPerMating = 2;
    args.elitism = true;
    args.reintroduce = true;
    args.niching = mode == kUniformNiching;
    args.microGa = mode == kMicroGa;
    args.crossoverType = mode == kUniformNiching ? 1 : 0;
    args.crossoverProbability = mode == kUniformNiching ? 0.5 : 0.8;
    args.jumpMutation = true;
    args.jumpProbability = 0.01;
    args.creepMutation = true;
    args.creepProbability = 0.02;
    args.parameterCount = n;
    args.limits = limits;
    args.steps = steps;
    args.preferred = preferred;
    args.best = best;
    args.seed = 12345;
    args.fitness = [](std::int32_t, std::span<const double> x, std::int32_t, std::int32_t) {
      double sum = 0.0;
      for (const double v : x) sum += (v - 0.7) * (v - 0.7);
      return -sum;
    };
  }
};

// Counts the draws of the run's stream.
class CountingSource final : public UniformSource {
 public:
  explicit CountingSource(UniformSource& inner) : inner_(inner) {}
  double next() override {
    ++count;
    return inner_.next();
  }
  std::int64_t count = 0;

 private:
  UniformSource& inner_;
};

// One generation per iteration (evaluation, best, breeding and advance),
// after a first generation outside the timing.
void BM_ClassicGaGeneration(benchmark::State& bench) {
  const auto P = static_cast<std::int32_t>(bench.range(0));
  const auto n = static_cast<std::int32_t>(bench.range(1));
  Problem problem(P, n, static_cast<Mode>(bench.range(2)));
  G2RandomState random;
  StateSource stream(random);
  CountingSource counted(stream);
  ClassicGaRun run(problem.args, counted);
  run.INITIALIZEPOPULATION(random);
  const std::int64_t firstGenerationDraws = counted.count;
  std::int32_t generation = 1;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : bench) {
    run.EVALUATEPOPULATION(problem.args.fitness);
    run.keepBestIndividual();
    run.breedNextGeneration(generation++);
    benchmark::DoNotOptimize(run.IICURRGENER.row(1).data());
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double perGeneration = elapsed.count() / static_cast<double>(bench.iterations());
  bench.counters["pct_of_evals"] = 100.0 * perGeneration / (static_cast<double>(P) * kEvaluationSeconds);
  bench.counters["bits"] = run.state.NNCGABITS;
  bench.counters["draws"] =
      static_cast<double>(counted.count - firstGenerationDraws) / static_cast<double>(bench.iterations());
}
BENCHMARK(BM_ClassicGaGeneration)
    ->ArgNames({"P", "n", "mode"})
    ->Args({200, 50, kUniformNiching})
    ->Args({200, 50, kSinglePoint})
    ->Args({200, 50, kMicroGa})
    ->Args({50, 50, kUniformNiching})
    ->Args({1000, 50, kUniformNiching})
    ->Args({200, 400, kUniformNiching})
    ->Unit(benchmark::kMicrosecond);

// Niching alone, the quadratic step.
void BM_ClassicGaNiching(benchmark::State& bench) {
  const auto P = static_cast<std::int32_t>(bench.range(0));
  const auto n = static_cast<std::int32_t>(bench.range(1));
  Problem problem(P, n, kUniformNiching);
  G2RandomState random;
  StateSource stream(random);
  ClassicGaRun run(problem.args, stream);
  run.INITIALIZEPOPULATION(random);
  run.EVALUATEPOPULATION(problem.args.fitness);
  const std::vector<double> fitness = run.DDCURRFITNESS;
  for (auto _ : bench) {
    run.DDCURRFITNESS = fitness;
    run.APPLYNICHING();
    benchmark::DoNotOptimize(run.DDCURRFITNESS.data());
  }
}
BENCHMARK(BM_ClassicGaNiching)->ArgNames({"P", "n"})->Args({200, 50})->Args({1000, 50})->Unit(benchmark::kMicrosecond);

}  // namespace
