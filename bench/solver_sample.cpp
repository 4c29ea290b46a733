// Speed of the sample solver: the decomposition of an 8 x 6 system, and the
// constrained per-sample solve from a warm cache beside a LAPACK
// least-squares solve (dgels) of the same system without constraints.
//
// Model: five logs (density, neutron, sonic, gamma ray, photoelectric
// volume) with their tolerances, a unit-sum row and bounds 0 <= x <= 1 for
// six minerals (quartz, calcite, dolomite, illite, water, gas). Samples are
// drawn from known fractions (a few minerals absent) plus Gaussian noise of
// one tolerance, so a share of them makes bound rows active.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "solver/SampleSolver.h"
#include "solver/SolveSample.h"
#include "solver/Tx4Matrix.h"
// Every heap allocation is counted, so the benchmarks can show that a sample
// solved from a warm cache allocates nothing.
#include "support/HeapAllocationCount.h"

extern "C" {
void dgels_(const char* trans, const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b,
            const int* ldb, double* work, const int* lwork, int* info, std::size_t transLength);
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info,
             std::size_t jobuLength, std::size_t jobvtLength);
}

namespace {

constexpr int kLogs = 5;
constexpr int kMinerals = 6;
constexpr int kRows = kLogs + 1 + 2 * kMinerals;
constexpr int kSamples = 4096;

const double kLogResponse[kLogs][kMinerals] = {
    {2.65, 2.71, 2.87, 2.52, 1.00, 0.70},   // density
    {-0.02, 0.00, 0.02, 0.30, 1.00, 0.50},  // neutron porosity
    {55.5, 47.5, 43.5, 90.0, 189.0, 230.0}, // sonic slowness
    {20.0, 10.0, 10.0, 150.0, 0.0, 0.0},    // gamma ray
    {4.8, 13.8, 9.0, 8.7, 0.4, 0.1},        // photoelectric volume
};
const double kLogTolerance[kLogs] = {0.02, 0.02, 2.0, 5.0, 0.3};

struct Model {
  std::vector<double> matrix = std::vector<double>(63 * 63, 0.0);
  std::vector<double> tolerances = std::vector<double>(kRows, 0.0);
  std::vector<std::int32_t> relations = std::vector<std::int32_t>(kRows, 0);
  std::vector<std::int32_t> curves = std::vector<std::int32_t>(kRows, 0);
  std::vector<std::int32_t> autos = std::vector<std::int32_t>(kRows, 1);
  std::vector<std::vector<double>> samples;

  Model() {
    for (int i = 0; i < kLogs; ++i) {
      for (int j = 0; j < kMinerals; ++j) matrix[i + 63 * j] = kLogResponse[i][j];
      tolerances[i] = kLogTolerance[i];
      curves[i] = 1;
      autos[i] = 0;
    }
    for (int j = 0; j < kMinerals; ++j) {
      matrix[kLogs + 63 * j] = 1.0;                      // unit sum
      matrix[kLogs + 1 + j + 63 * j] = 1.0;              // x(j) >= 0
      relations[kLogs + 1 + j] = 1;
      matrix[kLogs + 1 + kMinerals + j + 63 * j] = 1.0;  // x(j) <= 1
      relations[kLogs + 1 + kMinerals + j] = -1;
    }
    std::mt19937_64 engine(20240607);
    std::gamma_distribution<double> share(0.8, 1.0);
    std::bernoulli_distribution absent(0.3);
    std::normal_distribution<double> noise(0.0, 1.0);
    samples.resize(kSamples);
    for (std::vector<double>& rhs : samples) {
      double x[kMinerals], sum = 0.0;
      for (double& v : x) sum += (v = absent(engine) ? 0.0 : share(engine));
      if (sum == 0.0) x[0] = sum = 1.0;
      for (double& v : x) v /= sum;
      rhs.assign(kRows, 0.0);
      for (int i = 0; i < kLogs; ++i) {
        double y = 0.0;
        for (int j = 0; j < kMinerals; ++j) y += kLogResponse[i][j] * x[j];
        rhs[i] = y + kLogTolerance[i] * noise(engine);
      }
      rhs[kLogs] = 1.0;
      for (int j = 0; j < kMinerals; ++j) rhs[kLogs + 1 + kMinerals + j] = 1.0;
    }
  }

  void build(tx4::SampleSolver& solver) const {
    NEWSOLVER(solver, 63, 63, kRows, kMinerals, matrix.data(), tolerances.data(), {relations, curves, autos},
              tx4::SolverSettings{});
  }
};

const Model& model() {
  static const Model m;
  return m;
}

// The unconstrained weighted system: five weighted logs and the unit-sum row
// as one more equation, 6 x 6, solved by dgels per sample.
class DgelsSolve {
 public:
  DgelsSolve() {
    for (int i = 0; i < kLogs; ++i)
      for (int j = 0; j < kMinerals; ++j) system_[i + n_ * j] = kLogResponse[i][j] / kLogTolerance[i];
    for (int j = 0; j < kMinerals; ++j) system_[kLogs + n_ * j] = 1.0;
    int query = -1, info = 0, one = 1;
    double size = 0.0, a[36], b[6];
    dgels_("N", &n_, &n_, &one, a, &n_, b, &n_, &size, &query, &info, 1);
    work_.resize(static_cast<std::size_t>(size));
    lwork_ = static_cast<int>(size);
  }
  double solve(const std::vector<double>& rhs) {
    double a[36], b[6];
    for (int k = 0; k < 36; ++k) a[k] = system_[k];
    for (int i = 0; i < kLogs; ++i) b[i] = rhs[i] / kLogTolerance[i];
    b[kLogs] = 1.0;
    int info = 0, one = 1;
    dgels_("N", &n_, &n_, &one, a, &n_, b, &n_, work_.data(), &lwork_, &info, 1);
    return b[0];
  }

