// Tables for the pieces of the GPU solve that fix results: the kernel
// variant by model size, the binary search and request order of the
// decomposition cache, the saturating conversions, truncation and scaling,
// the penalty ramp of metric 343, and the decomposition of a cache entry
// (reconstruction, orthogonality, sign rule, singular values against
// LAPACK).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gpu/SimulatedGpu.h"
#include "gpu/SolveJob.h"
#include "gpu/kernels/Decomposition.h"
#include "gpu/kernels/DeviceMath.h"
#include "gpu/kernels/SampleErrors.h"
#include "solver/SolverTestSupport.h"

namespace tx4 {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SolveKernelTables, VariantBySize) {
  struct Case {
    int rows, columns, variant;
  };
  for (const Case c : {Case{6, 3, 8}, Case{8, 8, 8}, Case{9, 4, 10}, Case{3, 11, 12}, Case{13, 2, 15}, Case{16, 4, 20},
                       Case{21, 4, 30}, Case{40, 4, 40}, Case{41, 4, 50}, Case{51, 4, 64}, Case{64, 4, 64},
                       Case{65, 4, 0}, Case{4, 65, 0}})
    EXPECT_EQ(gpu::solveVariantFor(c.rows, c.columns), c.variant) << c.rows << " x " << c.columns;
}

class SolveLaunches : public test::SimulatedGpu {};

// The host loop: the preparation, then per pass the nine kernels in order,
// then the caps, the condition number and the sums; the fixture's 10 x 4
// model uses the variants for 10.
TEST_F(SolveLaunches, PassesRunTheKernelsInOrder) {
  const test::SolveResult r = test::solveOnSimulator(test::selfTestJob(), 128, 64);
  ASSERT_EQ(r.code, 0);
  std::vector<std::string> names;
  for (const auto& l : gpusim::launches()) names.push_back(l.kernel);
  const std::vector<std::string> pass = {"prepareSampleSolvesCuda_K", "queueSampleSvdReqsCuda_K",
                                         "condenseSvdReqsCuda_K",     "processSvdReqsCuda_Fixed_K<10>",
                                         "sortSvdCacheCuda_K",        "lookupSolveSvdsCuda_K",
                                         "solveFractionsCuda_Fixed_K<10>", "evaluateSolvesCuda_K",
                                         "initSolvesCuda_K"};
  std::vector<std::string> expected = {"prepareMatrixCuda_K", "initMatrixCuda_K"};
  for (int p = 0; p < r.passes; ++p) expected.insert(expected.end(), pass.begin(), pass.end());
  expected.insert(expected.end(), {"raiseErrorCapsCuda_K", "computeConditionCuda_K", "computeBestSumsCuda_K"});
  const auto first = std::find(names.begin(), names.end(), "prepareMatrixCuda_K");
  ASSERT_NE(first, names.end());
  EXPECT_EQ(std::vector<std::string>(first, names.end()), expected);
  for (const auto& l : gpusim::launches())
    if (l.kernel.find("condense") != std::string::npos || l.kernel.find("sortSvd") != std::string::npos ||
        l.kernel.find("Condition") != std::string::npos || l.kernel.find("prepareMatrix") != std::string::npos) {
      EXPECT_EQ(l.blocks * l.threads, 1u) << l.kernel;
    }
}

TEST(SolveKernelTables, BinarySearch) {
  const std::vector<int> v = {10, 20, 30, 40};
  const auto search = [&](int n, int x) {
    return gpu::binarySearch(n, [&](int k) { return v[std::size_t(k)] < x ? -1 : (v[std::size_t(k)] > x ? 1 : 0); });
  };
  struct Case {
    int n, x;
    bool found;
    int position;
  };
  for (const Case c : {Case{0, 10, false, 0}, Case{1, 10, true, 0}, Case{1, 5, false, 0}, Case{1, 15, false, 1},
                       Case{2, 20, true, 1}, Case{2, 15, false, 1}, Case{4, 5, false, 0}, Case{4, 45, false, 4},
                       Case{4, 30, true, 2}, Case{4, 25, false, 2}, Case{4, 35, false, 3}, Case{4, 20, true, 1}}) {
    const gpu::SearchResult r = search(c.n, c.x);
    EXPECT_EQ(r.found, c.found) << c.n << " " << c.x;
    EXPECT_EQ(r.position, c.position) << c.n << " " << c.x;
  }
}

