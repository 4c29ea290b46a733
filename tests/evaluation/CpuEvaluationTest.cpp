// The CPU evaluation of a candidate over the samples: thread count, passes
// by tolerance group, progress records, the summary values and their
// independence of the thread count.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

#include "EvaluationFixture.h"
#include "evaluation/CandidateView.h"
#include "evaluation/CpuEvaluation.h"
#include "solver/SolverTestSupport.h"
#include "solver/ToleranceGroups.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

using test::EvaluationJob;
using test::kNaN;
using test::RowSpec;

// Sets the run-time's thread count for the scope.
class ThreadCount {
 public:
  explicit ThreadCount(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
  ~ThreadCount() { omp_set_num_threads(saved_); }

 private:
  int saved_;
};

// The evaluation's values in the CPU evaluation's positional order r(1..6),
// and its nC mean fractions.
struct Evaluation {
  std::array<double, 6> r{};
  std::vector<double> fractions;
  int passes = 0;
};

Evaluation evaluate(EvaluationJob& job, int slot = 1) {
  Evaluation e;
  SolveStatistics statistics;
  SOLVEMODELCPU(job.context, 1, slot, statistics);
  e.r = statistics.cpuPositional();
  e.fractions.assign(statistics.DDAVGFRACS.begin(), statistics.DDAVGFRACS.begin() + job.nC());
  e.passes = slotState(job.context, slot).passes;
  return e;
}

// One mineral whose single curve reads 2 per unit, and the hard unit sum:
// every sample solves to x = 1, so its error is |b - 2| in tolerances.
EvaluationJob& oneMineralJob(std::unique_ptr<EvaluationJob>& holder) {
  holder = std::make_unique<EvaluationJob>(std::vector<RowSpec>{{{2.0}, 0, 1.0, true}, {{1.0}, 0, 0.0, false}});
  holder->settings.metric.METRIC_BASE_ERROR_COEFF = 1.0;
  return *holder;
}

// Two minerals seen by three curves and the unit sum: the fit is
// overdetermined, so the row weights move the solution.
std::vector<RowSpec> twoMineralRows() {
  return {{{1.0, 3.0}, 0, 1.0, true}, {{2.0, 1.0}, 0, 1.0, true}, {{0.5, 2.5}, 0, 1.0, true}, {{1.0, 1.0}, 0, 0.0, false}};
}

std::vector<std::vector<double>> twoMineralSamples() {
  return {{2.4, 1.2, 2.0, 1.0}, {1.7, 1.9, 1.1, 1.0}, {2.9, 1.0, 2.6, 1.0}, {1.2, 2.1, 0.7, 1.0}};
}

TEST(SampleLoopThreads, CountRuleAndProgressSwitch) {
  const std::vector<std::pair<int, int>> threads = {{1, 1}, {5, 5}, {6, 5}, {8, 7}, {0, 1}, {2, 2}};
  for (auto [m, expected] : threads) EXPECT_EQ(sampleLoopThreadCount(m), expected) << m;

  struct Case { std::int32_t generations, population; bool on; };
  for (const Case& c : {Case{1, 1, true}, Case{1, 2, false}, Case{0, 0, true}, Case{2, 1, false}, Case{-3, 1, true}}) {
    GaSettings ga;
    ga.GA_NUM_GENERATIONS = c.generations;
    ga.GA_POPULATION_SIZE = c.population;
    EXPECT_EQ(sampleProgressSwitch(ga), c.on) << c.generations << " " << c.population;
  }
}

TEST(SampleLoopThreads, ProgressPercentDoesNotOverflowOnLargeJobs) {
  // count x 100 leaves 32 bits above 21,474,836 samples.
  EXPECT_EQ(progressPercent(30'000'000, 30'000'000), 100);
  EXPECT_EQ(progressPercent(25'000'000, 50'000'000), 50);
  EXPECT_EQ(progressPercent(1, 3), 33);
  EXPECT_EQ(progressPercent(0, 0), 0);
}

TEST(SolveModelCpu, MeansOverCountedSamplesAndProgressRecords) {
  std::unique_ptr<EvaluationJob> holder;
  EvaluationJob& job = oneMineralJob(holder);
  job.setSamples({{2.5, 1.0}, {1.0, 1.0}, {2.0, 1.0}, {3.5, 1.0}});
  job.settings.ga.GA_NUM_GENERATIONS = job.settings.ga.GA_POPULATION_SIZE = 1;
  ThreadCount one(1);
  test::RecordCapture capture;
  const Evaluation e = evaluate(job);
  // Errors 0.5, 1, 0, 1.5 tolerances.
  EXPECT_DOUBLE_EQ(e.r[0], 0.75);
  EXPECT_DOUBLE_EQ(e.r[1], 0.0);
  EXPECT_DOUBLE_EQ(e.r[2], 0.0);
  EXPECT_DOUBLE_EQ(e.r[3], 0.75);
  EXPECT_GT(e.r[4], 0.0);
  EXPECT_DOUBLE_EQ(e.r[5], 0.0);
  EXPECT_DOUBLE_EQ(e.fractions[0], 1.0);
  EXPECT_EQ(e.passes, 1);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{" *SamplePct           25", " *SamplePct           50",
                                                       " *SamplePct           75", " *SamplePct          100"}));
}

