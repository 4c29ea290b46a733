// Analysis of the model at its coefficient limits.
//
// A row whose coefficients have equal lower and upper limits is the same for
// every candidate. Among such rows the inequality rows often state plain
// facts about the fractions:
//   closure row   sum_j x_j >= 1            (all coefficients 1, relation +1)
//   liquid row    sum_{j fluid} x_j <= 1    (1 on the fluid columns, 0 on the
//                                            solids, relation -1)
// The analysis builds the model at the lower and at the upper limits, finds
// the rows that agree in both (within 1e-7), and gives each such inequality
// row a violation threshold and a penalty coefficient: closure rows in set 1
// (threshold 10), liquid rows and other inequality rows in set 2 (thresholds
// 122 and 1). It also compiles the table of active sample-penalty pairs.
#pragma once

#include <cstdint>

#include "core/Settings.h"

namespace tx4 {

// ANALYZEMODELMATRIX: writes settings.penalties.DDCROVIOPNLTY (63 x 2 x 2)
// and DDCACTPNLTYPAIRS (13 pairs) from the model definition and the penalty
// table. When one of the fraction (entries 1, 2), liquid (3, 4) or inequality
// (8, 9) groups is on (use flag not 0), builds slot s (1..4) at DDCPARMIN
// and then at DDCPARMAX, leaving the slot at the upper limits; the builds
// may stop the process with 30001. A pair is (threshold, value) of its entry
// when the use flag is above 0 and both are finite, else (0, 0).
void ANALYZEMODELMATRIX(std::int32_t s, OptimisationSettings& settings);

// Step 6 alone: compiles DDCACTPNLTYPAIRS from the penalty entries.
void COMPILEACTIVEPENALTYPAIRS(PenaltyTable& penalties);

}  // namespace tx4