// Weight set first (signed), then all 64 bits of the row set (unsigned):
// keys that differ only in high bits are different requests.
TEST(SolveKernelTables, RequestOrder) {
  const std::uint64_t high = std::uint64_t(1) << 63, bit31 = std::uint64_t(1) << 31;
  struct Case {
    std::int16_t tagA;
    std::uint64_t keyA;
    std::int16_t tagB;
    std::uint64_t keyB;
    int order;
  };
  for (const Case c : {Case{0, 5, 1, 1, -1}, Case{-1, high, 0, 1, -1}, Case{0, high, 0, 1, 1},
                       Case{0, high | 1, 0, high | 2, -1}, Case{1, bit31, 1, bit31, 0}, Case{1, bit31, 1, high, -1},
                       Case{2, 1, 1, high, 1}})
    EXPECT_EQ(gpu::compareRequests(c.tagA, c.keyA, c.tagB, c.keyB), c.order);
}

TEST(SolveKernelTables, SaturatingConversions) {
  struct Case {
    double x;
    std::uint64_t u64;
    std::uint32_t u32;
  };
  for (const Case c : {Case{kNaN, 0, 0}, Case{-kInf, 0, 0}, Case{-1.0, 0, 0}, Case{0.0, 0, 0}, Case{0.99, 0, 0},
                       Case{7.9, 7, 7}, Case{4294967296.0, 4294967296ull, 4294967295u},
                       Case{18446744073709551616.0, ~0ull, 4294967295u}, Case{kInf, ~0ull, 4294967295u}}) {
    EXPECT_EQ(gpu::toUnsigned64(c.x), c.u64) << c.x;
    EXPECT_EQ(gpu::toUnsigned32(c.x), c.u32) << c.x;
  }
  EXPECT_EQ(gpu::clampToCap(kNaN, 8.0), 0.0);
  EXPECT_EQ(gpu::clampToCap(-1.0, 8.0), 0.0);
  EXPECT_EQ(gpu::clampToCap(7.2, 8.0), 7.2);
  EXPECT_EQ(gpu::clampToCap(kInf, 8.0), 8.0);
  // The scale of a fixed-point sum: the smallest power of two at or above
  // the value, of any magnitude (an integer scale of at least 1 left a mean
  // of values near 1e-14 a few thousand units of 2^-63 per sample); its
  // codes order as the scales do.
  struct Scale {
    double x, scale;
  };
  std::uint32_t previous = 0;
  for (const Scale c : {Scale{kNaN, 0.0}, Scale{-1.0, 0.0}, Scale{0.0, 0.0}, Scale{4.9406564584124654e-324, 0x1p-1074},
                        Scale{1e-14, 0x1p-46}, Scale{0.5, 0.5}, Scale{0.75, 1.0}, Scale{1.0, 1.0}, Scale{3.0, 4.0},
                        Scale{4294967295.0, 4294967296.0}, Scale{1e308, 0x1p1023}, Scale{kInf, 0x1p1023}}) {
    const std::uint32_t code = gpu::scaleCode(c.x);
    EXPECT_EQ(gpu::scaleOfCode(code), c.scale) << c.x;
    EXPECT_GE(code, previous) << c.x;
    previous = code;
  }
}

TEST(SolveKernelTables, TruncationAndScaling) {
  // Negative and not-a-number fractions to 0; a sum above 1e-7 scaled to 1,
  // one at or below it (0 included) kept unscaled and counted, as the CPU
  // does; only an infinite sum fails.
  struct Case {
    std::array<double, 3> raw;
    bool ok;
    std::array<double, 3> out;
  };
  const double above = std::nextafter(1e-7, 1.0);
  for (const Case& c : {Case{{0.6, -0.2, 0.6}, true, {0.5, 0.0, 0.5}},
                        Case{{-0.1, 0.0, kNaN}, true, {0.0, 0.0, 0.0}},
                        Case{{1e-7, -1.0, 0.0}, true, {1e-7, 0.0, 0.0}},
                        Case{{above, -1.0, 0.0}, true, {1.0, 0.0, 0.0}},
                        Case{{4e-8, -1.0, 2e-8}, true, {4e-8, 0.0, 2e-8}},
                        Case{{kInf, 1.0, 0.0}, false, {kInf, 1.0, 0.0}}}) {
    std::array<double, 3> out{};
    EXPECT_EQ(gpu::truncscaleSingle(3, c.raw.data(), out.data()), c.ok) << c.raw[0];
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.raw[0];
    }
  }
}

