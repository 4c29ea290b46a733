#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "seismic/Tx4Seismic.h"

namespace tx4 {
namespace {

// Fewer pairs than this (or exactly this many) give no coefficient.
constexpr double kMinimumPairs = 10.0;
// Windows spanning more than this many sample steps also feed the thirds.
constexpr std::int64_t kThirdsSpan = 60;

constexpr double notANumber() { return std::numeric_limits<double>::quiet_NaN(); }

// Whether a series has taken more than one value. The one-pass sums of a
// constant series need not cancel exactly (0.1 repeated leaves a residue of
// rounding), so a series without spread is recognised by its values.
struct SpreadTracker {
  double firstValue = 0.0;
  bool seen = false;
  bool varies = false;
  void add(double v) {
    if (!seen) {
      firstValue = v;
      seen = true;
    } else if (v != firstValue) {
      varies = true;
    }
  }
};

// One-pass sums of the pairs (x recorded, y synthetic), added in sample order.
struct PairSums {
  double count = 0.0;
  double sumX = 0.0, sumY = 0.0, sumXX = 0.0, sumYY = 0.0, sumXY = 0.0;
  SpreadTracker xSpread, ySpread;

  void add(double x, double y) {
    sumX += x;
    sumY += y;
    sumXX += x * x;
    sumYY += y * y;
    sumXY += x * y;
    count += 1.0;
    xSpread.add(x);
    ySpread.add(y);
  }
  bool hasSpread() const { return xSpread.varies && ySpread.varies; }
};

// Largest of the values that are numbers; not-a-number when none is.
double largestNumber(std::initializer_list<double> values) {
  double largest = notANumber();
  for (double v : values)
    if (!std::isnan(v) && (std::isnan(largest) || v > largest)) largest = v;
  return largest;
}

// A well's window, trimmed by half the wavelet at both ends; empty when the
// well's range does not lie within the samples or the trimming leaves
// nothing.
struct Window {
  std::int32_t lo = 1;
  std::int32_t hi = 0;
  bool empty() const { return lo > hi; }
};

Window wellWindow(const SeismicWellTable& wells, std::int32_t w, std::int32_t halfWavelet, std::size_t samples) {
  const std::int32_t first = wells.IICWELLINFO(w, 1);
  const std::int32_t last = wells.IICWELLINFO(w, 2);
  if (first < 1 || last < first || static_cast<std::size_t>(last) > samples) return {};
  // 64-bit so that a large half wavelet cannot overflow the bounds.
  const std::int64_t lo = static_cast<std::int64_t>(first) + halfWavelet;
  const std::int64_t hi = static_cast<std::int64_t>(last) - halfWavelet;
  if (lo > hi) return {};
  return {static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi)};
}

std::int32_t wellRows(const SeismicWellTable& wells) {
  if (wells.IICWELLINFO.cols < 2) return 0;
  return static_cast<std::int32_t>(std::min<std::size_t>(std::max(wells.INPUT_WELL_COUNT, 0), wells.IICWELLINFO.rows));
}

std::int32_t halfWaveletOf(std::int32_t waveletSize) { return std::max(waveletSize, 0) / 2; }

}  // namespace

SeismicCorrelation CORRELATESEISMIC(const SeismicWellTable& wells, std::span<const double> DDCSEISINPUT,
                                    std::span<const double> DDCSEISOUTPUT, std::int32_t SEISMIC_WAVELET_SIZE) {
  SeismicCorrelation result;
  PairSums pooled;
  PairSums thirds[3];
  const std::int32_t h = halfWaveletOf(SEISMIC_WAVELET_SIZE);
  const std::size_t samples = std::min(DDCSEISINPUT.size(), DDCSEISOUTPUT.size());

  for (std::int32_t w = 1; w <= wellRows(wells); ++w) {
    const Window window = wellWindow(wells, w, h, samples);
    if (window.empty()) continue;
    const std::int64_t span = static_cast<std::int64_t>(window.hi) - window.lo;
    for (std::int32_t i = window.lo; i <= window.hi; ++i) {
      const double x = at(DDCSEISINPUT, i);
      const double y = at(DDCSEISOUTPUT, i);
      // A missing amplitude or a well without synthetic gives no pair.
      if (!std::isfinite(x) || !std::isfinite(y)) continue;
      pooled.add(x, y);
      if (span > kThirdsSpan) {
        // The last sample computes 4 and joins the third third.
        const std::int64_t k = std::clamp<std::int64_t>((3 * (i - static_cast<std::int64_t>(window.lo))) / span + 1, 1, 3);
        thirds[k - 1].add(x, y);
      }
    }
  }

  const double n = pooled.count;
  if (n > kMinimumPairs) {
    if (!pooled.xSpread.varies) {
      // No line through recorded values that are all equal: the line keeps
      // its preset.
      result.r = notANumber();
    } else {
      const double sxy = n * pooled.sumXY - pooled.sumX * pooled.sumY;
      const double sxx = n * pooled.sumXX - pooled.sumX * pooled.sumX;
      const double syy = n * pooled.sumYY - pooled.sumY * pooled.sumY;
      result.slope = sxy / sxx;
      result.r = pooled.ySpread.varies ? sxy / std::sqrt(syy * sxx) : notANumber();
      result.intercept = (pooled.sumY - result.slope * pooled.sumX) / n;
    }
  }

  const double fewestInThird = std::min({thirds[0].count, thirds[1].count, thirds[2].count});
  if (fewestInThird > kMinimumPairs) {
    double pearson[3];
    for (int k = 0; k < 3; ++k) {
      const PairSums& t = thirds[k];
      pearson[k] = t.hasSpread() ? (t.count * t.sumXY - t.sumX * t.sumY) /
                                       std::sqrt((t.sumXX * t.count - t.sumX * t.sumX) *
                                                 (t.sumYY * t.count - t.sumY * t.sumY))
                                 : notANumber();
    }
    result.r = largestNumber({result.r, pearson[0], pearson[1], pearson[2]});
  }
  return result;
}

double COUNTSEISMICMISFITS(const SeismicWellTable& wells, std::span<const double> DDCSEISINPUT,
                           std::span<const double> DDCSEISOUTPUT, std::int32_t SEISMIC_WAVELET_SIZE,
                           double tolerance) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (double v : DDCSEISINPUT) {
    if (!std::isfinite(v)) continue;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  double count = 0.0;
  if (!(hi >= lo)) return count;
  const double limit = (hi - lo) * tolerance;
  const std::int32_t h = halfWaveletOf(SEISMIC_WAVELET_SIZE);
  const std::size_t samples = std::min(DDCSEISINPUT.size(), DDCSEISOUTPUT.size());
  for (std::int32_t w = 1; w <= wellRows(wells); ++w) {
    const Window window = wellWindow(wells, w, h, samples);
    for (std::int32_t i = window.lo; i <= window.hi; ++i)
      if (std::fabs(at(DDCSEISINPUT, i) - at(DDCSEISOUTPUT, i)) > limit) count += 1.0;
  }
  return count;
}

}  // namespace tx4
