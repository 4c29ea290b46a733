/*
 * Numeric steps from layered well data to a synthetic trace, written as free functions over
 * storage the caller supplies. The two filters build their result in a work buffer and copy it
 * back at the end, so that later windows still read unfiltered neighbours. Resampling first solves
 * for the second derivatives of a cubic spline and then evaluates it at ascending abscissae. On
 * the time grid the order matters: the reflectivity column must be filled before the convolution
 * reads it. Sizes are checked up front because the 1-based element access checks nothing.
 */
#include "seismic/SeismicKernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tx4 {
namespace {

constexpr double kPi = 3.141592653589793;
// Knot intervals this short are treated as empty by the spline evaluation.
constexpr double kEmptyKnotInterval = 1e-7;
// The smoothing divides by its weight sum only above this.
constexpr double kSmallWeightSum = 1e-6;

// Spline value at x, shared by the single-point and the resampling
// evaluation so that both give identical results.
double evaluateSpline(std::int32_t n, std::span<const double> x, std::span<const double> y,
                      std::span<const double> ypp, std::int32_t& interval, double xv) {
  // Outside the knots: the straight line along the end chord.
  if (xv < at(x, 1)) return at(y, 1) + (xv - at(x, 1)) * (at(y, 2) - at(y, 1)) / (at(x, 2) - at(x, 1));
  // The chord meets the spline value at the end knot, but its slope may differ from the spline's
  // there.
  if (xv > at(x, n)) return at(y, n) + (xv - at(x, n)) * (at(y, n - 1) - at(y, n)) / (at(x, n - 1) - at(x, n));

  // The search only moves forward, so the abscissae of a resampling must
  // ascend; a point below the interval already reached gets 0.
  for (std::int32_t j = std::max<std::int32_t>(interval, 1); j <= n - 1; ++j) {
    const bool atOrAboveThis = at(x, j) <= xv;
    // Intervals are half-open, so an inner knot belongs to the interval on its right; the last one
    // is closed, or x(n) itself would find no interval.
    const bool belowNext = xv < at(x, j + 1) || (j == n - 1 && xv == at(x, n));
    if (!(atOrAboveThis && belowNext)) continue;
    interval = j;
    const double hw = at(x, j + 1) - at(x, j);
    if (!(std::fabs(hw) > kEmptyKnotInterval)) return 0.0;
    // a and b are the linear weights of the two knots and sum to 1; the cubic terms vanish at both
    // knots. Halfway between knots 1 and 2 with values 0 and 1 and second derivatives 0 and -3, a
    // = b = 0.5 and the result is 0.5 + 1.125 / 6 = 0.6875.
    const double a = (at(x, j + 1) - xv) / hw;
    const double b = (xv - at(x, j)) / hw;
    return a * at(y, j) + b * at(y, j + 1) +
           ((a * a * a - a) * at(ypp, j) + (b * b * b - b) * at(ypp, j + 1)) * (hw * hw) / 6.0;
  }
  // Also reached by a not-a-number abscissa, which fails each comparison above.
  return 0.0;
}

// Impedance contrast over impedance sum: the coefficient at normal incidence,
// which does not depend on the S velocities.
double normalIncidenceCoefficient(double rho1, double vp1, double rho2, double vp2) {
  // Densities 2 and 2.5 with velocities 2000 and 2400 give impedances 4000 and 6000, hence 2000 /
  // 10000 = 0.2.
  const double z1 = rho1 * vp1;
  const double z2 = rho2 * vp2;
  const double sum = z2 + z1;
  if (sum <= 0.0) return 0.0;
  return (z2 - z1) / sum;
}

}  // namespace