// Whether scaling shows the device's rounding: a positive part below 1/100
// of the largest magnitude shared by two or more fractions (or one and a
// fraction within 1e-9 of the largest from zero), or a positive sum within
// 1e-9 of the largest from the scaling floor 1e-7.
TEST(SolveKernelTables, ScalingThatMagnifiesRounding) {
  struct Case {
    std::array<double, 3> raw;
    bool magnifies;
  };
  for (const Case& c : {Case{{0.6, -0.2, 0.6}, false},
                        Case{{3.4e-8, 8.3e-8, -0.022}, true},       // 1.9e5 times
                        Case{{1.46e-7, -0.08, -0.03}, false},       // one fraction: exactly 1
                        Case{{0.01, 0.01, -1.99}, false},           // 99.5 times
                        Case{{0.01, 0.01, -2.01}, true},            // 100.5 times
                        Case{{1e-5, -1e-12, -0.01}, true},          // the second may be positive
                        Case{{1e-5, -1e-10, -0.01}, false},         // it may not
                        Case{{1.0005e-7, -1.0, 0.0}, true},         // at the floor, by rounding
                        Case{{1.05e-7, -1.0, 0.0}, false},          // clear of it, one fraction
                        Case{{6e-8, 4e-8, 0.0}, true},              // at the floor
                        Case{{-0.5, -0.5, 0.0}, false}})            // nothing to scale
    EXPECT_EQ(gpu::scalingMagnifiesRounding(3, c.raw.data()), c.magnifies) << c.raw[0] << " " << c.raw[2];
}

// The ramp: falling for a negative threshold (fraction penalties), rising
// for a positive one (liquid: from 0.98 x threshold); without interpolation
// the whole penalty applies only past the end.
TEST(SolveKernelTables, PenaltyRamp) {
  struct Case {
    bool interpolate;
    double start, end, x, penalty;
  };
  for (const Case c : {Case{true, 0.0, -0.05, -0.025, 5.0}, Case{false, 0.0, -0.05, -0.025, 0.0},
                       Case{true, 0.0, -0.05, -0.06, 10.0}, Case{false, 0.0, -0.05, -0.06, 10.0},
                       Case{true, 0.0, -0.05, 0.01, 0.0}, Case{true, 0.49, 0.5, 0.6, 10.0},
                       Case{true, 0.49, 0.5, 0.495, 5.0}, Case{true, 0.49, 0.5, 0.3, 0.0},
                       Case{true, 0.5, 0.5, 0.4975, 5.0}, Case{true, 0.0, 0.0, -1.0, 10.0}})
    EXPECT_NEAR(gpu::computePenalty343(c.interpolate, 0.0, 10.0, c.start, c.end, c.x), c.penalty, 1e-9)
        << c.start << " " << c.end << " " << c.x;
}

// --- The decomposition of a cache entry. ---

struct Decomposed {
  gpu::EntryShape shape;
  std::vector<double> entry;
  bool ok;
  double u(int r, int c) const { return entry[std::size_t(r + c * shape.uRows)]; }
  double w(int j) const { return entry[std::size_t(shape.uRows * shape.columns + j)]; }
  double v(int r, int c) const {
    return entry[std::size_t(shape.uRows * shape.columns + shape.columns + r + c * shape.columns)];
  }
};

// Decomposes `a` with unit weights and every row in the key; the clean-up's
// zeroing is left out (cut 0) unless asked for.
Decomposed decompose(const test::Matrix& a, double cut = 0.0, gpu::CutOutcome* outcome = nullptr) {
  Decomposed d{gpu::entryShape(a.rows, a.cols), {}, false};
  d.entry.assign(std::size_t(a.cols) * (d.shape.uRows + a.cols + 1), -7.0);
  const std::vector<double> weights(std::size_t(a.rows), 1.0);
  const std::vector<std::uint8_t> finite(std::size_t(a.rows), 1);
  std::vector<double> work(std::size_t(a.cols), -7.0);
  d.ok = gpu::prepareSVD(d.shape, a.data.data(), weights.data(), finite.data(), ~std::uint64_t(0), d.entry.data()) &&
         gpu::decomposeEntry(d.shape, d.entry.data(), work.data());
  if (d.ok) {
    const gpu::CutOutcome o = gpu::cleanUpEntry(d.shape, d.entry.data(), cut);
    if (outcome != nullptr) *outcome = o;
  }
  return d;
}

double norm(const test::Matrix& a) {
  double s = 0.0;
  for (double x : a.data) s += x * x;
  return std::sqrt(s);
}