TEST(SolveModelCpu, ProgressRecordsNeedSmallRunsAndStdout) {
  std::unique_ptr<EvaluationJob> holder;
  EvaluationJob& job = oneMineralJob(holder);
  job.setSamples({{2.5, 1.0}, {1.0, 1.0}});
  job.settings.ga.GA_NUM_GENERATIONS = 1;
  {
    job.settings.ga.GA_POPULATION_SIZE = 2;
    test::RecordCapture capture;
    evaluate(job);
    EXPECT_TRUE(capture.lines().empty());
  }
  {
    job.settings.ga.GA_POPULATION_SIZE = 1;
    job.settings.control.CONTROL_WRITE_TO_STDOUT = false;
    test::RecordCapture capture;
    evaluate(job);
    EXPECT_TRUE(capture.lines().empty());
  }
}

TEST(SolveModelCpu, UncountedSampleWithAndWithoutSeismic) {
  std::unique_ptr<EvaluationJob> holder;
  EvaluationJob& job = oneMineralJob(holder);
  job.settings.model.IICSPCLCRVS[KIND_DENSITY - 1] = 1;  // the curve carries density
  job.setSamples({{2.5, 1.0}, {1.0, 1.0}, {2.0, 1.0}, {3.5, 1.0}}, {}, {1, 1, 1, 0});
  job.settings.ga.GA_NUM_GENERATIONS = job.settings.ga.GA_POPULATION_SIZE = 0;
  ThreadCount one(1);
  {
    test::RecordCapture capture;
    const Evaluation e = evaluate(job);
    EXPECT_DOUBLE_EQ(e.r[0], 0.5);  // (0.5 + 1 + 0) / 3
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_EQ(capture.lines().back(), " *SamplePct           75");
  }
  job.enableSeismic();
  {
    test::RecordCapture capture;
    const Evaluation e = evaluate(job);
    EXPECT_DOUBLE_EQ(e.r[0], 0.5);
    EXPECT_EQ(capture.lines().back(), " *SamplePct          100");
    for (int i = 1; i <= 4; ++i) EXPECT_DOUBLE_EQ(job.arrays.DDCSEISMODELD(i, 1), 2.0) << i;  // modelled density
  }
}

TEST(SolveModelCpu, NoCountedSampleGivesNotANumber) {
  std::unique_ptr<EvaluationJob> holder;
  EvaluationJob& job = oneMineralJob(holder);
  job.setSamples({{2.5, 1.0}, {1.0, 1.0}}, {}, {0, 0});
  const Evaluation e = evaluate(job);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isnan(e.r[k])) << k;
  EXPECT_GT(e.r[4], 0.0);
  EXPECT_EQ(e.r[5], 0.0);
  EXPECT_TRUE(std::isnan(e.fractions[0]));

  job.setSamples({});
  const Evaluation none = evaluate(job);
  EXPECT_TRUE(std::isnan(none.r[0]));
  EXPECT_EQ(none.r[5], 0.0);
}

