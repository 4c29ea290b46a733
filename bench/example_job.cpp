// A whole job through the program, from the job file to the results file:
// a synthetic well written by tools/synthetic_well.py at start-up (so that
// no large job has to be kept in the repository), run by the built
// executable with "keep" in a temporary directory. Wall time per run; the
// "individuals" counter is the time per evaluated individual, to set against
// the optimiser's own share in bench_optimiser_g2.
//
// BM_JobToEvaluationsRatio runs the same job inside the benchmark's process
// (standard output to a file) and times every candidate evaluation on the
// way: "ratio" is the whole run's wall time over the sum of its
// evaluations, so what lies outside them (reading the job, preparation, the
// optimiser's own work, the results file) shows as the excess over 1.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "JobFiles.h"
#include "evaluation/EvaluationContext.h"
#include "job/Program.h"

// Every call of EVALUATEMODEL from the program goes through this wrapper
// (linked with --wrap, see bench/CMakeLists.txt), which adds up their time.
namespace {
double evaluationSeconds = 0.0;
long evaluations = 0;
}  // namespace

#define TX4_EVALUATEMODEL _ZN3tx413EVALUATEMODELERNS_17EvaluationContextEiSt4spanIKdLm18446744073709551615EEii
#define TX4_JOIN(a, b) a##b
#define TX4_WITH_PREFIX(prefix, name) TX4_JOIN(prefix, name)
extern "C" double TX4_WITH_PREFIX(__real_, TX4_EVALUATEMODEL)(tx4::EvaluationContext&, std::int32_t,
                                                               std::span<const double>, std::int32_t, std::int32_t);
extern "C" double TX4_WITH_PREFIX(__wrap_, TX4_EVALUATEMODEL)(tx4::EvaluationContext& context, std::int32_t nparm,
                                                               std::span<const double> DDPARMS,
                                                               std::int32_t individual, std::int32_t slot) {
  const auto start = std::chrono::steady_clock::now();
  const double fitness = TX4_WITH_PREFIX(__real_, TX4_EVALUATEMODEL)(context, nparm, DDPARMS, individual, slot);
  evaluationSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ++evaluations;
  return fitness;
}

namespace {

namespace fs = std::filesystem;
using tx4::bench::endsWithJobDone;
using tx4::bench::quoted;

// A fresh directory per benchmark, removed afterwards.
struct Scratch {
  fs::path dir;
  explicit Scratch(const std::string& name) {
    dir = fs::temp_directory_path() / ("tx4-bench-" + name + "-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Writes the synthetic job of the given size; false when the tool failed.
bool makeJob(const fs::path& job, std::int64_t samples, std::int64_t population, std::int64_t generations) {
  std::ostringstream make;
  make << "python3 " << quoted(fs::path(TX4_SOURCE_DIR) / "tools" / "synthetic_well.py") << " -o " << quoted(job)
       << " --samples " << samples << " --population " << population << " --generations " << generations
       << " --seed 20240601";
  return std::system(make.str().c_str()) == 0;
}

// Arguments: samples, population, generations.
void BM_SyntheticJob(benchmark::State& state) {
  const auto samples = state.range(0);
  const auto population = state.range(1);
  const auto generations = state.range(2);
  Scratch scratch("job" + std::to_string(samples));
  const fs::path job = scratch.dir / "bench.job";
  if (!makeJob(job, samples, population, generations)) {
    state.SkipWithError("tools/synthetic_well.py failed (python3 missing?)");
    return;
  }
  const std::string run = "cd " + quoted(scratch.dir) + " && " + quoted(TX4_EXECUTABLE) +
                          " bench.job keep > bench.out 2> bench.err";
  for (auto _ : state) {
    fs::remove(scratch.dir / "bench.rslt");
    if (std::system(run.c_str()) != 0) {
      state.SkipWithError("the job did not end with status 0 (see bench.err)");
      return;
    }
  }
  if (!endsWithJobDone(scratch.dir / "bench.rslt")) {
    state.SkipWithError("the results file does not end in *JobDone");
    return;
  }
  const double individuals = static_cast<double>(population * generations);
  state.counters["individuals"] = benchmark::Counter(individuals * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SyntheticJob)
    ->ArgNames({"samples", "P", "G"})
    ->Args({1000, 10, 5})
    ->Args({10000, 30, 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arguments: samples, population, generations.
void BM_JobToEvaluationsRatio(benchmark::State& state) {
  Scratch scratch("ratio" + std::to_string(state.range(0)));
  if (!makeJob(scratch.dir / "bench.job", state.range(0), state.range(1), state.range(2))) {
    state.SkipWithError("tools/synthetic_well.py failed (python3 missing?)");
    return;
  }
  const fs::path home = fs::current_path();
  fs::current_path(scratch.dir);
  std::fflush(stdout);
  const int savedStdout = ::dup(1);
  const int output = ::open("bench.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(output, 1);
  double wholeSeconds = 0.0, summed = 0.0;
  long counted = 0;
  int status = 0;
  for (auto _ : state) {
    evaluationSeconds = 0.0;
    evaluations = 0;
    const auto start = std::chrono::steady_clock::now();
    status = tx4::runProgram({"bench.job", "keep"});
    wholeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    summed += evaluationSeconds;
    counted += evaluations;
    if (status != 0) break;
  }
  std::fflush(stdout);
  ::dup2(savedStdout, 1);
  ::close(savedStdout);
  ::close(output);
  const bool done = endsWithJobDone("bench.rslt");
  fs::current_path(home);
  if (status != 0 || !done) {
    state.SkipWithError("the job did not end with status 0 and a complete results file");
    return;
  }
  state.counters["ratio"] = wholeSeconds / summed;
  state.counters["evaluations"] = static_cast<double>(counted) / static_cast<double>(state.iterations());
  state.counters["evaluation_ms"] = 1e3 * summed / static_cast<double>(counted);
  state.counters["outside_ms"] = 1e3 * (wholeSeconds - summed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_JobToEvaluationsRatio)
    ->ArgNames({"samples", "P", "G"})
    ->Args({10000, 30, 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