// DDCOS and lastWidth belong together: a caller that replaces the table must also reset lastWidth
// to 0, or an equal width reuses whatever the table holds. For width 3 the weights are 0.5, 1,
// 0.5, so the first sample becomes (v1 + 0.5 * v2) / 1.5. A not-a-number spreads to every sample
// whose window holds it.
bool SMOOTHCOSINEWINDOW(std::int32_t n, std::span<double> DDDATA, std::span<double> DDBUFF, std::int32_t width,
                        std::int32_t& lastWidth, std::span<double> DDCOS) {
  const std::size_t extent = DDDATA.size();
  const std::int32_t h = width / 2;
  const std::size_t centre = DDCOS.size() / 2;
  // Weights -h..h must lie within the table around its centre.
  if (!fits(n, extent) || DDBUFF.size() < extent || width < 1 || centre + static_cast<std::size_t>(h) >= DDCOS.size())
    return false;
  auto weight = [&](std::int32_t k) -> double& { return DDCOS[centre + k]; };

  std::fill(DDBUFF.begin(), DDBUFF.begin() + static_cast<std::ptrdiff_t>(extent), 0.0);
  if (width != lastWidth) {
    std::fill(DDCOS.begin(), DDCOS.end(), 1.0);
    // For an even width the outermost weights are cos(pi/2), practically 0, so width 4 in effect
    // averages three samples.
    for (std::int32_t k = -h; k <= h; ++k) weight(k) *= std::cos((static_cast<double>(k) * kPi) / width);
    lastWidth = width;
  }
  for (std::int32_t i = 1; i <= n; ++i) {
    // Clipping keeps i + k within 1..n: with h = 2 and n = 10, sample 1 uses offsets 0..2 and
    // sample 9 uses -2..1.
    const std::int32_t klo = std::max(1 - i, -h);
    const std::int32_t khi = std::min(n - i, h);
    double sum = 0.0;
    double weightSum = 0.0;
    for (std::int32_t k = klo; k <= khi; ++k) {
      sum += at(DDDATA, i + k) * weight(k);
      weightSum += weight(k);
    }
    if (weightSum > kSmallWeightSum) sum /= weightSum;
    at(DDBUFF, i) = sum;
  }
  std::copy(DDBUFF.begin(), DDBUFF.begin() + static_cast<std::ptrdiff_t>(extent), DDDATA.begin());
  return true;
}

// An even width covers as many samples as the next odd one: 4 and 5 both give h = 2 and a window
// of five.
bool FILTERRUNNINGMEDIAN(std::int32_t n, std::span<double> DDDATA, std::span<double> DDBUFF, std::int32_t width,
                         std::span<double> DDMEDN) {
  const std::size_t extent = DDDATA.size();
  const std::int32_t h = width / 2;
  if (!fits(n, extent) || DDBUFF.size() < extent || width < 1 ||
      DDMEDN.size() < 2 * static_cast<std::size_t>(h) + 1)
    return false;

  std::fill(DDBUFF.begin(), DDBUFF.begin() + static_cast<std::ptrdiff_t>(extent), 0.0);
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t lo = std::max(1, i - h);
    const std::int32_t hi = std::min(n, i + h);
    const std::int32_t count = hi - lo + 1;
    bool ordered = true;  // a not-a-number has no place in the order
    for (std::int32_t c = 1; c <= count; ++c) {
      at(DDMEDN, c) = at(DDDATA, lo + c - 1);
      if (std::isnan(at(DDMEDN, c))) ordered = false;
    }
    // Sorting with a not-a-number would break the ordering std::sort requires, which is undefined
    // behaviour.
    if (!ordered) {
      at(DDBUFF, i) = at(DDDATA, i);
      continue;
    }
    std::sort(DDMEDN.begin(), DDMEDN.begin() + count);
    // Five values take the third; four, as near an end, take the second, so 1, 2, 7, 9 give 2.
    at(DDBUFF, i) = at(DDMEDN, (count + 1) / 2);
  }
  // Only n values go back, so unlike the smoothing this leaves entries beyond n untouched.
  std::copy(DDBUFF.begin(), DDBUFF.begin() + n, DDDATA.begin());
  return true;
}