// An evaluation that cannot solve (work arrays refused, or sample tables
// shorter than the sample count) stops the run, as memory running out or an
// internal failure does, instead of returning means for nothing solved.
TEST(SolveModelCpu, NothingSolvedStopsTheRun) {
  struct Case {
    const char* what;
    bool refuseWorkArrays;
    std::int32_t extraSamples;
    bool outOfMemory;  // else an internal failure
  };
  const Case cases[] = {{"work arrays refused", true, 0, true}, {"tables shorter than the samples", false, 3, false}};
  for (const Case& c : cases) {
    std::unique_ptr<EvaluationJob> holder;
    EvaluationJob& job = oneMineralJob(holder);
    job.setSamples({{2.5, 1.0}, {1.0, 1.0}});
    job.arrays.NNCSAMPLES += c.extraSamples;
    setAllocationRefusal([&c](std::string_view routine) { return c.refuseWorkArrays && routine == "SOLVEMODELCPU"; });
    bool outOfMemory = false, internalFailure = false;
    try {
      evaluate(job);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    } catch (const std::logic_error&) {
      internalFailure = true;
    }
    setAllocationRefusal(nullptr);
    EXPECT_EQ(outOfMemory, c.outOfMemory) << c.what;
    EXPECT_EQ(internalFailure, !c.outOfMemory) << c.what;
  }
}

TEST(SolveModelCpu, EachToleranceGroupIsSolvedWithItsOwnTolerances) {
  // Samples 1 and 3 hold the model's tolerances, 2 and 4 another vector:
  // the whole evaluation must equal the two groups evaluated apart, each
  // with its group's tolerances as the model's.
  const std::vector<double> other = {0.2, 1.0, 3.0, 0.0};
  const auto rows = twoMineralRows();
  const auto samples = twoMineralSamples();
  const std::vector<double> own = {1.0, 1.0, 1.0, 0.0};
  EvaluationJob all(rows);
  all.settings.metric.METRIC_BASE_ERROR_COEFF = 1.0;
  all.setSamples(samples, {own, other, own, other});
  const Evaluation whole = evaluate(all);
  EXPECT_EQ(whole.passes, 2);

  auto group = [&](const std::vector<double>& tolerances, std::vector<std::vector<double>> values) {
    std::vector<RowSpec> r = rows;
    for (std::size_t i = 0; i < r.size(); ++i) r[i].tolerance = tolerances[i];
    EvaluationJob job(r);
    job.settings.metric.METRIC_BASE_ERROR_COEFF = 1.0;
    job.setSamples(values);
    const Evaluation e = evaluate(job);
    EXPECT_EQ(e.passes, 1);
    return e;
  };
  const Evaluation first = group(own, {samples[0], samples[2]});
  const Evaluation second = group(other, {samples[1], samples[3]});
  EXPECT_NEAR(whole.r[0], (first.r[0] + second.r[0]) / 2.0, 1e-12);
  EXPECT_NEAR(whole.fractions[0], (first.fractions[0] + second.fractions[0]) / 2.0, 1e-12);
  // The two tolerance vectors give visibly different solutions.
  EXPECT_GT(std::fabs(first.fractions[0] - second.fractions[0]), 1e-3);
}

TEST(SolveModelCpu, NoSampleMatchingTheModelTolerancesSolvesFromTheSecondPass) {
  const auto rows = twoMineralRows();
  const std::vector<double> other = {0.2, 1.0, 3.0, 0.0};
  EvaluationJob job(rows);
  job.settings.metric.METRIC_BASE_ERROR_COEFF = 1.0;
  job.setSamples(twoMineralSamples(), {other, other, other, other});
  const Evaluation e = evaluate(job);
  EXPECT_EQ(e.passes, 2);
  EXPECT_TRUE(std::isfinite(e.r[0]));
  EXPECT_NEAR(e.fractions[0] + e.fractions[1], 1.0, 1e-12);
}

TEST(SolveModelCpu, PassLoopEndsForToleranceVectorsNotProportionalToThemselves) {
  // The solver keeps tolerances of 1e-7 or less as 0, so the ratio of the
  // sums moves the large entry by 3e-7, beyond the test's 1e-7 margin: the
  // sample would be left over in every pass.
  auto run = [] {
    std::vector<RowSpec> rows = twoMineralRows();
    EvaluationJob job(rows);
    job.settings.metric.METRIC_BASE_ERROR_COEFF = 1.0;
    const std::vector<double> odd = {1000.0, 1e-7, 1e-7, 1e-7};
    job.setSamples(twoMineralSamples(), {odd, {1.0, 1.0, 1.0, 0.0}, odd, odd});
    const Evaluation e = evaluate(job);
    return std::make_pair(e.passes, e.r[5]);
  };
  auto done = std::async(std::launch::async, run);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the pass loop did not end";
    std::_Exit(1);
  }
  const auto [passes, flags] = done.get();
  EXPECT_GE(passes, 2);
  EXPECT_LE(passes, 5);  // at most one pass per sample plus the first
  EXPECT_EQ(flags, 0.0);
}