// |U diag(w) V^T - A|, |U^T U - I| over the columns with w != 0, |V^T V - I|.
void expectSoundDecomposition(const test::Matrix& a, const Decomposed& d, double tolerance) {
  ASSERT_TRUE(d.ok);
  // Values below the absolute 1e-9 tests, which end the sweeps as on the
  // CPU, may stay in the factors or come out as 0.
  const double scale = std::max(1.0, norm(a));
  const double allowance = tolerance * scale + 2e-9;
  double reconstruction = 0.0, uOrthogonality = 0.0, vOrthogonality = 0.0;
  for (int r = 0; r < a.rows; ++r)
    for (int c = 0; c < a.cols; ++c) {
      double x = 0.0;
      for (int j = 0; j < a.cols; ++j) x += d.u(r, j) * d.w(j) * d.v(c, j);
      reconstruction = std::max(reconstruction, std::fabs(x - a(r, c)));
    }
  for (int i = 0; i < a.cols; ++i)
    for (int j = 0; j < a.cols; ++j) {
      double vv = 0.0, uu = 0.0;
      for (int k = 0; k < a.cols; ++k) vv += d.v(k, i) * d.v(k, j);
      for (int k = 0; k < d.shape.uRows; ++k) uu += d.u(k, i) * d.u(k, j);
      vOrthogonality = std::max(vOrthogonality, std::fabs(vv - (i == j ? 1.0 : 0.0)));
      if (d.w(i) != 0.0 && d.w(j) != 0.0) uOrthogonality = std::max(uOrthogonality, std::fabs(uu - (i == j ? 1.0 : 0.0)));
    }
  EXPECT_LE(reconstruction, allowance);
  EXPECT_LE(uOrthogonality, tolerance);
  EXPECT_LE(vOrthogonality, tolerance);
  std::vector<double> w;
  for (int j = 0; j < a.cols; ++j) {
    EXPECT_GE(d.w(j), 0.0);
    w.push_back(d.w(j));
  }
  std::sort(w.rbegin(), w.rend());
  const std::vector<double> reference = test::lapackSingularValues(a);
  for (std::size_t j = 0; j < reference.size(); ++j) EXPECT_NEAR(w[j], reference[j], allowance) << j;
  for (std::size_t j = reference.size(); j < w.size(); ++j) EXPECT_NEAR(w[j], 0.0, allowance) << j;
}

TEST(SolveDecomposition, SmallMatrices) {
  const std::vector<test::Matrix> table = {
      test::Matrix::fromRows({{0, 1, 4}, {0, 2, 5}, {0, 3, 7}}),  // zero first column
      test::Matrix::fromRows({{3, 0}, {0, 2}, {0, 0}}),           // diagonal
      test::Matrix::fromRows({{-3, 0}, {0, -2}, {0, 0}}),         // negative diagonal
      test::Matrix::fromRows({{1, 2}, {2, 4}, {3, 6}}),           // rank 1
      test::Matrix::fromRows({{1, 1, 1}, {1, 2, 3}}),             // fewer rows than columns
      test::Matrix::fromRows({{0, 0}, {0, 0}}),                   // zero
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    expectSoundDecomposition(table[i], decompose(table[i]), 1e-13);
  }
}

// Structured random matrices: zero columns, collinear columns and zero rows
// (rows outside a key), tall and wide.
TEST(SolveDecomposition, StructuredRandomMatricesAgainstLapack) {
  std::mt19937_64 random(20261212);
  for (int trial = 0; trial < 300; ++trial) {
    const int rows = 1 + int(random() % 12), cols = 1 + int(random() % 8);
    test::Matrix a = test::randomMatrix(rows, cols, unsigned(random()), -3.0, 3.0);
    if (cols > 1 && random() % 3 == 0) {
      const int c = int(random() % cols);
      for (int r = 0; r < rows; ++r) a(r, c) = 0.0;
    }
    if (cols > 2 && random() % 3 == 0) {
      const int c = int(random() % (cols - 1));
      for (int r = 0; r < rows; ++r) a(r, c + 1) = 2.5 * a(r, c);
    }
    if (random() % 2 == 0)
      for (int r = 0; r < rows; ++r)
        if (random() % 3 == 0)
          for (int c = 0; c < cols; ++c) a(r, c) = 0.0;
    SCOPED_TRACE(trial);
    expectSoundDecomposition(a, decompose(a), 1e-12);
  }
}

