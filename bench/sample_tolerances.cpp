// Cost of per-sample tolerances: whole jobs through the program at one
// thread (OMP_NUM_THREADS=1), from the job file to the results file, on
// synthetic wells written by tools/synthetic_well.py (five logs, a unit-sum
// row with a tolerance, five minerals).
//
// BM_ToleranceJob: one evaluation and the results file (population 1, one
// generation) of 100,000, 400,000 and 1,000,000 samples, with the row
// tolerances (-1 on every line: one tolerance vector) or with a vector per
// sample (a quality factor growing with depth: one pass per sample). The
// counter "us_per_sample" is the wall time per sample; the per-sample job's
// extra time over the row job's should grow in proportion to the samples.
//
// BM_ExactMultiplesJob: 20,000 samples, population 10, 10 generations, with
// the row tolerances or with the depth range in 400 or 2,000 zones whose
// tolerances are exact multiples of the row tolerances (one vector per
// zone). Compare its figures with those of the build before by running this
// benchmark there, or time the jobs side by side.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "JobFiles.h"

namespace {

namespace fs = std::filesystem;
using tx4::bench::endsWithJobDone;
using tx4::bench::quoted;

// The jobs, written once per process into a folder removed at its end.
struct Jobs {
  fs::path dir = fs::temp_directory_path() / ("tx4-bench-tolerances-" + std::to_string(::getpid()));
  std::map<std::string, bool> written;
  Jobs() { fs::create_directories(dir); }
  ~Jobs() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // The job of this size and tolerance mode (row, per-sample or zones:K);
  // empty when the tool failed.
  fs::path job(std::int64_t samples, std::int64_t population, std::int64_t generations, const std::string& mode) {
    std::string name = "j" + std::to_string(samples) + "-" + std::to_string(population) + "x" +
                       std::to_string(generations) + "-" + mode + ".job";
    for (char& c : name)
      if (c == ':') c = '_';
    const fs::path path = dir / name;
    if (!written.count(name)) {
      std::ostringstream make;
      make << "python3 " << quoted(fs::path(TX4_SOURCE_DIR) / "tools" / "synthetic_well.py") << " -o "
           << quoted(path) << " --samples " << samples << " --population " << population << " --generations "
           << generations << " --tolerances " << mode << " --results bench.rslt --seed 20240601";
      written[name] = std::system(make.str().c_str()) == 0;
    }
    return written[name] ? path : fs::path();
  }
};

Jobs& jobs() {
  static Jobs j;
  return j;
}

void runJob(benchmark::State& state, std::int64_t samples, std::int64_t population, std::int64_t generations,
            const std::string& mode) {
  const fs::path job = jobs().job(samples, population, generations, mode);
  if (job.empty()) {
    state.SkipWithError("tools/synthetic_well.py failed (python3 missing?)");
    return;
  }
  const fs::path dir = jobs().dir;
  const std::string run = "cd " + quoted(dir) + " && OMP_NUM_THREADS=1 KMP_DYNAMIC_MODE=thread_limit " +
                          quoted(TX4_EXECUTABLE) + " " + quoted(job.filename()) + " keep > bench.out 2> bench.err";
  for (auto _ : state) {
    fs::remove(dir / "bench.rslt");
    if (std::system(run.c_str()) != 0) {
      state.SkipWithError("the job did not end with status 0 (see bench.err)");
      return;
    }
  }
  if (!endsWithJobDone(dir / "bench.rslt")) {
    state.SkipWithError("the results file does not end in *JobDone");
    return;
  }
  state.counters["us_per_sample"] =
      benchmark::Counter(static_cast<double>(samples) * static_cast<double>(state.iterations()) * 1e-6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Arguments: samples, a vector per sample (1) or the row tolerances (0).
void BM_ToleranceJob(benchmark::State& state) {
  runJob(state, state.range(0), 1, 1, state.range(1) != 0 ? "per-sample" : "row");
}
BENCHMARK(BM_ToleranceJob)
    ->ArgNames({"samples", "per_sample"})
    ->ArgsProduct({{100000, 400000, 1000000}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Argument: zones of exact multiples (0: the row tolerances).
void BM_ExactMultiplesJob(benchmark::State& state) {
  const std::int64_t zones = state.range(0);
  runJob(state, 20000, 10, 10, zones > 0 ? "zones:" + std::to_string(zones) : "row");
}
BENCHMARK(BM_ExactMultiplesJob)
    ->ArgName("zones")
    ->Arg(0)
    ->Arg(400)
    ->Arg(2000)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
