// Test support: a job for the GPU solve described by plain tables, and its
// solve through the bridge on a simulated device with a chosen scheduler and
// launch size.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gpu/GpuBridge.h"
#include "gpu/SelfTestFixture.h"
#include "gpu/sim/SimulatedDevice.h"

namespace tx4::test {

struct SolveJob {
  int rows = 0, columns = 0, weightSets = 0;
  std::vector<double> samples;               // per sample, `rows` values
  std::vector<std::int32_t> weightSet;       // 1-based per sample
  std::vector<std::int32_t> inMetric;        // per sample
  std::vector<double> weights;               // per set, `rows` weights
  std::vector<double> model;                 // column-major
  std::vector<std::int32_t> relation, inError, inFitNorm;
  std::vector<double> threshold1, coefficient1, threshold2, coefficient2;
  std::vector<double> pairs = std::vector<double>(26, 0.0);
  std::vector<std::int32_t> solid;
  std::array<std::int32_t, 10> syntheticRows{};
  std::int32_t metricVersion = -1, levelLimit = -1, acceptFirstValid = 1, interpolate = 1, square = 1;
  std::array<double, 4> hsTerms{};
  std::vector<double> expected;  // what a test expects of the fractions, if it says
  int sampleCount() const { return int(weightSet.size()); }
};

// The self-test's problem; with `samples` above 13 its samples repeat, and
// with `weightSets` other than 2 sample s takes set s mod weightSets + 1,
// set k weighting the five log rows by 1 + k / 10 more than set 1.
inline SolveJob selfTestJob(int samples = gpu::fixture::kSamples, int weightSets = gpu::fixture::kWeightSets) {
  namespace fx = gpu::fixture;
  SolveJob j;
  j.rows = fx::kRows;
  j.columns = fx::kColumns;
  j.weightSets = fx::kWeightSets;
  const auto table = fx::sampleTable();
  for (int s = 0; s < samples; ++s) {
    const int f = s % fx::kSamples;
    j.samples.insert(j.samples.end(), table.begin() + f * fx::kRows, table.begin() + (f + 1) * fx::kRows);
    j.weightSet.push_back(weightSets == fx::kWeightSets ? fx::kWeightSet[f] : s % weightSets + 1);
    j.inMetric.push_back(fx::kInMetric[f]);
  }
  const auto w = fx::weightTable();
  if (weightSets == fx::kWeightSets) {
    j.weights.assign(w.begin(), w.end());
  } else {
    j.weightSets = weightSets;
    for (int k = 0; k < weightSets; ++k)
      for (int r = 0; r < fx::kRows; ++r) j.weights.push_back(w[std::size_t(r)] * (r < 5 ? 1.0 + k / 10.0 : 1.0));
  }
  const auto m = fx::modelColumns();
  j.model.assign(m.begin(), m.end());
  j.relation.assign(fx::kRelation, fx::kRelation + fx::kRows);
  j.inError.assign(fx::kInError, fx::kInError + fx::kRows);
  j.inFitNorm.assign(fx::kInFitNorm, fx::kInFitNorm + fx::kRows);
  j.threshold1.assign(fx::kThreshold1, fx::kThreshold1 + fx::kRows);
  j.coefficient1.assign(fx::kCoefficient1, fx::kCoefficient1 + fx::kRows);
  j.threshold2.assign(fx::kRows, 0.0);
  j.coefficient2.assign(fx::kRows, 0.0);
  j.pairs.assign(fx::kPairs, fx::kPairs + 26);
  j.solid.assign(fx::kSolid, fx::kSolid + fx::kColumns);
  return j;
}

// Prepares the job on device 0 at the bridge's launch sizes and uploads it;
// false when the preparation was refused.
inline bool prepareAndUpload(GpuBridge& gpu, const SolveJob& j) {
  const int S = j.sampleCount();
  if (!gpu.PREPAREGPUONDEVICE(0, S, j.weightSets, j.rows, j.columns)) return false;
  gpu.UPLOADSAMPLEDATATOGPU(j.rows, S, j.samples, j.weightSet, j.inMetric);
  gpu.UPLOADWEIGHTSETSTOGPU(j.rows, j.weightSets, j.weights);
  gpu.setModelAndPenaltyInfoCuda(j.rows, j.metricVersion, j.levelLimit, j.acceptFirstValid, j.interpolate, j.square,
                                 j.relation, j.inError, j.inFitNorm, j.threshold1, j.coefficient1,
                                 j.threshold2, j.coefficient2, j.pairs);
  gpu.UPLOADROCKPHYSICSROWSTOGPU(j.columns, j.solid, j.syntheticRows);
  return true;
}

struct SolveResult {
  std::int32_t code = 0;
  std::array<double, 6> statistics{};
  std::vector<double> meanFractions, fractions, errors;
  int passes = 0;
  gpu::SolveStatus status{};  // the counters after the last pass
};

// Logical threads in flight at once under the interleaving scheduler: more
// than the decomposition cache has entries, so claims that find no room
// overlap with claims still in progress, as on a device.
inline constexpr int kInterleavedFibres = 512;

// Prepares the job on one simulated device (compute capability 8.6) at
// blocks x threads, uploads it, solves it (with the passes driven from the
// host, or from the device) and downloads the results; copies land as
// `timing` says.
inline SolveResult solveOnSimulator(const SolveJob& j, int blocks, int threads,
                                    gpusim::Scheduler scheduler = gpusim::Scheduler::sequential,
                                    std::uint64_t seed = 1, bool deviceLoop = false,
                                    gpusim::CopyTiming timing = gpusim::CopyTiming::atCall) {
  gpusim::configure(gpusim::oneGoodDevice());
  gpusim::setScheduler(scheduler, scheduler == gpusim::Scheduler::interleaved ? kInterleavedFibres : 4, seed);
  gpusim::setCopyTiming(timing);
  SolveResult r;
  GpuBridge gpu;
  gpu.SETGPULAUNCHSIZES(blocks, threads);
  const int S = j.sampleCount();
  if (!prepareAndUpload(gpu, j)) {
    r.code = -1;
    return r;
  }
  r.meanFractions.assign(std::size_t(j.columns), 0.0);
  r.code = deviceLoop ? gpu.SOLVEMATRIXDYNONGPU(0, j.rows, j.columns, j.model, j.hsTerms[0], j.hsTerms[1],
                                                 j.hsTerms[2], j.hsTerms[3], 0, r.statistics, r.meanFractions)
                      : gpu.SOLVEMATRIXONGPU(0, j.rows, j.columns, j.model, j.hsTerms[0], j.hsTerms[1],
                                             j.hsTerms[2], j.hsTerms[3], 0, r.statistics, r.meanFractions);
  r.passes = gpu.host().lastSolvePasses();
  if (deviceLoop) {
    r.passes = 0;
    for (const gpusim::Launch& l : gpusim::launches()) r.passes += l.kernel == "prepareSampleSolvesCuda_K" ? 1 : 0;
  }
  r.fractions.assign(std::size_t(S) * std::size_t(j.columns), 0.0);
  gpu.DOWNLOADFRACTIONSFROMGPU(0, j.columns, S, r.fractions);
  r.errors.assign(std::size_t(S) * 4, 0.0);
  gpu.DOWNLOADSAMPLEERRORSFROMGPU(0, S, r.errors);
  r.status = gpu.host().lastSolveStatus();
  gpu.RELEASEGPU();
  gpusim::setScheduler(gpusim::Scheduler::sequential);
  return r;
}

inline bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The two solves gave the same results bit for bit.
inline void expectSameResults(const SolveResult& r, const SolveResult& reference) {
  ASSERT_EQ(r.code, 0);
  EXPECT_TRUE(sameBits(r.fractions, reference.fractions)) << "best fractions";
  EXPECT_TRUE(sameBits(r.errors, reference.errors)) << "best errors";
  EXPECT_TRUE(sameBits(std::vector<double>(r.statistics.begin(), r.statistics.end()),
                       std::vector<double>(reference.statistics.begin(), reference.statistics.end())))
      << "statistics: " << r.statistics[0] << " " << r.statistics[1] << " " << r.statistics[2] << " "
      << r.statistics[3] << " " << r.statistics[4] << " " << r.statistics[5];
  EXPECT_TRUE(sameBits(r.meanFractions, reference.meanFractions)) << "mean fractions";
}

struct LaunchSize {
  int blocks, threads;
};

// Launch sizes from one thread to the benchmark's, with odd ones between.
inline constexpr LaunchSize kLaunchSizes[] = {{1, 1}, {2, 3}, {13, 1}, {128, 64}, {256, 48}};

}  // namespace tx4::test