// Solves the tridiagonal system in two sweeps. During the forward sweep DDYPP holds elimination
// factors and DDBUFF the reduced right-hand side; only the backward sweep turns DDYPP into second
// derivatives. Knots 1, 2, 3 with values 0, 1, 0 and natural ends give factor -0.25 and right-hand
// side -3 at the middle, hence second derivatives 0, -3, 0.
bool COMPUTESPLINESECONDDERIVS(std::int32_t n, std::span<const double> DDX, std::span<const double> DDY,
                               std::span<double> DDYPP, std::span<double> DDBUFF, double firstSlope,
                               double lastSlope, bool naturalFirst, bool naturalLast) {
  if (n < 2 || !fits(n, DDX.size()) || !fits(n, DDY.size()) || !fits(n, DDYPP.size()) || !fits(n, DDBUFF.size()))
    return false;
  auto x = [&](std::int32_t i) { return at(DDX, i); };
  auto y = [&](std::int32_t i) { return at(DDY, i); };
  auto ypp = [&](std::int32_t i) -> double& { return at(DDYPP, i); };
  auto buff = [&](std::int32_t i) -> double& { return at(DDBUFF, i); };

  std::fill(DDYPP.begin(), DDYPP.end(), 0.0);
  std::fill(DDBUFF.begin(), DDBUFF.end(), 0.0);
  if (naturalFirst) {
    ypp(1) = 0.0;
    buff(1) = 0.0;
  } else {
    ypp(1) = -0.5;
    buff(1) = (3.0 / (x(2) - x(1))) * ((y(2) - y(1)) / (x(2) - x(1)) - firstSlope);
  }
  for (std::int32_t i = 2; i <= n - 1; ++i) {
    // With strictly increasing knots sig lies between 0 and 1 and the previous factor between -0.5
    // and 0, so p stays above 1.5 and no pivoting is needed. Equal neighbouring knots would divide
    // by zero.
    const double sig = (x(i) - x(i - 1)) / (x(i + 1) - x(i - 1));
    const double p = sig * ypp(i - 1) + 2.0;
    ypp(i) = (sig - 1.0) / p;
    buff(i) = (6.0 * ((y(i + 1) - y(i)) / (x(i + 1) - x(i)) - (y(i) - y(i - 1)) / (x(i) - x(i - 1))) /
                   (x(i + 1) - x(i - 1)) -
               sig * buff(i - 1)) /
              p;
  }
  // Left at 0, these make the last second derivative 0, the natural end.
  double qn = 0.0;
  double un = 0.0;
  if (!naturalLast) {
    qn = 0.5;
    un = (3.0 / (x(n) - x(n - 1))) * (lastSlope - (y(n) - y(n - 1)) / (x(n) - x(n - 1)));
  }
  buff(n) = un;
  ypp(n) = (un - qn * buff(n - 1)) / (qn * ypp(n - 1) + 1.0);
  // Must run downwards, because each value needs the finished one after it.
  for (std::int32_t k = n - 1; k >= 1; --k) ypp(k) = ypp(k) * ypp(k + 1) + buff(k);
  return true;
}

// Points outside the knots leave interval as it was. Set it back to 1 before starting again from a
// smaller x.
double INTERPOLATESPLINE(std::int32_t n, std::span<const double> DDX, std::span<const double> DDY,
                         std::span<const double> DDYPP, std::int32_t& interval, double x) {
  if (n < 2 || !fits(n, DDX.size()) || !fits(n, DDY.size()) || !fits(n, DDYPP.size())) return 0.0;
  return evaluateSpline(n, DDX, DDY, DDYPP, interval, x);
}

bool RESAMPLEBYSPLINE(std::int32_t n, std::span<const double> DDX, std::span<const double> DDY, std::int32_t m,
                      std::span<const double> DDDOMOUT, std::span<double> DDDATAOUT, std::span<double> DDYPP,
                      std::span<double> DDBUFF) {
  // Cleared before the inputs are read, so DDDATAOUT must not share storage with DDX, DDY or
  // DDDOMOUT.
  std::fill(DDDATAOUT.begin(), DDDATAOUT.end(), 0.0);
  if (!fits(m, DDDOMOUT.size()) || !fits(m, DDDATAOUT.size())) return false;
  // Natural ends: the slopes are not used.
  if (!COMPUTESPLINESECONDDERIVS(n, DDX, DDY, DDYPP, DDBUFF, 1.0, 1.0, true, true)) return false;
  // Carried from point to point, so the whole resampling passes over the knots once.
  std::int32_t interval = 1;
  for (std::int32_t i = 1; i <= m; ++i)
    at(DDDATAOUT, i) = evaluateSpline(n, DDX, DDY, DDYPP, interval, at(DDDOMOUT, i));
  return true;
}

