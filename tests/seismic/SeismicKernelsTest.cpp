/*
 * Runs five groups of numerical kernels on short columns: cosine smoothing, running median, cubic
 * spline, reflection coefficient and wavelet convolution. The results are held against reference
 * arrays, direct sums or values worked out by hand. Kernel rows count from 1 while the vectors
 * count from 0, hence the many "i - 1" subscripts. The small helpers supply the scratch space and
 * fill outputs with marker values, so an entry a kernel should have written, or should have left
 * alone, shows up. Where a kernel refuses its input, the tests also check the state it leaves
 * behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "seismic/SeismicKernels.h"
#include "seismic/seismic_reference.inc"

namespace tx4 {
namespace {

namespace ref = seismic_reference;
constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Taking the array by reference lets N be deduced, so the whole reference table is copied. The
// copy matters for kernels that overwrite their input.
template <std::size_t N>
std::vector<double> vec(const double (&values)[N]) {
  return {values, values + N};
}

// ---- Smoothing ----------------------------------------------------------

struct Smoother {
  // Lives on between runs together with lastWidth, because the kernel reuses the cosines while the
  // width stays the same.
  std::vector<double> table = std::vector<double>(kCosineTableExtent, 0.0);
  // Zero means no width has been tabulated yet. Zero is itself a refused width, so the first
  // accepted run has to fill the table.
  std::int32_t lastWidth = 0;
  std::vector<double> buffer;
  // Smooths data in place. The default width of 23 reaches 11 rows to each side. The scratch
  // starts at -1, so a result built on unwritten scratch would be visibly off.
  bool run(std::vector<double>& data, std::int32_t n, std::int32_t width = 23) {
    buffer.assign(data.size(), -1.0);
    return SMOOTHCOSINEWINDOW(n, data, buffer, width, lastWidth, table);
  }
};

// Weighted mean of data(lo..hi) around row i with weights cos(k*pi/23).
double cosineMean(const std::vector<double>& data, int i, int lo, int hi) {
  double sum = 0.0, weights = 0.0;
  for (int r = lo; r <= hi; ++r) {
    // The weight is 1 at the centre and falls to cos(11*pi/23), about 0.07, at the edge of a full
    // window.
    const double weight = std::cos((r - i) * kPi / 23.0);
    sum += weight * data[r - 1];
    weights += weight;
  }
  // Dividing by the weights actually summed keeps a cut window a true mean; a fixed full-window
  // total would pull the ends towards zero.
  return sum / weights;
}

// The column holds 35 rows but only 30 are smoothed. Rows 1 to 11 and 20 to 30 have cut windows,
// so this also checks that their weights are renormalised.
TEST(CosineSmoothing, ConstantColumnStaysConstantAndTheRestOfTheExtentIsCleared) {
  std::vector<double> data(35, 2.5);
  Smoother smoother;
  ASSERT_TRUE(smoother.run(data, 30));
  for (int i = 1; i <= 30; ++i) EXPECT_NEAR(data[i - 1], 2.5, 1e-14) << i;
  for (int i = 31; i <= 35; ++i) EXPECT_EQ(data[i - 1], 0.0) << i;
}

TEST(CosineSmoothing, WindowIsCutAndRenormalisedAtTheEnds) {
  const std::vector<double> original = vec(ref::kSmoothData);
  const int n = static_cast<int>(original.size());
  std::vector<double> data = original;
  Smoother smoother;
  ASSERT_TRUE(smoother.run(data, n));
  // First sample: samples 1..12 with weights cos(k*pi/23), k = 0..11.
  EXPECT_NEAR(data[0], cosineMean(original, 1, 1, 12), 1e-14);
  // Row 5 would reach from -6 to 16; the part before row 1 is dropped, which leaves 1 to 16.
  EXPECT_NEAR(data[4], cosineMean(original, 5, 1, 16), 1e-14);
  EXPECT_NEAR(data[n - 1], cosineMean(original, n, n - 11, n), 1e-14);

  // A column shorter than the window uses what exists.
  std::vector<double> shortColumn = {1.0, 4.0, 2.0, 8.0, 5.0};
  // The kernel overwrites its input, so the expected means need a copy taken beforehand.
  const std::vector<double> shortOriginal = shortColumn;
  ASSERT_TRUE(smoother.run(shortColumn, 5));
  // Eleven rows to either side cover all five rows from anywhere in the column. The limits stay 1
  // to 5, and just the centre of the weights moves.
  for (int i = 1; i <= 5; ++i) EXPECT_NEAR(shortColumn[i - 1], cosineMean(shortOriginal, i, 1, 5), 1e-14) << i;
}

TEST(CosineSmoothing, InteriorMatchesNumpyMovingAverage) {
  std::vector<double> data = vec(ref::kSmoothData);
  const int n = static_cast<int>(data.size());
  Smoother smoother;
  ASSERT_TRUE(smoother.run(data, n));
  // Rows 12 to n - 11 are the ones with a full window. The reference holds those rows alone, so
  // its entry 0 belongs to row 12.
  for (int i = 12; i <= n - 11; ++i) EXPECT_NEAR(data[i - 1], ref::kSmoothInterior[i - 12], 1e-14) << i;
}

TEST(CosineSmoothing, TableIsFilledOnceForAWidth) {
  Smoother smoother;
  std::vector<double> data(30, 1.0);
  ASSERT_TRUE(smoother.run(data, 30));
  EXPECT_EQ(smoother.lastWidth, 23);
  // Index 50 is the centre: entry 50 + k holds the cosine for an offset of k rows.
  EXPECT_EQ(smoother.table[50], 1.0);
  EXPECT_EQ(smoother.table[50 + 11], std::cos(11 * kPi / 23));
  EXPECT_EQ(smoother.table[50 - 11], std::cos(-11 * kPi / 23));
  EXPECT_EQ(smoother.table[50 + 12], 1.0);  // outside the window: left at 1
  EXPECT_EQ(smoother.table[0], 1.0);

  // A second call with the same width uses the table as it finds it.
  smoother.table[50] = 3.0;
  // The planted 3.0 is a value no refill would produce, so an unchanged table proves that the
  // second call did not recompute it.
  const std::vector<double> before = smoother.table;
  ASSERT_TRUE(smoother.run(data, 30));
  EXPECT_EQ(smoother.table, before);
  EXPECT_EQ(smoother.lastWidth, 23);

  // Another width refills it.
  ASSERT_TRUE(smoother.run(data, 30, 5));
  EXPECT_EQ(smoother.lastWidth, 5);
  EXPECT_EQ(smoother.table[50], 1.0);
  // Width 5 reaches two rows to each side, so index 52 is its last cosine. Index 53 held
  // cos(3*pi/23) for the earlier width and must go back to 1.
  EXPECT_EQ(smoother.table[52], std::cos(2 * kPi / 5));
  EXPECT_EQ(smoother.table[53], 1.0);
}

TEST(CosineSmoothing, RefusesWidthsTheTableCannotHoldAndCountsBeyondTheExtent) {
  // With the centre at index 50, width 101 uses indices 0 to 100 and just fits, while 103 would
  // need index -1. The count of 11 exceeds the ten values supplied.
  struct Case {
    std::int32_t n, width;
  } cases[] = {{10, 103}, {10, 0}, {10, -5}, {11, 23}, {-1, 23}};
  for (const auto& c : cases) {
    Smoother smoother;
    std::vector<double> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<double> before = data;
    EXPECT_FALSE(smoother.run(data, c.n, c.width)) << c.n << " " << c.width;
    EXPECT_EQ(data, before);
    // A refused call must not record its width; otherwise a later call with that width would take
    // the table as already filled.
    EXPECT_EQ(smoother.lastWidth, 0);
  }
  // The widest window the table holds is accepted.
  Smoother smoother;
  std::vector<double> data(10, 1.0);
  EXPECT_TRUE(smoother.run(data, 10, 101));
}

// ---- Running median -----------------------------------------------------

TEST(RunningMedian, TruncatedWindowsTakeTheLowerMiddle) {
  // Medians are taken from the original samples, not from results already written. Row 5 shows it:
  // {4, 2, 3, 9, 7} gives 4, whereas filtered values for rows 3 and 4 would make it {3, 3, 3, 9,
  // 7} and give 3.
  std::vector<double> data = {5, 1, 4, 2, 3, 9, 7};
  std::vector<double> buffer(7), window(5);
  ASSERT_TRUE(FILTERRUNNINGMEDIAN(7, data, buffer, 5, window));
  // i = 1: samples 1..3 {5, 1, 4}; i = 2: samples 1..4 {5, 1, 4, 2}, lower
  // middle 2; i = 3: {5, 1, 4, 2, 3}; i = 7: samples 5..7 {3, 9, 7}.
  EXPECT_EQ(data, (std::vector<double>{4, 2, 3, 3, 4, 3, 7}));
}

TEST(RunningMedian, WindowWithNotANumberKeepsTheSampleAndSmallScratchIsRefused) {
  // With width 3 the bad sample in row 2 lies in the windows of rows 1 to 3, so those keep their
  // values. Row 4 is the first window free of it.
  std::vector<double> data = {5, kNaN, 4, 2, 3};
  std::vector<double> buffer(5), window(3);
  ASSERT_TRUE(FILTERRUNNINGMEDIAN(5, data, buffer, 3, window));
  EXPECT_EQ(data[0], 5.0);
  EXPECT_TRUE(std::isnan(data[1]));
  EXPECT_EQ(data[2], 4.0);
  EXPECT_EQ(data[3], 3.0);  // {4, 2, 3}

  std::vector<double> more = {1, 2, 3};
  // Width 5 needs five window entries. The other scratch buffer is large enough, so the window
  // alone causes the refusal, and the data must stay as they were.
  std::vector<double> small(4);
  EXPECT_FALSE(FILTERRUNNINGMEDIAN(3, more, buffer, 5, small));
  EXPECT_EQ(more, (std::vector<double>{1, 2, 3}));
}

// ---- Spline -------------------------------------------------------------

struct Resampled {
  // The interpolated values, and the spline's second derivatives at the knots.
  std::vector<double> values, second;
  bool ok = false;
};

// Fits a natural spline through (x, y) and evaluates it at the given abscissae. A negative n means
// all knots; an explicit n lets a test claim fewer knots than the vectors hold.
Resampled resample(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& at,
                   int n = -1) {
  Resampled out;
  // Two entries more than there are abscissae, preset to -1, so a test can see that the kernel
  // clears the tail.
  out.values.assign(at.size() + 2, -1.0);
  out.second.assign(x.size(), -1.0);
  std::vector<double> buffer(x.size(), 0.0);
  out.ok = RESAMPLEBYSPLINE(n < 0 ? static_cast<int>(x.size()) : n, x, y, static_cast<int>(at.size()), at, out.values,
                            out.second, buffer);
  return out;
}

TEST(Spline, NaturalSplineMatchesScipyInsideTheKnots) {
  const auto x = vec(ref::kSplineX), y = vec(ref::kSplineY), q = vec(ref::kSplineQuery);
  const Resampled r = resample(x, y, q);
  ASSERT_TRUE(r.ok);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(r.second[i], ref::kSplineNaturalSecond[i], 1e-12) << i;
  for (std::size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(r.values[i], ref::kSplineNatural[i], 1e-12) << i;
  // Entries after m are cleared.
  EXPECT_EQ(r.values[q.size()], 0.0);
  EXPECT_EQ(r.values[q.size() + 1], 0.0);
}

TEST(Spline, ClampedEndsMatchScipy) {
  const auto x = vec(ref::kSplineX), y = vec(ref::kSplineY);
  std::vector<double> second(x.size()), buffer(x.size());
  // The two false flags make the kernel use the given end slopes; with true, as in the
  // single-point test below, the ends are natural and the slopes passed have no effect.
  ASSERT_TRUE(COMPUTESPLINESECONDDERIVS(static_cast<int>(x.size()), x, y, second, buffer, ref::kSplineFirstSlope,
                                        ref::kSplineLastSlope, false, false));
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(second[i], ref::kSplineClampedSecond[i], 1e-12) << i;
}

TEST(Spline, LineIsReproducedInsideAndOutsideTheKnots) {
  const std::vector<double> x = {0.0, 0.7, 1.0, 2.5, 2.75, 4.0};
  std::vector<double> y;
  for (double v : x) y.push_back(2.0 * v - 1.0);
  // In rising order, because the interval search does not go back.
  const std::vector<double> q = {-3.0, -0.1, 0.0, 0.35, 1.9, 2.75, 3.3, 4.0, 4.5, 10.0};
  const Resampled r = resample(x, y, q);
  ASSERT_TRUE(r.ok);
  for (double s : r.second) EXPECT_NEAR(s, 0.0, 1e-13);
  for (std::size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(r.values[i], 2.0 * q[i] - 1.0, 1e-12) << q[i];
}

TEST(Spline, OutsideTheKnotsItFollowsTheEndChords) {
  // Natural spline through (0, 0), (1, 1), (2, 0): its end slopes are 1.5
  // and -1.5, the end chords 1 and -1.
  const Resampled r = resample({0.0, 1.0, 2.0}, {0.0, 1.0, 0.0}, {-1.0, 3.0, 4.0});
  ASSERT_TRUE(r.ok);
  // The chord from (0, 0) with slope 1 gives -1 at x = -1; following the spline's own end slope
  // would give -1.5.
  EXPECT_DOUBLE_EQ(r.values[0], -1.0);
  EXPECT_DOUBLE_EQ(r.values[1], -1.0);
  EXPECT_DOUBLE_EQ(r.values[2], -2.0);
  // Two knots: the line through them, inside and out.
  const Resampled two = resample({1.0, 3.0}, {2.0, 6.0}, {0.0, 1.5, 2.0, 3.0, 5.0});
  ASSERT_TRUE(two.ok);
  EXPECT_EQ(two.values[0], 0.0);
  EXPECT_EQ(two.values[1], 3.0);
  EXPECT_EQ(two.values[2], 4.0);
  EXPECT_EQ(two.values[3], 6.0);
  EXPECT_EQ(two.values[4], 10.0);
}

TEST(Spline, KnotAbscissaeGiveTheirValuesExactly) {
  const auto x = vec(ref::kSplineX), y = vec(ref::kSplineY);
  // The query points are the knots themselves, and the comparison is exact: rounding in the cubic
  // terms must not disturb a knot value.
  const Resampled r = resample(x, y, x);
  ASSERT_TRUE(r.ok);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(r.values[i], y[i]) << i;
}

TEST(Spline, EmptyIntervalsAndBackwardAbscissaeGiveZero) {
  // Knots 5e-8 apart: the interval between them counts as empty.
  const Resampled close = resample({0.0, 1.0, 1.0 + 5e-8, 2.0}, {1.0, 2.0, 3.0, 4.0}, {0.5, 1.0 + 2e-8, 1.5});
  ASSERT_TRUE(close.ok);
  EXPECT_NE(close.values[0], 0.0);
  // The abscissa lies inside the 5e-8 wide interval, which yields 0 rather than a value between 2
  // and 3. The neighbouring intervals still work.
  EXPECT_EQ(close.values[1], 0.0);
  EXPECT_NE(close.values[2], 0.0);

  // The search goes forward only: an abscissa below the interval reached
  // by an earlier one gives 0.
  const Resampled back = resample({0.0, 1.0, 2.0, 3.0}, {1.0, 2.0, 3.0, 4.0}, {2.5, 0.5, 3.0});
  ASSERT_TRUE(back.ok);
  EXPECT_DOUBLE_EQ(back.values[0], 3.5);
  // After 2.5 the search stands in the interval from 2 to 3, so 0.5 lies behind it. The following
  // 3.0 still gives 4, so one backward abscissa does not spoil those after it.
  EXPECT_EQ(back.values[1], 0.0);
  EXPECT_EQ(back.values[2], 4.0);
}

TEST(Spline, SinglePointEvaluationCarriesTheInterval) {
  const auto x = vec(ref::kSplineX), y = vec(ref::kSplineY), q = vec(ref::kSplineQuery);
  const int n = static_cast<int>(x.size());
  std::vector<double> second(x.size()), buffer(x.size());
  ASSERT_TRUE(COMPUTESPLINESECONDDERIVS(n, x, y, second, buffer, 1.0, 1.0, true, true));
  const Resampled r = resample(x, y, q);
  // The caller owns the position of the search: start it at 1 and hand the same variable to each
  // call. Resetting it would allow backward abscissae again.
  std::int32_t interval = 1;
  for (std::size_t i = 0; i < q.size(); ++i) EXPECT_EQ(INTERPOLATESPLINE(n, x, y, second, interval, q[i]), r.values[i]);
  EXPECT_EQ(interval, n - 1);
  EXPECT_EQ(INTERPOLATESPLINE(n, x, y, second, interval, x[2]), 0.0);  // below interval n-1
}

TEST(Spline, FewerThanTwoKnotsAreRefusedWithoutReadingMissingKnots) {
  const Resampled one = resample({1.0}, {5.0}, {0.0, 1.0, 2.0});
  EXPECT_FALSE(one.ok);
  EXPECT_EQ(one.values, std::vector<double>(5, 0.0));
  // The vectors hold two knots but the count says none: the count decides. Even when refused, the
  // output is cleared, including the two spare entries.
  const Resampled none = resample({1.0, 2.0}, {5.0, 6.0}, {0.0, 1.0}, 0);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.values, std::vector<double>(4, 0.0));
}

// ---- Reflection coefficient ---------------------------------------------

TEST(Reflectivity, MatchesTheZoeppritzSystemAtAngles) {
  const auto table = vec(ref::kZoeppritz);
  for (std::size_t i = 0; i + 8 <= table.size(); i += 8) {
    // Eight numbers to a row: the angle, then density, P and S velocity of the upper and of the
    // lower layer, then the expected coefficient.
    const double* c = &table[i];
    EXPECT_NEAR(COMPUTEZOEPPRITZRPP(c[0], c[1], c[2], c[3], c[4], c[5], c[6]), c[7], 1e-13)
        << "angle " << c[0] << " row " << i / 8;
  }
}

TEST(Reflectivity, NormalIncidenceIsTheImpedanceContrast) {
  struct Case {
    double rho1, vp1, vs1, rho2, vp2, vs2;
  } cases[] = {
      {2.3, 2800, 1400, 2.45, 3200, 1750},
      {2.5, 3500, 2000, 2.2, 2900, 1500},
      {1.0, 1500, 1e-3, 2.0, 3000, 1000},
      {2.0, 3000, 1500, 2.0, 3000, 1500},
  };
  for (const auto& c : cases) {
    // In the first case the impedances are 6440 and 7840, giving 1400 / 14280, about 0.098. The
    // last case has equal layers and gives 0.
    const double z1 = c.rho1 * c.vp1, z2 = c.rho2 * c.vp2;
    EXPECT_NEAR(COMPUTEZOEPPRITZRPP(0.0, c.rho1, c.vp1, c.vs1, c.rho2, c.vp2, c.vs2), (z2 - z1) / (z2 + z1), 1e-15);
  }
}

TEST(Reflectivity, WithoutAFiniteExactValueNormalIncidenceTakesTheLimit) {
  // A positive impedance sum gives the usual contrast, here 2000 / 14000. A sum of zero or less
  // gives 0, as with -6000 + 3000 in the last case.
  struct Case {
    const char* what;
    double rho1, vp1, vs1, rho2, vp2, vs2, expected;
  } cases[] = {
      {"no S velocity above", 2.0, 3000, 0.0, 2.5, 3200, 1600, (8000.0 - 6000.0) / 14000.0},
      {"no S velocity below", 2.0, 3000, 1500, 2.5, 3200, 0.0, (8000.0 - 6000.0) / 14000.0},
      {"no S velocity at all", 2.0, 3000, 0.0, 2.5, 3200, 0.0, (8000.0 - 6000.0) / 14000.0},
      {"all zero, as after a GPU evaluation", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
      {"zero impedance sum", 0.0, 3000, 0.0, 0.0, 3200, 0.0, 0.0},
      {"negative impedance sum", -2.0, 3000, 0.0, 1.0, 3000, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    const double r = COMPUTEZOEPPRITZRPP(0.0, c.rho1, c.vp1, c.vs1, c.rho2, c.vp2, c.vs2);
    EXPECT_NEAR(r, c.expected, 1e-15) << c.what;
  }
  // Away from normal incidence a zero S velocity is left as the expression
  // gives it.
  EXPECT_FALSE(std::isfinite(COMPUTEZOEPPRITZRPP(10.0, 2.0, 3000, 0.0, 2.5, 3200, 0.0)));
}

TEST(Reflectivity, ColumnPairsEachRowWithTheNextAndLeavesTheEndsZero) {
  const int rows = 6;
  std::vector<double> grid(rows * 8, 9.0);
  ColumnMajor<double> g{grid.data(), rows, 8};
  for (int i = 1; i <= rows; ++i) {
    g(i, kWellAngle) = 0.0;
    g(i, kWellDensity) = 2.0 + 0.1 * i;
    // Lowers just the odd rows, so the impedance goes up and down and the coefficients change
    // sign: row 2 goes from 6600 to 6210, about -0.030.
    g(i, kWellVp) = 3000.0 - 100.0 * i * (i % 2);
    g(i, kWellVs) = 1500.0;
  }
  ASSERT_TRUE(COMPUTEREFLECTIVITYCOLUMN(5, g));
  EXPECT_EQ(g(1, kWellReflectivity), 0.0);
  for (int i = 2; i <= 4; ++i) {
    const double z1 = g(i, kWellDensity) * g(i, kWellVp), z2 = g(i + 1, kWellDensity) * g(i + 1, kWellVp);
    EXPECT_NEAR(g(i, kWellReflectivity), (z2 - z1) / (z2 + z1), 1e-15) << i;
  }
  // Row 6 exists in the grid and could serve as a partner, but it lies beyond ntime, so row 5
  // counts as the end and gets 0.
  EXPECT_EQ(g(5, kWellReflectivity), 0.0);
  EXPECT_EQ(g(6, kWellReflectivity), 9.0);  // beyond ntime: untouched

  // With one or two rows there is no interior row, so the whole column is zero.
  for (int ntime : {1, 2}) {
    std::fill(grid.begin(), grid.end(), 9.0);
    ASSERT_TRUE(COMPUTEREFLECTIVITYCOLUMN(ntime, g));
    for (int i = 1; i <= ntime; ++i) EXPECT_EQ(g(i, kWellReflectivity), 0.0) << ntime;
  }
  EXPECT_TRUE(COMPUTEREFLECTIVITYCOLUMN(0, g));
  // Seven rows are more than the grid's six, so the call is refused; a count of zero is merely
  // nothing to do.
  EXPECT_FALSE(COMPUTEREFLECTIVITYCOLUMN(7, g));
}

// ---- Convolution --------------------------------------------------------

std::vector<double> convolve(const std::vector<double>& reflectivity, const std::vector<double>& wavelet,
                             std::int32_t size) {
  const int ntime = static_cast<int>(reflectivity.size());
  std::vector<double> grid(ntime * 8, 0.0);
  ColumnMajor<double> g{grid.data(), static_cast<std::size_t>(ntime), 8};
  for (int i = 1; i <= ntime; ++i) {
    g(i, kWellReflectivity) = reflectivity[i - 1];
    // A marker: the rows the wavelet cannot cover must be written as 0, not skipped.
    g(i, kWellSynthetic) = 99.0;
  }
  // Success is expected for unusable wavelet sizes too; those show up as a zero trace, not as a
  // failure.
  EXPECT_TRUE(CONVOLVEWAVELET(ntime, g, wavelet, size));
  const auto column = g.column(kWellSynthetic);
  return {column.begin(), column.end()};
}

TEST(Convolution, CentredFullConvolutionWhereTheWaveletFitsAndZeroAtTheEnds) {
  struct Case {
    std::vector<double> r, w, full;
  } cases[] = {
      {vec(ref::kConvOddReflectivity), vec(ref::kConvOddWavelet), vec(ref::kConvOddFull)},
      {vec(ref::kConvEvenReflectivity), vec(ref::kConvEvenWavelet), vec(ref::kConvEvenFull)},
      {vec(ref::kConvLongReflectivity), vec(ref::kConvLongWavelet), vec(ref::kConvLongFull)},
  };
  for (const auto& c : cases) {
    const int ntime = static_cast<int>(c.r.size()), w = static_cast<int>(c.w.size()), h = w / 2;
    const auto s = convolve(c.r, c.w, w);
    for (int i = 1; i <= ntime; ++i) {
      // The wavelet must lie wholly inside the trace. For w = 4, h is 2, so two rows at the top
      // and one at the bottom are zero; for w = 3 it is one at each end.
      if (i <= h || i > ntime - (w - h - 1)) {
        EXPECT_EQ(s[i - 1], 0.0) << "W " << w << " row " << i;
      } else {
        // Wavelet sample w - h meets row i: full-convolution index i + w - h - 1 (1-based).
        EXPECT_NEAR(s[i - 1], c.full[i + w - h - 2], 1e-15) << "W " << w << " row " << i;
      }
    }
  }
}

TEST(Convolution, SmallWaveletsByHand) {
  const std::vector<double> r = {0.1, -0.2, 0.3, 0.05, -0.4};
  // A single sample has no reach to either side, so the end rows are filled as well and the trace
  // is just scaled.
  const auto one = convolve(r, {2.0}, 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(one[i], 2.0 * r[i]);

  const std::vector<double> w = {1.0, -2.0, 0.5};
  const auto three = convolve(r, w, 3);
  EXPECT_EQ(three[0], 0.0);
  // The wavelet runs backwards against the trace. Row 2 is 0.1 * 0.5 + 0.2 * 2 + 0.3 * 1 = 0.75.
  // The terms are added in the kernel's order, since the comparison is exact.
  for (int i = 2; i <= 4; ++i)
    EXPECT_EQ(three[i - 1], 0.0 + r[i - 2] * w[2] + r[i - 1] * w[1] + r[i] * w[0]) << i;
  EXPECT_EQ(three[4], 0.0);

  // Even size: the lower of the two middle samples (2 of 4) meets row i.
  const std::vector<double> w4 = {1.0, 2.0, 3.0, 4.0};
  const auto four = convolve(r, w4, 4);
  EXPECT_EQ(four[0], 0.0);
  EXPECT_EQ(four[1], 0.0);
  // Rows 1 to 4 of the trace meet wavelet samples 4 to 1: 0.4 - 0.6 + 0.6 + 0.05 = 0.45.
  EXPECT_EQ(four[2], 0.0 + r[0] * 4.0 + r[1] * 3.0 + r[2] * 2.0 + r[3] * 1.0);
  EXPECT_EQ(four[3], 0.0 + r[1] * 4.0 + r[2] * 3.0 + r[3] * 2.0 + r[4] * 1.0);
  EXPECT_EQ(four[4], 0.0);
}

TEST(Convolution, NoUsableWaveletGivesZeros) {
  const std::vector<double> r = {0.1, -0.2, 0.3};
  const std::vector<double> w = {1.0, 2.0, 3.0, 4.0};
  struct Case {
    std::vector<double> wavelet;
    // Passed separately from the vector, so it can disagree with the number of values present.
    std::int32_t size;
  } cases[] = {
      {w, 0},
      {w, 4},      // longer than the trace
      {w, -3},     // a negative size counts as 0
      {{1.0}, 5},  // only one value exists: size 1 is used
  };
  for (const auto& c : cases) {
    const auto s = convolve(r, c.wavelet, c.size);
    if (c.size == 5) {
      // The size is cut to the one value present, 1.0, which returns the reflectivity unchanged.
      EXPECT_EQ(s, (std::vector<double>{0.1, -0.2, 0.3}));
    } else {
      EXPECT_EQ(s, std::vector<double>(3, 0.0)) << c.size;
    }
  }
}

}  // namespace
}  // namespace tx4
