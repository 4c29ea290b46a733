/*
 * Translates between the numeric missing-value codes of log data and IEEE special values, in
 * place, so that arithmetic in between propagates them instead of treating them as readings.
 */
#include "core/MissingValues.h"

#include <bit>
#include <cstdint>
#include <limits>

#ifdef __FAST_MATH__
#error "Missing-value handling needs IEEE not-a-number and infinities: do not build with fast-math."
#endif

namespace tx4 {

double missingValue() { return std::bit_cast<double>(std::uint64_t{0x7FF8000000000000ULL}); }

void NULLTOIEEE(double& value) {
  if (!std::isfinite(value)) return;
  // The window is absolute: -999.2500005 counts as missing, -999.251 stays a number.
  if (std::fabs(value - (-999.25)) < 1e-6 || std::fabs(value - (-999.0)) < 1e-6) {
    value = missingValue();
  } else if (std::fabs(value - 9999999999.25) < 1e-6) {
    value = std::numeric_limits<double>::infinity();
  } else if (std::fabs(value - (-9999999999.25)) < 1e-6) {
    value = -std::numeric_limits<double>::infinity();
  }
}

// A value read as -999 is written back as -999.25, because both codes became the same
// not-a-number.
void IEEETONULL(double& value) {
  if (std::isnan(value)) value = -999.25;
  else if (std::isinf(value)) value = value > 0 ? 9999999999.25 : -9999999999.25;
}

}  // namespace tx4
