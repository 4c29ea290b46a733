// The GPU solve on the simulated device (one host thread, the sequential
// scheduler) beside SOLVEMODELCPU on the same prepared job and coefficient
// vector: time per sample of one candidate evaluation. The simulator is not
// meant to be fast; the figure shows its cost. On the self-test problem the
// counters give the passes, the decompositions (cache entries) and the
// samples with a result per evaluation.
//
// Model: five logs and the unit sum, all soft, six minerals; random
// mixtures with noise of a quarter tolerance.
#include <algorithm>
#include <benchmark/benchmark.h>

#include <memory>
#include <span>
#include <vector>

#include "evaluation/CpuEvaluation.h"
#include "evaluation/EvaluationFixture.h"
#include "evaluation/GpuAdapter.h"
#include "gpu/SelfTestFixture.h"
#include "gpu/sim/SimulatedDevice.h"
#include "job/JobArrayAllocation.h"
#include "job/WeightSets.h"

namespace {

using namespace tx4;

std::unique_ptr<test::EvaluationJob> makeJob(int samples) {
  std::vector<test::RowSpec> rows = test::petrophysicalRows();
  rows.back().tolerance = 0.01;
  auto job = std::make_unique<test::EvaluationJob>(rows);
  job->settings.control.CONTROL_WRITE_TO_STDOUT = false;
  job->setSamples(test::petrophysicalSamples(rows, samples, 17));
  JobArraySizes sizes;
  sizes.rows = job->R();
  const std::span<const double> model(job->settings.model.DDCMDLTOLS);
  job->arrays.NNCWTSETS = GROUPSAMPLESBYTOLERANCES(job->arrays, sizes.rows, model, false);
  ALLOCATEWEIGHTSETS(job->arrays, sizes);
  BUILDWEIGHTSETS(job->arrays, sizes.rows, model, false);
  return job;
}

void BM_CpuEvaluation(benchmark::State& state) {
  const int n = int(state.range(0));
  auto job = makeJob(n);
  SolveStatistics r;
  for (auto _ : state) {
    SOLVEMODELCPU(job->context, 1, 1, r);
    benchmark::DoNotOptimize(r.meanError);
  }
  state.counters["ns_per_sample"] =
      benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SimulatedGpuEvaluation(benchmark::State& state) {
  const int n = int(state.range(0));
  auto job = makeJob(n);
  gpusim::configure(gpusim::oneGoodDevice());
  GpuBridge gpu;
  const int R = job->R(), nC = job->nC();
  if (!gpu.PREPAREGPUONDEVICE(0, n, job->arrays.NNCWTSETS, R, nC)) {
    state.SkipWithError("preparation failed");
    return;
  }
  uploadJobToGpu(gpu, job->settings, job->arrays);
  std::vector<double> dense(std::size_t(R) * nC);
  for (int c = 0; c < nC; ++c)
    for (int r = 0; r < R; ++r) dense[std::size_t(c * R + r)] = job->settings.matrices.mdl(r + 1, c + 1, 1);
  std::vector<double> statistics(6);
  std::vector<double> means(static_cast<std::size_t>(nC));
  for (auto _ : state) {
    gpu.SOLVEMATRIXONGPU(0, R, nC, dense, 0.0, 0.0, 0.0, 0.0, 0, statistics, means);
    benchmark::DoNotOptimize(statistics[1]);
  }
  if (!gpu.ISGPUREADY()) state.SkipWithError("solve failed");
  state.counters["ns_per_sample"] =
      benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["passes"] = gpu.host().lastSolvePasses();
  state.counters["cache_entries"] = gpu.host().lastSolveStatus().svdCacheCount;
  gpu.RELEASEGPU();
}

// The self-test problem at the self-test's launch size.
void BM_SelfTestProblemOnSimulatedGpu(benchmark::State& state) {
  namespace fx = gpu::fixture;
  gpusim::configure(gpusim::oneGoodDevice());
  GpuBridge gpu;
  gpu.SETGPULAUNCHSIZES(128, 64);
  gpu.PREPAREGPUONDEVICE(0, fx::kSamples, fx::kWeightSets, fx::kRows, fx::kColumns);
  const auto samples = fx::sampleTable();
  const auto weights = fx::weightTable();
  const auto model = fx::modelColumns();
  const double zeros[fx::kRows] = {};
  const std::int32_t noRows[10] = {};
  gpu.UPLOADSAMPLEDATATOGPU(fx::kRows, fx::kSamples, samples, fx::kWeightSet, fx::kInMetric);
  gpu.UPLOADWEIGHTSETSTOGPU(fx::kRows, fx::kWeightSets, weights);
  gpu.setModelAndPenaltyInfoCuda(fx::kRows, -1, -1, 1, 1, 1, fx::kRelation, fx::kInError,
                                 fx::kInFitNorm, fx::kThreshold1, fx::kCoefficient1, zeros, zeros, fx::kPairs);
  gpu.UPLOADROCKPHYSICSROWSTOGPU(fx::kColumns, fx::kSolid, noRows);
  double statistics[6], means[fx::kColumns];
  for (auto _ : state) {
    gpu.SOLVEMATRIXONGPU(0, fx::kRows, fx::kColumns, model, 0.0, 0.0, 0.0, 0.0, 0, statistics, means);
    benchmark::DoNotOptimize(statistics[1]);
  }
  if (!gpu.ISGPUREADY()) state.SkipWithError("solve failed");
  const gpu::SolveStatus& status = gpu.host().lastSolveStatus();
  state.counters["passes"] = gpu.host().lastSolvePasses();
  // Above the capacity the counter only marks a request that found no room.
  const std::uint32_t capacity = std::uint32_t(gpu.host().context().hostAnalysis->svdCacheCapacity);
  state.counters["decompositions"] = std::min(status.svdCacheClaimed, capacity);
  state.counters["cache_entries"] = status.svdCacheCount;
  state.counters["samples_solved"] = status.samplesWithResult;
  gpu.RELEASEGPU();
}

BENCHMARK(BM_CpuEvaluation)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimulatedGpuEvaluation)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelfTestProblemOnSimulatedGpu)->Unit(benchmark::kMicrosecond);

}  // namespace
