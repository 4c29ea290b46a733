// The simulated GPU evaluation against the CPU evaluation (SOLVEMODELCPU) of
// the same prepared job and coefficient vector. On comparable jobs (every
// row soft, complete samples, a well-conditioned model, inequality rows
// clearly satisfied or clearly violated) the two agree on every sample's
// fractions and on the statistics both report. What the device cannot
// compute as the CPU does (hard rows, samples with missing values) keeps
// the job on the CPU. Whole jobs, run by the program and by the program on
// the simulated device, give the same records and results files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "evaluation/CpuEvaluation.h"
#include "evaluation/EvaluationFixture.h"
#include "evaluation/GpuAdapter.h"
#include "gpu/DeviceJobs.h"
#include "gpu/SimulatedGpu.h"
#include "gpu/SolveJob.h"
#include "job/JobArrayAllocation.h"
#include "job/WeightSets.h"

namespace tx4 {
namespace {

using test::EvaluationJob;
using test::RowSpec;

struct Outcome {
  SolveStatistics r;                      // the CPU's named values
  std::vector<double> fractions;          // per sample, nC (-1: none)
  std::vector<double> deviceStatistics;   // the device's six
  std::vector<double> deviceMeans;
  std::vector<double> deviceFractions;    // per sample, nC
  int devicePasses = 0;
  std::uint32_t deviceSamplesWithResult = 0;
};

// Weight sets as the preparation builds them.
void buildWeightSets(EvaluationJob& job) {
  JobArrays& a = job.arrays;
  JobArraySizes sizes;
  sizes.rows = job.R();
  const std::span<const double> model(job.settings.model.DDCMDLTOLS);
  const bool seismic = job.settings.seismic.SEISMIC_MODEL_AMPLITUDE;
  a.NNCWTSETS = GROUPSAMPLESBYTOLERANCES(a, sizes.rows, model, seismic);
  ASSERT_TRUE(ALLOCATEWEIGHTSETS(a, sizes));
  BUILDWEIGHTSETS(a, sizes.rows, model, seismic);
}

Outcome evaluateBoth(EvaluationJob& job) {
  Outcome o;
  buildWeightSets(job);
  SOLVEMODELCPU(job.context, 1, 1, o.r);
  const auto& state = slotState(job.context, 1);
  const int S = job.arrays.NNCSAMPLES, R = job.R(), nC = job.nC();
  const std::size_t stride = std::size_t(CONTRIBUTION_FRACTIONS + nC);
  for (int s = 0; s < S; ++s)
    for (int c = 0; c < nC; ++c) o.fractions.push_back(state.contributions[std::size_t(s) * stride + CONTRIBUTION_FRACTIONS + std::size_t(c)]);

  gpusim::configure(gpusim::oneGoodDevice());
  GpuBridge gpu;
  EXPECT_TRUE(gpu.PREPAREGPUONDEVICE(0, S, job.arrays.NNCWTSETS, R, nC));
  uploadJobToGpu(gpu, job.settings, job.arrays);
  std::vector<double> dense(std::size_t(R) * nC);
  for (int c = 0; c < nC; ++c)
    for (int r = 0; r < R; ++r) dense[std::size_t(c * R + r)] = job.settings.matrices.mdl(r + 1, c + 1, 1);
  const ModelMatrices& m = job.settings.matrices;
  o.deviceStatistics.assign(6, 0.0);
  o.deviceMeans.assign(std::size_t(nC), 0.0);
  EXPECT_EQ(gpu.SOLVEMATRIXONGPU(0, R, nC, dense, m.extreme(3, 1), m.extreme(8, 1), m.extreme(4, 1), m.extreme(9, 1),
                                 0, o.deviceStatistics, o.deviceMeans),
            0);
  o.devicePasses = gpu.host().lastSolvePasses();
  o.deviceSamplesWithResult = gpu.host().lastSolveStatus().samplesWithResult;
  o.deviceFractions.assign(std::size_t(S) * nC, 0.0);
  gpu.DOWNLOADFRACTIONSFROMGPU(0, nC, S, o.deviceFractions);
  gpu.RELEASEGPU();
  return o;
}

void expectRelative(double gpu, double cpu, const char* what) {
  EXPECT_LE(std::fabs(gpu - cpu), 1e-9 * std::max(1.0, std::fabs(cpu))) << what << ": " << gpu << " against " << cpu;
}

// Six minerals, five logs and the unit sum, all soft; with `inequalities`
// six fraction rows "fraction j at least 0" besides.
std::vector<RowSpec> softRows(bool inequalities) {
  std::vector<RowSpec> rows = test::petrophysicalRows();
  rows.back().tolerance = 0.01;
  if (inequalities)
    for (int j = 0; j < 6; ++j) {
      std::vector<double> unit(6, 0.0);
      unit[std::size_t(j)] = 1.0;
      rows.push_back(RowSpec{unit, 1, 0.01, false});
    }
  return rows;
}

// Samples of mixtures with the given fractions, each log disturbed by up to
// half its tolerance (a fixed pattern); fraction rows read 0.
std::vector<std::vector<double>> mixtureSamples(const std::vector<RowSpec>& rows,
                                                const std::vector<std::vector<double>>& mixtures, bool noise = true) {
  std::vector<std::vector<double>> samples;
  for (const auto& x : mixtures) {
    std::vector<double> values;
    for (const RowSpec& row : rows) {
      double b = 0.0;
      if (row.relation == 0) {
        for (std::size_t j = 0; j < x.size(); ++j) b += row.coefficients[j] * x[j];
        if (noise) b += 0.5 * row.tolerance * std::sin(1.0 + double(samples.size() * rows.size() + values.size()));
      }
      values.push_back(b);
    }
    samples.push_back(values);
  }
  return samples;
}

class CpuEquivalence : public test::SimulatedGpu {};

TEST_F(CpuEquivalence, ComparableJobsAgree) {
  struct Case {
    std::string name;
    bool inequalities;
    std::vector<std::vector<double>> mixtures;
    bool secondTolerances;  // every other sample with other tolerances
    bool doubleTruncate = false;
  };
  const std::vector<std::vector<double>> positive = {{0.3, 0.2, 0.1, 0.2, 0.15, 0.05},
                                                     {0.5, 0.1, 0.1, 0.1, 0.1, 0.1},
                                                     {0.1, 0.4, 0.2, 0.1, 0.1, 0.1},
                                                     {0.2, 0.2, 0.2, 0.2, 0.1, 0.1}};
  // Mixtures outside the simplex: one fraction clearly negative, so its
  // fraction row is violated and enforced at the second level.
  const std::vector<std::vector<double>> outside = {{0.5, 0.3, -0.2, 0.2, 0.1, 0.1},
                                                    {0.2, 0.3, 0.2, 0.2, 0.25, -0.15},
                                                    {0.3, 0.2, 0.1, 0.2, 0.15, 0.05}};
  const std::vector<std::vector<double>> beyondOne = {{1.3, -0.2, -0.1, 0.0, 0.0, 0.0},
                                                     {0.2, 1.2, 0.1, -0.3, -0.1, -0.1},
                                                     {0.3, 0.2, 0.1, 0.2, 0.15, 0.05}};
  for (const Case& c : {Case{"soft equality rows", false, positive, false},
                        Case{"two weight sets", false, positive, true},
                        Case{"satisfied inequality rows", true, positive, false},
                        Case{"violated inequality rows", true, outside, false},
                        // A least-squares fraction above 1 with negative ones:
                        // the clipped second truncation competes.
                        Case{"the clipped second truncation", false, beyondOne, false, true},
                        Case{"the clipped second truncation, inequality rows", true, beyondOne, false, true}}) {
    SCOPED_TRACE(c.name);
    const std::vector<RowSpec> rows = softRows(c.inequalities);
    EvaluationJob job(rows);
    job.settings.solver.SOLVER_DOUBLE_TRUNCATE_AND_SCALE = c.doubleTruncate;
    std::vector<std::vector<double>> tolerances;
    const auto samples = mixtureSamples(rows, c.mixtures);
    if (c.secondTolerances)
      for (std::size_t s = 0; s < samples.size(); ++s) {
        std::vector<double> t;
        for (const RowSpec& row : rows) t.push_back(row.tolerance * (s % 2 == 0 ? 1.0 : 2.0));
        tolerances.push_back(t);
      }
    job.setSamples(samples, tolerances);
    const Outcome o = evaluateBoth(job);
    ASSERT_EQ(o.fractions.size(), o.deviceFractions.size());
    for (std::size_t i = 0; i < o.fractions.size(); ++i)
      EXPECT_NEAR(o.deviceFractions[i], o.fractions[i], 1e-9) << "sample " << i / 6 << " column " << i % 6;
    expectRelative(o.deviceStatistics[1], o.r.meanError, "mean error");
    expectRelative(o.deviceStatistics[2], o.r.meanPenalty, "mean penalty");
    expectRelative(o.deviceStatistics[3], o.r.meanErrorPenalty, "mean error x penalty");
    expectRelative(o.deviceStatistics[5], o.r.penalisedSamples, "penalised samples");
    for (int j = 0; j < 6; ++j) expectRelative(o.deviceMeans[std::size_t(j)], o.r.DDAVGFRACS[std::size_t(j)], "mean fraction");
  }
}

const std::vector<std::vector<double>> kMixtures = {{0.3, 0.2, 0.1, 0.2, 0.15, 0.05},
                                                   {0.5, 0.1, 0.1, 0.1, 0.1, 0.1},
                                                   {0.1, 0.4, 0.2, 0.1, 0.1, 0.1}};

// What the device cannot compute as the CPU does keeps the job on the CPU:
// a hard row (tolerance 1e-7 or less), which the CPU enforces exactly and
// the device cannot weight, a log tolerance below 1e-4, whose weight
// magnifies the device's rounding, or a value that is not finite, which the
// CPU carries into its figures and the device leaves out, in a sample that
// counts. Samples outside the metric do not matter without seismic
// modelling; with it every sample does.
TEST_F(CpuEquivalence, SamplesTheDeviceCannotSolveAsTheCpuKeepTheJobOnTheCpu) {
  struct Case {
    const char* name;
    double value, tolerance;  // sample 2's third row
    std::int32_t metricFlag;  // sample 2's
    bool seismic;
    const char* warning;      // empty: the device takes the job
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::string hard = " *** TX4 Warning: GPU not used: a tolerance is 1e-7 or less (a hard row) or not "
                           "finite in sample            2";
  const std::string missing = " *** TX4 Warning: GPU not used: a value is missing or not finite in sample            2";
  const std::string nearHard =
      " *** TX4 Warning: GPU not used: a log tolerance is below 1e-4 (a weight above 1e4) in sample            2";
  const std::string outside =
      " *** TX4 Warning: GPU not used: seismic modelling with a sample outside the metric, sample            2";
  const std::vector<Case> cases = {
      {"complete", 0.5, 0.01, 1, false, ""},
      {"tolerance 0", 0.5, 0.0, 1, false, hard.c_str()},
      {"tolerance 1e-7", 0.5, 1e-7, 1, false, hard.c_str()},
      {"tolerance just above 1e-7", 0.5, 1.0000001e-7, 1, false, nearHard.c_str()},
      {"tolerance 1e-5", 0.5, 1e-5, 1, false, nearHard.c_str()},
      {"tolerance 3e-5", 0.5, 3e-5, 1, false, nearHard.c_str()},
      {"tolerance just below 1e-4", 0.5, 9.999999e-5, 1, false, nearHard.c_str()},
      {"tolerance 1e-4", 0.5, 1e-4, 1, false, ""},
      {"tolerance infinite", 0.5, inf, 1, false, hard.c_str()},
      {"tolerance not a number", 0.5, test::kNaN, 1, false, hard.c_str()},
      {"value not a number", test::kNaN, 0.01, 1, false, missing.c_str()},
      {"value infinite", -inf, 0.01, 1, false, missing.c_str()},
      {"hard row outside the metric", 0.5, 0.0, 0, false, ""},
      {"missing value outside the metric", test::kNaN, 0.01, 0, false, ""},
      {"seismic, every sample counted", 0.5, 0.01, 1, true, ""},
      {"seismic, a sample outside the metric", 0.5, 0.01, 0, true, outside.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RowSpec> rows = softRows(false);
    EvaluationJob job(rows);
    auto samples = mixtureSamples(rows, kMixtures);
    samples[1][2] = c.value;
    std::vector<std::vector<double>> tolerances(samples.size());
    for (auto& t : tolerances)
      for (const RowSpec& row : rows) t.push_back(row.tolerance);
    tolerances[1][2] = c.tolerance;
    job.setSamples(samples, tolerances, {1, c.metricFlag, 1});
    job.settings.seismic.SEISMIC_MODEL_AMPLITUDE = c.seismic;
    buildWeightSets(job);
    gpusim::configure(gpusim::oneGoodDevice());
    GpuBridge gpu;
    ASSERT_TRUE(gpu.PREPAREGPUONDEVICE(0, job.arrays.NNCSAMPLES, job.arrays.NNCWTSETS, job.R(), job.nC()));
    test::RecordCapture capture;
    EXPECT_EQ(acceptJobOnGpu(gpu, job.settings, job.arrays), std::string(c.warning).empty());
    const std::vector<std::string> expected =
        std::string(c.warning).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning};
    EXPECT_EQ(capture.lines(), expected);
    EXPECT_EQ(gpu.BBCCUDAREADY, expected.empty()) << "a refused job releases the device";
    job.settings.control.CONTROL_WRITE_TO_STDOUT = false;
    EXPECT_EQ(acceptJobOnGpu(gpu, job.settings, job.arrays), expected.empty());
    EXPECT_TRUE(capture.lines().size() == expected.size()) << "no warning while records are off";
    gpu.RELEASEGPU();
    expectNothingLive();
  }
}

// Settings under which the device cannot give the CPU's figures keep the
// job on the CPU: a model row without a tolerance (the CPU's solver holds it
// exactly whatever the samples' tolerances), a Hashin-Shtrikman bound of M
// (the device has no terms for it), the rock bounds of metric 343 (the
// device has no mineral moduli for them). A penalised inequality row under
// the standard metric while the flag coefficients differ leaves the job to
// the device: a solution that meets the row exactly (so that whether the
// sample is penalised follows the last bits of the CPU's fractions) sends
// only its candidate to the CPU.
TEST_F(CpuEquivalence, SettingsTheDeviceCannotFollowKeepTheJobOnTheCpu) {
  struct Case {
    const char* name;
    std::function<void(OptimisationSettings&, int unitRow)> edit;
    const char* warning;  // empty: the device takes the job
  };
  const std::vector<Case> cases = {
      {"as made", [](OptimisationSettings&, int) {}, ""},
      {"a model tolerance of 0", [](OptimisationSettings& s, int) { s.model.DDCMDLTOLS[2] = 0.0; },
       " *** TX4 Warning: GPU not used: a model tolerance is 1e-7 or less (a hard row) or not finite in row "
       "           3"},
      {"the upper Hashin-Shtrikman bound of M",
       [](OptimisationSettings& s, int) {
         s.model.SYCO[9] = 2;
         s.penalties.IICMTPNLTYUSE[20] = 1;
       },
       " *** TX4 Warning: GPU not used: a Hashin-Shtrikman bound of M is in use, penalty entry           21"},
      {"its entry not in use", [](OptimisationSettings& s, int) { s.model.SYCO[9] = 2; }, ""},
      {"metric 343 with the solids bound",
       [](OptimisationSettings& s, int) {
         s.metric.METRIC_COMPUTE_VERSION = 343;
         s.model.NNCSYNTHROWS = 1;
         s.penalties.IICMTPNLTYUSE[6] = 1;
       },
       " *** TX4 Warning: GPU not used: metric 343 with a rock-bound penalty, penalty entry            7"},
      {"the standard metric with the solids bound",
       [](OptimisationSettings& s, int) {
         s.model.NNCSYNTHROWS = 1;
         s.penalties.IICMTPNLTYUSE[6] = 1;
       },
       ""},
      {"a penalised inequality row with flag coefficients",
       [](OptimisationSettings& s, int unitRow) {
         s.metric.METRIC_FLAG_PENALTY_COEFF = 1.0;
         s.model.IICROWRELN[std::size_t(unitRow - 1)] = 1;
         s.penalties.rowViolation(unitRow, 1, 2) = 1.0;
         s.penalties.rowViolation(unitRow, 2, 2) = 2.0;
       },
       ""},
      {"the same with equal flag coefficients",
       [](OptimisationSettings& s, int unitRow) {
         s.metric.METRIC_FLAG_PENALTY_COEFF = s.metric.METRIC_FLAG_NO_PENALTY_COEFF = 0.5;
         s.model.IICROWRELN[std::size_t(unitRow - 1)] = 1;
         s.penalties.rowViolation(unitRow, 1, 2) = 1.0;
         s.penalties.rowViolation(unitRow, 2, 2) = 2.0;
       },
       ""},
      {"the same on the raw fractions",
       [](OptimisationSettings& s, int unitRow) {
         s.metric.METRIC_FLAG_PENALTY_COEFF = 1.0;
         s.model.IICROWRELN[std::size_t(unitRow - 1)] = 1;
         s.penalties.rowViolation(unitRow, 1, 1) = 10.0;
         s.penalties.rowViolation(unitRow, 2, 1) = 2.0;
       },
       ""},
      {"the same under metric 343",
       [](OptimisationSettings& s, int unitRow) {
         s.metric.METRIC_COMPUTE_VERSION = 343;
         s.metric.METRIC_FLAG_PENALTY_COEFF = 1.0;
         s.model.IICROWRELN[std::size_t(unitRow - 1)] = 1;
         s.penalties.rowViolation(unitRow, 1, 2) = 1.0;
         s.penalties.rowViolation(unitRow, 2, 2) = 2.0;
       },
       ""},
      // The CPU subtracts a negative value from the sample's penalty; the
      // device's sums hold nothing below 0.
      {"metric 343 with a negative fraction penalty",
       [](OptimisationSettings& s, int) {
         s.metric.METRIC_COMPUTE_VERSION = 343;
         s.penalties.IICMTPNLTYUSE[0] = 1;
         s.penalties.DDCMTPNLTYVAL[0] = -1.0;
       },
       " *** TX4 Warning: GPU not used: a sample penalty's value is negative, PENALTY_SAMPLE_FRACTION_MILD"},
      {"the same value not in use", [](OptimisationSettings& s, int) {
         s.metric.METRIC_COMPUTE_VERSION = 343;
         s.penalties.DDCMTPNLTYVAL[0] = -1.0;
       },
       ""},
      {"a row's negative penalty value, standard metric",
       [](OptimisationSettings& s, int unitRow) {
         s.model.IICROWRELN[std::size_t(unitRow - 1)] = 1;
         s.penalties.rowViolation(unitRow, 1, 2) = 1.0;
         s.penalties.rowViolation(unitRow, 2, 2) = -0.5;
       },
       " *** TX4 Warning: GPU not used: the sample penalty values of a row add to a negative value, row            "
       "6"},
      {"a penalised equality row with flag coefficients",
       [](OptimisationSettings& s, int unitRow) {
         s.metric.METRIC_FLAG_NO_PENALTY_COEFF = 1.0;
         s.penalties.rowViolation(unitRow, 1, 2) = 1.0;
         s.penalties.rowViolation(unitRow, 2, 2) = 2.0;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RowSpec> rows = softRows(false);
    EvaluationJob job(rows);
    job.setSamples(mixtureSamples(rows, kMixtures));
    buildWeightSets(job);
    c.edit(job.settings, int(rows.size()));
    gpusim::configure(gpusim::oneGoodDevice());
    GpuBridge gpu;
    ASSERT_TRUE(gpu.PREPAREGPUONDEVICE(0, job.arrays.NNCSAMPLES, job.arrays.NNCWTSETS, job.R(), job.nC()));
    test::RecordCapture capture;
    const bool taken = std::string(c.warning).empty();
    EXPECT_EQ(acceptJobOnGpu(gpu, job.settings, job.arrays), taken);
    EXPECT_EQ(capture.lines(), taken ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    gpu.RELEASEGPU();
  }
}

// A coefficient limit that is not finite leaves the job to the device: a
// candidate whose matrix is not finite, or holds a huge value, goes to the
// CPU on its own.
TEST_F(CpuEquivalence, ALimitThatIsNotFiniteLeavesTheJobToTheDevice) {
  for (const double limit : {test::kNaN, std::numeric_limits<double>::infinity(), 1e300}) {
    SCOPED_TRACE(limit);
    EvaluationJob job(softRows(false));
    job.setSamples(mixtureSamples(softRows(false), kMixtures));
    buildWeightSets(job);
    job.settings.model.DDCPARMAX[4] = limit;
    gpusim::configure(gpusim::oneGoodDevice());
    GpuBridge gpu;
    ASSERT_TRUE(gpu.PREPAREGPUONDEVICE(0, job.arrays.NNCSAMPLES, job.arrays.NNCWTSETS, job.R(), job.nC()));
    test::RecordCapture capture;
    EXPECT_TRUE(acceptJobOnGpu(gpu, job.settings, job.arrays));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{});
    gpu.RELEASEGPU();
  }
}

// The device tests a violation as the CPU's search does: the row's value
// under the least-squares fractions against the sample's, unweighted, by a
// margin of 1e-7. Oil at -1e-9 or +1e-9 in an exactly consistent sample
// violates its fraction row by less than the margin: one level on both. At
// -1e-6 the row is violated and enforced on both. Either way the fractions
// and figures are the CPU's.
TEST_F(CpuEquivalence, ViolationsAreTestedWithTheCpusMargin) {
  const std::vector<RowSpec> rows = softRows(true);
  for (const double oil : {-1e-9, 1e-9, -1e-6}) {
    SCOPED_TRACE(oil);
    EvaluationJob job(rows);
    job.setSamples(mixtureSamples(rows, {{0.3, 0.2, 0.1, 0.2, 0.2 - oil, oil}}, false));
    const Outcome o = evaluateBoth(job);
    EXPECT_EQ(o.devicePasses, oil <= -1e-7 ? 2 : 1);
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(o.deviceFractions[std::size_t(j)], o.fractions[std::size_t(j)], 1e-12);
    expectRelative(o.deviceStatistics[1], o.r.meanError, "mean error");
    expectRelative(o.deviceStatistics[2], o.r.meanPenalty, "mean penalty");
  }
}

// A search that needs more active-row sets than a sample's candidate list
// holds (24): five fractions clearly negative, every level searched (no
// first-valid stop) down to level 4, 1 + 5 + 10 + 10 sets. The device drops
// that sample's result, so the candidate goes to the CPU. Down to level 2
// (1 + 5 sets) the device keeps the sample and gives the CPU's fractions.
TEST_F(CpuEquivalence, ASearchBeyondTheCandidateListLeavesTheSampleWithoutAResult) {
  const std::vector<RowSpec> rows = softRows(true);
  for (const int levels : {4, 2}) {
    SCOPED_TRACE(levels);
    EvaluationJob job(rows);
    job.settings.solver.SOLVER_ACCEPT_FIRST_VALID = false;
    job.settings.solver.SOLVER_CONSTRAINT_LOOPS = levels;
    job.setSamples(mixtureSamples(rows, {{0.3, 0.2, 0.1, 0.2, 0.15, 0.05}, {2.0, -0.2, -0.2, -0.2, -0.2, -0.2}}));
    const Outcome o = evaluateBoth(job);
    EXPECT_EQ(o.deviceSamplesWithResult, levels == 4 ? 1u : 2u);
    if (levels == 2) {
      for (std::size_t i = 0; i < o.fractions.size(); ++i) EXPECT_NEAR(o.deviceFractions[i], o.fractions[i], 1e-9) << i;
    }
  }
}

// A solve whose decompositions find no room in the cache says so after the
// host-driven and after the device-driven loop, and the bridge reports it:
// the claim that found it full leaves the counter at the capacity + 1. A job
// whose decompositions fit does not, and its counter stays at the entries
// made.
TEST_F(CpuEquivalence, AFullCacheIsReportedAfterEitherSolve) {
  for (const bool deviceLoop : {false, true}) {
    for (const int weightSets : {30, 300}) {
      SCOPED_TRACE(std::string(deviceLoop ? "device-driven, " : "host-driven, ") + std::to_string(weightSets));
      const test::SolveJob j = test::selfTestJob(2 * weightSets, weightSets);
      gpusim::configure(gpusim::oneGoodDevice());
      GpuBridge gpu;
      ASSERT_TRUE(test::prepareAndUpload(gpu, j));
      std::vector<double> statistics(6), means(std::size_t(j.columns));
      const std::int32_t code =
          deviceLoop ? gpu.SOLVEMATRIXDYNONGPU(0, j.rows, j.columns, j.model, 0, 0, 0, 0, 0, statistics, means)
                     : gpu.SOLVEMATRIXONGPU(0, j.rows, j.columns, j.model, 0, 0, 0, 0, 0, statistics, means);
      EXPECT_EQ(code, 0);
      const std::uint32_t capacity = std::uint32_t(gpu.host().context().hostAnalysis->svdCacheCapacity);
      ASSERT_EQ(capacity, 256u);
      const bool full = weightSets > int(capacity);
      EXPECT_EQ(gpu.host().lastSolveFoundCacheFull(), full);
      EXPECT_EQ(gpu.lastSolveOutcome().cacheFull, full);
      if (full) {
        EXPECT_EQ(gpu.host().lastSolveStatus().svdCacheClaimed, capacity + 1);
      } else {
        EXPECT_LT(gpu.host().lastSolveStatus().svdCacheClaimed, capacity);
        EXPECT_GE(gpu.host().lastSolveStatus().svdCacheClaimed, std::uint32_t(weightSets));
      }
      gpu.RELEASEGPU();
    }
  }
}

// ---------------------------------------------------------------------------
// Whole jobs: the program, and the program on the simulated device with the
// device requested. Every "*Individual " figure agrees (not-a-number where
// the CPU has not-a-number; the condition number to 0.001), every other
// record is the same, and so is the results file. A job or candidate the
// device cannot compute as the CPU does goes to the CPU, and the device run
// says so in "*** TX4 Warning: " records.

namespace fs = std::filesystem;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A job file's lines with the edits the cases make.
struct JobLines {
  std::vector<std::string> lines;

  std::size_t find(const std::string& prefix) const {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(prefix, 0) == 0) return i;
    ADD_FAILURE() << prefix;
    return 0;
  }
  // Replaces the line of the setting, or adds it before SETTINGS_END.
  void set(const std::string& key, const std::string& value) {
    for (std::string& line : lines)
      if (line.rfind(key + " ", 0) == 0) {
        line = key + " " + value;
        return;
      }
    lines.insert(lines.begin() + std::ptrdiff_t(find("SETTINGS_END")), key + " " + value);
  }
  std::vector<std::string> sample(int s) const { return test::fields(lines[find("DATA_BEGIN") + std::size_t(s)]); }
  static std::string joined(const std::vector<std::string>& f) {
    std::string line;
    for (const std::string& v : f) line += (line.empty() ? "" : " ") + v;
    return line;
  }
  void setSample(int s, const std::vector<std::string>& f) { lines[find("DATA_BEGIN") + std::size_t(s)] = joined(f); }
  // Coefficient k's upper limit.
  void setUpperLimit(std::size_t k, const std::string& value) {
    std::vector<std::string> f = test::fields(lines[find("MODEL_MAXIMUM_VALUE ")]);
    f[k] = value;
    lines[find("MODEL_MAXIMUM_VALUE ")] = joined(f);
  }
  void setSampleField(int s, std::size_t field, const std::string& value) {
    std::vector<std::string> f = sample(s);
    f[field] = value;
    setSample(s, f);
  }
  // Removes the line of the setting.
  void erase(const std::string& key) {
    lines.erase(lines.begin() + std::ptrdiff_t(find(key + " ")));
  }
  // The sample lines: those after DATA_BEGIN but the closing one.
  int samples() const { return int(lines.size() - find("DATA_BEGIN") - 2); }
};

// Sample line fields of the synthetic examples.
constexpr std::size_t kDensity = 10, kMetricFlag = 15, kFirstTolerance = 16;

struct JobCase {
  const char* name;
  const char* example;
  std::function<void(JobLines&)> edit;
  std::vector<std::string> warnings;  // the device run's, in order; a "..." prefix matches any ending
};

// Every sample's five log tolerances the example's automatic ones times
// 1 + (s mod n) / n: n weight sets, the unit-sum row's tolerance shared.
std::function<void(JobLines&)> spreadTolerances(int n) {
  return [n](JobLines& job) {
    const double base[5] = {0.025, 0.02, 0.2, 2.0, 6.0};
    for (int s = 1; s <= job.samples(); ++s) {
      std::vector<std::string> f = job.sample(s);
      for (std::size_t r = 0; r < 5; ++r) {
        std::ostringstream v;
        v.precision(9);
        v << base[r] * (1.0 + double(s % n) / n);
        f[kFirstTolerance + r] = v.str();
      }
      job.setSample(s, f);
    }
  };
}

bool isGpuWarning(const std::string& line) { return line.rfind(" *** TX4 Warning: GPU ", 0) == 0; }

// Runs the job by the program and by the program on the simulated device
// (asked for in both job files, in the batch header only for the device
// run), and compares what the two leave: the device run's GPU warnings are
// `expectedWarnings`; `individuals` "*Individual " records (any number above
// 0 for -1).
// `stop`: what both runs write on standard error when they stop, their
// warnings and the status line; empty for a run that ends 0.
// `answered`, when given: how many candidates' figures were the device's.
void expectTheCpusRun(JobLines job, const std::vector<std::string>& expectedWarnings, int individuals,
                      const std::string& stop = "", std::int64_t* answered = nullptr) {
  test::TempDir dir;
  job.set("CONTROL_USE_CUDA_DEVICE", "-1");
  job.set("OUTPUT_RESULTS", "cpu.rslt");
  dir.write("cpu.job", joinLines(job.lines));
  job.set("OUTPUT_RESULTS", "device.rslt");
  dir.write("device.job", test::deviceRequested(joinLines(job.lines)));

  const test::RunResult cpu = test::runExecutable({"cpu.job"}, dir.path());
  test::RunOptions options;
  options.executable = TX4_SIMULATED_GPU_EXECUTABLE;
  const fs::path counts = dir.path() / "device-counts.txt";
  if (answered != nullptr) options.environment.push_back({"TX4_SIMULATED_GPU_SOLVE_COUNT", counts.string()});
  const test::RunResult device = test::runExecutable({"device.job"}, dir.path(), options);
  if (answered != nullptr) {
    // The program's model solves on the device, then the candidates whose
    // figures were the device's.
    std::istringstream in(test::readFile(counts));
    std::int64_t solves = -1;
    *answered = -1;
    in >> solves >> *answered;
  }
  if (stop.empty()) {
    ASSERT_EQ(cpu.exitStatus, 0) << cpu.err;
  } else {
    ASSERT_NE(cpu.exitStatus, 0);
    EXPECT_EQ(cpu.err, stop + "\n");
  }
  ASSERT_EQ(device.exitStatus, cpu.exitStatus) << device.err;
  EXPECT_EQ(device.err, cpu.err);

  std::vector<std::string> lines = device.outLines(), warnings;
  const std::vector<std::string> reference = cpu.outLines();
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(warnings), isGpuWarning);
  lines.erase(std::remove_if(lines.begin(), lines.end(), isGpuWarning), lines.end());
  EXPECT_EQ(warnings.size(), expectedWarnings.size()) << device.out;
  for (std::size_t i = 0; i < std::min(warnings.size(), expectedWarnings.size()); ++i) {
    const std::string& w = expectedWarnings[i];
    const auto dots = w.find("...");
    if (dots == std::string::npos) {
      EXPECT_EQ(warnings[i], w);
    } else {
      EXPECT_EQ(warnings[i].substr(0, dots), w.substr(0, dots));
      EXPECT_TRUE(warnings[i].ends_with(w.substr(dots + 3))) << warnings[i];
    }
  }
  EXPECT_EQ(device.out.find("*** Cuda"), std::string::npos);
  ASSERT_EQ(lines.size(), reference.size()) << device.out;
  const auto records = std::count_if(reference.begin(), reference.end(),
                                     [](const std::string& l) { return l.rfind("*Individual ", 0) == 0; });
  if (individuals < 0)
    EXPECT_GT(records, 0);
  else
    EXPECT_EQ(records, individuals);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (reference[i].rfind("*Individual ", 0) == 0) {
      ASSERT_EQ(lines[i].substr(0, 28), reference[i].substr(0, 28));
      test::expectSameFigures(lines[i], reference[i], 1e-6);
    } else {
      EXPECT_EQ(lines[i], reference[i]) << i;
    }
  }
  EXPECT_EQ(test::readFile(dir.path() / "device.rslt"), test::readFile(dir.path() / "cpu.rslt"));
}

// An example job, edited by the case.
void expectTheCpusRun(const JobCase& c) {
  JobLines job{splitLines(test::readFile(fs::path(TX4_SOURCE_DIR) / "examples" / (std::string(c.example) + ".job")))};
  // Twelve candidates: enough for the search to move, few enough to be quick.
  job.set("GA_NUM_GENERATIONS", "3");
  job.set("GA_POPULATION_SIZE", "4");
  c.edit(job);
  expectTheCpusRun(job, c.warnings, 12);
}

TEST(CpuEquivalenceJobs, JobsOnTheDeviceGiveTheCpusRecordsAndResults) {
  const std::string missing = " *** TX4 Warning: GPU not used: a value is missing or not finite in sample           10";
  const std::vector<JobCase> cases = {
      {"thirty weight sets", "synthetic-small", spreadTolerances(30), {}},
      // More weight sets than the cache holds decompositions.
      {"four hundred weight sets", "synthetic-small", spreadTolerances(400),
       {" *** TX4 Warning: GPU decomposition cache full; such candidates are evaluated on the CPU."}},
      {"metric flag coefficients", "synthetic-small",
       [](JobLines& job) {
         job.set("METRIC_FLAG_NO_PENALTY_COEFF", "0.5");
         job.set("METRIC_FLAG_PENALTY_COEFF", "2");
       },
       {}},
      {"missing density in a counted sample", "synthetic-small",
       [](JobLines& job) { job.setSampleField(10, kDensity, "-999.25"); }, {missing}},
      {"not-a-number density in a counted sample", "synthetic-small",
       [](JobLines& job) { job.setSampleField(10, kDensity, "NaN"); }, {missing}},
      {"infinite density in a counted sample", "synthetic-small",
       [](JobLines& job) { job.setSampleField(10, kDensity, "9999999999.25"); }, {missing}},
      {"every tenth sample holds its density exactly", "synthetic-small",
       [](JobLines& job) {
         for (int s = 10; s <= job.samples(); s += 10) job.setSampleField(s, kFirstTolerance, "0");
       },
       {" *** TX4 Warning: GPU not used: a tolerance is 1e-7 or less (a hard row) or not finite in sample"
        "           10"}},
      // No weight sets: the device is not prepared, and the run says why.
      {"every sample holds its density exactly", "synthetic-small",
       [](JobLines& job) {
         for (int s = 1; s <= job.samples(); ++s) job.setSampleField(s, kFirstTolerance, "0");
       },
       {" *** TX4 Warning: GPU not used: a tolerance is 1e-7 or less (a hard row) or not finite in sample"
        "            1"}},
      {"a coefficient limit not finite", "synthetic-small", [](JobLines& job) { job.setUpperLimit(3, "inf"); }, {}},
      // Not-a-number metric coefficients make every score not a number on
      // both; the standard metric reads no threshold of a sample penalty,
      // and no value that no row takes (no inequality row here).
      {"metric coefficients not a number", "synthetic-small",
       [](JobLines& job) {
         job.set("METRIC_PENALTY_COEFF", "NaN");
         job.set("METRIC_BASE*PENALTY_COEFF", "NaN");
       },
       {}},
      {"sample penalty thresholds, and a value no row takes, not finite with the standard metric",
       "synthetic-small",
       [](JobLines& job) {
         job.set("PENALTY_SAMPLE_FRACTION_MILD", "1 NaN 2 0.5");
         job.set("PENALTY_SAMPLE_INEQ_SEVERE", "1 Inf Inf 0.5");
       },
       {}},
      // Coefficients in the billions: ill-conditioned candidates.
      {"a coefficient limit of 1e10", "synthetic-small", [](JobLines& job) { job.setUpperLimit(3, "1e10"); },
       {" *** TX4 Warning: GPU model condition number above 1e4; such candidates are evaluated on the CPU."}},
      {"seismic modelling with samples outside the metric", "synthetic-seismic",
       [](JobLines& job) {
         for (int s = 20; s <= job.samples(); s += 20) job.setSampleField(s, kMetricFlag, "0");
       },
       {" *** TX4 Warning: GPU not used: seismic modelling with a sample outside the metric, sample"
        "           20"}},
  };
  for (const JobCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectTheCpusRun(c);
  }
}

// Jobs in which the device once gave another answer than the CPU, kept
// whole in tests/gpu/jobs: each runs on the device with the CPU's records,
// end and results file. Among them: rows of unused rock-physics bounds (no
// coefficients) under the inequality penalty, where the CPU observes 0; two
// inequality log rows, where the CPU's search stops after the first level
// with a solution that violates nothing; an inequality row with a
// coefficient near 5.6e8, whose enforcing combination is ill-conditioned;
// a coefficient near -1e308, where the CPU's decomposition does not
// converge; a flag coefficient that is not a number but that no sample
// takes; weights near 1e7; an infinite metric coefficient, and a sample
// penalty with an infinite value or threshold, which the CPU carries into
// every sample's figures, or penalty values that add to an infinite one
// (the device is not used);
// a sample whose K plus the upper Hashin-Shtrikman
// term is negative, so that the bound's row observes K itself; two nearly
// equal minerals, a condition number near 8.3e4 that magnifies the device's
// rounding beyond 1e-6 in a mean fraction; logs near 1e-8, whose fractions
// sum to less than 1e-7 and stay unscaled; a log value of 1e11, an error
// beyond what the device's sums hold, and one of 1e7, whose error they hold
// though its fit norm, a square, is capped; a penalty of 1e11, and a
// penalty of 1e7 whose product with the error is beyond them; logs below
// 1e-9, which the CPU
// uses as they are; a best solution whose fractions truncate to all zeros,
// which the CPU keeps and searches on from; least-squares fractions whose
// positive part is 1.2e-7 against -0.022, so that scaling it to sum 1
// magnifies rounding 1.9e5 times (the CPU's figures are taken); logs near
// 1e-10, where solutions with and without an enforced closure row scale to
// the same fractions, so that rounding alone ranks them while their
// penalties differ (the CPU's figures are taken); a log tolerance of 3e-5,
// whose weight magnifies both sides' rounding, with a large model penalty
// multiplier that carries it into the score (the device is not used); a
// near-exact mixture with a large model penalty multiplier, where fractions
// 2e-13 apart (the decompositions' convergence tests) showed in the score;
// metric 343 with a fraction penalty of threshold 0 on 40 samples of the
// shipped well, and on one (the device penalised every fraction), with one
// of -5e-6, and an inequality penalty of threshold 0 on fraction bound rows
// (every bound row was penalised); a fraction below a positive threshold
// (the CPU penalises it, the device penalised fractions above); a fraction
// and a liquid fraction at their thresholds, and a singular value at the
// cut, 9.999999999999999e-6 (the CPU cuts at or below it), which rounding
// decides (the CPU's figures are taken); a Hashin-Shtrikman bound of K whose
// sum lies at 1e-7, formed with the CPU's K and in its order; a seismic
// correlation penalty whose threshold is the correlation of the traces
// modelled from the CPU's fractions, which the device's fractions put a
// unit in the last place below it (the CPU's figures are taken).
TEST(CpuEquivalenceJobs, RecordedJobsGiveTheCpusRecordsAndResults) {
  const std::string kPenaltyByRounding =
      " *** TX4 Warning: GPU sample penalty at a threshold to within rounding; such candidates are evaluated on the "
      "CPU.";
  struct Expected {
    std::vector<std::string> warnings;
    std::string stop;
  };
  const std::map<std::string, Expected> expected = {
      {"huge-coefficient-inequality-row.job",
       {{" *** TX4 Warning: GPU row combination condition number above 1e5; such candidates are evaluated on the "
         "CPU."},
        ""}},
      {"coefficient-near-minus-1e308.job",
       {{" *** TX4 Warning: GPU model matrix value above 1e100; such candidates are evaluated on the CPU."},
        "*** TX4 Warning: Line 23: coefficient 2 (row 1, log 1; column 2, mineral 2) has its MODEL_MINIMUM_VALUE 1 "
        "above its MODEL_MAXIMUM_VALUE -1e+308 (line 24), so it is searched between the two. Write the lower limit "
        "under MODEL_MINIMUM_VALUE.\n50001"}},
      {"flag-penalty-coefficient-not-a-number.job", {{}, ""}},
      {"nearly-equal-minerals.job",
       {{" *** TX4 Warning: GPU model condition number above 1e4; such candidates are evaluated on the CPU."}, ""}},
      {"tiny-fraction-sum.job", {{}, ""}},
      {"sample-error-above-device-cap.job",
       {{" *** TX4 Warning: GPU sample error above 4294967295; such candidates are evaluated on the CPU."}, ""}},
      {"sample-error-below-device-cap.job", {{}, ""}},
      {"sample-penalty-above-device-cap.job",
       {{" *** TX4 Warning: GPU sample penalty above 4294967295; such candidates are evaluated on the CPU."}, ""}},
      {"sample-error-times-penalty-above-device-cap.job",
       {{" *** TX4 Warning: GPU sample error x penalty above 4294967295; such candidates are evaluated on the CPU."},
        ""}},
      {"tiny-log-values-below-1e-9.job", {{}, ""}},
      {"all-fractions-zero-solution-kept.job", {{}, ""}},
      {"solutions-equal-to-rounding.job",
       {{" *** TX4 Warning: GPU sample solutions with fit norms equal to rounding; such candidates are evaluated on the "
         "CPU."},
        ""}},
      {"tiny-positive-part-of-fractions.job",
       {{" *** TX4 Warning: GPU sample fractions with a tiny positive part (below 1/100 of their largest magnitude, or "
         "near 1e-7); such candidates are evaluated on the CPU."},
        ""}},
      {"log-tolerance-3e-5.job",
       {{" *** TX4 Warning: GPU not used: a log tolerance is below 1e-4 (a weight above 1e4) in sample            1"},
        ""}},
      {"weights-near-1e7-two-loops.job",
       {{" *** TX4 Warning: GPU not used: a log tolerance is below 1e-4 (a weight above 1e4) in sample            1"},
        ""}},
      {"metric-coefficient-infinite.job",
       {{" *** TX4 Warning: GPU not used: a metric coefficient is infinite, METRIC_BASE*PENALTY_COEFF"}, ""}},
      {"inequality-penalty-value-infinite.job",
       {{" *** TX4 Warning: GPU not used: a sample penalty's threshold or value is not finite, "
         "PENALTY_SAMPLE_INEQ_SEVERE"},
        ""}},
      {"fraction-penalty-value-minus-infinity-343.job",
       {{" *** TX4 Warning: GPU not used: a sample penalty's threshold or value is not finite, "
         "PENALTY_SAMPLE_FRACTION_MILD"},
        ""}},
      {"inequality-penalty-values-adding-to-infinity.job",
       {{" *** TX4 Warning: GPU not used: the sample penalty values of a row add to an infinite value, row"
         "            5"},
        ""}},
      {"fraction-penalty-threshold-infinite-343.job",
       {{" *** TX4 Warning: GPU not used: a sample penalty's threshold or value is not finite, "
         "PENALTY_SAMPLE_FRACTION_SEVERE"},
        ""}},
      {"metric343-fraction-penalty-threshold-0-shipped-well.job", {{}, ""}},
      {"metric343-fraction-threshold-0-one-sample.job", {{}, ""}},
      {"metric343-fraction-threshold-near-0-one-sample.job", {{}, ""}},
      {"metric343-inequality-threshold-0-one-sample.job", {{}, ""}},
      {"metric343-fraction-below-positive-threshold-one-sample.job", {{}, ""}},
      {"metric343-fraction-at-threshold-one-sample.job", {{kPenaltyByRounding}, ""}},
      {"metric343-liquid-at-threshold-one-sample.job", {{kPenaltyByRounding}, ""}},
      {"singular-value-at-the-cut-one-sample.job",
       {{" *** TX4 Warning: GPU singular value within rounding of the cut; such candidates are evaluated on the "
         "CPU."},
        ""}},
      {"hashin-shtrikman-k-sum-at-1e-7-one-sample.job", {{}, ""}},
      {"seismic-correlation-at-penalty-threshold.job",
       {{" *** TX4 Warning: GPU seismic correlation within rounding of a penalty threshold; such candidates are "
         "evaluated on the CPU."},
        ""}},
  };
  const fs::path folder = fs::path(TX4_SOURCE_DIR) / "tests" / "gpu" / "jobs";
  std::vector<fs::path> jobs;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".job") jobs.push_back(entry.path());
  std::sort(jobs.begin(), jobs.end());
  ASSERT_GE(jobs.size(), 3u + expected.size());
  for (const auto& [name, e] : expected) EXPECT_TRUE(fs::exists(folder / name)) << name;
  for (const fs::path& job : jobs) {
    SCOPED_TRACE(job.filename().string());
    const auto found = expected.find(job.filename().string());
    const Expected e = found == expected.end() ? Expected{} : found->second;
    expectTheCpusRun(JobLines{splitLines(test::readFile(job))}, e.warnings, -1, e.stop);
  }
}

// Candidates of a real well that the device computes as the CPU does stay on
// the device (the device's figures are counted): with rows "fraction at least
// 0", fractions truncated to 0 meet those rows exactly (every term 0, 0 <= 0
// on both programs), and under metric 343 with a fraction penalty several
// row sets of a sample scale to the same single mineral, their fit norms the
// same bits on both programs, which both resolve by keeping the first. The
// standard metric with flag coefficients that differ and an inequality
// penalty reads whether each such row is penalised. On the code before, the
// first job sent 36 of 40 candidates to the CPU (fit norms "equal to
// rounding") and the second all 40 ("a sample without a result").
TEST(CpuEquivalenceJobs, RealWellCandidatesStayOnTheDeviceAtExactTiesAndExactlyMetRows) {
  const fs::path file =
      fs::path(TX4_SOURCE_DIR) / "tests" / "gpu" / "jobs" / "real-well-bound-rows-metric343-fraction-penalty.job";
  for (const bool standard : {false, true}) {
    SCOPED_TRACE(standard ? "standard metric, flag coefficients, inequality penalty" : "metric 343, fraction penalty");
    JobLines job{splitLines(test::readFile(file))};
    if (standard) {
      job.erase("METRIC_COMPUTE_VERSION");
      job.erase("PENALTY_SAMPLE_FRACTION_MILD");
      job.set("METRIC_FLAG_PENALTY_COEFF", "1");
      job.set("METRIC_FLAG_NO_PENALTY_COEFF", "0.5");
      job.set("PENALTY_SAMPLE_INEQ_MILD", "1 1 1.5 0.5");
    }
    std::int64_t answered = 0;
    expectTheCpusRun(job, {}, 40, "", &answered);
    EXPECT_EQ(answered, 40);
  }
}

}  // namespace
}  // namespace tx4
