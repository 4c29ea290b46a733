// Speed of one candidate evaluation (the fitness of one coefficient vector)
// over 10,000 and 100,000 samples at 1, 2, 4 and all threads, and at one
// thread with a tolerance vector per sample (BM_PerSampleTolerances).
//
// Model: five logs (density, neutron porosity, sonic slowness, gamma ray,
// photoelectric factor) with their tolerances and a hard unit-sum row, six
// minerals (quartz, calcite, dolomite, illite, water, oil). Samples are
// random mixtures with Gaussian noise of a quarter tolerance. The counters
// give samples per second per thread of the team that ran, the team size,
// the share of an evaluation spent outside the parallel sample loop (set-up,
// fork and join, the sums after the loop) and the heap allocations made per
// evaluation, which must not grow with the sample count.
//
// BM_TeamUnderLoad reports the team the run-time gives each evaluation (all
// processors asked for, dynamic adjustment on as in every sample loop) with
// the machine to itself and while busy processes, which the benchmark starts
// and stops itself, keep some processors loaded, and whether every
// evaluation's statistics and mean fractions were bit for bit those of the
// first.
#include <benchmark/benchmark.h>

#include <omp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "evaluation/CandidateEvaluation.h"
#include "evaluation/CpuEvaluation.h"
#include "evaluation/EvaluationContext.h"
#include "evaluation/ModelMatrix.h"
#include "evaluation/OpenMpRuntime.h"
#include "support/HeapAllocationCount.h"

namespace {

using namespace tx4;

constexpr int kMinerals = 6;
const double kRows[6][kMinerals] = {
    {2.65, 2.71, 2.87, 2.52, 1.00, 0.80},    // density
    {-0.02, 0.00, 0.02, 0.30, 1.00, 0.95},   // neutron porosity
    {55.5, 47.6, 43.5, 87.0, 189.0, 230.0},  // sonic slowness
    {20.0, 15.0, 15.0, 150.0, 0.0, 0.0},     // gamma ray
    {1.81, 5.08, 3.14, 3.45, 0.36, 0.12},    // photoelectric factor
    {1.0, 1.0, 1.0, 1.0, 1.0, 1.0},          // unit sum
};
const double kTolerance[6] = {0.02, 0.02, 2.0, 5.0, 0.1, 0.0};

struct Job {
  OptimisationSettings settings;
  JobArrays arrays;
  std::vector<double> coefficients;
  EvaluationContext context{settings, arrays};

  // perSample: every sample's tolerances are the row tolerances times its
  // own factor (1 to 1.5 with depth), a tolerance vector per sample.
  explicit Job(int n, bool perSample = false) {
    ModelDefinition& m = settings.model;
    m.NNCLOGROWS = m.NNCMDLROWS = 6;
    m.MODEL_NUM_MINERALS_COLUMNS = m.NNCMNRLS = kMinerals;
    m.NNCCOEFFS = 6 * kMinerals;
    for (int i = 0; i < 6; ++i) {
      m.DDCMDLTOLS[i] = kTolerance[i];
      m.IICROWISCRV[i] = i < 5 ? 1 : 0;
      m.BBCISINERROR[i] = i < 5;
      for (int j = 0; j < kMinerals; ++j) coefficients.push_back(kRows[i][j]);
    }
    for (int k = 0; k < m.NNCCOEFFS; ++k) m.DDCPARMIN[k] = m.DDCPARMAX[k] = coefficients[k];
    settings.control.CONTROL_WRITE_TO_STDOUT = false;
    settings.ga.GA_NUM_GENERATIONS = settings.ga.GA_POPULATION_SIZE = 100;
    settings.metric.METRIC_BASE_ERROR_COEFF = 1.0;
    settings.metric.METRIC_PENALTY_COEFF = 1.0;

    arrays.DDCSAMPDATA.create(6, n);
    arrays.DDCSAMPTOLS.create(6, n);
    arrays.IICSAMPMTRC.create(n);
    arrays.NNCSAMPLES = arrays.NNCMTRCSAMPLES = n;
    std::mt19937_64 engine(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.25);
    for (int s = 1; s <= n; ++s) {
      double x[kMinerals], sum = 0.0;
      for (double& v : x) sum += (v = unit(engine) * unit(engine));
      for (double& v : x) v /= sum;
      for (int i = 0; i < 6; ++i) {
        double b = 0.0;
        for (int j = 0; j < kMinerals; ++j) b += kRows[i][j] * x[j];
        arrays.DDCSAMPDATA(i + 1, s) = b + noise(engine) * kTolerance[i];
        arrays.DDCSAMPTOLS(i + 1, s) = kTolerance[i] * (perSample ? 1.0 + 0.5 * s / n : 1.0);
      }
      arrays.IICSAMPMTRC(s) = 1;
    }
  }
};

Job& jobOf(int n, bool perSample = false) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Job>> jobs;
  std::unique_ptr<Job>& job = jobs[{n, perSample}];
  if (!job) job = std::make_unique<Job>(n, perSample);
  return *job;
}

