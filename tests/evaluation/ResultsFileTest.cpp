// The results file: exact record layouts, the recomputed values, and a file
// that is replaced only when complete.
#include <gtest/gtest.h>

#include <omp.h>
#include <sys/resource.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "EvaluationFixture.h"
#include "evaluation/CandidateEvaluation.h"
#include "evaluation/ResultsFile.h"
#include "core/Stop.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

using test::EvaluationJob;
using test::kNaN;

using test::fields;
using test::lines;

// One mineral: a curve of 2 per unit (tolerance 1) and the hard unit sum, so
// every sample solves to x = 1 and models the curve as 2.
std::unique_ptr<EvaluationJob> oneMineral() {
  auto job = std::make_unique<EvaluationJob>(std::vector<test::RowSpec>{{{2.0}, 0, 1.0, true}, {{1.0}, 0, 0.0, false}});
  job->settings.metric.METRIC_BASE_ERROR_COEFF = 1.0;
  return job;
}

std::vector<std::string> filesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RowErrorField, ChosenByTheValueItself) {
  struct Case { double v; const char* text; };
  for (const Case& c : {Case{0.5, "   0.500"}, Case{99.999, "  99.999"}, Case{-5.0, "  -5.000"},
                        Case{500.0, "   500.000"}, Case{9999.999, "  9999.999"}, Case{123456.0, "  123456.000"},
                        Case{12345678.0, "  12345678.000"}, Case{1234567890.0, "  1234567890.000"},
                        Case{1e11, "    100000000000.000"}, Case{kNaN, "                 NaN"}}) {
    EXPECT_EQ(rowErrorField(c.v), c.text) << c.v;
  }
}

TEST(WriteJobResults, RecordsOfASmallJob) {
  test::TempDir dir;
  auto job = oneMineral();
  job->settings.control.OUTPUT_RESULTS = "  " + (dir.path() / "results.txt").string() + "  ";
  // Three samples; the second does not count in the metric but is written.
  job->setSamples({{2.5, 1.0}, {1.0, 1.0}, {2.0, 1.0}}, {}, {1, 0, 1});
  test::RecordCapture capture;
  WRITEJOBRESULTS(job->context, 2, job->coefficients, 1);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{" *JobDone"});

  const std::vector<std::string> l = lines(test::readFile(dir.path() / "results.txt"));
  ASSERT_EQ(l.size(), 12u);
  EXPECT_EQ(l[0], " *ResultCoeffStart");
  EXPECT_EQ(l[1], "*ResultCoeff        2.00000");
  EXPECT_EQ(l[2], "*ResultCoeff        1.00000");
  EXPECT_EQ(l[3], " *ResultCoeffFinish");
  EXPECT_EQ(l[4], "*ResultCurveStart                2               1");
  const std::string missing = "   -999.25000000 ";
  std::string rock;
  for (int k = 0; k < 14; ++k) rock += missing;
  EXPECT_EQ(l[5], std::string("*ResultCurve ") + "    1.00000000 " + "    1.00000000 " + "    3.00000000 " +
                      "    1.00000000 " + "   1000.50000000 " + "    1.00000000 " + rock + "    0.00000000 " +
                      "    2.00000000 " + "    1.00000000 " + "   -0.50000000 " + "    0.00000000 " + " ");
  for (int k = 5; k <= 7; ++k) EXPECT_EQ(fields(l[k]).size(), 1u + 25u) << k;
  EXPECT_EQ(fields(l[6])[4], "0.00000000");  // the metric flag of sample 2
  EXPECT_EQ(l[8], " *ResultCurveFinish");

  // Metric sum 0.5 + 1 + 0 over the 3 samples written; the score divides
  // it by the 2 counted samples.
  const std::vector<std::string> metrics = fields(l[9]);
  ASSERT_EQ(metrics.size(), 7u);
  EXPECT_EQ(metrics[0], "*ResultMetrics");
  EXPECT_NEAR(std::stod(metrics[1]), 0.66741 * (9.305351369446624 - std::log10(0.75)), 1e-8);
  EXPECT_EQ(metrics[2], "0.50000000");
  EXPECT_EQ(metrics[3], "0.00000000");
  EXPECT_EQ(metrics[4], "0.50000000");
  EXPECT_EQ(metrics[5], "1.00000000");
  EXPECT_EQ(l[9].substr(l[9].size() - 2), "  ");
  EXPECT_EQ(l[9].substr(0, 15), "*ResultMetrics ");
  // Row 1: |misfit| 0.5, 1, 0 tolerances over 3 samples; the hard row 0.
  EXPECT_EQ(l[10], "*ResultRowErrors    0.500   0.000 ");
  EXPECT_EQ(l[11], " *JobDone");
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"results.txt"});
}

