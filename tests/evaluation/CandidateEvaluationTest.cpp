// The fitness of a candidate: model-level penalties, score, seismic
// additions and the "*Individual " record.
#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <string>
#include <string_view>

#include "EvaluationFixture.h"
#include "evaluation/CandidateEvaluation.h"
#include "evaluation/CpuEvaluation.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

using test::EvaluationJob;
using test::kNaN;
using test::RowSpec;

using test::fields;

TEST(Score, IndependentValues) {
  // 0.66741 x (log10(2.02e9) - log10(clamped a)).
  struct Case { double a, score; };
  for (const Case& c : {Case{100.0, 4.875664557482}, Case{2e9, 0.002884128076}, Case{3e9, 0.002884128076},
                        Case{2.1e-6, 9.999892177984}, Case{1e-9, 9.999892177984}, Case{-5.0, 9.999892177984}}) {
    EXPECT_NEAR(scoreOfMeanMetric(c.a), c.score, 1e-11) << c.a;
  }
  EXPECT_TRUE(std::isnan(scoreOfMeanMetric(kNaN)));
}

TEST(ComputeFitness, PenalisedMeanMetricAndSeismicAdditions) {
  EvaluationJob job({{{2.0}, 0, 1.0, true}});
  job.arrays.NNCSAMPLES = 12;
  job.arrays.NNCMTRCSAMPLES = 10;
  double sum = 1000.0, psum = 0.0, score = 0.0;
  EXPECT_DOUBLE_EQ(COMPUTEFITNESS(job.context, sum, psum, 1.0, score), 2e9 - 100.0);
  EXPECT_NEAR(score, 0.66741 * (9.305351369446624 - 2.0), 1e-12);
  sum = 3e10;
  EXPECT_DOUBLE_EQ(COMPUTEFITNESS(job.context, sum, psum, 1.0, score), -1e9);

  // Seismic modelling: both entries' thresholds lie above the correlation.
  PenaltyTable& p = job.settings.penalties;
  for (int e : {14, 15}) p.IICMTPNLTYUSE[e - 1] = 1;
  p.DDCMTPNLTYTHRSH[13] = 0.5, p.DDCMTPNLTYVAL[13] = 2.0, p.DDCMTPNLTYQUAL[13] = 7.0;
  p.DDCMTPNLTYTHRSH[14] = 0.4, p.DDCMTPNLTYVAL[14] = 3.0, p.DDCMTPNLTYQUAL[14] = 11.0;
  job.settings.seismic.SEISMIC_MODEL_AMPLITUDE = true;
  int modelled = 0;
  double correlation = 0.3;
  job.context.seismic.modelSeismic = [&] { ++modelled; };
  job.context.seismic.correlateSeismic = [&] { return correlation; };
  sum = 1000.0, psum = 1.0;
  COMPUTEFITNESS(job.context, sum, psum, 1.0, score);
  EXPECT_EQ(modelled, 1);
  EXPECT_DOUBLE_EQ(sum, 1000.0 + 12 * (2.0 + 3.0));
  EXPECT_DOUBLE_EQ(psum, 1.0 + 7.0 + 11.0);
  EXPECT_DOUBLE_EQ(job.settings.seismic.DDCBESTSEISCORR, 0.3);

  // Between the thresholds only entry 14 applies; a lower correlation does
  // not replace the best one.
  correlation = 0.45;
  sum = 0.0, psum = 0.0;
  COMPUTEFITNESS(job.context, sum, psum, 1.0, score);
  EXPECT_DOUBLE_EQ(sum, 24.0);
  EXPECT_DOUBLE_EQ(job.settings.seismic.DDCBESTSEISCORR, 0.45);
  correlation = 0.1;
  COMPUTEFITNESS(job.context, sum, psum, 1.0, score);
  EXPECT_DOUBLE_EQ(job.settings.seismic.DDCBESTSEISCORR, 0.45);

  // A correlation that is not a number lies below no threshold.
  correlation = kNaN;
  sum = 0.0;
  COMPUTEFITNESS(job.context, sum, psum, 1.0, score);
  EXPECT_DOUBLE_EQ(sum, 0.0);

  // Without the services the seismic step is left out.
  job.context.seismic = {};
  sum = 0.0;
  COMPUTEFITNESS(job.context, sum, psum, 1.0, score);
  EXPECT_DOUBLE_EQ(sum, 0.0);
}