void BM_CandidateEvaluation(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1)) : omp_get_num_procs();
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  Job& job = jobOf(n);
  EVALUATEMODEL(job.context, job.settings.model.NNCCOEFFS, job.coefficients, 1, 1);  // warm the slot
  const long before = test::heapAllocations.load();
  long evaluations = 0;
  double evaluationSeconds = 0.0, loopSeconds = 0.0;
  for (auto _ : state) {
    const double started = omp_get_wtime();
    benchmark::DoNotOptimize(EVALUATEMODEL(job.context, job.settings.model.NNCCOEFFS, job.coefficients, 1, 1));
    evaluationSeconds += omp_get_wtime() - started;
    loopSeconds += slotState(job.context, 1).loopSeconds;
    ++evaluations;
  }
  omp_set_num_threads(saved);
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["threads"] = threads;
  // The run-time's dynamic adjustment (on for the sample loop) takes the
  // machine's load average off the thread count, so the rate is per thread
  // of the team that actually ran.
  const int team = std::max(1, static_cast<int>(slotState(job.context, 1).team));
  state.counters["samples_per_s_per_team_thread"] =
      benchmark::Counter(static_cast<double>(n) / team, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["team"] = team;
  state.counters["outside_loop_share"] = 1.0 - loopSeconds / evaluationSeconds;
  state.counters["allocations_per_eval"] = static_cast<double>(test::heapAllocations.load() - before) / evaluations;
}

BENCHMARK(BM_CandidateEvaluation)
    ->ArgsProduct({{10000, 100000}, {1, 2, 4, 0}})
    ->ArgNames({"samples", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One evaluation at one thread with the row tolerances (one pass) or a
// tolerance vector per sample (one pass per sample, each with the solver's
// tolerances installed anew). Arguments: samples, per-sample vectors (1) or
// not (0). "us_per_sample" is the time per sample; the per-sample job's
// extra time per sample should not grow with the samples.
void BM_PerSampleTolerances(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  Job& job = jobOf(n, state.range(1) != 0);
  EVALUATEMODEL(job.context, job.settings.model.NNCCOEFFS, job.coefficients, 1, 1);  // warm the slot, group
  const long before = test::heapAllocations.load();
  for (auto _ : state)
    benchmark::DoNotOptimize(EVALUATEMODEL(job.context, job.settings.model.NNCCOEFFS, job.coefficients, 1, 1));
  omp_set_num_threads(saved);
  state.counters["passes"] = slotState(job.context, 1).passes;
  state.counters["us_per_sample"] = benchmark::Counter(static_cast<double>(n) * 1e-6,
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
  state.counters["allocations_per_eval"] =
      static_cast<double>(test::heapAllocations.load() - before) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_PerSampleTolerances)
    ->ArgsProduct({{100000, 400000, 1000000}, {0, 1}})
    ->ArgNames({"samples", "per_sample"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Processes that keep one processor each busy until the object goes.
class BusyProcesses {
 public:
  explicit BusyProcesses(int count) {
    for (int k = 0; k < count; ++k) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile std::uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~BusyProcesses() {
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> children_;
};

std::vector<std::uint64_t> resultBits(const SolveStatistics& r) {
  std::vector<std::uint64_t> bits;
  for (double v : {r.meanError, r.meanPenalty, r.meanErrorPenalty, r.meanMetric, r.conditionNumber,
                   r.penalisedSamples})
    bits.push_back(std::bit_cast<std::uint64_t>(v));
  for (double f : r.DDAVGFRACS) bits.push_back(std::bit_cast<std::uint64_t>(f));
  return bits;
}

// Argument: number of busy processes.
void BM_TeamUnderLoad(benchmark::State& state) {
  const int busy = static_cast<int>(state.range(0));
  const int saved = omp_get_max_threads();
  omp_set_num_threads(omp_get_num_procs());
  Job& job = jobOf(10000);
  // The candidate's matrix in slot 1, then its evaluations over the samples.
  EVALUATEMODEL(job.context, job.settings.model.NNCCOEFFS, job.coefficients, 1, 1);
  SolveStatistics r;
  SOLVEMODELCPU(job.context, 1, 1, r);
  const std::vector<std::uint64_t> reference = resultBits(r);
  BusyProcesses load(busy);
  // Time for the busy processes to show in the run-time's view of the load.
  std::this_thread::sleep_for(std::chrono::milliseconds(busy > 0 ? 500 : 0));
  std::map<int, long> teams;
  bool identical = true;
  for (auto _ : state) {
    SOLVEMODELCPU(job.context, 1, 1, r);
    ++teams[slotState(job.context, 1).team];
    identical = identical && resultBits(r) == reference;
  }
  omp_set_num_threads(saved);
  long evaluations = 0;
  double sum = 0.0;
  for (auto [team, count] : teams) {
    evaluations += count;
    sum += static_cast<double>(team) * static_cast<double>(count);
  }
  state.counters["asked"] = sampleLoopThreadCount(omp_get_num_procs());
  state.counters["team_mean"] = sum / static_cast<double>(std::max(1L, evaluations));
  state.counters["team_min"] = teams.empty() ? 0 : teams.begin()->first;
  state.counters["team_max"] = teams.empty() ? 0 : teams.rbegin()->first;
  state.counters["identical"] = identical ? 1 : 0;
  std::string label = openMpRuntimeName();
  label += " teams:";
  for (auto [team, count] : teams) label += " " + std::to_string(team) + "x" + std::to_string(count);
  state.SetLabel(label);
}

BENCHMARK(BM_TeamUnderLoad)->ArgName("busy")->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