// The sign rule: two factors negated together, so the product stays; zeros
// stored as +0.0. Entries of a 2 x 1 system: U (2), w (1), V (1).
TEST(SolveDecomposition, SignRule) {
  struct Case {
    double u0, u1, w, v;  // before
    double U0, U1, W, V;  // after
  };
  const double nz = -0.0;
  for (const Case c : {Case{-0.6, -0.8, 2.0, -1.0, 0.6, 0.8, 2.0, 1.0},    // U and V non-positive
                       Case{-0.6, -0.8, -2.0, 1.0, 0.6, 0.8, 2.0, 1.0},    // U and w non-positive
                       Case{0.6, 0.8, -2.0, -1.0, 0.6, 0.8, 2.0, 1.0},     // w and V non-positive
                       Case{-0.6, -0.8, -2.0, -1.0, -0.6, -0.8, 2.0, 1.0}, // all three: w and V
                       Case{0.6, -0.8, -2.0, 1.0, 0.6, -0.8, 2.0, -1.0},   // only w: w, and V negated
                       Case{0.6, 0.8, 2.0, 1.0, 0.6, 0.8, 2.0, 1.0},       // nothing to do
                       Case{0.6, nz, 2.0, 1.0, 0.6, 0.0, 2.0, 1.0}}) {
    double entry[4] = {c.u0, c.u1, c.w, c.v};
    gpu::cleanUpEntry(gpu::entryShape(2, 1), entry, 0.0);
    EXPECT_EQ(entry[0], c.U0);
    EXPECT_EQ(entry[1], c.U1);
    EXPECT_FALSE(std::signbit(entry[1]) && entry[1] == 0.0);
    EXPECT_EQ(entry[2], c.W);
    EXPECT_EQ(entry[3], c.V);
  }
}

// Zeroing as the CPU cuts: at or below the cut (one unit in the last place
// below 1e-5), or at or below the cut times the largest (a cut for the
// condition alone is reported); a value within 1e-12 of the largest from
// either cut may fall on the other side on the CPU, and is reported too.
TEST(SolveDecomposition, Zeroing) {
  const double cut = 9.999999999999999e-06, limit = 100000.00000000001;
  struct Case {
    double large, small;
    bool kept, forCondition, byRounding;
  };
  for (const Case c : {Case{1.0, 9.999999999999999e-06, false, false, true},  // at the cut: cut, as on the CPU
                       Case{1.0, 1.0000000000000001e-05, true, false, true},  // one unit above it
                       Case{1.0, 9.99e-06, false, false, false}, Case{1.0, 2e-5, true, false, false},
                       Case{0.5, 9.999999999999999e-06, false, false, true}, Case{2.0, 1.2e-5, false, true, false},
                       Case{1e5, 1.0, true, false, true},                     // the cut times the largest, 1 - 1e-16
                       Case{1e5, 1.5, true, false, false}, Case{1.00001e5, 1.0, false, true, false}}) {
    const test::Matrix a = test::Matrix::fromRows({{c.large, 0}, {0, c.small}});
    gpu::CutOutcome outcome{};
    const Decomposed d = decompose(a, cut, &outcome);
    ASSERT_TRUE(d.ok);
    const double smallest = std::min(d.w(0), d.w(1));
    EXPECT_EQ(smallest != 0.0, c.kept) << c.large << " " << c.small;
    EXPECT_EQ(outcome.forCondition, c.forCondition) << c.large << " " << c.small;
    EXPECT_EQ(outcome.byRounding, c.byRounding) << c.large << " " << c.small;
    EXPECT_EQ(gpu::entryCondition(d.shape, d.entry.data(), limit), c.kept ? c.large / c.small : 1.0)
        << c.large << " " << c.small;
  }
  const test::Matrix zero = test::Matrix::fromRows({{0, 0}, {0, 0}});
  const Decomposed z = decompose(zero, cut);
  EXPECT_EQ(gpu::entryCondition(z.shape, z.entry.data(), limit), limit + 1.0);
}

// A design matrix that overflows is given up, not decomposed.
TEST(SolveDecomposition, NonFiniteDesignMatrixIsGivenUp) {
  const test::Matrix a = test::Matrix::fromRows({{1e300, 1}, {1e300, 2}});
  Decomposed d{gpu::entryShape(2, 2), std::vector<double>(2 * 5, 0.0), false};
  const double weights[2] = {1e10, 1.0};
  const std::uint8_t finite[2] = {1, 1};
  EXPECT_FALSE(gpu::prepareSVD(d.shape, a.data.data(), weights, finite, 3, d.entry.data()));
}

}  // namespace
}  // namespace tx4
