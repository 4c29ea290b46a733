#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "seismic/Tx4Seismic.h"
#include "seismic/seismic_reference.inc"

namespace tx4 {
namespace {

namespace ref = seismic_reference;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <std::size_t N>
std::vector<double> vec(const double (&values)[N]) {
  return {values, values + N};
}

// A well table of (first, last) rows; the other columns do not matter here.
struct Wells {
  std::vector<std::int32_t> info;
  std::size_t rows = 0;
  explicit Wells(std::vector<std::array<std::int32_t, 2>> ranges) : info(ranges.size() * 5, 0), rows(ranges.size()) {
    for (std::size_t w = 0; w < rows; ++w) {
      info[w] = ranges[w][0];
      info[w + rows] = ranges[w][1];
      info[w + 2 * rows] = ranges[w][1] - ranges[w][0] + 1;
    }
  }
  SeismicWellTable table() const { return {{info.data(), rows, 5}, static_cast<std::int32_t>(rows)}; }
};

SeismicCorrelation correlate(const Wells& wells, const std::vector<double>& recorded,
                             const std::vector<double>& synthetic, std::int32_t waveletSize) {
  return CORRELATESEISMIC(wells.table(), recorded, synthetic, waveletSize);
}

// Two-pass Pearson coefficient of samples lo..hi (1-based), as a reference
// independent of the one-pass sums.
double pearson(const std::vector<double>& x, const std::vector<double>& y, int lo, int hi) {
  double mx = 0.0, my = 0.0;
  const int n = hi - lo + 1;
  for (int i = lo; i <= hi; ++i) mx += x[i - 1], my += y[i - 1];
  mx /= n, my /= n;
  double sxy = 0.0, sxx = 0.0, syy = 0.0;
  for (int i = lo; i <= hi; ++i) {
    sxy += (x[i - 1] - mx) * (y[i - 1] - my);
    sxx += (x[i - 1] - mx) * (x[i - 1] - mx);
    syy += (y[i - 1] - my) * (y[i - 1] - my);
  }
  return sxy / std::sqrt(sxx * syy);
}

// Values whose correlation with their index is weak.
std::vector<double> wobble(int n, double phase) {
  std::vector<double> v;
  for (int i = 1; i <= n; ++i) v.push_back(std::sin(1.7 * i + phase) + 0.3 * std::cos(0.45 * i * i));
  return v;
}

TEST(SeismicCorrelation, PooledWindowsMatchScipy) {
  const Wells wells({{ref::kPooledWells[0], ref::kPooledWells[1]}, {ref::kPooledWells[2], ref::kPooledWells[3]}});
  const auto c = correlate(wells, vec(ref::kPooledRecorded), vec(ref::kPooledSynthetic), ref::kPooledWaveletSize);
  EXPECT_NEAR(c.r, ref::kPooledR, 1e-12);
  EXPECT_NEAR(c.slope, ref::kPooledSlope, 1e-12);
  EXPECT_NEAR(c.intercept, ref::kPooledIntercept, 1e-12);
}

TEST(SeismicCorrelation, OnePassSumsByHand) {
  // x = 1..11, y swaps each odd value with the next even one (2, 1, 4, 3,
  // ..., 12). Sums: x 66, x^2 506, y 67, y^2 529, xy 512, all exact. Then
  // Sxy = 11*512 - 66*67 = 1210, Sxx = 11*506 - 66^2 = 1210,
  // Syy = 11*529 - 67^2 = 1330: r = 1210 / sqrt(1330 * 1210) = 11 / sqrt(133),
  // slope 1 and intercept (67 - 66) / 11.
  std::vector<double> x, y;
  for (int i = 1; i <= 11; ++i) {
    x.push_back(i);
    y.push_back(i == 11 ? 12.0 : (i % 2 == 1 ? i + 1.0 : i - 1.0));
  }
  const auto c = correlate(Wells({{1, 11}}), x, y, 0);
  EXPECT_NEAR(c.r, 11.0 / std::sqrt(133.0), 1e-15);
  EXPECT_EQ(c.slope, 1.0);
  EXPECT_EQ(c.intercept, 1.0 / 11.0);

  // The same pairs split over two wells whose windows (wavelet 3) leave one
  // extra sample at each end: the extras do not count.
  std::vector<double> x2 = {50.0}, y2 = {-7.0};
  x2.insert(x2.end(), x.begin(), x.begin() + 5);
  y2.insert(y2.end(), y.begin(), y.begin() + 5);
  x2.insert(x2.end(), {-3.0, 40.0});
  y2.insert(y2.end(), {9.0, 0.5});
  x2.insert(x2.end(), x.begin() + 5, x.end());
  y2.insert(y2.end(), y.begin() + 5, y.end());
  x2.push_back(8.0);
  y2.push_back(-20.0);
  const auto split = correlate(Wells({{1, 7}, {8, 15}}), x2, y2, 3);
  EXPECT_EQ(split.r, c.r);
  EXPECT_EQ(split.slope, 1.0);
  EXPECT_EQ(split.intercept, 1.0 / 11.0);
}

TEST(SeismicCorrelation, BestThirdWinsWhileTheLineStaysPooled) {
  // Well 1..100 with wavelet 21: window 11..90, thirds 11..37, 38..63, 64..90.
  const Wells wells({{1, 100}});
  ASSERT_GT(ref::kThirdsR[1], ref::kThirdsPooledR);
  ASSERT_GT(ref::kThirdsR[1], ref::kThirdsR[0]);
  ASSERT_GT(ref::kThirdsR[1], ref::kThirdsR[2]);
  const auto c = correlate(wells, vec(ref::kThirdsRecorded), vec(ref::kThirdsSynthetic), 21);
  EXPECT_NEAR(c.r, ref::kThirdsR[1], 1e-12);
  EXPECT_NEAR(c.slope, ref::kThirdsSlope, 1e-12);
  EXPECT_NEAR(c.intercept, ref::kThirdsIntercept, 1e-12);
}

TEST(SeismicCorrelation, ThirdsArePooledAcrossWells) {
  const Wells wells({{1, 80}, {81, 200}});
  double best = ref::kSharedPooledR;
  for (double r : ref::kSharedThirdR) best = std::max(best, r);
  const auto c = correlate(wells, vec(ref::kSharedRecorded), vec(ref::kSharedSynthetic), 0);
  EXPECT_NEAR(c.r, best, 1e-12);
}

TEST(SeismicCorrelation, WindowsSpanningSixtyStepsCountInThePoolOnly) {
  // Samples 1..21 (the first third when the window spans 61 steps) match
  // exactly, the rest does not.
  struct Case {
    int last;
    bool thirds;
  } cases[] = {{61, false}, {62, true}};
  for (const auto& c : cases) {
    std::vector<double> x = wobble(c.last, 0.0);
    std::vector<double> y = wobble(c.last, 2.0);
    for (int i = 1; i <= 21; ++i) y[i - 1] = x[i - 1];
    const auto result = correlate(Wells({{1, c.last}}), x, y, 0);
    const double pooled = pearson(x, y, 1, c.last);
    if (c.thirds) {
      EXPECT_NEAR(result.r, 1.0, 1e-12) << c.last;
    } else {
      EXPECT_NEAR(result.r, pooled, 1e-12) << c.last;
    }
  }
}

TEST(SeismicCorrelation, TenPairsOrFewerKeepThePresets) {
  struct Case {
    int last, waveletSize;
    bool computed;
  } cases[] = {
      {10, 0, false}, {11, 0, true},
      {20, 21, false},  // a well of 2h samples or fewer contributes nothing
      {30, 21, false},  // window 11..20: 10 pairs
      {31, 21, true},   // window 11..21: 11 pairs
  };
  for (const auto& c : cases) {
    const std::vector<double> x = wobble(c.last, 0.0), y = wobble(c.last, 0.4);
    const auto result = correlate(Wells({{1, c.last}}), x, y, c.waveletSize);
    if (c.computed) {
      const int h = c.waveletSize / 2;
      EXPECT_NEAR(result.r, pearson(x, y, 1 + h, c.last - h), 1e-12) << c.last;
    } else {
      EXPECT_EQ(result.r, -999.0) << c.last;
      EXPECT_EQ(result.slope, 1.0) << c.last;
      EXPECT_EQ(result.intercept, 0.0) << c.last;
    }
  }
}

TEST(SeismicCorrelation, IdenticalTracesGiveTheUnitLine) {
  const std::vector<double> x = wobble(150, 0.3);
  const auto c = correlate(Wells({{1, 70}, {71, 150}}), x, x, 7);
  EXPECT_NEAR(c.r, 1.0, 1e-12);
  EXPECT_NEAR(c.slope, 1.0, 1e-12);
  EXPECT_NEAR(c.intercept, 0.0, 1e-12);
}

TEST(SeismicCorrelation, SeriesWithoutSpreadHaveNoCoefficient) {
  // 50 synthetic values of 0.1: the one-pass spread n*sum(y^2) - sum(y)^2
  // leaves a rounding residue above 0, which must not pass for a coefficient.
  const std::vector<double> x = wobble(50, 0.0);
  const std::vector<double> flat(50, 0.1);
  const auto flatSynthetic = correlate(Wells({{1, 50}}), x, flat, 0);
  EXPECT_TRUE(std::isnan(flatSynthetic.r));
  EXPECT_NEAR(flatSynthetic.slope, 0.0, 1e-15);
  EXPECT_NEAR(flatSynthetic.intercept, 0.1, 1e-15);

  const auto flatRecorded = correlate(Wells({{1, 50}}), flat, x, 0);
  EXPECT_TRUE(std::isnan(flatRecorded.r));
  EXPECT_EQ(flatRecorded.slope, 1.0);
  EXPECT_EQ(flatRecorded.intercept, 0.0);

  // With thirds: all flat stays not a number.
  const std::vector<double> longX = wobble(100, 0.0);
  EXPECT_TRUE(std::isnan(correlate(Wells({{1, 100}}), longX, std::vector<double>(100, 0.1), 0).r));
}

TEST(SeismicCorrelation, ThirdWithoutSpreadDoesNotEnterTheLargest) {
  // Window 1..100 (hi - lo = 99): thirds 1..33, 34..66, 67..100. The first
  // third's synthetic is 0.7 throughout: its one-pass spread is a rounding
  // residue above 0, which would make a large spurious coefficient.
  std::vector<double> x = wobble(100, 0.0);
  std::vector<double> y = wobble(100, 1.0);
  for (int i = 1; i <= 33; ++i) y[i - 1] = 0.7;
  for (int i = 67; i <= 100; ++i) y[i - 1] = x[i - 1] + 0.1 * y[i - 1];
  const auto c = correlate(Wells({{1, 100}}), x, y, 0);
  const double expected =
      std::max({pearson(x, y, 1, 100), pearson(x, y, 34, 66), pearson(x, y, 67, 100)});
  EXPECT_NEAR(c.r, expected, 1e-12);
}

TEST(SeismicCorrelation, PairsWithValuesThatAreNotFiniteAreLeftOut) {
  // Well 1 has no synthetic; well 2 has a missing and an infinite recorded
  // amplitude.
  std::vector<double> x = wobble(60, 0.0);
  std::vector<double> y = wobble(60, 0.7);
  for (int i = 1; i <= 20; ++i) y[i - 1] = kNaN;
  x[29] = kNaN;
  x[34] = std::numeric_limits<double>::infinity();
  const auto c = correlate(Wells({{1, 20}, {21, 60}}), x, y, 0);

  std::vector<double> keptX, keptY;
  for (int i = 21; i <= 60; ++i)
    if (i != 30 && i != 35) keptX.push_back(x[i - 1]), keptY.push_back(y[i - 1]);
  const int n = static_cast<int>(keptX.size());
  EXPECT_NEAR(c.r, pearson(keptX, keptY, 1, n), 1e-12);
}

TEST(SeismicCorrelation, NegativeWaveletSizeCountsAsZero) {
  // Trimming by a negative half wavelet would reach before the first sample.
  const std::vector<double> x = wobble(40, 0.0), y = wobble(40, 0.9);
  const Wells wells({{1, 15}, {16, 40}});
  const auto negative = correlate(wells, x, y, -21);
  const auto zero = correlate(wells, x, y, 0);
  EXPECT_EQ(negative.r, zero.r);
  EXPECT_EQ(negative.slope, zero.slope);
  EXPECT_EQ(negative.intercept, zero.intercept);
}

TEST(SeismicCorrelation, RowsWhoseRangeIsNotWithinTheSamplesAreSkipped) {
  const std::vector<double> x = wobble(40, 0.0), y = wobble(40, 0.9);
  const Wells plain({{1, 40}});
  const Wells extra({{1, 40}, {0, 0}, {35, 41}, {-3, 5}, {30, 20}});
  for (int size : {0, 1, 4}) {
    const auto a = correlate(plain, x, y, size);
    const auto b = correlate(extra, x, y, size);
    EXPECT_EQ(a.r, b.r) << size;
    EXPECT_EQ(a.slope, b.slope) << size;
  }
}

TEST(SeismicMisfits, CountsWindowSamplesBeyondTheRelativeTolerance) {
  // Recorded range over all samples 0..10, tolerance 0.1: limit 1.
  std::vector<double> x = {10, 0, 5, 5, 5, 5, 5, 5};
  std::vector<double> y = {0, 10, 5.5, 6.0, 6.5, 3.0, kNaN, 5};
  const Wells wells({{1, 8}, {0, 0}});
  // Wavelet 3 trims one sample at each end: window 2..7, where samples 2, 5
  // and 6 differ by more than 1 (sample 4 by exactly 1, sample 7 is missing).
  EXPECT_EQ(COUNTSEISMICMISFITS(wells.table(), x, y, 3, 0.1), 3.0);
  EXPECT_EQ(COUNTSEISMICMISFITS(wells.table(), x, y, 0, 0.1), 4.0);  // and sample 1
}

}  // namespace
}  // namespace tx4