// Two minerals: a curve x1 + 3 x2 (tolerance 1), an inequality row
// 2 x1 + 2 x2 <= observed (tolerance 2) and the hard unit sum. Final
// fractions sum to 1, so rows 2 and 3 model 2 and 1 whatever the solve.
std::unique_ptr<EvaluationJob> twoMinerals(const std::filesystem::path& file) {
  auto job = std::make_unique<EvaluationJob>(std::vector<test::RowSpec>{
      {{1.0, 3.0}, 0, 1.0, true}, {{2.0, 2.0}, -1, 2.0, false}, {{1.0, 1.0}, 0, 0.0, false}});
  job->settings.control.OUTPUT_RESULTS = file.string();
  return job;
}

TEST(WriteJobResults, MissingObservation) {
  test::TempDir dir;
  auto job = twoMinerals(dir.path() / "r");
  job->setSamples({{kNaN, 3.0, 1.0}, {2.0, 5.0, 1.0}});
  test::RecordCapture capture;
  WRITEJOBRESULTS(job->context, 6, job->coefficients, 1);
  const std::vector<std::string> l = lines(test::readFile(dir.path() / "r"));
  const std::vector<std::string> curve = fields(l[6]);
  ASSERT_EQ(curve.size(), 1u + 20u + 2u + 6u);
  EXPECT_EQ(curve[1 + 20 + 2 + 3], "-999.25000000");  // DDBDFF of row 1
  EXPECT_EQ(l[l.size() - 2].substr(0, 37), "*ResultRowErrors                  NaN");
}

TEST(WriteJobResults, OneSidedRowsAndRowsWithoutTolerance) {
  test::TempDir dir;
  auto job = twoMinerals(dir.path() / "r");
  // Row 2 models 2: observed 3 keeps it, 1.5 breaks it by 0.25 tolerances.
  // Row 3 has tolerance 0: observed 0.8 misses by 0.2 in its own units.
  job->setSamples({{2.0, 3.0, 1.0}, {2.0, 1.5, 1.0}, {2.0, 5.0, 0.8}});
  test::RecordCapture capture;
  WRITEJOBRESULTS(job->context, 6, job->coefficients, 1);
  const std::vector<std::string> l = lines(test::readFile(dir.path() / "r"));
  const std::string rowErrors = l[l.size() - 2];
  ASSERT_EQ(rowErrors.size(), 17u + 3 * 8 + 1);
  EXPECT_EQ(rowErrors.substr(17 + 8), "   0.083   0.067 ");
}