TEST(CoefficientLimitPenalty, DistanceToTheNearerLimit) {
  EvaluationJob job({{{2.0, 3.0}, 0, 1.0, true}});
  ModelDefinition& m = job.settings.model;
  m.DDCPARMIN[0] = 0.0, m.DDCPARMAX[0] = 100.0;
  m.DDCPARMIN[1] = 7.0, m.DDCPARMAX[1] = 7.0005;  // too narrow to count
  PenaltyTable& p = job.settings.penalties;
  p.IICMTPNLTYUSE[9] = 1, p.DDCMTPNLTYTHRSH[9] = 5.0, p.DDCMTPNLTYVAL[9] = 2.0;
  struct Case { double p; bool interpolate; double multiplier; };
  const std::vector<Case> cases = {
      {4.0, false, 2.0}, {5.0, false, 1.0}, {96.0, false, 2.0}, {50.0, false, 1.0}, {kNaN, false, 1.0},
      {5.05, true, 1.5}, {5.1, true, 1.0}, {6.0, true, 1.0},    {3.0, true, 2.0},   {kNaN, true, 1.0},
  };
  for (const Case& c : cases) {
    job.settings.metric.METRIC_INTERPOLATE_PENALTIES = c.interpolate;
    double multiplier = 1.0;
    const std::vector<double> v = {c.p, 7.0};
    APPLYCOEFFICIENTLIMITPENALTY(2, v, multiplier, job.settings);
    EXPECT_NEAR(multiplier, c.multiplier, 1e-12) << c.p << " " << c.interpolate;
  }
  // Factors multiply over coefficients and entries; entry 11 ramps from 1.1 T.
  job.settings.metric.METRIC_INTERPOLATE_PENALTIES = false;
  m.DDCPARMIN[1] = 0.0, m.DDCPARMAX[1] = 10.0;
  p.IICMTPNLTYUSE[10] = 1, p.DDCMTPNLTYTHRSH[10] = 2.0, p.DDCMTPNLTYVAL[10] = 3.0;
  double multiplier = 1.0;
  APPLYCOEFFICIENTLIMITPENALTY(2, std::vector<double>{1.0, 9.9}, multiplier, job.settings);
  EXPECT_DOUBLE_EQ(multiplier, 2.0 * 3.0 * 2.0 * 3.0);
  // Coefficients beyond nparm are not looked at.
  multiplier = 1.0;
  APPLYCOEFFICIENTLIMITPENALTY(1, std::vector<double>{50.0, 9.9}, multiplier, job.settings);
  EXPECT_DOUBLE_EQ(multiplier, 1.0);
}

TEST(ModelMatrixPenalty, ConditionNumberInPowersOfTen) {
  EvaluationJob job({{{2.0}, 0, 1.0, true}});
  PenaltyTable& p = job.settings.penalties;
  p.IICMTPNLTYUSE[11] = 1, p.DDCMTPNLTYTHRSH[11] = 1.5, p.DDCMTPNLTYVAL[11] = 3.0;
  struct Case { double x; double threshold; bool interpolate; double multiplier; };
  const double ramp = 1.0 + 2.0 * (1.99 - 1.96) / 0.04;  // T = 2, start 0.98 T
  const std::vector<Case> cases = {
      {50.0, 1.5, false, 3.0},   {10.0, 1.5, false, 1.0},   {1e6, 1.5, false, 3.0},
      // x below 0.1 and not-a-number both count as 0.1 (L = -1).
      {0.01, -1.5, false, 3.0},  {kNaN, -1.5, false, 3.0},  {0.01, -0.5, false, 1.0},
      {std::pow(10.0, 1.99), 2.0, true, ramp}, {std::pow(10.0, 1.95), 2.0, true, 1.0}, {1e3, 2.0, true, 3.0},
  };
  for (const Case& c : cases) {
    p.DDCMTPNLTYTHRSH[11] = c.threshold;
    job.settings.metric.METRIC_INTERPOLATE_PENALTIES = c.interpolate;
    double multiplier = 1.0;
    APPLYMODELMATRIXPENALTY(c.x, multiplier, job.settings);
    EXPECT_NEAR(multiplier, c.multiplier, 1e-9) << c.x << " T " << c.threshold;
  }
  // Entry 13 ramps from 0.9 T and multiplies with entry 12.
  job.settings.metric.METRIC_INTERPOLATE_PENALTIES = false;
  p.DDCMTPNLTYTHRSH[11] = 1.5;
  p.IICMTPNLTYUSE[12] = 1, p.DDCMTPNLTYTHRSH[12] = 1.0, p.DDCMTPNLTYVAL[12] = 5.0;
  double multiplier = 1.0;
  APPLYMODELMATRIXPENALTY(50.0, multiplier, job.settings);
  EXPECT_DOUBLE_EQ(multiplier, 15.0);
}

