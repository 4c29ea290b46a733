// Rock bounds of a sample's solved fractions.
//
// For volume fractions x_j of minerals with moduli X_j (M, MU or K) the
// moduli of the mixture lie between
//   Reuss  1 / sum x_j / X_j   and   Voigt  sum x_j X_j,
// and, tighter, between the Hashin-Shtrikman bounds in Berryman's form
//   K_HS  = 1 / sum x_j / (K_j + 4/3 MU_e) - 4/3 MU_e
//   MU_HS = 1 / sum x_j / (MU_j + C_e)     - C_e,
// e = min for the lower and max for the upper bound, C the zeta term of the
// extreme moduli. M also has the Voigt bound of the solid minerals alone.
// A sample whose observed modulus falls outside a bound pays that bound's
// penalty value.
#pragma once

#include <cstdint>

#include "evaluation/CandidateView.h"

namespace tx4 {

inline constexpr int NUMROCKPARMS = 14;

// Entries of DDROCKPARMS (1-based).
inline constexpr int ROCKPARM_REUSS_M = 1;
inline constexpr int ROCKPARM_OBSERVED_M = 2;
inline constexpr int ROCKPARM_VOIGT_M = 3;
inline constexpr int ROCKPARM_SOLIDS_VOIGT_M = 4;
inline constexpr int ROCKPARM_REUSS_MU = 5;
inline constexpr int ROCKPARM_HS_LOWER_MU = 6;
inline constexpr int ROCKPARM_OBSERVED_MU = 7;
inline constexpr int ROCKPARM_HS_UPPER_MU = 8;
inline constexpr int ROCKPARM_VOIGT_MU = 9;
inline constexpr int ROCKPARM_REUSS_K = 10;
inline constexpr int ROCKPARM_HS_LOWER_K = 11;
inline constexpr int ROCKPARM_OBSERVED_K = 12;
inline constexpr int ROCKPARM_HS_UPPER_K = 13;
inline constexpr int ROCKPARM_VOIGT_K = 14;

// Sets all 14 entries of DDROCKPARMS to not-a-number.
void clearRockParms(double* DDROCKPARMS);

// Writes the observed M, MU and K of the rock vector rpq (6 values: rho, Vp,
// Vs, M, K, MU) into DDROCKPARMS entries 2, 7 and 12, each only when the
// modulus is available and finite.
void storeObservedModuli(const ModuliAvailability& moduli, const double* rpq, double* DDROCKPARMS);

// One bound check. Inactive (result 0, nothing stored) unless active, not
// skip, num, den, sub and observed finite and den > 1e-7. Otherwise stores
// the bound b = num / den - sub at DDROCKPARMS(index) (index > 0) and returns
// DDCMTPNLTYVAL(e) when entry e (> 0) is in use and sign x observed >
// sign x b (sign +1 an upper bound, -1 a lower bound), else 0.
double ROCKBOUNDPENALTY(bool active, bool skip, std::int32_t sign, double num, double den, double sub,
                        double observed, double* DDROCKPARMS, std::int32_t e, std::int32_t index,
                        const PenaltyTable& penalties);

// The eleven bound checks of the sample with final fractions DDXNRM (n
// values, the candidate's mineral columns) and rock vector rpq, on the
// mineral moduli and Hashin-Shtrikman terms of the view's slot. Fills
// DDROCKPARMS (14 values, not-a-number where a check is inactive) and
// returns the sum of the penalties in check order. No allocation.
double EVALUATEROCKBOUNDS(const CandidateView& view, std::int32_t n, const double* DDXNRM, double* DDROCKPARMS,
                          const double* rpq);

}  // namespace tx4
