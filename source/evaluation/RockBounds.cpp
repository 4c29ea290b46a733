/*
 * Tests one solved sample's observed moduli against eleven mixing bounds and totals the penalties
 * of those it breaches. EVALUATEROCKBOUNDS makes one pass over the mineral columns, gathering sums
 * in BoundSums and noting in MissingModuli which of them lack a mineral. ROCKBOUNDPENALTY then
 * turns each numerator and denominator into a bound, stores it and prices a breach. The mineral
 * moduli and extremes come from the view's slot and must be in place beforehand, as
 * COMPUTEMODELROCKPHYSICS leaves them.
 */
#include "evaluation/RockBounds.h"

#include <cmath>
#include <limits>

#include "evaluation/RockPhysics.h"
#include "core/MissingValues.h"

namespace tx4 {

namespace {

constexpr double MODULUS_ZERO = 1e-7;

// Running sums of one evaluation of the bounds.
struct BoundSums {
  // solidsM and solidFraction cover the solid minerals alone, so their quotient rescales the
  // solids to a full volume; the other sums use the fractions as given.
  double solidsM = 0.0, solidFraction = 0.0;
  double reussM = 0.0, voigtM = 0.0;
  double reussMU = 0.0, voigtMU = 0.0;
  double reussK = 0.0, voigtK = 0.0;
  double hsMUmin = 0.0, hsMUmax = 0.0;  // sum x / (MU + Cmin), sum x / (MU + Cmax)
  double hsKmin = 0.0, hsKmax = 0.0;    // sum x / (K + 4/3 MUmin), sum x / (K + 4/3 MUmax)
};

// Minerals with a modulus (or a Hashin-Shtrikman term) that is not finite.
struct MissingModuli {
  // The mixed flags pair a modulus with one extreme, so a missing Cmax turns off the upper shear
  // check without touching the lower one.
  bool M = false, MU = false, K = false;
  bool MUorCmin = false, MUorCmax = false, KorMUmin = false, KorMUmax = false;
};

// Adds x / X to a Reuss sum when X is clearly not zero, X x to the Voigt sum.
void addMixture(double X, double x, double& reuss, double& voigt) {
  // Two minerals at fraction 0.5 with moduli 40 and 20 give reuss 0.0125 + 0.025 = 0.0375, hence a
  // lower bound of 26.67, and voigt 20 + 10 = 30.
  if (std::fabs(X) > MODULUS_ZERO) reuss += x / X;
  voigt += X * x;
}

// x / t, added only when |t| > 1e-7 (a not-a-number term adds nothing).
void addHashinShtrikmanTerm(double t, double x, double& sum) {
  if (std::fabs(t) > MODULUS_ZERO) sum += x / t;
}

}  // namespace

void clearRockParms(double* DDROCKPARMS) {
  // Not-a-number tells a bound that was not computed from one that came out as 0.
  for (int k = 0; k < NUMROCKPARMS; ++k) DDROCKPARMS[k] = std::numeric_limits<double>::quiet_NaN();
}

void storeObservedModuli(const ModuliAvailability& moduli, const double* rpq, double* DDROCKPARMS) {
  const double M = rpq[ROCK_M - 1], K = rpq[ROCK_K - 1], MU = rpq[ROCK_MU - 1];
  if (moduli.M && ISFINITE(M)) DDROCKPARMS[ROCKPARM_OBSERVED_M - 1] = M;
  if (moduli.MU && ISFINITE(MU)) DDROCKPARMS[ROCKPARM_OBSERVED_MU - 1] = MU;
  if (moduli.K && ISFINITE(K)) DDROCKPARMS[ROCKPARM_OBSERVED_K - 1] = K;
}

double ROCKBOUNDPENALTY(bool active, bool skip, std::int32_t sign, double num, double den, double sub,
                        double observed, double* DDROCKPARMS, std::int32_t e, std::int32_t index,
                        const PenaltyTable& penalties) {
  if (!active || skip) return 0.0;
  if (!ISFINITE(num) || !ISFINITE(den) || !ISFINITE(sub) || !ISFINITE(observed)) return 0.0;
  // Also ends the solids check for a sample without solids, where the quotient would be 0 / 0.
  if (!(den > MODULUS_ZERO)) return 0.0;
  const double bound = num / den - sub;
  // The bound is kept for the caller even when its penalty entry is not in use.
  if (index > 0 && index <= NUMROCKPARMS) DDROCKPARMS[index - 1] = bound;
  // A value exactly on the bound is no breach; the entry's threshold plays no part.
  const bool breached = sign * observed > sign * bound;
  // The sign turns the comparison round for a lower bound: with bound 26.67 and observed 25, -25 >
  // -26.67 holds and counts as a breach.
  if (e > 0 && e <= NUMPENALTYENTRIES && penalties.inUse(e) && breached) return penalties.DDCMTPNLTYVAL[e - 1];
  return 0.0;
}

double EVALUATEROCKBOUNDS(const CandidateView& view, std::int32_t n, const double* DDXNRM, double* DDROCKPARMS,
                          const double* rpq) {
  // Must come first: an inactive check writes nothing, so its entry would otherwise keep a value
  // from an earlier call.
  clearRockParms(DDROCKPARMS);
  const OptimisationSettings& settings = view.settings;
  const ModelMatrices& matrices = settings.matrices;
  const ModuliAvailability& available = view.moduli;
  const std::int32_t s = view.slot;
  const double MUmin = matrices.extreme(EXTREME_MUMIN, s), Cmin = matrices.extreme(EXTREME_CMIN, s);
  const double MUmax = matrices.extreme(EXTREME_MUMAX, s), Cmax = matrices.extreme(EXTREME_CMAX, s);

  BoundSums sum;
  MissingModuli missing;
  const int columns = n < 0 ? 0 : (n > MAXMODELCOLS ? MAXMODELCOLS : n);
  for (int j = 1; j <= columns; ++j) {
    const double x = DDXNRM[j - 1];
    const double Mj = matrices.mineral(j, ROCK_M, s);
    const double Kj = matrices.mineral(j, ROCK_K, s);
    const double MUj = matrices.mineral(j, ROCK_MU, s);
    if (available.M && ISFINITE(Mj)) {
      if (settings.model.IICSOLIDS[j - 1] > 0) {
        sum.solidsM += Mj * x;
        sum.solidFraction += x;
      }
      addMixture(Mj, x, sum.reussM, sum.voigtM);
    }
    if (available.MU && ISFINITE(MUj)) addMixture(MUj, x, sum.reussMU, sum.voigtMU);
    if (available.K && ISFINITE(Kj)) addMixture(Kj, x, sum.reussK, sum.voigtK);
    // The shear terms depend on available.K too, because Cmin and Cmax are derived from the
    // extreme K as well as the extreme MU.
    if (available.K) {
      addHashinShtrikmanTerm(MUj + Cmin, x, sum.hsMUmin);
      addHashinShtrikmanTerm(MUj + Cmax, x, sum.hsMUmax);
      addHashinShtrikmanTerm(Kj + (4.0 * MUmin) / 3.0, x, sum.hsKmin);
      addHashinShtrikmanTerm(Kj + (4.0 * MUmax) / 3.0, x, sum.hsKmax);
    }
    // One mineral without a modulus turns off the checks that need it, even at fraction 0, because
    // the sums above left it out. A fluid with Vs = 0 has neither MU nor K, so a model with such a
    // column gets only the M checks.
    missing.M = missing.M || !ISFINITE(Mj);
    missing.MU = missing.MU || !ISFINITE(MUj);
    missing.K = missing.K || !ISFINITE(Kj);
    missing.MUorCmin = missing.MUorCmin || !ISFINITE(MUj) || !ISFINITE(Cmin);
    missing.MUorCmax = missing.MUorCmax || !ISFINITE(MUj) || !ISFINITE(Cmax);
    missing.KorMUmin = missing.KorMUmin || !ISFINITE(Kj) || !ISFINITE(MUmin);
    missing.KorMUmax = missing.KorMUmax || !ISFINITE(Kj) || !ISFINITE(MUmax);
  }

  storeObservedModuli(available, rpq, DDROCKPARMS);
  const double M = rpq[ROCK_M - 1], K = rpq[ROCK_K - 1], MU = rpq[ROCK_MU - 1];
  const PenaltyTable& p = settings.penalties;
  const auto check = [&](bool active, bool skip, std::int32_t sign, double num, double den, double sub,
                         double observed, std::int32_t e, std::int32_t index) {
    return ROCKBOUNDPENALTY(active, skip, sign, num, den, sub, observed, DDROCKPARMS, e, index, p);
  };
  // Added in this order; the order fixes the last bits of the total.
  double total = 0.0;
  // Solids of 0.6 with M 80 and 0.2 with M 100 give 68 / 0.8 = 85 as the bound.
  total += check(available.M, missing.M, +1, sum.solidsM, sum.solidFraction, 0.0, M, 7, ROCKPARM_SOLIDS_VOIGT_M);
  total += check(available.M, missing.M, +1, sum.voigtM, 1.0, 0.0, M, 6, ROCKPARM_VOIGT_M);
  total += check(available.M, missing.M, -1, 1.0, sum.reussM, 0.0, M, 5, ROCKPARM_REUSS_M);
  total += check(available.MU, missing.MU, +1, sum.voigtMU, 1.0, 0.0, MU, 25, ROCKPARM_VOIGT_MU);
  total += check(available.MU, missing.MU, -1, 1.0, sum.reussMU, 0.0, MU, 24, ROCKPARM_REUSS_MU);
  total += check(available.K, missing.K, +1, sum.voigtK, 1.0, 0.0, K, 23, ROCKPARM_VOIGT_K);
  total += check(available.K, missing.K, -1, 1.0, sum.reussK, 0.0, K, 22, ROCKPARM_REUSS_K);
  total += check(available.K, missing.MUorCmax, +1, 1.0, sum.hsMUmax, Cmax, MU, 19, ROCKPARM_HS_UPPER_MU);
  total += check(available.K, missing.MUorCmin, -1, 1.0, sum.hsMUmin, Cmin, MU, 18, ROCKPARM_HS_LOWER_MU);
  total += check(available.K, missing.KorMUmax, +1, 1.0, sum.hsKmax, (4.0 * MUmax) / 3.0, K, 17, ROCKPARM_HS_UPPER_K);
  // With K 40 and 20 at fraction 0.5 and MUmin 15, the shift is 20 and the sum 0.5 / 60 + 0.5 / 40
  // = 0.02083, so the bound is 48 - 20 = 28, tighter than the Reuss value 26.67.
  total += check(available.K, missing.KorMUmin, -1, 1.0, sum.hsKmin, (4.0 * MUmin) / 3.0, K, 16, ROCKPARM_HS_LOWER_K);
  return total;
}

}  // namespace tx4