TEST(SolveModelCpu, MeanFractionsSumToOne) {
  const auto rows = test::petrophysicalRows();
  EvaluationJob job(rows);
  job.setSamples(test::petrophysicalSamples(rows, 200, 7));
  const Evaluation e = evaluate(job);
  EXPECT_NEAR(std::accumulate(e.fractions.begin(), e.fractions.end(), 0.0), 1.0, 1e-12);
}

TEST(SolveModelCpu, ResultsDoNotDependOnTheThreadCount) {
  // Per-sample contributions are added in sample order after each pass, and
  // a cached combination of rows is the same bits whichever thread formed it
  // first, so the figures are the same bits at any team size. The second
  // model's hard bounds are enforced several at a time, in combinations that
  // the threads meet from different ones first.
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "hard bounds" : "unit sum only");
    const auto rows = bounded ? test::boundedPetrophysicalRows() : test::petrophysicalRows();
    EvaluationJob job(rows);
    job.settings.metric.METRIC_COMPUTE_VERSION = 343;
    job.settings.metric.METRIC_BASE_ERROR_COEFF = 1.0;
    job.settings.metric.METRIC_PENALTY_COEFF = 0.5;
    job.settings.metric.METRIC_BASE_TIMES_PENALTY_COEFF = 0.25;
    job.settings.metric.METRIC_FLAG_PENALTY_COEFF = 2.0;
    job.settings.penalties.IICMTPNLTYUSE[0] = 1;  // fraction below the threshold
    job.settings.penalties.DDCMTPNLTYTHRSH[0] = 0.02;
    job.settings.penalties.DDCMTPNLTYVAL[0] = 3.0;
    auto samples = bounded ? test::boundedPetrophysicalSamples(rows, 3000, 11) : test::petrophysicalSamples(rows, 3000, 11);
    std::vector<std::vector<double>> tolerances;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      std::vector<double> t = {0.02, 0.02, 2.0, 5.0, 0.1, 0.0};
      if (i % 3 == 1) t[3] = 10.0;  // a second tolerance group
      t.resize(rows.size(), 0.0);
      tolerances.push_back(t);
    }
    job.setSamples(samples, tolerances);
    std::vector<int> counts = {1, 2, 3, std::max(4, omp_get_num_procs())};
    std::vector<Evaluation> results;
    for (int n : counts) {
      ThreadCount threads(n);
      results.push_back(evaluate(job));
    }
    EXPECT_EQ(results[0].passes, 2);
    const auto bits = [](const auto& values) {
      std::vector<std::uint64_t> b;
      for (double v : values) b.push_back(std::bit_cast<std::uint64_t>(v));
      return b;
    };
    for (std::size_t k = 1; k < results.size(); ++k) {
      EXPECT_EQ(bits(results[k].r), bits(results[0].r)) << counts[k] << " threads";
      EXPECT_EQ(bits(results[k].fractions), bits(results[0].fractions)) << counts[k] << " threads";
    }
    EXPECT_GT(results[0].r[5], 0.0);  // some samples were penalised
  }
}

TEST(SolveModelCpu, ConditionNumberOfTheWeightedModel) {
  // All rows soft: the raw system is the whole model weighted by 1 /
  // tolerance; its condition number is the ratio of the extreme singular
  // values (LAPACK dgesvd as reference).
  const std::vector<RowSpec> rows = {{{1.0, 3.0}, 0, 0.5, true}, {{2.0, 1.0}, 0, 2.0, true}, {{0.5, 2.5}, 0, 1.0, true}};
  EvaluationJob job(rows);
  job.setSamples({{2.0, 1.0, 1.5}});
  const Evaluation e = evaluate(job);
  test::Matrix weighted(3, 2);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j) weighted(i, j) = rows[i].coefficients[j] / rows[i].tolerance;
  const std::vector<double> s = test::lapackSingularValues(weighted);
  EXPECT_NEAR(e.r[4], s.front() / s.back(), 1e-10 * s.front() / s.back());
}

