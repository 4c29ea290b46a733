// Rock physics of the minerals of a model and the synthetic rock-physics rows.
//
// Each mineral column j has a density rho, a P velocity Vp and an S velocity
// Vs, read from the special-curve rows of the model matrix (or, failing
// those, from the static coefficients). Its moduli are
//   M  = rho Vp^2              (P-wave modulus)
//   MU = rho Vs^2              (shear modulus)
//   K  = M - 4/3 MU            (bulk modulus).
// For volume fractions f_j the synthetic rows hold per-mineral terms whose
// fraction-weighted sums give the classic mixing bounds:
//   Voigt   sum f_j X_j                      (rows of X_j)
//   Reuss   1 / sum f_j / X_j                (rows of 1/X_j)
//   Hashin-Shtrikman, in Berryman's form,
//     K_HS  = 1 / sum f_j / (K_j + 4/3 MU_e) - 4/3 MU_e
//     MU_HS = 1 / sum f_j / (MU_j + zeta_e) - zeta_e,
//       zeta(K, MU) = MU/6 (9K + 8MU) / (K + 2MU),
//     with the smallest moduli (e = min) for the lower bound and the largest
//     (e = max) for the upper; M uses D(K, MU) = 4/3 MU + 4/3 zeta(K, MU).
// So the solver can hold the fractions of a sample to the bounds its observed
// moduli impose, as ordinary inequality rows.
//
// Missing or implausible properties are not-a-number and propagate; nothing
// here stops the run.
#pragma once

#include <cstdint>
#include <span>

#include "core/Settings.h"

namespace tx4 {

// Entries of DDCMDLMKMUCDNX.
inline constexpr int EXTREME_MMIN = 1;
inline constexpr int EXTREME_KMIN = 2;
inline constexpr int EXTREME_MUMIN = 3;
inline constexpr int EXTREME_CMIN = 4;
inline constexpr int EXTREME_DMIN = 5;
inline constexpr int EXTREME_MMAX = 6;
inline constexpr int EXTREME_KMAX = 7;
inline constexpr int EXTREME_MUMAX = 8;
inline constexpr int EXTREME_CMAX = 9;
inline constexpr int EXTREME_DMAX = 10;

// Quantities of a rock vector and of DDCMDLMNRLRPQ.
inline constexpr int ROCK_RHO = 1;
inline constexpr int ROCK_VP = 2;
inline constexpr int ROCK_VS = 3;
inline constexpr int ROCK_M = 4;
inline constexpr int ROCK_K = 5;
inline constexpr int ROCK_MU = 6;

// Returns x, or not-a-number when x is implausible for special-curve kind k:
// compressional slowness and density at most 1e-7, a negative P velocity.
// Other kinds pass unchanged.
double VALIDATESPECIALCURVEVALUE(double x, std::int32_t k);

// A slowness w turned into a velocity: 304.8 / w when w is finite and
// |w| > 1e-11, 0 when w is infinite. Returns false (velocity untouched) when
// w gives no velocity (not-a-number or too small).
bool slownessToVelocity(double w, double& velocity);

// zeta(K, MU) = ((MU/6)(9K + 8MU)) / (K + 2MU); not-a-number unless K and MU
// are finite and K + 2MU > 1e-7.
double HSSHEARTERMZETA(double K, double MU);
// D(K, MU) = ((4 MU / 3)(15K + 20MU)) / (6K + 12MU) = 4/3 MU + 4/3 zeta;
// not-a-number unless K and MU are finite and 6K + 12MU > 1e-7.
double HSMODULUSTERMD(double K, double MU);

// Value of special curve k for mineral column j of slot s (1..4), trying in
// order: the model row of kind k, the model row of the alternative kind a
// (a slowness, turned into a velocity), the static coefficient of kind k and
// that of kind a; a = -1 means no alternative. Every value read is validated
// for its kind. Returns the first finite value, else the last one read
// (not-a-number when none). A column outside 1..nC gives not-a-number, and a
// static column above 8 has no coefficient.
double GETMINERALPROPERTY(std::int32_t j, std::int32_t k, std::int32_t a, std::int32_t s, const ModelDefinition& model,
                          const StaticData& statics, const ModelMatrices& matrices);

// Writes x into row SYCO(nA) and 1/x into row SYCO(nB) of column j of slot
// s's model matrix, each only while its penalty entry (eA, eB) is in use and
// the slot has a row; -1 for an entry or slot means none. Does nothing when
// x is not finite or at most 1e-7.
void SETSYNTHETICMATRIXCOEFFICIENTS(double x, std::int32_t eA, std::int32_t nA, std::int32_t eB, std::int32_t nB,
                                    std::int32_t j, std::int32_t s, const ModelDefinition& model,
                                    const PenaltyTable& penalties, ModelMatrices& matrices);

// Writes 1/x into element SYCO(slot) of the log vector DDLOGS (n values)
// when x is finite and > 1e-7, entry e is in use (use flag >= 1) and the
// synthetic slot has a row within the vector.
void SETSYNTHETICLOGRECIPROCAL(std::int32_t n, std::span<double> DDLOGS, double x, std::int32_t e,
                               std::int32_t slot, const ModelDefinition& model, const PenaltyTable& penalties);

// Fills DDCMDLMNRLRPQ(:, :, s) and DDCMDLMKMUCDNX(:, s) from the special-curve
// rows of DDCMDLMATRIX(:, :, s) as they stand, and writes the synthetic rows
// of that matrix whose penalty entries are in use. No allocation.
void COMPUTEMODELROCKPHYSICS(std::int32_t s, const ModelDefinition& model, const StaticData& statics,
                             const PenaltyTable& penalties, ModelMatrices& matrices);

}  // namespace tx4