TEST(WriteJobResults, CurveRecordsFollowTheToleranceRunsAtAnyThreadCountAndBlockSize) {
  // Samples 1-100 have the model's tolerances, 101-200 another group, and
  // 201-300 alternate between the two, so the solver takes new tolerances
  // between long runs (solved on a team) and between short ones. Every
  // curve record must be the one that the sample gets in a job of its own,
  // whose solver holds exactly its tolerances and has met no other sample,
  // and the file must depend neither on the thread count nor on how many
  // samples are held at once. A block that holds the whole well solves each
  // run in one piece, as the writer did before it held a block at a time;
  // blocks of 64 and 70 cut the long runs (a block of 70 on a team, its rest
  // of 30 on one thread). The second model's hard bounds are enforced
  // several at a time, in combinations that other samples reach from other
  // ones first.
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "hard bounds" : "unit sum only");
    const auto rows = bounded ? test::boundedPetrophysicalRows() : test::petrophysicalRows();
    const auto samples =
        bounded ? test::boundedPetrophysicalSamples(rows, 300, 23) : test::petrophysicalSamples(rows, 300, 23);
    std::vector<double> model = {0.02, 0.02, 2.0, 5.0, 0.1, 0.0};
    std::vector<double> other = {0.02, 0.02, 2.0, 10.0, 0.1, 0.0};
    model.resize(rows.size(), 0.0);
    other.resize(rows.size(), 0.0);
    std::vector<std::vector<double>> tolerances;
    for (int i = 1; i <= 300; ++i) tolerances.push_back(i <= 100 || (i > 200 && i % 2 == 0) ? model : other);
    test::TempDir dir;
    test::RecordCapture capture;
    const int saved = omp_get_max_threads();
    std::string whole;
    for (int threads : {1, std::max(3, omp_get_num_procs())}) {
      for (std::int32_t block : {RESULTS_BLOCK_SAMPLES, 300, 70, 64, 7, 1}) {
        omp_set_num_threads(threads);
        EvaluationJob job(rows);
        job.settings.control.OUTPUT_RESULTS = (dir.path() / "all").string();
        job.setSamples(samples, tolerances);
        writeJobResultsInBlocks(job.context, job.settings.model.NNCCOEFFS, job.coefficients, 1, block);
        const std::string file = test::readFile(dir.path() / "all");
        if (whole.empty()) whole = file;
        EXPECT_EQ(file, whole) << threads << " threads, blocks of " << block;
      }
    }
    omp_set_num_threads(saved);

    const std::vector<std::string> all = lines(whole);
    for (int i = 1; i <= 300; ++i) {
      EvaluationJob single(rows);
      single.settings.control.OUTPUT_RESULTS = (dir.path() / "one").string();
      single.setSamples({samples[i - 1]}, {tolerances[i - 1]});
      WRITEJOBRESULTS(single.context, single.settings.model.NNCCOEFFS, single.coefficients, 1);
      std::vector<std::string> expected = fields(lines(test::readFile(dir.path() / "one"))[rows.size() + 3]);
      std::vector<std::string> got = fields(all[rows.size() + 3 + static_cast<std::size_t>(i - 1)]);
      ASSERT_EQ(got.size(), expected.size()) << i;
      // Fields 1 and 2 are the tag and the sample number; the depth differs too.
      for (std::size_t k = 2; k < got.size(); ++k) {
        if (k == 5) continue;
        EXPECT_EQ(got[k], expected[k]) << "sample " << i << " field " << k;
      }
    }
  }
}

TEST(WriteJobResults, HoldsABlockOfSamplesNotTheWell) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine";
#endif
  // 100,000 samples of six logs and six minerals: their curve records take
  // about 0.7 KiB each, some 66 MiB if the writer held them all until the
  // end. A block of them takes a few MiB.
  const auto rows = test::petrophysicalRows();
  constexpr int N = 100000;
  EvaluationJob job(rows);
  job.setSamples(test::petrophysicalSamples(rows, N, 5));
  test::TempDir dir;
  job.settings.control.OUTPUT_RESULTS = (dir.path() / "r").string();
  test::RecordCapture capture;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  WRITEJOBRESULTS(job.context, job.settings.model.NNCCOEFFS, job.coefficients, 1);
  getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is the peak resident size in KiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 24 * 1024);
  const std::string file = test::readFile(dir.path() / "r");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), static_cast<std::ptrdiff_t>(rows.size() + 3 + N + 4));
  EXPECT_TRUE(file.ends_with("\n *JobDone\n"));
}

TEST(WriteJobResults, StdoutSwitchOffStillWritesTheFile) {
  test::TempDir dir;
  auto job = oneMineral();
  job->settings.control.OUTPUT_RESULTS = (dir.path() / "r").string();
  job->settings.control.CONTROL_WRITE_TO_STDOUT = false;
  job->setSamples({{2.5, 1.0}});
  test::RecordCapture capture;
  WRITEJOBRESULTS(job->context, 2, job->coefficients, 1);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(lines(test::readFile(dir.path() / "r")).back(), " *JobDone");
}

