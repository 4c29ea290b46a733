// The simulated GPU evaluation against the CPU evaluation (SOLVEMODELCPU) of
// the same prepared job and coefficient vector. On comparable jobs (every
// row soft, complete samples, a well-conditioned model, inequality rows
// clearly satisfied or clearly violated) the two agree on every sample's
// fractions and on the statistics both report. A second table holds the
// documented differences, asserted as differences.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "evaluation/CpuEvaluation.h"
#include "evaluation/EvaluationFixture.h"
#include "evaluation/GpuAdapter.h"
#include "gpu/SimulatedGpu.h"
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
};

// Weight sets as the preparation builds them.
void buildWeightSets(EvaluationJob& job) {
  JobArrays& a = job.arrays;
  JobArraySizes sizes;
  sizes.rows = job.R();
  a.NNCWTSETS = GROUPSAMPLESBYTOLERANCES(a, sizes.rows);
  ASSERT_TRUE(ALLOCATEWEIGHTSETS(a, sizes));
  BUILDWEIGHTSETS(a, sizes.rows);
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
  for (const Case& c : {Case{"soft equality rows", false, positive, false},
                        Case{"two weight sets", false, positive, true},
                        Case{"satisfied inequality rows", true, positive, false},
                        Case{"violated inequality rows", true, outside, false}}) {
    SCOPED_TRACE(c.name);
    const std::vector<RowSpec> rows = softRows(c.inequalities);
    EvaluationJob job(rows);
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

// A hard row (tolerance 0) of one sample: the CPU eliminates it exactly; on
// the GPU a sample with a zero tolerance has no weight set and no result,
// and the means are over the other samples.
TEST_F(CpuEquivalence, HardRowsAreSolvedOnlyOnTheCpu) {
  const std::vector<RowSpec> rows = softRows(false);
  EvaluationJob job(rows);
  std::vector<std::vector<double>> tolerances;
  for (std::size_t s = 0; s < kMixtures.size(); ++s) {
    std::vector<double> t;
    for (const RowSpec& row : rows) t.push_back(row.tolerance);
    if (s == 0) t.back() = 0.0;
    tolerances.push_back(t);
  }
  job.setSamples(mixtureSamples(rows, kMixtures), tolerances);
  const Outcome o = evaluateBoth(job);
  double sum = 0.0;
  for (int j = 0; j < 6; ++j) sum += o.fractions[std::size_t(j)];
  EXPECT_NEAR(sum, 1.0, 1e-12) << "the CPU keeps the unit sum of sample 1 exactly";
  EXPECT_EQ(o.deviceFractions[0], -1.0) << "no result for sample 1 on the GPU";
  for (int j = 0; j < 6; ++j) {
    const double others = (o.deviceFractions[std::size_t(6 + j)] + o.deviceFractions[std::size_t(12 + j)]) / 2.0;
    EXPECT_NEAR(o.deviceMeans[std::size_t(j)], others, 1e-15) << j;
    EXPECT_GT(std::fabs(o.r.DDAVGFRACS[std::size_t(j)] - others), 1e-6) << j;
  }
}

// A sample missing a log counted in the error: the GPU leaves it out of
// every mean (it is not in use); the CPU counts it.
TEST_F(CpuEquivalence, AnIncompleteSampleCountsOnlyOnTheCpu) {
  const std::vector<RowSpec> rows = softRows(false);
  EvaluationJob job(rows);
  auto samples = mixtureSamples(rows, kMixtures);
  samples[1][2] = test::kNaN;
  job.setSamples(samples);
  const Outcome o = evaluateBoth(job);
  for (int j = 0; j < 6; ++j) {
    const double withoutSample2 = (o.deviceFractions[std::size_t(j)] + o.deviceFractions[std::size_t(12 + j)]) / 2.0;
    EXPECT_NEAR(o.deviceMeans[std::size_t(j)], withoutSample2, 1e-15) << j;
    EXPECT_GT(std::fabs(o.r.DDAVGFRACS[std::size_t(j)] - withoutSample2), 1e-6) << j;
  }
}

// A fraction row violated by next to nothing (oil at -1e-9 in an exactly
// consistent sample): the GPU, which enforces any positive weighted
// violation, solves a second level; the CPU's margin is 1e-7. The
// fractions then agree only to about the size of the violation.
TEST_F(CpuEquivalence, ANearZeroViolationIsEnforcedOnlyOnTheGpu) {
  const std::vector<RowSpec> rows = softRows(true);
  for (const double oil : {-1e-9, 1e-9}) {
    EvaluationJob job(rows);
    job.setSamples(mixtureSamples(rows, {{0.3, 0.2, 0.1, 0.2, 0.2 - oil, oil}}, false));
    const Outcome o = evaluateBoth(job);
    EXPECT_EQ(o.devicePasses, oil < 0.0 ? 2 : 1) << oil;
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(o.deviceFractions[std::size_t(j)], o.fractions[std::size_t(j)], 1e-8);
  }
}

}  // namespace
}  // namespace tx4
