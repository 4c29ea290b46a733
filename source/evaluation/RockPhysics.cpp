/*
 * Derives density, velocities and elastic moduli for the mineral columns of one model slot, then
 * their extremes and the matrix rows that make the mixing bounds linear in the fractions.
 * COMPUTEMODELROCKPHYSICS drives the work: GETMINERALPROPERTY picks each input, a first pass forms
 * the moduli, the extremes follow, and a second pass writes the synthetic rows. The second pass
 * cannot be merged into the first, because the Hashin-Shtrikman rows add an extreme over the
 * columns to each mineral's modulus. Results go into ModelMatrices, where EVALUATEROCKBOUNDS reads
 * the moduli and extremes. SETSYNTHETICLOGRECIPROCAL does the matching write for a log vector.
 */
#include "evaluation/RockPhysics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/MissingValues.h"

namespace tx4 {

namespace {

constexpr double MODULUS_ZERO = 1e-7;
constexpr double SLOWNESS_ZERO = 1e-11;
// One foot per microsecond is 304.8 km/s, so a slowness of 50.8 us/ft gives 304.8 / 50.8 = 6 km/s.
constexpr double FEET_TO_SLOWNESS = 304.8;  // slowness in us/ft <-> velocity in km/s

double notANumber() { return std::numeric_limits<double>::quiet_NaN(); }

bool isKind(std::int32_t k) { return k >= 1 && k <= KIND_SHEAR_SLOWNESS; }

// Smallest entry that is not not-a-number: +inf when all are, the largest
// finite double when there are none.
double minimumSkippingNaN(std::span<const double> values) {
  // The infinity left when no entry counts is not finite, so HSSHEARTERMZETA and HSMODULUSTERMD
  // turn it into not-a-number.
  double m = values.empty() ? std::numeric_limits<double>::max() : std::numeric_limits<double>::infinity();
  for (double v : values)
    if (!std::isnan(v) && v < m) m = v;
  return m;
}

// Largest entry that is not not-a-number: -inf when all are, minus the
// largest finite double when there are none.
double maximumSkippingNaN(std::span<const double> values) {
  double m = values.empty() ? -std::numeric_limits<double>::max() : -std::numeric_limits<double>::infinity();
  for (double v : values)
    if (!std::isnan(v) && v > m) m = v;
  return m;
}

// Model row of kind k (1..8), or 0.
std::int32_t modelRowOf(const ModelDefinition& model, std::int32_t k) {
  // The kind is tested before it indexes IICSPCLCRVS; a result of 0 lets callers use the row
  // itself as their condition.
  if (!isKind(k)) return 0;
  const std::int32_t r = model.IICSPCLCRVS[k - 1];
  return r >= 1 && r <= MAXMODELROWS ? r : 0;
}

// Static coefficient of kind k for column j, validated; false when the kind
// has no static column. A static column above 8 has no coefficient: it reads
// as missing.
bool staticValueOf(const StaticData& statics, std::int32_t k, std::int32_t j, double& value) {
  if (!isKind(k)) return false;
  const std::int32_t c = statics.IICSTCDATACOLS[k - 1];
  if (c < 1) return false;
  // Returning true with not-a-number separates a column that exists but has no usable value from a
  // kind without a column.
  value = c <= NUMSTATICCOEFFROWS ? VALIDATESPECIALCURVEVALUE(statics.coefficient(c, j), k) : notANumber();
  return true;
}

}  // namespace

double VALIDATESPECIALCURVEVALUE(double x, std::int32_t k) {
  // A velocity of exactly 0 passes, whereas a density or compressional slowness of 0 counts as
  // missing.
  switch (k) {
    case KIND_COMPRESSIONAL_SLOWNESS:
    case KIND_DENSITY:
      return x <= MODULUS_ZERO ? notANumber() : x;
    case KIND_P_VELOCITY:
      return x < 0.0 ? notANumber() : x;
    default:
      return x;
  }
}

bool slownessToVelocity(double w, double& velocity) {
  // An infinite slowness is a real reading of no propagation: the velocity 0 is finite, so a
  // fluid's Vs counts as present rather than missing.
  if (ISINFINITE(w)) {
    velocity = 0.0;
    return true;
  }
  if (ISFINITE(w) && std::abs(w) > SLOWNESS_ZERO) {
    velocity = FEET_TO_SLOWNESS / w;
    return true;
  }
  return false;
}

double HSSHEARTERMZETA(double K, double MU) {
  if (!ISFINITE(K) || !ISFINITE(MU) || !(K + 2.0 * MU > MODULUS_ZERO)) return notANumber();
  // K = 40 and MU = 30 give 5 x 600 / 100 = 30.
  return ((MU / 6.0) * (9.0 * K + 8.0 * MU)) / (K + 2.0 * MU);
}

double HSMODULUSTERMD(double K, double MU) {
  if (!ISFINITE(K) || !ISFINITE(MU) || !(6.0 * K + 12.0 * MU > MODULUS_ZERO)) return notANumber();
  // The same K = 40 and MU = 30 give 40 x 1200 / 600 = 80, which equals 4/3 x 30 + 4/3 x 30.
  return (((4.0 * MU) / 3.0) * (15.0 * K + 20.0 * MU)) / (6.0 * K + 12.0 * MU);
}

double GETMINERALPROPERTY(std::int32_t j, std::int32_t k, std::int32_t a, std::int32_t s, const ModelDefinition& model,
                          const StaticData& statics, const ModelMatrices& matrices) {
  if (j < 1 || j > model.MODEL_NUM_MINERALS_COLUMNS || j > MAXMODELCOLS) return notANumber();
  // Holds the latest value read, so a source that fails the finite test still leaves its result
  // for the final return.
  double last = notANumber();

  if (const std::int32_t r = modelRowOf(model, k)) {
    last = VALIDATESPECIALCURVEVALUE(matrices.mdl(r, j, s), k);
    if (ISFINITE(last)) return last;
  }
  // A slowness that gives no velocity leaves last as the row of kind k set it.
  if (const std::int32_t r = modelRowOf(model, a)) {
    if (slownessToVelocity(VALIDATESPECIALCURVEVALUE(matrices.mdl(r, j, s), a), last) && ISFINITE(last)) return last;
  }
  if (double v; staticValueOf(statics, k, j, v)) {
    last = v;
    if (ISFINITE(last)) return last;
  }
  // No finite test is needed here, since this is the last source and last is returned either way.
  if (double w; staticValueOf(statics, a, j, w)) slownessToVelocity(w, last);
  return last;
}

void SETSYNTHETICMATRIXCOEFFICIENTS(double x, std::int32_t eA, std::int32_t nA, std::int32_t eB, std::int32_t nB,
                                    std::int32_t j, std::int32_t s, const ModelDefinition& model,
                                    const PenaltyTable& penalties, ModelMatrices& matrices) {
  // The comparison with 1e-7 also keeps 1 / x below 1e7 in the reciprocal row.
  if (!ISFINITE(x) || x <= MODULUS_ZERO || j < 1 || s < 1) return;
  if (j > MAXMODELCOLS || s > NUMMODELSLOTS) return;
  // Row of synthetic slot n when its penalty entry e is in use, else 0.
  auto rowInUse = [&](std::int32_t e, std::int32_t n) -> std::int32_t {
    // An entry or slot of -1 fails here, which is how callers ask for only one of the two rows.
    if (e < 1 || n < 1 || e > NUMPENALTYENTRIES || n > NUMSYNTHSLOTS) return 0;
    if (penalties.IICMTPNLTYUSE[e - 1] < 1) return 0;
    const std::int32_t row = model.SYCO[n - 1];
    return row >= 1 && row <= MAXMODELROWS ? row : 0;
  };
  if (const std::int32_t row = rowInUse(eA, nA)) matrices.mdl(row, j, s) = x;
  if (const std::int32_t row = rowInUse(eB, nB)) matrices.mdl(row, j, s) = 1.0 / x;
}

void SETSYNTHETICLOGRECIPROCAL(std::int32_t n, std::span<double> DDLOGS, double x, std::int32_t e, std::int32_t slot,
                               const ModelDefinition& model, const PenaltyTable& penalties) {
  if (!ISFINITE(x) || x <= MODULUS_ZERO) return;
  if (e < 1 || e > NUMPENALTYENTRIES || slot < 1 || slot > NUMSYNTHSLOTS) return;
  if (penalties.IICMTPNLTYUSE[e - 1] < 1) return;
  const std::int32_t row = model.SYCO[slot - 1];
  // The row must fit both the stated count and the span; a negative n gives a negative length, so
  // no row passes.
  const std::int64_t length = std::min<std::int64_t>(n, static_cast<std::int64_t>(DDLOGS.size()));
  if (row < 1 || row > length) return;
  DDLOGS[static_cast<std::size_t>(row - 1)] = 1.0 / x;
}

void COMPUTEMODELROCKPHYSICS(std::int32_t s, const ModelDefinition& model, const StaticData& statics,
                             const PenaltyTable& penalties, ModelMatrices& matrices) {
  // Clears the columns beyond the current model as well, so a smaller model does not keep minerals
  // of a larger one.
  for (int q = 1; q <= NUMROCKQUANTITIES; ++q)
    for (int j = 1; j <= MAXMODELCOLS; ++j) matrices.mineral(j, q, s) = notANumber();
  for (int e = 1; e <= NUMROCKEXTREMES; ++e) matrices.extreme(e, s) = notANumber();

  const int columns = std::clamp(model.NNCMNRLS, 0, MAXMODELCOLS);
  std::array<double, MAXMODELCOLS> moduliM, moduliK, moduliMU;
  // The arrays start uninitialised, and a modulus that cannot be formed below keeps this
  // not-a-number.
  moduliM.fill(notANumber());
  moduliK.fill(notANumber());
  moduliMU.fill(notANumber());
  bool someRhoMissing = false;
  bool someVpMissing = false;
  bool someVsMissing = false;

  for (int j = 1; j <= columns; ++j) {
    const double vp = GETMINERALPROPERTY(j, KIND_P_VELOCITY, KIND_COMPRESSIONAL_SLOWNESS, s, model, statics, matrices);
    const double vs = GETMINERALPROPERTY(j, KIND_S_VELOCITY, KIND_SHEAR_SLOWNESS, s, model, statics, matrices);
    const double rho = GETMINERALPROPERTY(j, KIND_DENSITY, -1, s, model, statics, matrices);
    // These flags follow the inputs, not the moduli: a fluid with Vs = 0 has no MU, yet does not
    // count as a missing Vs and so does not suppress the shear extremes.
    someVpMissing = someVpMissing || !ISFINITE(vp);
    someVsMissing = someVsMissing || !ISFINITE(vs);
    someRhoMissing = someRhoMissing || !ISFINITE(rho);
    const bool rhoUsable = ISFINITE(rho) && rho > MODULUS_ZERO;
    double& M = moduliM[j - 1];
    double& MU = moduliMU[j - 1];
    double& K = moduliK[j - 1];
    // With rho 2.65, Vp 6 and Vs 4, M is 95.4, MU is 42.4 and K is 95.4 - 56.53 = 38.87.
    if (rhoUsable && ISFINITE(vp) && vp > MODULUS_ZERO) M = (rho * vp) * vp;
    // A fluid (Vs = 0) has no shear modulus and therefore no bulk modulus here.
    if (rhoUsable && ISFINITE(vs) && vs > MODULUS_ZERO) MU = (rho * vs) * vs;
    if (ISFINITE(M) && ISFINITE(MU)) K = M - (MU * 4.0) / 3.0;
    // The order must match ROCK_RHO to ROCK_MU, with K before MU.
    const double quantities[NUMROCKQUANTITIES] = {rho, vp, vs, M, K, MU};
    for (int q = 1; q <= NUMROCKQUANTITIES; ++q) matrices.mineral(j, q, s) = quantities[q - 1];
  }

  const auto used = [columns](const std::array<double, MAXMODELCOLS>& a) {
    return std::span<const double>(a).first(static_cast<std::size_t>(columns));
  };
  double mMin = notANumber(), mMax = notANumber();
  double kMin = notANumber(), kMax = notANumber();
  double muMin = notANumber(), muMax = notANumber();
  // An extreme over an incomplete set could be too narrow, so one missing input leaves the
  // extremes that depend on it as not-a-number.
  if (!someRhoMissing) {
    if (!someVpMissing) {
      mMin = minimumSkippingNaN(used(moduliM));
      mMax = maximumSkippingNaN(used(moduliM));
    }
    if (!someVpMissing && !someVsMissing) {
      kMin = minimumSkippingNaN(used(moduliK));
      kMax = maximumSkippingNaN(used(moduliK));
    }
    if (!someVsMissing) {
      muMin = minimumSkippingNaN(used(moduliMU));
      muMax = maximumSkippingNaN(used(moduliMU));
    }
  }
  const double cMin = HSSHEARTERMZETA(kMin, muMin);
  const double cMax = HSSHEARTERMZETA(kMax, muMax);
  const double dMin = HSMODULUSTERMD(kMin, muMin);
  const double dMax = HSMODULUSTERMD(kMax, muMax);
  // The order must match EXTREME_MMIN to EXTREME_DMAX: the five minima, then the five maxima.
  const double extremes[NUMROCKEXTREMES] = {mMin, kMin, muMin, cMin, dMin, mMax, kMax, muMax, cMax, dMax};
  for (int e = 1; e <= NUMROCKEXTREMES; ++e) matrices.extreme(e, s) = extremes[e - 1];

  // The moduli and extremes are already stored by now, so the bound checks can use them without
  // synthetic rows.
  if (model.NNCSYNTHROWS <= 0) return;
  const auto write = [&](double x, std::int32_t eA, std::int32_t nA, std::int32_t eB, std::int32_t nB, int j) {
    SETSYNTHETICMATRIXCOEFFICIENTS(x, eA, nA, eB, nB, j, s, model, penalties, matrices);
  };
  for (int j = 1; j <= columns; ++j) {
    const double M = moduliM[j - 1];
    const double K = moduliK[j - 1];
    const double MU = moduliMU[j - 1];
    // Each call names the entry and slot for x, then those for 1 / x: here M goes to slot 4 under
    // entry 6 and 1 / M to slot 1 under entry 5. EVALUATEROCKBOUNDS uses the same entry numbers
    // for the same bounds.
    write(M, 6, 4, 5, 1, j);
    write(MU, 25, 5, 24, 2, j);
    write(K, 23, 6, 22, 3, j);
    // Only the reciprocal is written: K 40 with muMax 30 gives 1 / 80 = 0.0125. If K or the
    // extreme is not-a-number, the coefficient stays as it was.
    write(K + (muMax * 4.0) / 3.0, -1, -1, 17, 12, j);
    write(MU + cMax, -1, -1, 19, 11, j);
    write(K + (muMin * 4.0) / 3.0, -1, -1, 16, 9, j);
    write(MU + cMin, -1, -1, 18, 8, j);
    write(M + dMax, -1, -1, 21, 10, j);
    write(M + dMin, -1, -1, 20, 7, j);
  }
}

}  // namespace tx4