double COMPUTEZOEPPRITZRPP(double angleDegrees, double rho1, double vp1, double vs1, double rho2, double vp2,
                           double vs2) {
  const double theta = angleDegrees * kPi / 180.0;
  const double s = std::sin(theta);
  const double cosI1 = std::cos(theta);
  // The ray parameter, which by Snell's law is the same for the reflected and transmitted P and S
  // waves; the cosines below follow from it.
  const double p = s / vp1;
  const double s2 = s * s;
  const double p2 = p * p;
  const double vs1Sq = vs1 * vs1;
  const double vs2Sq = vs2 * vs2;
  const double vp1Sq = vp1 * vp1;

  const double cosJ1 = std::sqrt(1.0 - (vs1Sq / vp1Sq) * s2);
  // Beyond the critical angle the radicand is negative and the coefficient becomes not-a-number.
  // With vp1 = 2000 and vp2 = 3000 this starts where the sine exceeds 2/3, near 42 degrees.
  const double cosI2 = std::sqrt(1.0 - ((vp2 * vp2) / vp1Sq) * s2);
  const double cosJ2 = std::sqrt(1.0 - s2 * (vs2Sq / vp1Sq));

  const double a = rho2 * (1.0 - 2.0 * vs2Sq * p2) - rho1 * (1.0 - 2.0 * vs1Sq * p2);
  const double b = rho2 * (1.0 - 2.0 * vs2Sq * p2) + 2.0 * rho1 * vs1Sq * p2;
  const double c = rho1 * (1.0 - 2.0 * vs1Sq * p2) + 2.0 * rho2 * vs2Sq * p2;
  const double d = 2.0 * (rho2 * vs2Sq - rho1 * vs1Sq);

  const double e = b * cosI1 / vp1 + c * cosI2 / vp2;
  const double f = b * cosJ1 / vs1 + c * cosJ2 / vs2;
  const double g = a - d * cosI1 * cosJ2 / (vp1 * vs2);
  const double hh = a - d * cosI2 * cosJ1 / (vp2 * vs1);

  // At angle 0 the p2 terms vanish, f cancels, and b and c reduce to rho2 and rho1, which leaves
  // the same impedance ratio as the fallback below.
  const double coefficient =
      ((b * cosI1 / vp1 - c * cosI2 / vp2) * f - (a + d * cosI1 * cosJ2 / (vp1 * vs2)) * hh * p2) /
      (e * f + g * hh * p2);
  // A zero S velocity leaves the exact expression without a value even where
  // it does not depend on the S velocities; at normal incidence the limit
  // needs only the impedances.
  if (!std::isfinite(coefficient) && s == 0.0) return normalIncidenceCoefficient(rho1, vp1, rho2, vp2);
  return coefficient;
}

bool COMPUTEREFLECTIVITYCOLUMN(std::int32_t ntime, ColumnMajor<double> DDCWELLINT) {
  if (!fits(ntime, DDCWELLINT.rows) || DDCWELLINT.cols < kWellReflectivity) return false;
  // With no rows in use, the writes to rows 1 and ntime would fall outside the column.
  if (ntime == 0) return true;
  auto& w = DDCWELLINT;
  // The interface between rows 1 and 2 does not enter the series.
  w(1, kWellReflectivity) = 0.0;
  // Row i is the upper layer and supplies the angle; for ntime = 5 the interfaces below rows 2, 3
  // and 4 are computed.
  for (std::int32_t i = 2; i <= ntime - 1; ++i)
    w(i, kWellReflectivity) = COMPUTEZOEPPRITZRPP(w(i, kWellAngle), w(i, kWellDensity), w(i, kWellVp), w(i, kWellVs),
                                                  w(i + 1, kWellDensity), w(i + 1, kWellVp), w(i + 1, kWellVs));
  w(ntime, kWellReflectivity) = 0.0;
  return true;
}

std::int32_t usableWaveletSize(std::int32_t waveletSize, std::size_t waveletValues) {
  // Must precede the cast below, where a negative size would turn into a huge unsigned one and
  // select the whole wavelet.
  if (waveletSize < 0) return 0;
  if (static_cast<std::size_t>(waveletSize) > waveletValues) return static_cast<std::int32_t>(waveletValues);
  return waveletSize;
}

// A wavelet of 5 over 10 rows gives h = 2 and fills rows 3 to 8, each from rows i - 2 to i + 2. A
// usable size of 0 makes the inner loop empty, so the synthetic is 0 throughout. A not-a-number
// coefficient reaches each row whose window covers it.
bool CONVOLVEWAVELET(std::int32_t ntime, ColumnMajor<double> DDCWELLINT, std::span<const double> DDCWAVELETVALS,
                     std::int32_t waveletSize) {
  if (!fits(ntime, DDCWELLINT.rows) || DDCWELLINT.cols < kWellSynthetic) return false;
  const std::int32_t w = usableWaveletSize(waveletSize, DDCWAVELETVALS.size());
  const std::int32_t h = w / 2;
  auto& grid = DDCWELLINT;
  for (std::int32_t i = 1; i <= ntime; ++i) {
    double sum = 0.0;
    // Tests the first and last j of the loop below, i - h and i - h + w - 1, against 1 and ntime.
    if (i - h >= 1 && i - 1 + (w - h) <= ntime) {
      // Wavelet index runs from w down to 1 as j rises: a true convolution,
      // with wavelet sample w - h meeting row i.
      for (std::int32_t j = i - h; j <= i - h + w - 1; ++j)
        sum += grid(j, kWellReflectivity) * at(DDCWAVELETVALS, i - j + w - h);
    }
    grid(i, kWellSynthetic) = sum;
  }
  return true;
}

}  // namespace tx4