TEST(WriteJobResults, NoSamplesOmitsTheMetricsLine) {
  test::TempDir dir;
  auto job = oneMineral();
  job->settings.control.OUTPUT_RESULTS = (dir.path() / "r").string();
  job->setSamples({});
  test::RecordCapture capture;
  WRITEJOBRESULTS(job->context, 2, job->coefficients, 1);
  const std::vector<std::string> l = lines(test::readFile(dir.path() / "r"));
  ASSERT_EQ(l.size(), 8u);
  EXPECT_EQ(l[5], " *ResultCurveFinish");
  EXPECT_EQ(l[6], "*ResultRowErrors                  NaN                 NaN ");
}

TEST(WriteJobResults, ReplacesAnOldFileOnlyWhenComplete) {
  test::TempDir dir;
  const std::filesystem::path target = dir.write("results.txt", "old results\n");
  auto job = oneMineral();
  job->settings.control.OUTPUT_RESULTS = target.string();
  job->setSamples({{2.5, 1.0}});
  {
    test::RecordCapture capture;
    WRITEJOBRESULTS(job->context, 2, job->coefficients, 1);
  }
  EXPECT_EQ(lines(test::readFile(target)).front(), " *ResultCoeffStart");

  // A stop in the middle (unresolvable links stop the model build) leaves
  // the complete file in place and no temporary file behind.
  const std::string complete = test::readFile(target);
  job->settings.model.linkTarget(1, 1, 1) = 1;
  job->settings.model.linkTarget(1, 1, 2) = 1;
  job->settings.model.linkFactor(1, 1) = 1.0;
  test::RecordCapture capture;
  int status = 0;
  try {
    WRITEJOBRESULTS(job->context, 2, job->coefficients, 1);
  } catch (const StopRequest& stop) {
    status = stop.status;
  }
  EXPECT_EQ(status, 30001);
  EXPECT_EQ(test::readFile(target), complete);
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"results.txt"});
  for (const std::string& line : capture.lines()) EXPECT_NE(line, " *JobDone");
}

// Sample tables shorter than the sample count would give results without
// the samples' curves: an internal failure that stops the run, the old
// results whole and no temporary file left.
TEST(WriteJobResults, TablesShorterThanTheSamplesStopWithTheOldFileWhole) {
  test::TempDir dir;
  const std::filesystem::path target = dir.write("results.txt", "old results\n");
  auto job = oneMineral();
  job->settings.control.OUTPUT_RESULTS = target.string();
  job->setSamples({{2.5, 1.0}});
  job->arrays.NNCSAMPLES += 2;
  test::RecordCapture capture;
  EXPECT_THROW(WRITEJOBRESULTS(job->context, 2, job->coefficients, 1), std::logic_error);
  EXPECT_EQ(test::readFile(target), "old results\n");
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"results.txt"});
  EXPECT_TRUE(capture.lines().empty());
}

TEST(WriteJobResults, AFileThatCannotBeCreatedIsReported) {
  test::TempDir dir;
  auto job = oneMineral();
  const std::string name = (dir.path() / "no-such-dir" / "r").string();
  job->settings.control.OUTPUT_RESULTS = name;
  job->setSamples({{2.5, 1.0}});
  {
    test::RecordCapture capture;
    WRITEJOBRESULTS(job->context, 2, job->coefficients, 1);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{" *** TX4 Warning: Unable to create results file: " + name});
  }
  job->settings.control.CONTROL_WRITE_TO_STDOUT = false;
  test::RecordCapture capture;
  WRITEJOBRESULTS(job->context, 2, job->coefficients, 1);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-such-dir"));
}

TEST(MineralHistogram, WritesNothing) {
  auto job = oneMineral();
  test::RecordCapture capture;
  WRITEMINERALHISTOGRAM(job->context);
  job->settings.control.CONTROL_WRITE_TO_STDOUT = false;
  WRITEMINERALHISTOGRAM(job->context);
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace tx4
