// Missing-value codes of well-log data.
//
// On input -999.25 and -999 (within 1e-6) become a quiet not-a-number,
// 9999999999.25 plus infinity and -9999999999.25 minus infinity. On output
// not-a-number is written as -999.25 and the infinities as +-9999999999.25.
#pragma once

#include <cmath>

namespace tx4 {

// Converts an input code in place; non-finite values pass unchanged.
void NULLTOIEEE(double& value);
// Converts a special value into its output code in place.
void IEEETONULL(double& value);

inline bool ISINFINITE(double v) { return std::isinf(v); }
inline bool ISNOTFINITE(double v) { return !std::isfinite(v); }
inline bool ISFINITE(double v) { return std::isfinite(v); }

// The quiet not-a-number used for missing values (bits 7FF8000000000000).
double missingValue();

}  // namespace tx4
