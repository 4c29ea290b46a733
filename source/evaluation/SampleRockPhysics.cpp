/*
 * Turns the density and velocities of one sample into elastic moduli and puts them where the
 * synthetic slots expect them. Both paths start at GETSAMPLEPROPERTY. STORESAMPLESYNTHETICROWS
 * goes on through readerModuli and writes into the sample table; COMPUTESAMPLEROCKPHYSICS goes on
 * through evaluationModuli and writes to the caller's rpq and DDLOGS, leaving the table unchanged.
 * Not-a-number marks a missing value on both paths. Row, kind, slot and sample numbers are
 * 1-based, and the small helpers check them before they become indices.
 */
#include "evaluation/SampleRockPhysics.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include "evaluation/RockPhysics.h"
#include "core/MissingValues.h"

namespace tx4 {

namespace {

constexpr double READER_ZERO = 1e-11;   // density and velocity floor of the reader's synthetic step
constexpr double MODULUS_ZERO = 1e-7;   // reciprocal and evaluation density floor
constexpr double HS_LOWER_SCALE = 0.75;
constexpr double HS_UPPER_SCALE = 1.33;  // deliberately not 4/3

double notANumber() { return std::numeric_limits<double>::quiet_NaN(); }

bool isKind(std::int32_t k) { return k >= 1 && k <= KIND_SHEAR_SLOWNESS; }

bool validSample(const SampleValues& samples, std::int32_t i) { return i >= 1 && i <= samples.NNCSAMPLES; }

// Index of (r, i) in DDCSAMPDATA, or -1 when it lies outside the table.
std::ptrdiff_t dataIndex(const SampleValues& samples, std::int32_t r, std::int32_t i) {
  // A row of 0 is how slotRow reports a slot without a row, so this test also turns that case into
  // -1. With 5 rows, (r, i) = (3, 2) gives index 2 + 1 x 5 = 7.
  if (r < 1 || r > samples.rows || i < 1) return -1;
  const std::size_t at = static_cast<std::size_t>(r - 1) +
                         static_cast<std::size_t>(i - 1) * static_cast<std::size_t>(samples.rows);
  return at < samples.DDCSAMPDATA.size() ? static_cast<std::ptrdiff_t>(at) : -1;
}

// Value of the model row of kind k for sample i; false when the kind has no
// row within the table.
bool rowValueOf(const SampleValues& samples, const ModelDefinition& model, std::int32_t k, std::int32_t i,
                double& value) {
  if (!isKind(k)) return false;
  const std::ptrdiff_t at = dataIndex(samples, model.IICSPCLCRVS[k - 1], i);
  if (at < 0) return false;
  value = samples.DDCSAMPDATA[static_cast<std::size_t>(at)];
  return true;
}

// Static value of kind k for sample i; false when the kind has no static
// column. A column beyond the sample's static values (a later, smaller
// STATIC_NUM_COLS) reads as missing.
bool staticValueOf(const SampleValues& samples, const StaticData& statics, std::int32_t k, std::int32_t i,
                   double& value) {
  if (!isKind(k)) return false;
  const std::int32_t c = statics.IICSTCDATACOLS[k - 1];
  if (c < 1) return false;
  value = notANumber();
  // True with not-a-number differs from false: the kind has a column, but this sample holds no
  // value in it, and the caller's variable is overwritten accordingly.
  if (c > samples.staticColumns) return true;
  // The sample number must be 1 or more here, because i - 1 is converted to an unsigned type;
  // GETSAMPLEPROPERTY checks it before calling.
  const std::size_t at = static_cast<std::size_t>(c - 1) +
                         static_cast<std::size_t>(i - 1) * static_cast<std::size_t>(samples.staticColumns);
  if (at < samples.DDCSTCDATA.size()) value = samples.DDCSTCDATA[at];
  return true;
}

// Row of synthetic slot n within the table, or 0.
std::int32_t slotRow(const SampleValues& samples, const ModelDefinition& model, std::int32_t n) {
  if (n < 1 || n > NUMSYNTHSLOTS) return 0;
  const std::int32_t r = model.SYCO[n - 1];
  return r >= 1 && r <= samples.rows ? r : 0;
}

// A slot without a row is skipped silently, so callers can store all twelve slots whichever of
// them the model uses.
void storeInSlot(SampleValues& samples, const ModelDefinition& model, std::int32_t n, std::int32_t i, double x) {
  const std::ptrdiff_t at = dataIndex(samples, slotRow(samples, model, n), i);
  if (at >= 0) samples.DDCSAMPDATA[static_cast<std::size_t>(at)] = x;
}

// The members start as not-a-number, so a modulus whose inputs fail the thresholds stays missing
// without further code.
struct Moduli {
  double M = notANumber();
  double MU = notANumber();
  double K = notANumber();
};

// rho Vp^2 (and rho Vs^2) when the velocity and the density exceed 1e-11.
Moduli readerModuli(double rho, double Vp, double Vs) {
  Moduli m;
  const bool rhoUsable = ISFINITE(rho) && rho > READER_ZERO;
  if (rhoUsable && ISFINITE(Vp) && Vp > READER_ZERO) m.M = (rho * Vp) * Vp;
  if (rhoUsable && ISFINITE(Vs) && Vs > READER_ZERO) m.MU = (rho * Vs) * Vs;
  // K needs both other moduli, while M and MU are found independently of each other. With rho = 2,
  // Vp = 3 and Vs = 1.5, M = 18, MU = 4.5 and K = 18 - 6 = 12.
  if (ISFINITE(m.M) && ISFINITE(m.MU)) m.K = m.M - (4.0 * m.MU) / 3.0;
  return m;
}

// The evaluation's moduli: velocities of 0 or more, densities above 1e-7,
// and K from the velocities directly.
Moduli evaluationModuli(double rho, double Vp, double Vs) {
  Moduli m;
  const bool rhoUsable = ISFINITE(rho) && rho > MODULUS_ZERO;
  const bool VpUsable = ISFINITE(Vp) && Vp >= 0.0;
  if (rhoUsable && VpUsable) m.M = (rho * Vp) * Vp;
  // A shear velocity of exactly 0 passes here and gives MU = 0 and K = M, whereas readerModuli
  // leaves both missing. K also needs a usable Vp, but MU does not.
  if (rhoUsable && ISFINITE(Vs) && Vs >= 0.0) {
    m.MU = (rho * Vs) * Vs;
    if (VpUsable) m.K = (Vp * Vp - ((4.0 * Vs) * Vs) / 3.0) * rho;
  }
  return m;
}

}  // namespace

double GETSAMPLEPROPERTY(std::int32_t i, std::int32_t k, std::int32_t a, const SampleValues& samples,
                         const ModelDefinition& model, const StaticData& statics) {
  if (!validSample(samples, i)) return notANumber();
  double last = notANumber();
  // Each attempt writes into last even when its value is not finite, which is why a failed search
  // can return the value of a later attempt. With a = -1 both attempts on the alternative kind
  // drop out in isKind.
  if (rowValueOf(samples, model, k, i, last) && ISFINITE(last)) return last;
  if (double w; rowValueOf(samples, model, a, i, w) && slownessToVelocity(w, last) && ISFINITE(last)) return last;
  if (staticValueOf(samples, statics, k, i, last) && ISFINITE(last)) return last;
  if (double w; staticValueOf(samples, statics, a, i, w)) slownessToVelocity(w, last);
  return last;
}

void SETSAMPLESYNTHETICPAIR(std::int32_t i, std::int32_t nR, std::int32_t nV, double x, SampleValues& samples,
                            const ModelDefinition& model) {
  if (!validSample(samples, i)) return;
  if (!ISFINITE(x)) {
    storeInSlot(samples, model, nR, i, notANumber());
    storeInSlot(samples, model, nV, i, notANumber());
    return;
  }
  // The reciprocal can be missing while the value itself is stored: x = 1e-8 puts not-a-number
  // into the row of nR and 1e-8 into that of nV. The absolute value lets a negative K through.
  storeInSlot(samples, model, nR, i, std::abs(x) > MODULUS_ZERO ? 1.0 / x : notANumber());
  storeInSlot(samples, model, nV, i, x);
}

void SETSAMPLESYNTHETICVALUE(std::int32_t i, std::int32_t n, double x, double check, SampleValues& samples,
                             const ModelDefinition& model) {
  if (!validSample(samples, i)) return;
  storeInSlot(samples, model, n, i, ISFINITE(x) && ISFINITE(check) ? x : notANumber());
}

void STORESAMPLESYNTHETICROWS(std::int32_t i, SampleValues& samples, const ModelDefinition& model,
                              const StaticData& statics) {
  const double Vp = GETSAMPLEPROPERTY(i, KIND_P_VELOCITY, KIND_COMPRESSIONAL_SLOWNESS, samples, model, statics);
  const double Vs = GETSAMPLEPROPERTY(i, KIND_S_VELOCITY, KIND_SHEAR_SLOWNESS, samples, model, statics);
  const double rho = GETSAMPLEPROPERTY(i, KIND_DENSITY, -1, samples, model, statics);
  const Moduli m = readerModuli(rho, Vp, Vs);

  SETSAMPLESYNTHETICPAIR(i, 1, 4, m.M, samples, model);
  SETSAMPLESYNTHETICPAIR(i, 2, 5, m.MU, samples, model);
  SETSAMPLESYNTHETICPAIR(i, 3, 6, m.K, samples, model);

  // Absolute values keep the scaled moduli from being negative when K is, as happens when 4/3 MU
  // exceeds M. For MU = 4.5 the pair is 3.375 and 5.985.
  const double MUlo = HS_LOWER_SCALE * std::abs(m.MU), MUhi = HS_UPPER_SCALE * std::abs(m.MU);
  const double Klo = HS_LOWER_SCALE * std::abs(m.K), Khi = HS_UPPER_SCALE * std::abs(m.K);
  const bool KFinite = ISFINITE(m.K);
  // The fourth argument is only tested for being finite; what is stored is the plain modulus. A
  // term that cannot be formed thus marks the row as missing.
  SETSAMPLESYNTHETICVALUE(i, 9, m.K, KFinite ? (4.0 * MUlo) / 3.0 : notANumber(), samples, model);
  SETSAMPLESYNTHETICVALUE(i, 12, m.K, KFinite ? (4.0 * MUhi) / 3.0 : notANumber(), samples, model);
  SETSAMPLESYNTHETICVALUE(i, 8, m.MU, HSSHEARTERMZETA(Klo, MUlo), samples, model);
  SETSAMPLESYNTHETICVALUE(i, 11, m.MU, HSSHEARTERMZETA(Khi, MUhi), samples, model);
  SETSAMPLESYNTHETICVALUE(i, 7, m.M, HSMODULUSTERMD(Klo, MUlo), samples, model);
  SETSAMPLESYNTHETICVALUE(i, 10, m.M, HSMODULUSTERMD(Khi, MUhi), samples, model);
}

// The lookups are those of STORESAMPLESYNTHETICROWS, but the moduli follow the evaluation's
// thresholds, so the two can differ for very small densities or zero velocities.
SampleModuli sampleEvaluationModuli(std::int32_t i, const SampleValues& samples, const ModelDefinition& model,
                                    const StaticData& statics) {
  const double Vp = GETSAMPLEPROPERTY(i, KIND_P_VELOCITY, KIND_COMPRESSIONAL_SLOWNESS, samples, model, statics);
  const double Vs = GETSAMPLEPROPERTY(i, KIND_S_VELOCITY, KIND_SHEAR_SLOWNESS, samples, model, statics);
  const double rho = GETSAMPLEPROPERTY(i, KIND_DENSITY, -1, samples, model, statics);
  const Moduli m = evaluationModuli(rho, Vp, Vs);
  return {rho, Vp, Vs, m.M, m.MU, m.K};
}

void COMPUTESAMPLEROCKPHYSICS(std::int32_t i, std::int32_t s, std::span<double> DDLOGS, std::span<double> rpq,
                              const SampleValues& samples, const ModelDefinition& model, const StaticData& statics,
                              const PenaltyTable& penalties, const ModelMatrices& matrices) {
  // Clearing comes before the early returns, so rpq cannot keep values of a previous sample.
  for (double& q : rpq) q = notANumber();
  if (model.NNCSYNTHROWS <= 0 || rpq.size() < NUMROCKQUANTITIES) return;

  const SampleModuli m = sampleEvaluationModuli(i, samples, model, statics);
  rpq[ROCK_RHO - 1] = m.rho;
  rpq[ROCK_VP - 1] = m.Vp;
  rpq[ROCK_VS - 1] = m.Vs;
  rpq[ROCK_M - 1] = m.M;
  rpq[ROCK_K - 1] = m.K;
  rpq[ROCK_MU - 1] = m.MU;

  // The six quantities do not depend on s and are already stored; only the log values below need
  // the extremes of a model slot.
  if (s < 1 || s > NUMMODELSLOTS) return;
  const double MUmin = matrices.extreme(EXTREME_MUMIN, s), Cmin = matrices.extreme(EXTREME_CMIN, s);
  const double Dmin = matrices.extreme(EXTREME_DMIN, s), MUmax = matrices.extreme(EXTREME_MUMAX, s);
  const double Cmax = matrices.extreme(EXTREME_CMAX, s), Dmax = matrices.extreme(EXTREME_DMAX, s);
  // A sum with a non-finite input is not finite, which the writer refuses.
  struct BoundValue {
    // The slot selects the synthetic row, the entry selects the row's penalty, and v is the sum
    // whose reciprocal goes into the log vector.
    std::int32_t slot;
    std::int32_t entry;
    double v;
  };
  // Slots 7 to 9 take the minimum extremes and slots 10 to 12 the maximum ones. With K = 12 and
  // MUmin = 3, slot 9 gets v = 4 + 12 = 16, so its log value becomes 0.0625.
  const BoundValue bounds[] = {
      {9, 16, (4.0 * MUmin) / 3.0 + m.K}, {12, 17, m.K + (4.0 * MUmax) / 3.0}, {8, 18, m.MU + Cmin},
      {11, 19, m.MU + Cmax},              {7, 20, m.M + Dmin},                {10, 21, m.M + Dmax},
  };
  const std::int32_t length = model.NNCMDLROWS < MAXMODELROWS ? model.NNCMDLROWS : MAXMODELROWS;
  for (const BoundValue& b : bounds) SETSYNTHETICLOGRECIPROCAL(length, DDLOGS, b.v, b.entry, b.slot, model, penalties);
}

}  // namespace tx4