TEST(IndividualRecord, ExactLayout) {
  EvaluationJob job({{{0.5, -1.0}, 0, 1.0, true}, {{1.0, 1.0}, 0, 0.0, false}});
  job.settings.model.NNCLOGROWS = 1;  // the second row is not a log row
  const std::vector<double> progress = {0.5, -1.0, 100.00005, kNaN, 1e12};
  const std::vector<double> fractions = {0.25, 1e18};
  const std::string line = individualRecordLine(3, 17, progress, fractions, job.settings, 1);
  const std::string expected = std::string("*Individual        3      17") +
                               "    0.50000000 " + "   -1.00000000 " + "    100.00005000 " +
                               "                 NaN " + "    1000000000000.00 " + "    0.25000000 " +
                               "******************** " + "    0.50000000 " + "   -1.00000000 " + " ";
  EXPECT_EQ(line, expected);
}

TEST(EvaluateModel, OneRecordPerIndividualAndTheFitness) {
  EvaluationJob job({{{2.0}, 0, 1.0, true}, {{1.0}, 0, 0.0, false}});
  job.settings.metric.METRIC_BASE_ERROR_COEFF = 1.0;
  job.setSamples({{2.5, 1.0}, {1.0, 1.0}, {2.0, 1.0}, {3.5, 1.0}});
  job.context.IICGENERATION = 4;
  std::vector<std::string> lines;
  double fitness = 0.0;
  {
    test::RecordCapture capture;
    fitness = EVALUATEMODEL(job.context, 2, job.coefficients, 9, 1);
    lines = capture.lines();
  }
  EXPECT_DOUBLE_EQ(fitness, 2e9 - 0.75);
  ASSERT_EQ(lines.size(), 1u);
  const std::vector<std::string> f = fields(lines[0]);
  ASSERT_EQ(f.size(), 3u + 5 + 1 + 2);  // tag, generation, individual, 5 values, fraction, two log rows
  EXPECT_EQ(lines[0].rfind("*Individual        4       9", 0), 0u);
  EXPECT_NEAR(std::stod(f[3]), 0.66741 * (9.305351369446624 - std::log10(0.75)), 1e-8);
  EXPECT_DOUBLE_EQ(std::stod(f[4]), 0.75);  // mean error
  EXPECT_DOUBLE_EQ(std::stod(f[5]), 0.0);   // mean penalty
  EXPECT_DOUBLE_EQ(std::stod(f[7]), 1.0);   // multiplier
  EXPECT_DOUBLE_EQ(std::stod(f[8]), 1.0);   // mean fraction
  EXPECT_EQ(f[9], "2.00000000");
  EXPECT_EQ(f[10], "1.00000000");

  // Without records the fitness is the same.
  job.settings.control.CONTROL_WRITE_TO_STDOUT = false;
  test::RecordCapture capture;
  EXPECT_DOUBLE_EQ(EVALUATEMODEL(job.context, 2, job.coefficients, 9, 1), fitness);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(EvaluateModel, SeismicModellingSeesTheSolvedSamples) {
  EvaluationJob job({{{2.0}, 0, 1.0, true}, {{1.0}, 0, 0.0, false}});
  job.settings.model.IICSPCLCRVS[KIND_DENSITY - 1] = 1;
  job.setSamples({{2.5, 1.0}, {1.0, 1.0}}, {}, {1, 0});
  job.enableSeismic();
  std::vector<double> densities;
  job.context.seismic.modelSeismic = [&] {
    for (int i = 1; i <= 2; ++i) densities.push_back(job.arrays.DDCSEISMODELD(i, 1));
  };
  job.context.seismic.correlateSeismic = [] { return 0.9; };
  test::RecordCapture capture;
  EVALUATEMODEL(job.context, 2, job.coefficients, 1, 1);
  // Uncounted samples are solved too while seismic modelling is on.
  EXPECT_EQ(densities, (std::vector<double>{2.0, 2.0}));
  EXPECT_DOUBLE_EQ(job.settings.seismic.DDCBESTSEISCORR, 0.9);
}

TEST(EvaluateModel, NoCountedSampleGivesNotANumberFitness) {
  EvaluationJob job({{{2.0}, 0, 1.0, true}, {{1.0}, 0, 0.0, false}});
  job.setSamples({{2.5, 1.0}}, {}, {0});
  test::RecordCapture capture;
  EXPECT_TRUE(std::isnan(EVALUATEMODEL(job.context, 2, job.coefficients, 1, 1)));
}

// A candidate whose sample loop cannot get its work arrays is never ranked:
// the evaluation stops (memory running out) and writes no "*Individual "
// record for it.
TEST(EvaluateModel, FailedSampleLoopAllocationStopsWithoutARecord) {
  EvaluationJob job({{{2.0}, 0, 1.0, true}, {{1.0}, 0, 0.0, false}});
  job.setSamples({{2.5, 1.0}, {1.0, 1.0}});
  job.settings.metric.METRIC_BASE_ERROR_COEFF = 1.0;
  test::RecordCapture capture;
  const double solved = EVALUATEMODEL(job.context, 2, job.coefficients, 1, 1);
  setAllocationRefusal([](std::string_view routine) { return routine == "SOLVEMODELCPU"; });
  EXPECT_THROW(EVALUATEMODEL(job.context, 2, job.coefficients, 2, 1), std::bad_alloc);
  setAllocationRefusal(nullptr);
  EXPECT_FALSE(std::isnan(solved));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(fields(capture.lines().at(0))[2], "1");
}

TEST(EvaluateModel, GpuPathRecombinesTheMeanMetric) {
  EvaluationJob job({{{2.0}, 0, 1.0, true}, {{1.0}, 0, 0.0, false}});
  job.setSamples({{2.5, 1.0}, {1.0, 1.0}});
  MetricSettings& m = job.settings.metric;
  m.METRIC_BASE_TIMES_PENALTY_COEFF = 2.0, m.METRIC_FLAG_PENALTY_COEFF = 3.0;
  m.METRIC_PENALTY_COEFF = 5.0, m.METRIC_BASE_ERROR_COEFF = 7.0, m.METRIC_FLAG_NO_PENALTY_COEFF = 11.0;
  job.settings.control.BBCCUDAINUSE = true;
  job.context.solveOnGpu = [](std::int32_t, std::int32_t, SolveStatistics& r) {
    r.setFromDevicePositional({0.1, 0.2, 0.3, 0.4, 10.0, 1.0});
    r.DDAVGFRACS.fill(1.0);
    return true;
  };
  test::RecordCapture capture;
  const double fitness = EVALUATEMODEL(job.context, 2, job.coefficients, 1, 1);
  // ((2 x 0.4 + (3 x 1 + 11 x 1) / 2) + 5 x 0.3) + 7 x 0.2, over 2 counted
  // samples of which 1 is penalised.
  EXPECT_NEAR(fitness, 2e9 - (((2.0 * 0.4 + (3.0 * 1.0 + 11.0 * 1.0) / 2.0) + 5.0 * 0.3) + 7.0 * 0.2), 1e-6);
  const std::vector<std::string> f = fields(capture.lines().at(0));
  EXPECT_DOUBLE_EQ(std::stod(f[4]), 0.2);  // mean error from r(2)
  EXPECT_DOUBLE_EQ(std::stod(f[5]), 0.3);  // mean penalty from r(3)
}

// The device's means, recombined, give the CPU's mean metric and so the
// CPU's fitness: here the device's means are the CPU's own, on a job with
// penalised and unpenalised samples, one sample outside the metric and
// every metric coefficient set.
TEST(EvaluateModel, GpuRecombinationOfTheCpusMeansIsTheCpusFitness) {
  EvaluationJob job({{{2.0, 1.0}, 0, 0.1, true}, {{1.0, 1.0}, 0, 0.05, true}, {{1.0, 0.0}, 1, 0.1, false}});
  job.setSamples({{2.0, 1.0, 0.2}, {1.4, 1.0, 0.9}, {1.7, 1.1, 0.5}, {1.2, 0.9, 0.0}}, {}, {1, 1, 0, 1});
  PenaltyTable& p = job.settings.penalties;
  p.rowViolation(3, 1, 2) = 0.5, p.rowViolation(3, 2, 2) = 4.0;  // row 3 in the final pass
  MetricSettings& m = job.settings.metric;
  m.METRIC_BASE_TIMES_PENALTY_COEFF = 2.0, m.METRIC_FLAG_PENALTY_COEFF = 3.0;
  m.METRIC_PENALTY_COEFF = 5.0, m.METRIC_BASE_ERROR_COEFF = 7.0, m.METRIC_FLAG_NO_PENALTY_COEFF = 11.0;
  test::RecordCapture capture;
  const auto n = std::int32_t(job.coefficients.size());
  job.build();
  SolveStatistics cpu;
  SOLVEMODELCPU(job.context, 1, 1, cpu);
  ASSERT_GT(cpu.penalisedSamples, 0.0);
  ASSERT_LT(cpu.penalisedSamples, 3.0);
  const double cpuFitness = EVALUATEMODEL(job.context, n, job.coefficients, 1, 1);
  job.settings.control.BBCCUDAINUSE = true;
  job.context.solveOnGpu = [&](std::int32_t, std::int32_t, SolveStatistics& r) {
    r.setFromDevicePositional(
        {0.0, cpu.meanError, cpu.meanPenalty, cpu.meanErrorPenalty, cpu.conditionNumber, cpu.penalisedSamples});
    r.DDAVGFRACS = cpu.DDAVGFRACS;
    return true;
  };
  const double gpuFitness = EVALUATEMODEL(job.context, n, job.coefficients, 1, 1);
  EXPECT_NEAR(gpuFitness, cpuFitness, 1e-9 * std::fabs(2e9 - cpuFitness));
  EXPECT_NE(gpuFitness, 2e9);
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], lines[0]) << "the same record";
}

// A hook that declines the candidate leaves it to the CPU path: the record
// is the CPU's, and the device stays in use.
TEST(EvaluateModel, ACandidateTheDeviceDeclinesIsEvaluatedOnTheCpu) {
  EvaluationJob job({{{2.0}, 0, 1.0, true}, {{1.0}, 0, 0.0, false}});
  job.setSamples({{2.5, 1.0}, {1.0, 1.0}});
  test::RecordCapture capture;
  const double cpuFitness = EVALUATEMODEL(job.context, 2, job.coefficients, 1, 1);
  job.settings.control.BBCCUDAINUSE = true;
  int calls = 0;
  job.context.solveOnGpu = [&calls](std::int32_t, std::int32_t, SolveStatistics& r) {
    ++calls;
    r.setFromDevicePositional({9.0, 9.0, 9.0, 9.0, 9.0, 9.0});
    return false;
  };
  EXPECT_EQ(EVALUATEMODEL(job.context, 2, job.coefficients, 1, 1), cpuFitness);
  EXPECT_EQ(EVALUATEMODEL(job.context, 2, job.coefficients, 1, 1), cpuFitness);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(job.settings.control.BBCCUDAINUSE);
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(lines[2], lines[0]);
}

}  // namespace
}  // namespace tx4
