// A whole job through the program, from the job file to the results file:
// a synthetic well written by tools/synthetic_well.py at start-up (so that
// no large job has to be kept in the repository), run by the built
// executable with "keep" in a temporary directory. Wall time per run; the
// "individuals" counter is the time per evaluated individual, to set against
// the optimiser's own share in bench_optimiser_g2.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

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

bool endsWithJobDone(const fs::path& results) {
  std::ifstream in(results);
  std::string line, last;
  while (std::getline(in, line))
    if (line.find_first_not_of(' ') != std::string::npos) last = line;
  return last.find("*JobDone") != std::string::npos;
}

// Arguments: samples, population, generations.
void BM_SyntheticJob(benchmark::State& state) {
  const auto samples = state.range(0);
  const auto population = state.range(1);
  const auto generations = state.range(2);
  Scratch scratch("job" + std::to_string(samples));
  const fs::path job = scratch.dir / "bench.job";
  std::ostringstream make;
  make << "python3 " << quoted(fs::path(TX4_SOURCE_DIR) / "tools" / "synthetic_well.py") << " -o " << quoted(job)
       << " --samples " << samples << " --population " << population << " --generations " << generations
       << " --seed 20240601";
  if (std::system(make.str().c_str()) != 0) {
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

}  // namespace
