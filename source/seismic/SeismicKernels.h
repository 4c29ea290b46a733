// Numeric building blocks of the synthetic seismogram: smoothing of logs in
// depth, a cubic spline for resampling between depth samples and a regular
// time grid, the P-P reflection coefficient and the wavelet convolution.
//
// Arrays are passed whole: a span's size is its declared extent, and a
// separate count says how many leading values are in use. Indices in the
// comments are 1-based. Nothing here allocates or keeps state; the smoothing
// weight table belongs to the caller.
#pragma once

#include <cstdint>
#include <span>

#include "seismic/SeismicArrays.h"

namespace tx4 {

// Columns of the per-well arrays DDCWELLIND (depth samples) and DDCWELLINT
// (time grid).
enum WellColumn : std::size_t {
  kWellDepth = 1,
  kWellTime = 2,
  kWellAngle = 3,  // incidence angle in degrees
  kWellDensity = 4,
  kWellVp = 5,
  kWellVs = 6,
  kWellReflectivity = 7,
  kWellSynthetic = 8,
};
inline constexpr std::size_t kWellColumns = 8;

// Smoothing weight table: DDCOS holds indices -50..50 (entry k at k + 50) and
// NNCOSWIDTH the width it was last filled for, 0 before the first fill.
inline constexpr std::size_t kCosineTableExtent = 101;

// SMOOTHCOSINEWINDOW: moving average of DDDATA(1..n) in place, with weights
// cos(k*pi/width) for k = -width/2..width/2; near the ends the window is cut
// and renormalised by the weights actually used (a weight sum of 1e-6 or
// less leaves the plain sum). DDDATA(n+1..extent) become 0. DDBUFF (at least
// DDDATA's extent) is work space. The table DDCOS (indices -m..m with
// m = DDCOS.size() / 2) is refilled only when width differs from lastWidth.
// Returns false, changing nothing, when n < 0, n exceeds the extent, DDBUFF
// is shorter than DDDATA, width < 1, or width / 2 exceeds m.
bool SMOOTHCOSINEWINDOW(std::int32_t n, std::span<double> DDDATA, std::span<double> DDBUFF, std::int32_t width,
                        std::int32_t& lastWidth, std::span<double> DDCOS);

// FILTERRUNNINGMEDIAN: running median of DDDATA(1..n) in place over the
// window i - width/2 .. i + width/2 cut at the ends; an even count takes the
// lower middle. A window holding a not-a-number keeps the sample's own value.
// DDBUFF (at least DDDATA's extent) is work space; DDMEDN holds one sorted
// window and needs 2 * (width / 2) + 1 entries. Returns false, changing
// nothing, when a size does not fit or width < 1.
bool FILTERRUNNINGMEDIAN(std::int32_t n, std::span<double> DDDATA, std::span<double> DDBUFF, std::int32_t width,
                         std::span<double> DDMEDN);

// COMPUTESPLINESECONDDERIVS: second derivatives DDYPP(1..n) of the
// interpolating cubic spline through (DDX(i), DDY(i)), DDX strictly
// increasing. Each end is natural (second derivative 0) or clamped to the
// given slope. DDYPP and DDBUFF are zeroed over their whole extent first.
// Returns false, changing nothing, when n < 2 or a span is shorter than n.
bool COMPUTESPLINESECONDDERIVS(std::int32_t n, std::span<const double> DDX, std::span<const double> DDY,
                               std::span<double> DDYPP, std::span<double> DDBUFF, double firstSlope,
                               double lastSlope, bool naturalFirst, bool naturalLast);

// INTERPOLATESPLINE: value at x of the spline with knots DDX(1..n), values
// DDY and second derivatives DDYPP (n >= 2, DDX strictly increasing).
// Outside the knots it follows the straight line through the two end knots.
// Inside, intervals are searched forward from `interval` (1-based, updated to
// the interval found); x below that interval, or an interval of 1e-7 or
// less, gives 0.
double INTERPOLATESPLINE(std::int32_t n, std::span<const double> DDX, std::span<const double> DDY,
                         std::span<const double> DDYPP, std::int32_t& interval, double x);

// RESAMPLEBYSPLINE: the natural spline through the n knots (DDX, DDY),
// evaluated at DDDOMOUT(1..m) in ascending order into DDDATAOUT(1..m);
// DDDATAOUT is zeroed over its whole extent first. DDYPP and DDBUFF are
// spline work space of at least n entries. Returns false, leaving DDDATAOUT
// zero, when n < 2 or a span is too short (m beyond DDDOMOUT or DDDATAOUT).
bool RESAMPLEBYSPLINE(std::int32_t n, std::span<const double> DDX, std::span<const double> DDY, std::int32_t m,
                      std::span<const double> DDDOMOUT, std::span<double> DDDATAOUT, std::span<double> DDYPP,
                      std::span<double> DDBUFF);

// COMPUTEZOEPPRITZRPP: exact P-P reflection coefficient (Aki and Richards)
// of a plane P wave at angle angleDegrees in layer 1 (density rho1,
// velocities vp1, vs1) on layer 2. At normal incidence, where the exact
// expression has no finite value (an S velocity of 0, say), the result is the
// impedance contrast over the impedance sum, or 0 when that sum is 0 or less.
double COMPUTEZOEPPRITZRPP(double angleDegrees, double rho1, double vp1, double vs1, double rho2, double vp2,
                           double vs2);

// COMPUTEREFLECTIVITYCOLUMN: DDCWELLINT(i, 7) = coefficient between grid
// rows i and i + 1 for i = 2..ntime-1 (angle column 3, density 4, P velocity
// 5, S velocity 6), and 0 at rows 1 and ntime. Returns false, changing
// nothing, when ntime < 0, ntime exceeds the rows or the array has fewer than
// 7 columns.
bool COMPUTEREFLECTIVITYCOLUMN(std::int32_t ntime, ColumnMajor<double> DDCWELLINT);

// Wavelet size used by the convolution: negative sizes count as 0, and no
// more values are used than the wavelet holds.
std::int32_t usableWaveletSize(std::int32_t waveletSize, std::size_t waveletValues);

// CONVOLVEWAVELET: DDCWELLINT(., 8) = column 7 convolved with
// DDCWAVELETVALS(1..W), W = usableWaveletSize(waveletSize, ...), centred on
// wavelet sample W - W/2; rows where the whole wavelet does not fit (the
// first W/2 and the last W - W/2 - 1) are 0. Returns false, changing
// nothing, when ntime < 0, ntime exceeds the rows or the array has fewer
// than 8 columns.
bool CONVOLVEWAVELET(std::int32_t ntime, ColumnMajor<double> DDCWELLINT, std::span<const double> DDCWAVELETVALS,
                     std::int32_t waveletSize);

}  // namespace tx4