TEST(SolveModelCpu, DynamicAdjustmentIsRestored) {
  std::unique_ptr<EvaluationJob> holder;
  EvaluationJob& job = oneMineralJob(holder);
  job.setSamples({{2.5, 1.0}, {1.0, 1.0}});
  for (int setting : {0, 1}) {
    omp_set_dynamic(setting);
    evaluate(job);
    EXPECT_EQ(omp_get_dynamic(), setting);
  }
  omp_set_dynamic(0);
}

}  // namespace
}  // namespace tx4

namespace tx4 {
namespace {

// The passes, as groupSamplesBySolve finds them once for the evaluation and
// the results writer, are those of a walk that tests every sample left
// against the solver's tolerances and gives the solver the tolerances of the
// lowest sample left after each pass; the evaluation solves each sample in
// its pass. Tolerance tables with near and exact multiples, missing values,
// entries of the hard row and samples outside the metric, at teams of 1
// and 4.
TEST(SolveModelCpu, ThePassesAreTheGroupsTheResultsWriterSolvesWith) {
  const auto rows = twoMineralRows();
  std::mt19937_64 random(37);
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double scales[] = {1e-6, 1e-3, 1.0};
  for (int round = 0; round < 12; ++round) {
    const double scale = scales[round % 3];
    std::vector<std::vector<double>> values, tolerances;
    std::vector<std::int32_t> flags;
    std::vector<std::vector<double>> seen = {{1.0, 1.0, 1.0, 0.0}};
    for (int i = 0; i < 300; ++i) {
      values.push_back({1 + 2 * unit(random), 1 + unit(random), 0.5 + 2 * unit(random), 1.0});
      std::vector<double> t = seen[static_cast<std::size_t>(random() % seen.size())];
      switch (pick(random)) {
        case 0: t = {scale * (1 + unit(random)), scale * (1 + unit(random)), scale * (1 + unit(random)), 0.0}; break;
        case 1: for (double& v : t) v *= 3; break;
        case 2: t[0] *= 1 + 1e-9; break;
        case 3: t[static_cast<std::size_t>(random() % 3)] = kNaN; break;
        case 4: t[3] = unit(random); break;
        case 5: t[1] = std::nextafter(t[1], 1e300); break;
        default: break;
      }
      seen.push_back(t);
      tolerances.push_back(t);
      flags.push_back(pick(random) == 0 ? 0 : 1);
    }
    for (const int threads : {1, 4}) {
      SCOPED_TRACE("round " + std::to_string(round) + " at " + std::to_string(threads) + " threads");
      ThreadCount team(threads);
      EvaluationJob job(rows);
      job.setSamples(values, tolerances, flags);
      evaluate(job);
      const SlotEvaluationState& state = slotState(job.context, 1);
      SampleSolver solver;
      newCandidateSolver(solver, describeCandidate(job.settings, job.arrays, 1));
      std::vector<std::uint8_t> evaluated(flags.begin(), flags.end());
      SolveGroups groups;
      groupSamplesBySolve(solver, job.R(), job.arrays.NNCSAMPLES, job.arrays.DDCSAMPTOLS.data(), evaluated.data(),
                          groups);
      // The walk.
      const auto tolerancesOf = [&](std::size_t s) { return &tolerances[s][0]; };
      std::vector<std::int32_t> walked(flags.size(), 0);
      std::int32_t pass = 1;
      for (std::size_t taken = flags.size();; ++pass) {
        std::size_t left = flags.size();
        for (std::size_t s = 0; s < flags.size(); ++s) {
          if (!flags[s] || walked[s] != 0) continue;
          if (s == taken || TOLERANCESPROPORTIONAL(solver, 4, tolerancesOf(s)))
            walked[s] = pass;
          else if (left == flags.size())
            left = s;
        }
        if (left == flags.size()) break;
        UPDATETOLERANCES(solver, 4, tolerancesOf(left));
        taken = left;
      }
      for (std::size_t s = 0; s < flags.size(); ++s) {
        if (!flags[s]) continue;
        EXPECT_EQ(groups.groupOf[s], walked[s]) << "sample " << s + 1;
        EXPECT_EQ(state.solvedInPass[s], walked[s]) << "sample " << s + 1;
      }
      EXPECT_EQ(state.passes, pass);
      EXPECT_EQ(groups.evaluatedGroups, pass);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tx4
