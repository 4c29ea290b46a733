// Comparisons whose treatment of not-a-number is fixed site by site.
//
// Missing observations travel as not-a-number, and each place of the metric,
// the penalties and the score decides on its own what a not-a-number means
// there. std::max and std::min answer by argument order instead (a NaN in
// the first place is returned, in the second place dropped), so they are not
// used on values that may be NaN; these helpers name the rule instead.
#pragma once

#include <cmath>
#include <limits>

namespace tx4 {

// The larger of a and b; not-a-number when either is.
inline double maxKeepingNaN(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return a > b ? a : b;
}

// The smaller of a and b; not-a-number when either is.
inline double minKeepingNaN(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return a < b ? a : b;
}

// A ramp position clamped to 0..1; not-a-number counts as the full ramp, 1.
inline double unitRampFractionNaNAsOne(double f) {
  if (std::isnan(f)) return 1.0;
  if (f < 0.0) return 0.0;
  return f > 1.0 ? 1.0 : f;
}

// A condition number floored at 0.1 for its logarithm; not-a-number counts
// as 0.1, the best conditioning the penalty can see.
inline double conditionFloorNaNAsTenth(double x) {
  if (std::isnan(x)) return 0.1;
  return x > 0.1 ? x : 0.1;
}

// x > 0, spelled out where a not-a-number total must count as no penalty.
inline bool isAboveZeroNaNIsNot(double x) { return x > 0.0; }

}  // namespace tx4
