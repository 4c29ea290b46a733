// The sample loops allocate nothing per sample: an evaluation, or the
// results of a job, of four times the samples makes exactly as many heap
// allocations (counted by replacing the global operator new in this test
// program).
#include <gtest/gtest.h>

#include <omp.h>

#include <utility>

#include "EvaluationFixture.h"
#include "evaluation/CpuEvaluation.h"
#include "evaluation/ResultsFile.h"
#include "evaluation/ResultsWriter.h"
#include "support/HeapAllocationCount.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

long allocationsOfOneEvaluation(int samples) {
  const auto rows = test::petrophysicalRows();
  test::EvaluationJob job(rows);
  // Exact mixtures: every sample needs the same two decompositions, so the
  // cache makes the same entries whatever the sample count.
  std::vector<std::vector<double>> values;
  for (int i = 0; i < samples; ++i) {
    std::vector<double> x = {0.3, 0.2, 0.1, 0.2, 0.1, 0.1};
    x[static_cast<std::size_t>(i % 4)] += 0.05;
    x[4] -= 0.05;
    std::vector<double> v;
    for (const test::RowSpec& r : rows) {
      double b = 0.0;
      for (std::size_t j = 0; j < x.size(); ++j) b += r.coefficients[j] * x[j];
      v.push_back(b);
    }
    values.push_back(v);
  }
  job.setSamples(values);
  SolveStatistics r{};
  SOLVEMODELCPU(job.context, 1, 1, r);  // makes the slot's workspaces
  const long before = test::heapAllocations.load();
  SOLVEMODELCPU(job.context, 1, 1, r);
  return test::heapAllocations.load() - before;
}

// The allocations of `run` for a small and a large sample count, on one
// thread: the cache entries are then made in one order.
std::pair<long, long> allocationsOnOneThread(long (*run)(int), int small, int large) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const std::pair<long, long> counts{run(small), run(large)};
  omp_set_num_threads(saved);
  return counts;
}

TEST(SampleLoop, AllocationsDoNotGrowWithTheSampleCount) {
  const auto [small, large] = allocationsOnOneThread(allocationsOfOneEvaluation, 500, 2000);
  EXPECT_EQ(small, large);
  EXPECT_LT(large, 100);
}

// The allocations of writing the results of a job with these rows and
// samples' values and tolerances (the model's when none are given).
long allocationsOfWriting(const std::vector<test::RowSpec>& rows, const std::vector<std::vector<double>>& values,
                          const std::vector<std::vector<double>>& tolerances = {}) {
  test::EvaluationJob job(rows);
  job.setSamples(values, tolerances);
  test::TempDir dir;
  job.settings.control.OUTPUT_RESULTS = (dir.path() / "r").string();
  test::RecordCapture capture;
  // As at the start of a batch: each measurement cleans its folder once (a
  // new folder may take the inode of the last one, already marked cleaned).
  startTemporaryCleanup();
  const long before = test::heapAllocations.load();
  WRITEJOBRESULTS(job.context, job.settings.model.NNCCOEFFS, job.coefficients, 1);
  return test::heapAllocations.load() - before;
}

long allocationsOfResults(int samples) {
  const auto rows = test::petrophysicalRows();
  return allocationsOfWriting(rows, test::petrophysicalSamples(rows, samples, 5));
}

// The curve records are made on the sample loop's threads: allocations
// there would take the threads' own malloc arenas.
TEST(ResultsSampleLoop, AllocationsDoNotGrowWithTheSampleCount) {
  // Both wells are longer than the block of samples the writer holds.
  const auto [small, large] = allocationsOnOneThread(allocationsOfResults, 5000, 20000);
  EXPECT_EQ(small, large);
}

// The results of a well whose every sample has its own tolerance vector
// (the rows' times a factor growing with depth), on a model without a hard
// equality (its tolerance updates then need no new storage): the writer
// takes each sample's tolerances anew and solves it in a block of its own,
// on its own thread.
long allocationsOfResultsWithATolerancePerSample(int samples) {
  std::vector<test::RowSpec> rows = test::petrophysicalRows();
  rows.back().tolerance = 0.01;
  std::vector<std::vector<double>> tolerances;
  for (int i = 0; i < samples; ++i) {
    std::vector<double> t;
    for (const test::RowSpec& r : rows) t.push_back(r.tolerance * (1.0 + 0.5 * i / samples));
    tolerances.push_back(t);
  }
  return allocationsOfWriting(rows, test::petrophysicalSamples(rows, samples, 5), tolerances);
}

TEST(ResultsSampleLoop, AllocationsDoNotGrowWithTheSampleCountWithATolerancePerSample) {
  // Both wells are longer than the block of samples the writer holds.
  const auto [small, large] = allocationsOnOneThread(allocationsOfResultsWithATolerancePerSample, 5000, 20000);
  // Only the grouping's arrays, which double as the vectors come, grow.
  EXPECT_LE(large - small, 16);
}

}  // namespace
}  // namespace tx4