 private:
  int n_ = 6;
  double system_[36] = {};
  std::vector<double> work_;
  int lwork_ = 0;
};

void BM_SvdcmpDecomposition8x6(benchmark::State& state) {
  std::mt19937_64 engine(3);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  double a[48], u[48], w[6], v[36], work[6];
  for (double& x : a) x = value(engine);
  for (auto _ : state) {
    for (int k = 0; k < 48; ++k) u[k] = a[k];
    tx4::SVDCMP(u, 8, 6, 8, 6, w, v, work);
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_SvdcmpDecomposition8x6);

void BM_LapackDgesvd8x6(benchmark::State& state) {
  std::mt19937_64 engine(3);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  double a[48], u[48], s[6], ulap[48], vt[36];
  for (double& x : a) x = value(engine);
  const int m = 8, n = 6;
  int lwork = -1, info = 0;
  double size = 0.0;
  dgesvd_("S", "A", &m, &n, u, &m, s, ulap, &m, vt, &n, &size, &lwork, &info, 1, 1);
  std::vector<double> work(static_cast<std::size_t>(size));
  lwork = static_cast<int>(size);
  for (auto _ : state) {
    for (int k = 0; k < 48; ++k) u[k] = a[k];
    dgesvd_("S", "A", &m, &n, u, &m, s, ulap, &m, vt, &n, work.data(), &lwork, &info, 1, 1);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_LapackDgesvd8x6);

// Solves every sample once so that the cache holds the combinations met.
void warm(tx4::SampleSolver& solver, tx4::SolveWorkspace& ws) {
  double xraw[kMinerals], xnorm[kMinerals], improvement = 0.0;
  tx4::RowCode code = 0;
  for (const std::vector<double>& rhs : model().samples)
    tx4::SOLVESAMPLE(solver, ws, kRows, rhs.data(), kMinerals, xraw, xnorm, improvement, code, false, -1);
}

void BM_SolveSampleWarmCache(benchmark::State& state) {
  tx4::SampleSolver solver;
  model().build(solver);
  std::unique_ptr<tx4::SolveWorkspace> ws = tx4::NEWSOLVEWORKSPACE(kRows, kMinerals);
  warm(solver, *ws);
  double xraw[kMinerals], xnorm[kMinerals], improvement = 0.0;
  tx4::RowCode code = 0;
  std::size_t s = 0;
  const int entries = solver.NDECOMPOSED.load();
  const long allocationsBefore = tx4::test::heapAllocations.load();
  std::uint64_t samples = 0;
  for (auto _ : state) {
    const double norm = tx4::SOLVESAMPLE(solver, *ws, kRows, model().samples[s].data(), kMinerals, xraw, xnorm,
                                         improvement, code, false, -1);
    benchmark::DoNotOptimize(norm);
    s = (s + 1) % kSamples;
    ++samples;
  }
  // The cache lock is taken only to store a new entry.
  state.counters["cache_entries"] = solver.NDECOMPOSED.load();
  state.counters["new_entries"] = solver.NDECOMPOSED.load() - entries;
  state.counters["allocs_per_sample"] =
      static_cast<double>(tx4::test::heapAllocations.load() - allocationsBefore) / static_cast<double>(samples);
}
BENCHMARK(BM_SolveSampleWarmCache);

void BM_LapackDgelsSameSystem(benchmark::State& state) {
  DgelsSolve lapack;
  std::size_t s = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lapack.solve(model().samples[s]));
    s = (s + 1) % kSamples;
  }
}
BENCHMARK(BM_LapackDgelsSameSystem);

// Both over the same samples, timed side by side; ratio = solve / dgels.
void BM_SolveSampleToDgelsRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  tx4::SampleSolver solver;
  model().build(solver);
  std::unique_ptr<tx4::SolveWorkspace> ws = tx4::NEWSOLVEWORKSPACE(kRows, kMinerals);
  warm(solver, *ws);
  DgelsSolve lapack;
  double xraw[kMinerals], xnorm[kMinerals], improvement = 0.0;
  tx4::RowCode code = 0;
  double solveSeconds = 0.0, dgelsSeconds = 0.0;
  long solved = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const std::vector<double>& rhs : model().samples) {
      benchmark::DoNotOptimize(
          tx4::SOLVESAMPLE(solver, *ws, kRows, rhs.data(), kMinerals, xraw, xnorm, improvement, code, false, -1));
    }
    const auto middle = Clock::now();
    for (const std::vector<double>& rhs : model().samples) benchmark::DoNotOptimize(lapack.solve(rhs));
    const auto end = Clock::now();
    solveSeconds += std::chrono::duration<double>(middle - start).count();
    dgelsSeconds += std::chrono::duration<double>(end - middle).count();
    solved += kSamples;
  }
  state.counters["solve_ns"] = 1e9 * solveSeconds / static_cast<double>(solved);
  state.counters["dgels_ns"] = 1e9 * dgelsSeconds / static_cast<double>(solved);
  state.counters["ratio"] = solveSeconds / dgelsSeconds;
}
BENCHMARK(BM_SolveSampleToDgelsRatio)->Unit(benchmark::kMillisecond);

}  // namespace
