// The per-sample metrics: the standard metric on the per-row violation
// table, the version-343 metric on the penalty table, and the ramps.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "EvaluationFixture.h"
#include "evaluation/RockBounds.h"
#include "evaluation/SampleMetric.h"

namespace tx4 {
namespace {

using test::EvaluationJob;
using test::kNaN;
using test::RowSpec;

// One sample of a job, with arrays the test fills.
struct Sample {
  std::vector<double> xraw, xnrm, bobs, braw, bslv, tols;
  double rpq[6] = {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
  double rock[NUMROCKPARMS] = {};
  SolvedSample solved() const {
    return {1, xraw.data(), xnrm.data(), bobs.data(), braw.data(), bslv.data(), tols.data(), rpq, 0.0};
  }
};

SampleMetricResult standard(const EvaluationJob& job, Sample& s) {
  const CandidateView view = describeCandidate(job.settings, job.arrays, 1);
  return COMPUTESAMPLEMETRIC(view, s.solved(), s.rock);
}

SampleMetricResult v343(const EvaluationJob& job, Sample& s) {
  const CandidateView view = describeCandidate(job.settings, job.arrays, 1);
  return COMPUTESAMPLEMETRICV343(view, s.solved(), s.rock);
}

// One row of relation `relation` with a set-t threshold and coefficient.
std::unique_ptr<EvaluationJob> oneRow(std::int32_t relation, int set, double thr, double val, bool inError = true) {
  auto job = std::make_unique<EvaluationJob>(std::vector<RowSpec>{{{1.0}, relation, 1.0, inError}});
  job->settings.penalties.rowViolation(1, 1, set) = thr;
  job->settings.penalties.rowViolation(1, 2, set) = val;
  job->settings.metric.METRIC_BASE_ERROR_COEFF = 1.0;
  job->settings.metric.METRIC_PENALTY_COEFF = 1.0;
  return job;
}

Sample oneRowSample(double observed, double raw, double final, double tolerance) {
  return {{0.0}, {0.0}, {observed}, {raw}, {final}, {tolerance}};
}

TEST(StandardMetric, RawAndFinalPasses) {
  struct Case {
    const char* name;
    std::int32_t relation;
    int set;
    double thr, val, observed, raw, final, tolerance;
    double penalty, error;
  };
  const std::vector<Case> cases = {
      // Set 1 on the raw solution, thr in tolerances.
      {"raw breach of 2 thr", 1, 1, 0.5, 4.0, 3.0, 2.0, 3.0, 1.0, 4.0, 0.0},
      {"raw breach of thr/2", 1, 1, 2.0, 4.0, 3.0, 2.0, 3.0, 1.0, 2.0, 0.0},
      {"raw within the relation", 1, 1, 1.0, 4.0, 3.0, 5.0, 3.0, 1.0, 0.0, 0.0},
      {"raw equality either way", 0, 1, 1.0, 4.0, 3.0, 5.0, 3.0, 1.0, 4.0, 0.0},
      {"raw threshold 0", 1, 1, 0.0, 4.0, 3.0, 0.0, 3.0, 1.0, 0.0, 0.0},
      {"raw tolerance 1e-8", 1, 1, 1.0, 4.0, 3.0, 0.0, 3.0, 1e-8, 0.0, 0.0},
      // Set 2 on the final solution, and the error.
      {"final breach thr", -1, 2, 2.0, 4.0, 3.0, 3.0, 5.0, 1.0, 4.0, 2.0},
      {"final breach 3 thr", -1, 2, 1.0, 4.0, 3.0, 3.0, 6.0, 1.0, 4.0, 3.0},
      {"final breach thr/2", -1, 2, 2.0, 4.0, 3.0, 3.0, 4.0, 1.0, 2.0, 1.0},
      {"final threshold 0 still counts", -1, 2, 0.0, 4.0, 3.0, 3.0, 5.0, 1.0, 0.0, 2.0},
      {"final kept relation", -1, 2, 1.0, 4.0, 3.0, 3.0, 1.0, 1.0, 0.0, 0.0},
      {"final tolerance 1e-8 left out", 0, 2, 1.0, 4.0, 3.0, 3.0, 5.0, 1e-8, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    auto job = oneRow(c.relation, c.set, c.thr, c.val);
    Sample s = oneRowSample(c.observed, c.raw, c.final, c.tolerance);
    const SampleMetricResult m = standard(*job, s);
    EXPECT_DOUBLE_EQ(m.penalty, c.penalty) << c.name;
    EXPECT_DOUBLE_EQ(m.error, c.error) << c.name;
    EXPECT_DOUBLE_EQ(m.metric, c.error + c.penalty) << c.name;
    EXPECT_EQ(m.flag, c.penalty > 0.0 ? 1.0 : 0.0) << c.name;
  }
}

TEST(StandardMetric, BonusWithinOneTolerance) {
  for (auto [misfit, error] : std::vector<std::pair<double, double>>{{0.5, 0.25}, {2.0, 2.0}, {1.0, 1.0}}) {
    auto job = oneRow(0, 2, 0.0, 0.0);
    job->settings.metric.METRIC_BONUS_WITHIN_1_TOL = 1;
    Sample s = oneRowSample(3.0, 0.0, 3.0 + misfit, 1.0);
    EXPECT_DOUBLE_EQ(standard(*job, s).error, error) << misfit;
  }
}

TEST(StandardMetric, NotANumberAndFlagRules) {
  // A missing observation passes through max(0, u) and min(1, v / thr).
  auto job = oneRow(0, 2, 1.0, 4.0);
  job->settings.metric.METRIC_FLAG_NO_PENALTY_COEFF = 10.0;
  job->settings.metric.METRIC_FLAG_PENALTY_COEFF = 100.0;
  Sample s = oneRowSample(kNaN, 0.0, 3.0, 1.0);
  SampleMetricResult m = standard(*job, s);
  EXPECT_TRUE(std::isnan(m.penalty));
  EXPECT_TRUE(std::isnan(m.error));
  EXPECT_TRUE(std::isnan(m.metric));
  EXPECT_EQ(m.flag, 0.0);
  // In the raw pass it adds nothing.
  auto raw = oneRow(1, 1, 1.0, 4.0);
  s = oneRowSample(kNaN, 0.0, 3.0, 1.0);
  s.bslv[0] = s.bobs[0] = 3.0;
  s.bobs[0] = kNaN;
  EXPECT_TRUE(std::isnan(standard(*raw, s).error));
  EXPECT_DOUBLE_EQ(raw->settings.penalties.rowViolation(1, 1, 1), 1.0);
  // A tiny positive penalty already selects the flag coefficient.
  auto tiny = oneRow(-1, 2, 1.0, 1e-20);
  tiny->settings.metric.METRIC_FLAG_PENALTY_COEFF = 100.0;
  s = oneRowSample(3.0, 3.0, 5.0, 1.0);
  m = standard(*tiny, s);
  EXPECT_EQ(m.flag, 1.0);
  EXPECT_NEAR(m.metric, 102.0, 1e-12);
  // No rows: metric FNP; default coefficients: metric 0.
  job->settings.model.NNCMDLROWS = 0;
  m = standard(*job, s);
  EXPECT_EQ(m.metric, 10.0);
  EXPECT_EQ(m.flag, 0.0);
  auto plain = std::make_unique<EvaluationJob>(std::vector<RowSpec>{{{1.0}, 0, 1.0, true}});
  s = oneRowSample(3.0, 0.0, 9.0, 1.0);
  EXPECT_EQ(standard(*plain, s).metric, 0.0);
}

TEST(StandardMetric, ObservedModuliOnlyWhereAvailable) {
  auto job = oneRow(0, 2, 0.0, 0.0);
  Sample s = oneRowSample(1.0, 1.0, 1.0, 1.0);
  s.rpq[3] = 95.4, s.rpq[4] = 38.8, s.rpq[5] = 42.4;
  standard(*job, s);
  for (double v : s.rock) EXPECT_TRUE(std::isnan(v));
  job->settings.model.IICSPCLCRVS[KIND_DENSITY - 1] = 1;
  job->settings.statics.IICSTCDATACOLS[KIND_COMPRESSIONAL_SLOWNESS - 1] = 1;
  standard(*job, s);
  EXPECT_EQ(s.rock[ROCKPARM_OBSERVED_M - 1], 95.4);
  EXPECT_TRUE(std::isnan(s.rock[ROCKPARM_OBSERVED_MU - 1]));
  EXPECT_TRUE(std::isnan(s.rock[ROCKPARM_OBSERVED_K - 1]));
  job->settings.model.IICSPCLCRVS[KIND_SHEAR_SLOWNESS - 1] = 1;
  standard(*job, s);
  EXPECT_EQ(s.rock[ROCKPARM_OBSERVED_MU - 1], 42.4);
  EXPECT_EQ(s.rock[ROCKPARM_OBSERVED_K - 1], 38.8);
  for (int k : {1, 3, 4, 5, 6, 8, 9, 10, 11, 13, 14}) EXPECT_TRUE(std::isnan(s.rock[k - 1])) << k;
}

TEST(Metrics, BothCombinationsAreAlgebraicallyEqual) {
  // (BP e + P) p + BE e  and  (BP p + BE) e + P p, plus the flag constant.
  std::mt19937_64 engine(5);
  std::uniform_real_distribution<double> u(0.1, 10.0);
  for (int trial = 0; trial < 200; ++trial) {
    auto job = oneRow(-1, 2, 1.0, u(engine));
    MetricSettings& m = job->settings.metric;
    m.METRIC_BASE_ERROR_COEFF = u(engine), m.METRIC_PENALTY_COEFF = u(engine);
    m.METRIC_BASE_TIMES_PENALTY_COEFF = u(engine), m.METRIC_FLAG_PENALTY_COEFF = u(engine);
    job->settings.penalties.IICMTPNLTYUSE[7] = 1;  // inequality entry 8
    job->settings.penalties.DDCMTPNLTYTHRSH[7] = 0.0;
    job->settings.penalties.DDCMTPNLTYVAL[7] = job->settings.penalties.rowViolation(1, 2, 2);
    const double excess = 1.0 + u(engine);  // beyond the set-2 threshold of 1
    Sample s = oneRowSample(3.0, 3.0, 3.0 + excess, 1.0);
    const SampleMetricResult a = standard(*job, s), b = v343(*job, s);
    ASSERT_DOUBLE_EQ(a.error, b.error);
    ASSERT_DOUBLE_EQ(a.penalty, b.penalty);
    EXPECT_NEAR(a.metric, b.metric, 1e-12 * std::fabs(a.metric));
  }
}

TEST(PenaltyRamp, EdgeCases) {
  struct Case { double start, T, v; bool interpolate; double result; };
  const std::vector<Case> cases = {
      {0.9, 1.0, 0.95, false, 0.0}, {0.9, 1.0, 1.0, false, 8.0}, {0.9, 1.0, 1.2, false, 8.0},
      {0.9, 1.0, 0.9, false, 0.0},  {0.9, 1.0, 0.95, true, 4.0}, {0.9, 1.0, 0.92, true, 1.6},
      {0.0, -0.02, 0.0, true, 0.0}, {0.0, -0.02, -0.01, true, 4.0}, {0.0, -0.02, -0.02, true, 8.0},
      {0.0, -0.02, -0.03, true, 8.0}, {0.0, -0.02, -0.01, false, 0.0},
      {0.0, 0.0, 5.0, false, 8.0},  {0.0, 0.0, -5.0, true, 8.0},
      // Not a number fails every comparison and lands on the ramp at f = 1.
      {0.9, 1.0, kNaN, true, 8.0},  {0.9, 1.0, kNaN, false, 0.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(PENALTYRAMP(0.0, 8.0, c.start, c.T, c.v, c.interpolate), c.result, 1e-12)
        << c.start << " " << c.T << " " << c.v << " " << c.interpolate;
  EXPECT_DOUBLE_EQ(PENALTYRAMPFROMZERO(0.0, 8.0, -0.02, -0.01, true), 4.0);
  // A start within 1e-5 of T moves to 0.99 T.
  EXPECT_NEAR(PENALTYRAMP(0.0, 8.0, 1.000001, 1.0, 0.995, true), 4.0, 1e-9);
}

// Two minerals, the first solid, one inequality row, penalty entries 1..4,
// 8 and 9 with values 1, 2, 4, 8, 128, 256.
std::unique_ptr<EvaluationJob> v343Job() {
  auto job = std::make_unique<EvaluationJob>(
      std::vector<RowSpec>{{{1.0, 2.0}, -1, 1.0, false}, {{0.0, 0.0}, 1, 1.0, false}, {{1.0, 1.0}, 0, 2.0, true}});
  job->settings.metric.METRIC_COMPUTE_VERSION = 343;
  job->settings.model.IICSOLIDS[0] = 1;
  PenaltyTable& p = job->settings.penalties;
  for (int e : {1, 2, 3, 4, 8, 9}) {
    p.IICMTPNLTYUSE[e - 1] = 1;
    p.DDCMTPNLTYVAL[e - 1] = std::ldexp(1.0, e - 1);
  }
  p.DDCMTPNLTYTHRSH[0] = -0.01, p.DDCMTPNLTYTHRSH[1] = -0.5;
  p.DDCMTPNLTYTHRSH[2] = 1.0, p.DDCMTPNLTYTHRSH[3] = 2.0;
  p.DDCMTPNLTYTHRSH[7] = 1.0, p.DDCMTPNLTYTHRSH[8] = 3.0;
  return job;
}

Sample v343Sample(std::vector<double> xraw, std::vector<double> xnrm) {
  // Row 1 modelled 2 against 2, row 2 (all-zero, >=) far off, row 3 exact.
  return {std::move(xraw), std::move(xnrm), {2.0, 100.0, 1.0}, {0, 0, 0}, {2.0, 0.0, 1.0}, {1.0, 1.0, 2.0}};
}

TEST(MetricV343, FractionAndLiquidPenalties) {
  struct Case { const char* name; double x1raw, x2raw, x1final; bool interpolate; double penalty; };
  const std::vector<Case> cases = {
      {"fraction at T1", -0.01, 0.5, 0.7, false, 1.0},
      {"fraction above T1", -0.005, 0.5, 0.7, false, 0.0},
      {"fraction ramped", -0.005, 0.5, 0.7, true, 0.5 + 0.02},  // both entries ramp from 0
      {"fraction 0 ramped", 0.0, 0.5, 0.7, true, 0.0},
      {"below both", -0.6, 0.5, 0.7, false, 3.0},
      {"liquid at 0.98 T3", 0.5, 0.5, 0.02, true, 0.0},
      {"liquid at 0.99 T3", 0.5, 0.5, 0.01, true, 2.0},
      {"liquid at 0.99 T3 no ramp", 0.5, 0.5, 0.01, false, 0.0},
  };
  for (const Case& c : cases) {
    auto job = v343Job();
    job->settings.metric.METRIC_INTERPOLATE_PENALTIES = c.interpolate;
    Sample s = v343Sample({c.x1raw, c.x2raw}, {c.x1final, 1.0 - c.x1final});
    EXPECT_NEAR(v343(*job, s).penalty, c.penalty, 1e-12) << c.name;
  }
  // No solid column: the liquid fraction is 1; T3 = 0.4 adds V3.
  auto job = v343Job();
  job->settings.model.IICSOLIDS.fill(0);
  job->settings.penalties.DDCMTPNLTYTHRSH[2] = 0.4;
  Sample s = v343Sample({0.5, 0.5}, {0.5, 0.5});
  EXPECT_DOUBLE_EQ(v343(*job, s).penalty, 4.0);
}

TEST(MetricV343, InequalityRowsInTolerances) {
  struct Case { const char* name; double modelled; bool interpolate; double penalty; };
  // Row 1: relation <=, observed 2, tolerance 1; T8 = 1, T9 = 3 tolerances.
  const std::vector<Case> cases = {
      {"kept", 1.5, false, 0.0},         {"within T8", 2.5, false, 0.0},  {"beyond T8", 3.5, false, 128.0},
      {"beyond T9", 5.5, false, 384.0},  {"ramped", 2.5, true, 64.0 + 256.0 / 6.0},
  };
  for (const Case& c : cases) {
    auto job = v343Job();
    job->settings.metric.METRIC_INTERPOLATE_PENALTIES = c.interpolate;
    Sample s = v343Sample({0.5, 0.5}, {0.5, 0.5});
    s.bslv[0] = c.modelled;
    EXPECT_NEAR(v343(*job, s).penalty, c.penalty, 1e-12) << c.name;
  }
  // A row that does not depend on the fractions (row 2) and a row with a
  // missing value are never penalised.
  auto job = v343Job();
  Sample s = v343Sample({0.5, 0.5}, {0.5, 0.5});
  s.bslv[0] = kNaN;
  EXPECT_EQ(v343(*job, s).penalty, 0.0);
}

TEST(MetricV343, ErrorAndFlag) {
  auto job = v343Job();
  job->settings.metric.METRIC_BASE_ERROR_COEFF = 1.0;
  job->settings.metric.METRIC_FLAG_PENALTY_COEFF = 100.0;
  job->settings.metric.METRIC_FLAG_NO_PENALTY_COEFF = 10.0;
  Sample s = v343Sample({0.5, 0.5}, {0.5, 0.5});
  s.bslv[2] = 4.0;  // equality row, tolerance 2: error 1.5
  SampleMetricResult m = v343(*job, s);
  EXPECT_DOUBLE_EQ(m.error, 1.5);
  EXPECT_DOUBLE_EQ(m.metric, 10.0 + 1.5);
  EXPECT_EQ(m.flag, 0.0);
  // Tolerance 0: the misfit in the row's own units; bonus squares within 1.
  s.tols[2] = 0.0;
  EXPECT_DOUBLE_EQ(v343(*job, s).error, 3.0);
  job->settings.metric.METRIC_BONUS_WITHIN_1_TOL = 1;
  s.bslv[2] = 1.5;
  EXPECT_DOUBLE_EQ(v343(*job, s).error, 0.25);
  s.bslv[2] = 2.0;
  EXPECT_DOUBLE_EQ(v343(*job, s).error, 1.0);
  // A total of 1e-12 is no penalty; 1e-10 is.
  job->settings.penalties.DDCMTPNLTYVAL[0] = 1e-12;
  Sample f = v343Sample({-0.02, 0.5}, {0.5, 0.5});
  m = v343(*job, f);
  EXPECT_EQ(m.flag, 0.0);
  job->settings.penalties.DDCMTPNLTYVAL[0] = 1e-10;
  m = v343(*job, f);
  EXPECT_EQ(m.flag, 1.0);
}

}  // namespace
}  // namespace tx4
