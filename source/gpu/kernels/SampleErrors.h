// The per-solve pieces of the fraction solve and of its evaluation, written
// once for both compilers: the weighted right-hand side, the
// Hashin-Shtrikman right-hand sides, truncation and scaling, the penalty
// ramp of metric 343, and the four errors and violated rows of a solve slot.
#pragma once

#include <cstdint>

#include "gpu/kernels/DeviceMath.h"
#include "gpu/kernels/GpuRecords.h"

namespace tx4::gpu {

TX4_HOST_DEVICE inline bool inMask(std::uint64_t mask, int r) { return r <= 63 && (mask & (std::uint64_t(1) << r)) != 0; }

// b[r] = value x weight for every finite model row in `mask`; 0 for a value
// or a weight of magnitude below `tolerance`. False when an active row has a
// value or weight that is not finite.
TX4_HOST_DEVICE inline bool prepareRHS(int n, const double* values, const std::uint8_t* rowFinite,
                                       const double* weights, std::uint64_t mask, double tolerance, double* b) {
  bool ok = true;
  for (int r = 0; r < n; ++r) b[r] = 0.0;
  for (int r = 0; r < n; ++r) {
    const double v = values[r], wt = weights[r];
    const bool vFinite = gx::isFiniteBits(v), wFinite = gx::isFiniteBits(wt);
    if (rowFinite[r] == 0 || (vFinite && ::fabs(v) < tolerance) || (wFinite && ::fabs(wt) < tolerance) ||
        (r <= 63 && !inMask(mask, r)))
      continue;
    if (vFinite && wFinite)
      b[r] = v * wt;
    else
      ok = false;
  }
  return ok;
}

// A modulus sum at or below this has no reciprocal.
inline constexpr double kModulusZero = 1e-7;

// What the bridge stores per sample after its rowCount values (a sample
// stride of at least 2 x rowCount + 2): the sample's own rowCount
// tolerances (not-a-number where not given), then its K and its MU as the
// CPU's evaluation computes them (not-a-number where it has none). Without
// them (a shorter stride) a modulus is taken as the sample's value.
TX4_HOST_DEVICE inline bool hasSampleExtras(const Analysis* a) { return a->sampleStride >= 2 * a->rowCount + 2; }

// The tolerance of row r of the sample whose values and weights these are:
// its own, or 1 / the weight where it has none.
TX4_HOST_DEVICE inline double rowTolerance(const Analysis* a, const double* values, const double* weights, int r) {
  if (hasSampleExtras(a)) {
    const double own = values[a->rowCount + r];
    if (own == own) return own;
  }
  return 1.0 / weights[r];
}

// The Hashin-Shtrikman bound rows of MU and K (lower MU, upper MU, lower K,
// upper K; -1 none) and their terms (the model's extreme zeta terms, and
// its smallest and largest shear modulus).
struct HsRows {
  int rows[4];
  double terms[4];
};

TX4_HOST_DEVICE inline HsRows hsRowsOf(const Analysis* a, const Matrix* m) {
  const RockPhysicsRowTable& t = *a->rockPhysicsRows;
  return HsRows{{t.rows[2][1], t.rows[3][1], t.rows[2][2], t.rows[3][2]},
                {m->hsMuLowerTerm, m->hsMuUpperTerm, m->hsKLowerTerm, m->hsKUpperTerm}};
}

// The sum whose reciprocal bound row h observes, formed as the CPU forms
// it: MU + zeta term, (4 x lower shear modulus) / 3 + K, and
// K + (4 x upper shear modulus) / 3, with the sample's moduli as the CPU's
// evaluation computes them.
TX4_HOST_DEVICE inline double hsSum(const Analysis* a, const double* values, int h, int row, double term) {
  const bool extras = hasSampleExtras(a);
  const double K = extras ? values[2 * a->rowCount] : values[row];
  const double MU = extras ? values[2 * a->rowCount + 1] : values[row];
  if (h == 2) return (4.0 * term) / 3.0 + K;
  if (h == 3) return K + (4.0 * term) / 3.0;
  return MU + term;
}

// The reciprocal a bound row observes, when its sum is finite and above
// 1e-7: true and `observed` set; otherwise the row observes its value.
TX4_HOST_DEVICE inline bool hsObserved(const Analysis* a, const double* values, int h, int row, double term,
                                       double& observed) {
  const double x = hsSum(a, values, h, row, term);
  if (!(gx::isFiniteBits(x) && x > kModulusZero)) return false;
  observed = 1.0 / x;
  return true;
}

// The right-hand side of bound row h: (1 / its sum) x weight when the sum is
// finite and above 1e-7, as the CPU weights the value it observes; else it
// keeps value x weight. A row outside 0..n-1 is no row.
TX4_HOST_DEVICE inline void fixHsRhs(const Analysis* a, int n, int h, int row, const double* values,
                                     const double* weights, double term, double* b) {
  if (row < 0 || row >= n) return;
  double observed = 0.0;
  if (hsObserved(a, values, h, row, term, observed)) b[row] = observed * weights[row];
}

// Negative (and not-a-number) fractions to 0, the rest scaled to sum 1
// when their sum is above 1e-7, as the CPU scales them; a smaller sum,
// including 0 (no positive fraction), stays unscaled and the solution counts,
// as on the CPU. False only when the sum is not finite (an infinite raw
// fraction), which a finite system never gives.
inline constexpr double kScaleSumFloor = 1e-7;
TX4_HOST_DEVICE inline bool truncscaleSingle(int n, const double* in, double* out) {
  double sum = 0.0;
  for (int j = 0; j < n; ++j) {
    out[j] = in[j] > 0.0 ? in[j] : 0.0;
    sum += out[j];
  }
  if (!gx::isFiniteBits(sum)) return false;
  if (sum > kScaleSumFloor)
    for (int j = 0; j < n; ++j) out[j] = out[j] / sum;
  return true;
}

// The device's least-squares fractions differ from the CPU's by rounding,
// relative to the largest of them in magnitude. Scaling the positive part
// to sum 1 magnifies that difference by (largest magnitude / positive sum);
// above this the scaled fractions may differ beyond the figures' 1e-6.
inline constexpr double kScalingMagnificationLimit = 100.0;
// Fractions within this of zero, relative to the largest magnitude, may have
// the other sign on the CPU; a positive sum this close to the scaling floor
// may lie on its other side.
inline constexpr double kRoundingMargin = 1e-9;

// True when the truncation of `raw` hangs on rounding: a positive sum within
// rounding of the scaling floor, or a positive part scaled up more than
// kScalingMagnificationLimit times that shares the sum between fractions (or
// could: one within rounding of zero). A single positive fraction scales to
// exactly 1 whatever its rounding.
TX4_HOST_DEVICE inline bool scalingMagnifiesRounding(int n, const double* raw) {
  double sum = 0.0, largest = 0.0;
  for (int j = 0; j < n; ++j) {
    sum += raw[j] > 0.0 ? raw[j] : 0.0;
    const double magnitude = ::fabs(raw[j]);
    largest = magnitude > largest ? magnitude : largest;
  }
  const double margin = kRoundingMargin * largest;
  if (::fabs(sum - kScaleSumFloor) <= margin) return true;
  if (!(sum > kScaleSumFloor && largest > kScalingMagnificationLimit * sum)) return false;
  int sharing = 0;
  for (int j = 0; j < n; ++j) sharing += raw[j] != 0.0 && raw[j] > -margin ? 1 : 0;
  return sharing >= 2;
}

// The ramp penalty of metric 343, the CPU's PENALTYRAMP: `low` before
// `start`, `high` at and past `end`, in between `low`, or the straight line
// between them when interpolating. A start within 1e-5 of the end moves to
// 0.99 x end; a span of 1e-7 or less gives `high` whatever x is (its callers
// reach it only on the side where the penalty applies).
TX4_HOST_DEVICE inline double computePenalty343(bool interpolate, double low, double high, double start, double end,
                                                double x) {
  if (::fabs(end - start) <= 1e-5) start = 0.99 * end;
  const double span = end - start;
  double t = 1.0;
  if (::fabs(span) > 1e-5) {
    t = (x - start) / span;
    if (!(t == t)) t = 1.0;
    t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
  }
  const double between = interpolate ? low + (high - low) * t : low;
  if (span < -1e-7) {
    if (x >= start) return low;
    if (x <= end) return high;
    return between;
  }
  if (span > 1e-7) {
    if (x <= start) return low;
    if (x >= end) return high;
    return between;
  }
  return high;
}

// The three sample penalties of metric 343, each the CPU's test before any
// ramp (a pair not in use has threshold and value 0 and adds 0):
// a least-squares fraction x at or below the threshold T (when
// interpolating, a fraction at or below 0 along the ramp from 0 to T);
TX4_HOST_DEVICE inline double fractionPenalty343(bool interpolate, double T, double V, double x) {
  if (interpolate && x <= 0.0) return computePenalty343(interpolate, 0.0, V, 0.0, T, x);
  return x <= T ? V : 0.0;
}

// a liquid fraction L above T (when interpolating, one at or above
// startFactor x T along the ramp from there to T);
TX4_HOST_DEVICE inline double liquidPenalty343(bool interpolate, double T, double V, double startFactor, double L) {
  if (interpolate && L >= startFactor * T) return computePenalty343(interpolate, 0.0, V, startFactor * T, T, L);
  return L > T ? V : 0.0;
}

// an inequality row whose modelled minus observed value D breaks its
// relation by more than |threshold x tolerance| (when interpolating, any
// breach along the ramp from 0 to that).
TX4_HOST_DEVICE inline double inequalityPenalty343(bool interpolate, double threshold, double V, double D,
                                                   double tolerance, int relation) {
  const double T = ::fabs(threshold * tolerance);
  const bool broken = (relation < 0 && D > 0.0) || (relation > 0 && D < 0.0);
  if (interpolate && broken) return computePenalty343(interpolate, 0.0, V, 0.0, T, ::fabs(D));
  return (relation < 0 && D > T) || (relation > 0 && D < -T) ? V : 0.0;
}

// Where a solve slot's errors come from.
struct SlotView {
  const Analysis* a;
  const Matrix* m;
  int slot;
  int sample;
  std::int16_t level;
  std::uint64_t mask;
  const double* raw;       // least-squares fractions
  const double* fractions; // truncated and scaled
  double* errors;          // the slot's four errors
  std::uint64_t* violations;
  bool* violationByRounding;  // set when a row's violation test is the rounding's; may be null
  bool clipped = false;       // the fractions are the second truncation's
};

// What a slot's figures hold beyond its errors (the slot's flags, kept with
// the sample's best solution):
// a penalty of an in-use sample lies at one of its thresholds, or its
// penalty total at the one that makes the sample penalised, to within the
// device's rounding, so that the CPU may count it otherwise;
inline constexpr std::uint8_t kPenaltyByRounding = 1;
// every final fraction is 0 or 1 whatever the rounding (the CPU's are the
// same bits, and so are its fit norms of two such solutions);
inline constexpr std::uint8_t kExactFractions = 2;
// whether the second truncation replaced the fractions is the rounding's.
inline constexpr std::uint8_t kTruncationByRounding = 4;

// The model row r times f, summed over the columns in order, as the CPU
// forms a modelled value.
TX4_HOST_DEVICE inline double rowPrediction(const Analysis* a, const Matrix* m, int r, const double* f) {
  double p = 0.0;
  for (int c = 0; c < a->columnCount; ++c) p += m->modelMatrix[std::int64_t(c) * a->rowCount + r] * f[c];
  return p;
}

TX4_HOST_DEVICE inline double weightedResidual(int relation, double value, double prediction, double weight) {
  const double misfit = value - prediction;
  double signedMisfit = relation == 0 ? ::fabs(misfit) : relation * misfit;
  if (signedMisfit < 0.0) signedMisfit = 0.0;
  return signedMisfit * weight;
}

// The sample's value of row r (values: the sample's) as the CPU's search
// and metric observe it: a Hashin-Shtrikman bound row its reciprocal sum
// when that sum is finite and above 1e-7; then a finite value above 1e-7 in
// magnitude in a row the candidate does not explain observes 0 (so the row
// adds nothing).
TX4_HOST_DEVICE inline double observedValue(const Analysis* a, const Matrix* m, const double* values, int r) {
  double value = values[r];
  const HsRows hs = hsRowsOf(a, m);
  for (int h = 0; h < 4; ++h) {
    if (hs.rows[h] != r) continue;
    hsObserved(a, values, h, r, hs.terms[h], value);
    break;
  }
  if (!inMask(m->explainedRowMask, r) && gx::isFiniteBits(value) && ::fabs(value) > kExplainedCoefficient) return 0.0;
  return value;
}

// The weighted fit of fractions `f` over the fit-norm rows (the CPU's data
// curves), as a sum of squares.
TX4_HOST_DEVICE inline double fitOf(const Analysis* a, const Matrix* m, const double* values, const double* weights,
                                    const double* f) {
  double fit = 0.0;
  for (int r = 0; r < a->rowCount; ++r) {
    if (m->rowFinite[r] == 0 || a->rowInFitNorm[r] == 0) continue;
    const double d = ::fabs(rowPrediction(a, m, r, f) - observedValue(a, m, values, r)) * weights[r];
    fit += d * d;
  }
  return fit;
}

// --- How far the CPU's figures may lie from the device's. ---------------
//
// The CPU's least-squares fractions differ from the device's by rounding:
// by at most kRoundingMargin times the largest in magnitude (far more than
// the 1e-12 or so of a system within the device's condition limit). A final
// fraction follows from them by the same truncation and scaling, so its
// bounds follow too; a fraction whose least-squares value is below minus
// that margin truncates to exactly 0 on both, and when only one fraction
// can be positive it scales to exactly 1 on both. A modelled value whose
// fractions are all exact is the same bits on both (the same products,
// added in the same order). A threshold test whose operand's bounds hold
// the threshold, where the penalty steps, is decided by rounding.

struct Interval {
  double lo, hi;
};

TX4_HOST_DEVICE inline double largestMagnitude(int n, const double* x) {
  double largest = 0.0;
  for (int j = 0; j < n; ++j) largest = ::fabs(x[j]) > largest ? ::fabs(x[j]) : largest;
  return largest;
}

// The bounds of the final fractions of least-squares fractions `raw`,
// truncated and scaled as truncscaleSingle does, or (clipped) as the second
// truncation does: each clipped to [0, 1] and scaled by their sum.
struct FractionBounds {
  const double* raw;
  int n;
  double margin;   // of the least-squares fractions
  bool clipped;
  int positive;    // fractions that may be positive on the CPU
  double sumLo, sumHi;
};

TX4_HOST_DEVICE inline Interval truncatedBounds(const FractionBounds& b, int c) {
  double lo = b.raw[c] - b.margin, hi = b.raw[c] + b.margin;
  lo = lo > 0.0 ? lo : 0.0;
  hi = hi > 0.0 ? hi : 0.0;
  if (b.clipped) {
    lo = lo < 1.0 ? lo : 1.0;
    hi = hi < 1.0 ? hi : 1.0;
  }
  return {lo, hi};
}

TX4_HOST_DEVICE inline FractionBounds fractionBounds(int n, const double* raw, bool clipped) {
  FractionBounds b{raw, n, kRoundingMargin * largestMagnitude(n, raw), clipped, 0, 0.0, 0.0};
  for (int c = 0; c < n; ++c) {
    const Interval t = truncatedBounds(b, c);
    b.positive += t.hi > 0.0 ? 1 : 0;
    b.sumLo += t.lo;
    b.sumHi += t.hi;
  }
  return b;
}

// A fraction whose bounds cannot be told (a positive sum at the scaling
// floor: the guard of scalingMagnifiesRounding takes such solutions).
inline constexpr double kUnbounded = 1e300;

TX4_HOST_DEVICE inline Interval finalFractionBounds(const FractionBounds& b, int c) {
  const Interval t = truncatedBounds(b, c);
  if (t.hi == 0.0) return {0.0, 0.0};
  const bool scaled = b.clipped || b.sumLo > kScaleSumFloor;
  if (scaled && b.positive == 1) return {1.0, 1.0};
  if (scaled) return {t.lo / b.sumHi, t.hi / b.sumLo};
  if (b.sumHi <= kScaleSumFloor) return t;
  return {0.0, kUnbounded};
}

TX4_HOST_DEVICE inline bool fractionsExact(const FractionBounds& b) {
  for (int c = 0; c < b.n; ++c) {
    const Interval f = finalFractionBounds(b, c);
    if (f.lo != f.hi) return false;
  }
  return true;
}

// Scaled fractions add up to 1 within a few units in the last place on
// either program, whatever their rounding: a sum of n of them lies within
// this many units of 1 (the rounding of their sum, of each division and of
// the adding up).
TX4_HOST_DEVICE inline double scaledSumSlack(int n) { return 3.0 * (n + 1) * 2.220446049250313e-16; }

TX4_HOST_DEVICE inline bool surelyScaled(const FractionBounds& b) { return b.clipped || b.sumLo > kScaleSumFloor; }

// Bounds of the CPU's value of row r under its final fractions; the
// device's own value when every fraction the row takes is exact. A row with
// one coefficient c on every column (a sum of the fractions) of scaled
// fractions lies within scaledSumSlack of c.
TX4_HOST_DEVICE inline Interval modelledBounds(const Analysis* a, const Matrix* m, int r, const FractionBounds& b,
                                               double prediction) {
  double lo = 0.0, hi = 0.0;
  bool exact = true, oneCoefficient = true;
  const double first = m->modelMatrix[r];
  for (int c = 0; c < a->columnCount; ++c) {
    const double coefficient = m->modelMatrix[std::int64_t(c) * a->rowCount + r];
    oneCoefficient = oneCoefficient && coefficient == first;
    if (coefficient == 0.0) continue;
    const Interval f = finalFractionBounds(b, c);
    exact = exact && f.lo == f.hi;
    const double p = coefficient * f.lo, q = coefficient * f.hi;
    lo += p < q ? p : q;
    hi += p < q ? q : p;
  }
  if (exact) return {prediction, prediction};
  if (oneCoefficient && surelyScaled(b)) {
    const double slack = scaledSumSlack(a->columnCount) * ::fabs(first);
    lo = lo > first - slack ? lo : first - slack;
    hi = hi < first + slack ? hi : first + slack;
  }
  return {lo, hi};
}

// Bounds of the CPU's value of row r under its least-squares fractions.
TX4_HOST_DEVICE inline Interval rawModelledBounds(const Analysis* a, const Matrix* m, int r, const FractionBounds& b,
                                                  double prediction) {
  double spread = 0.0;
  for (int c = 0; c < a->columnCount; ++c) spread += ::fabs(m->modelMatrix[std::int64_t(c) * a->rowCount + r]);
  spread *= b.margin;
  return spread == 0.0 ? Interval{prediction, prediction} : Interval{prediction - spread, prediction + spread};
}

// A point just beside b: at least a unit in its last place away, and never
// a subnormal one (which flush-to-zero arithmetic would read as 0).
TX4_HOST_DEVICE inline double beside(double b, double direction) {
  return b + direction * (::fabs(b) * 2.3e-16 + 1e-300);
}

// The smallest and largest of a penalty g over the bounds x of its operand,
// and whether g steps there: at one of its breakpoints within the bounds,
// its values just below, at and just above differ by more than a
// continuous ramp moves in one unit of the last place (1e-9 of the
// penalty's value). Exact bounds (lo = hi) are the CPU's operand itself.
template <class G>
TX4_HOST_DEVICE inline Interval penaltyBounds(G g, Interval x, const double* breaks, int count, double value,
                                              bool& steps) {
  const double first = g(x.lo);
  Interval out{first, first};
  if (x.lo == x.hi) return out;
  const auto take = [&out, &g](double v) {
    const double y = g(v);
    out.lo = y < out.lo ? y : out.lo;
    out.hi = y > out.hi ? y : out.hi;
    return y;
  };
  take(x.hi);
  const double jump = 1e-9 * ::fabs(value);
  for (int i = 0; i < count; ++i) {
    const double b = breaks[i];
    if (!(b >= x.lo && b <= x.hi)) continue;
    const double at = take(b);
    if (b > x.lo && ::fabs(at - take(beside(b, -1.0))) > jump) steps = true;
    if (b < x.hi && ::fabs(take(beside(b, 1.0)) - at) > jump) steps = true;
  }
  return out;
}

// A running penalty total with its bounds.
struct PenaltyTotal {
  double p = 0.0, lo = 0.0, hi = 0.0;
  bool steps = false;
  TX4_HOST_DEVICE void add(double value, Interval bounds) {
    p += value;
    lo += bounds.lo;
    hi += bounds.hi;
  }
  // Whether "total above `threshold`" may be decided otherwise on the CPU.
  TX4_HOST_DEVICE bool straddles(double threshold) const { return (lo > threshold) != (hi > threshold); }
};

// The CPU's second truncation: when the first one changed the fractions (a
// negative one, or a sum more than 1e-7 from 1) and a least-squares fraction
// is above 1.0000001, the least-squares fractions clipped to [0, 1] and
// scaled to sum 1 replace the first truncation's when their fit norm is
// strictly smaller (norms compared as the CPU compares them: the square
// roots of the sums of squares). `clipped` holds columnCount doubles.
// Returns whether the fractions were replaced; `byRounding` is set when
// a test within rounding of its limit (or norms equal to rounding) could
// have gone the other way with another outcome.
TX4_HOST_DEVICE inline bool secondTruncation(const Analysis* a, const Matrix* m, int sample, const double* raw,
                                             double* fractions, double* clipped, bool& byRounding) {
  const int L = a->columnCount;
  const double margin = kRoundingMargin * largestMagnitude(L, raw);
  // The CPU's tests, and whether each holds, or fails, whatever the rounding.
  bool changed = false, above = false, surelyChanged = false, surelyAbove = false, mayBeAbove = false;
  bool mayChange = false;
  double sum = 0.0;
  for (int j = 0; j < L; ++j) {
    changed = changed || raw[j] < 0.0;
    above = above || raw[j] > 1.0000001;
    surelyChanged = surelyChanged || raw[j] < -margin;
    mayChange = mayChange || raw[j] < margin;
    surelyAbove = surelyAbove || raw[j] > 1.0000001 + margin;
    mayBeAbove = mayBeAbove || raw[j] > 1.0000001 - margin;
    sum += raw[j] > 0.0 ? raw[j] : 0.0;
  }
  if (::fabs(sum - 1.0) > 1e-7) changed = true;
  surelyChanged = surelyChanged || ::fabs(sum - 1.0) > 1e-7 + L * margin;
  mayChange = mayChange || ::fabs(sum - 1.0) > 1e-7 - L * margin;
  const bool certain = surelyChanged && surelyAbove;
  if (!(mayChange && mayBeAbove)) return false;
  double sum2 = 0.0;
  for (int j = 0; j < L; ++j) {
    clipped[j] = raw[j] < 0.0 ? 0.0 : (raw[j] > 1.0 ? 1.0 : raw[j]);
    sum2 += clipped[j];
  }
  for (int j = 0; j < L; ++j) clipped[j] /= sum2;
  const double* values = a->sampleValues + std::int64_t(sample) * a->sampleStride;
  const double* weights = a->weightSets + std::int64_t(a->sampleWeightSet[sample]) * a->rowCount;
  const double first = ::sqrt(fitOf(a, m, values, weights, fractions));
  const double second = ::sqrt(fitOf(a, m, values, weights, clipped));
  const bool better = first > second;
  // Which norm is smaller is the rounding's when they are this close; the
  // choice matters only where the two truncations' fractions differ (a
  // single positive fraction, for one, is 1 in both).
  const bool tie = ::fabs(first - second) <= 1e-12 * (first > second ? first : second);
  bool apart = false;
  for (int j = 0; j < L; ++j) apart = apart || ::fabs(clipped[j] - fractions[j]) > kRoundingMargin;
  if (a->sampleInUse[sample] != 0 && apart && (certain ? tie : (better || tie))) byRounding = true;
  if (!(changed && above && better)) return false;
  for (int j = 0; j < L; ++j) fractions[j] = clipped[j];
  return true;
}

// Rows whose violation can make a new candidate, as the CPU's search picks
// them: inequality rows the candidate explains, outside the slot's rows,
// with a finite value, below the level limit.
TX4_HOST_DEVICE inline bool mayEnforce(const SlotView& v, int r) {
  const Analysis* a = v.a;
  return r <= 63 && a->rowRelation[r] != 0 && inMask(v.m->explainedRowMask, r) && !inMask(v.mask, r) &&
         inMask(a->sampleRowMask[v.sample], r) && (a->enforceLevelLimit < 1 || v.level < a->enforceLevelLimit);
}

// The rows the least-squares fractions violate by the CPU's test: the row's
// value against the observed value, unweighted, a "<=" row violated at
// lhs >= value + margin, a ">=" row at lhs <= value - margin. A value that
// is not a number violates nothing. A row of an in-use sample whose lhs lies
// within rounding of its limit (kRoundingMargin of the magnitudes it is
// formed from, the largest fraction's times the row's coefficients) may be
// decided otherwise on the CPU: v.violationByRounding is set.
TX4_HOST_DEVICE inline std::uint64_t violatedRows(const SlotView& v, const double* values) {
  const Analysis* a = v.a;
  const double margin = a->violationThreshold;
  const bool inUse = a->sampleInUse[v.sample] != 0;
  const double largest = largestMagnitude(a->columnCount, v.raw);
  std::uint64_t violated = 0;
  bool byRounding = false;
  for (int r = 0; r < a->rowCount; ++r) {
    if (v.m->rowFinite[r] == 0 || !mayEnforce(v, r)) continue;
    const double lhs = rowPrediction(a, v.m, r, v.raw), observed = observedValue(a, v.m, values, r);
    const double limit = a->rowRelation[r] < 0 ? observed + margin : observed - margin;
    if (a->rowRelation[r] < 0 ? lhs >= limit : lhs <= limit) violated |= std::uint64_t(1) << r;
    if (inUse) {
      double scale = ::fabs(observed);
      for (int c = 0; c < a->columnCount; ++c)
        scale += ::fabs(v.m->modelMatrix[std::int64_t(c) * a->rowCount + r]) * largest;
      byRounding = byRounding || ::fabs(lhs - limit) <= kRoundingMargin * scale;
    }
  }
  if (byRounding && v.violationByRounding != nullptr) *v.violationByRounding = true;
  return violated;
}

// The relation-signed misfit of a row in tolerances, as the CPU's standard
// metric takes it: (observed - modelled) / tolerance times the relation, or
// its magnitude for an equality row.
TX4_HOST_DEVICE inline double orientedMisfit(double observed, double modelled, double tolerance, int relation) {
  const double t = (observed - modelled) / tolerance;
  return relation != 0 ? t * relation : ::fabs(t);
}

// The CPU's standard-metric penalty of a row, threshold thr and value val,
// at oriented misfit t: val x min(1, t / thr) for t above 0.
TX4_HOST_DEVICE inline double rowPenalty(double t, double thr, double val) {
  if (!(t > 0.0)) return 0.0;
  const double share = t / thr;
  return val * (share < 1.0 ? share : 1.0);
}

// The bounds of a row's penalty over the bounds t of its oriented misfit.
TX4_HOST_DEVICE inline Interval rowPenaltyBounds(Interval t, double thr, double val) {
  const double lo = rowPenalty(t.lo, thr, val), hi = rowPenalty(t.hi, thr, val);
  return {lo < hi ? lo : hi, lo < hi ? hi : lo};
}

// The bounds of a row's oriented misfit for bounds `modelled` of its
// modelled value.
TX4_HOST_DEVICE inline Interval misfitBounds(double observed, Interval modelled, double tolerance, int relation,
                                             double atDevice) {
  if (modelled.lo == modelled.hi) return {atDevice, atDevice};
  const double a = orientedMisfit(observed, modelled.lo, tolerance, relation);
  const double b = orientedMisfit(observed, modelled.hi, tolerance, relation);
  Interval t{a < b ? a : b, a < b ? b : a};
  // An equality row's magnitude is 0 where the bounds hold the observed value.
  if (relation == 0 && (observed - modelled.lo) * (observed - modelled.hi) <= 0.0) t.lo = 0.0;
  return t;
}

// The four errors (fit norm as the sum of squares over the fit-norm rows,
// error, penalty, error x penalty) and the violated rows, standard metric,
// the error and the penalties by the CPU's rules (rows with a tolerance
// above 1e-8; on the least-squares fractions the rows whose threshold of
// set 1 is above 1e-8 too, on the final ones those of set 2; every penalty
// value, of either sign). Returns the slot's flags.
TX4_HOST_DEVICE inline std::uint8_t computeSolveErrors(const SlotView& v) {
  const Analysis* a = v.a;
  const Matrix* m = v.m;
  const int R = a->rowCount, L = a->columnCount;
  const double* values = a->sampleValues + std::int64_t(v.sample) * a->sampleStride;
  const double* weights = a->weightSets + std::int64_t(a->sampleWeightSet[v.sample]) * R;
  const bool inUse = a->sampleInUse[v.sample] != 0;
  const bool bonus = a->squareWithinTolerance != 0;
  const double* planes = a->rowPenalty;
  const FractionBounds rawBounds = fractionBounds(L, v.raw, false);
  const FractionBounds bounds = fractionBounds(L, v.raw, v.clipped);
  double fit = 0.0, error = 0.0;
  PenaltyTotal penalty;
  for (int r = 0; inUse && r < R; ++r) {
    const double tolerance = rowTolerance(a, values, weights, r), thr = planes[r], val = planes[R + r];
    if (m->rowFinite[r] == 0 || !((tolerance < thr ? tolerance : thr) > 1e-8)) continue;
    const double observed = observedValue(a, m, values, r), modelled = rowPrediction(a, m, r, v.raw);
    const int relation = a->rowRelation[r];
    const double t = orientedMisfit(observed, modelled, tolerance, relation);
    const Interval tb =
        misfitBounds(observed, rawModelledBounds(a, m, r, rawBounds, modelled), tolerance, relation, t);
    penalty.add(rowPenalty(t, thr, val), rowPenaltyBounds(tb, thr, val));
  }
  for (int r = 0; r < R; ++r) {
    if (m->rowFinite[r] == 0) continue;
    const bool fitRow = a->rowInFitNorm[r] != 0;
    const double observed = observedValue(a, m, values, r), modelled = rowPrediction(a, m, r, v.fractions);
    if (fitRow) {
      const double d = weightedResidual(a->rowRelation[r], observed, modelled, weights[r]);
      fit += d * d;
    }
    const double tolerance = rowTolerance(a, values, weights, r);
    if (!inUse || !(tolerance > 1e-8)) continue;
    const int relation = a->rowRelation[r];
    const double u = orientedMisfit(observed, modelled, tolerance, relation);
    double t = u > 0.0 ? u : 0.0;
    const double thr = planes[2 * R + r], val = planes[3 * R + r];
    if (thr > 1e-8) {
      const Interval tb =
          misfitBounds(observed, modelledBounds(a, m, r, bounds, modelled), tolerance, relation, u);
      penalty.add(rowPenalty(t, thr, val), rowPenaltyBounds(tb, thr, val));
    }
    if (a->rowInError[r] != 0) {
      if (bonus && t < 1.0) t = t * t;
      error += t;
    }
  }
  v.errors[0] = fit;
  v.errors[1] = inUse ? error : 0.0;
  v.errors[2] = inUse ? penalty.p : 0.0;
  v.errors[3] = inUse ? error * penalty.p : 0.0;
  *v.violations = violatedRows(v, values);
  std::uint8_t flags = fractionsExact(bounds) ? kExactFractions : 0;
  // The sample counts as penalised on the CPU when its total is above 0.
  if (inUse && a->countsPenalisedSamples != 0 && penalty.straddles(0.0)) flags |= kPenaltyByRounding;
  return flags;
}

// The error of a row under metric 343: the part of D = modelled - observed
// that breaks the relation, in tolerances when the tolerance is above 1e-8
// in magnitude, squared within one tolerance when the bonus is on.
TX4_HOST_DEVICE inline double errorOf343(double D, double tolerance, int relation, bool bonus) {
  double e = 0.0;
  if (relation == 0) e = ::fabs(D);
  else if (relation == 1) e = D < 0.0 ? ::fabs(D) : 0.0;
  else if (relation == -1) e = D > 0.0 ? D : 0.0;
  if (::fabs(tolerance) > 1e-8) e = e / ::fabs(tolerance);
  return bonus && e <= 1.0 ? e * e : e;
}

namespace detail {

TX4_HOST_DEVICE inline bool validRow(const Analysis* a, int row) { return row >= 0 && row < a->rowCount; }

// Observed modulus k (0 M, 1 MU, 2 K) of the sample: the Voigt row's value,
// else 1 / the Reuss row's value; false when neither is usable.
TX4_HOST_DEVICE inline bool observedModulus(const Analysis* a, const double* values, int k, double& out) {
  const int voigt = a->rockPhysicsRows->rows[1][k], reuss = a->rockPhysicsRows->rows[0][k];
  if (validRow(a, voigt) && gx::isFiniteBits(values[voigt])) {
    out = values[voigt];
    return true;
  }
  if (validRow(a, reuss) && gx::isFiniteBits(values[reuss]) && values[reuss] > 0.0) {
    out = 1.0 / values[reuss];
    return true;
  }
  return false;
}

TX4_HOST_DEVICE inline bool mineralModulus(const Analysis* a, const Matrix* m, int k, int c, double& out) {
  const int voigt = a->rockPhysicsRows->rows[1][k], reuss = a->rockPhysicsRows->rows[0][k];
  const std::int64_t R = a->rowCount;
  if (validRow(a, voigt) && gx::isFiniteBits(m->modelMatrix[c * R + voigt])) {
    out = m->modelMatrix[c * R + voigt];
    return true;
  }
  if (validRow(a, reuss) && gx::isFiniteBits(m->modelMatrix[c * R + reuss]) && m->modelMatrix[c * R + reuss] > 0.0) {
    out = 1.0 / m->modelMatrix[c * R + reuss];
    return true;
  }
  return false;
}

// The step penalties of the rock bounds (pairs 6 to 12).
TX4_HOST_DEVICE inline double rockBoundPenalty(const Analysis* a, const Matrix* m, const double* values,
                                               const double* f) {
  const double(*pairs)[2] = a->penaltyPairs->pairs;
  double observed[3], reussSum[3], voigtSum[3];
  bool usable[3];
  double solid = 0.0, solidM = 0.0;
  for (int k = 0; k < 3; ++k) {
    usable[k] = observedModulus(a, values, k, observed[k]);
    reussSum[k] = voigtSum[k] = 0.0;
  }
  for (int c = 0; c < a->columnCount; ++c) {
    if (!(f[c] > 0.0)) continue;
    for (int k = 0; k < 3; ++k) {
      double modulus = 0.0;
      if (!mineralModulus(a, m, k, c, modulus) || modulus < 0.0) {
        usable[k] = false;
        continue;
      }
      reussSum[k] += f[c] / modulus;
      voigtSum[k] += f[c] * modulus;
    }
    double mModulus = 0.0;
    if (a->columnIsSolid[c] != 0 && mineralModulus(a, m, 0, c, mModulus)) {
      solid += f[c];
      solidM += f[c] * mModulus;
    }
  }
  for (int k = 0; k < 3; ++k)
    usable[k] = usable[k] && (reussSum[k] > voigtSum[k] ? reussSum[k] : voigtSum[k]) > 0.0;
  double penalty = 0.0;
  auto add = [&](int pair, bool applies) {
    if (applies && pairs[pair][1] > 0.0) penalty += pairs[pair][1];
  };
  add(6, usable[0] && solid > 0.0 && observed[0] * solid > solidM);
  add(7, usable[0] && observed[0] * reussSum[0] < 1.0);
  add(8, usable[0] && observed[0] > voigtSum[0]);
  add(9, usable[1] && observed[1] * reussSum[1] < 1.0);
  add(10, usable[1] && observed[1] > voigtSum[1]);
  add(11, usable[2] && observed[2] * reussSum[2] < 1.0);
  add(12, usable[2] && observed[2] > voigtSum[2]);
  return penalty;
}

}  // namespace detail

// The errors of metric 343 by the CPU's rules and in its order: fraction
// penalties on the least-squares fractions, then the liquid fraction
// max(0, 1 - the solid final fractions), then each inequality row the
// candidate explains, in tolerances of the sample's own; the error in
// tolerances. The rock bounds' step penalties are the device's own (jobs
// that use them with the rows they need are kept on the CPU). Returns the
// slot's flags.
TX4_HOST_DEVICE inline std::uint8_t computeSolveErrors343(const SlotView& v) {
  const Analysis* a = v.a;
  const Matrix* m = v.m;
  const int R = a->rowCount, L = a->columnCount;
  const double* values = a->sampleValues + std::int64_t(v.sample) * a->sampleStride;
  const double* weights = a->weightSets + std::int64_t(a->sampleWeightSet[v.sample]) * R;
  const bool inUse = a->sampleInUse[v.sample] != 0;
  const bool ramp = a->interpolatePenalties != 0;
  const bool bonus = a->squareWithinTolerance != 0;
  const double(*pairs)[2] = a->penaltyPairs->pairs;
  const FractionBounds bounds = fractionBounds(L, v.raw, v.clipped);
  bool anyBoundRow = false;
  for (int t = 0; t < 2; ++t)
    for (int k = 0; k < 4; ++k) anyBoundRow = anyBoundRow || detail::validRow(a, a->rockPhysicsRows->rows[t][k]);
  bool anyBoundPenalty = false;
  for (int p = 6; p <= 12; ++p) anyBoundPenalty = anyBoundPenalty || pairs[p][1] > 0.0;
  double fit = 0.0, error = 0.0;
  PenaltyTotal penalty;
  if (inUse) {
    // Fractions: both entries for each mineral, in column order.
    double fractions = 0.0, fractionsLo = 0.0, fractionsHi = 0.0;
    for (int c = 0; c < L; ++c) {
      const Interval x = {v.raw[c] - bounds.margin, v.raw[c] + bounds.margin};
      for (int p = 0; p <= 1; ++p) {
        const double T = pairs[p][0], V = pairs[p][1];
        const auto g = [ramp, T, V](double y) { return fractionPenalty343(ramp, T, V, y); };
        const double breaks[3] = {0.0, 0.99 * T, T};
        const Interval b = penaltyBounds(g, x, breaks, 3, V, penalty.steps);
        fractions += g(v.raw[c]);
        fractionsLo += b.lo;
        fractionsHi += b.hi;
      }
    }
    const double rock = anyBoundPenalty && anyBoundRow ? detail::rockBoundPenalty(a, m, values, v.fractions) : 0.0;
    penalty.add(rock + fractions, {rock + fractionsLo, rock + fractionsHi});
    // The liquid fraction: 1 less the solids, not below 0.
    double solids = 0.0, solidsLo = 0.0, solidsHi = 0.0;
    for (int c = 0; c < L; ++c) {
      if (a->columnIsSolid[c] == 0) continue;
      const Interval f = finalFractionBounds(bounds, c);
      solids += ::fabs(v.fractions[c]);
      solidsLo += f.lo;
      solidsHi += f.hi;
    }
    // When no liquid can hold a fraction, the solids are all the scaled
    // fractions: 1 to within their sum's rounding.
    bool onlySolids = surelyScaled(bounds);
    for (int c = 0; c < L; ++c)
      onlySolids = onlySolids && (a->columnIsSolid[c] != 0 || finalFractionBounds(bounds, c).hi == 0.0);
    if (onlySolids) {
      solidsLo = solidsLo > 1.0 - scaledSumSlack(L) ? solidsLo : 1.0 - scaledSumSlack(L);
      solidsHi = solidsHi < 1.0 + scaledSumSlack(L) ? solidsHi : 1.0 + scaledSumSlack(L);
    }
    const double liquid = 1.0 - solids > 0.0 ? 1.0 - solids : 0.0;
    Interval liquidBounds{liquid, liquid};
    if (solidsLo != solidsHi) {
      liquidBounds.lo = 1.0 - solidsHi > 0.0 ? 1.0 - solidsHi : 0.0;
      liquidBounds.hi = 1.0 - solidsLo > 0.0 ? 1.0 - solidsLo : 0.0;
    }
    const double starts[2] = {0.98, 0.9};
    for (int p = 2; p <= 3; ++p) {
      const double T = pairs[p][0], V = pairs[p][1], f = starts[p - 2];
      const auto g = [ramp, T, V, f](double y) { return liquidPenalty343(ramp, T, V, f, y); };
      const double breaks[3] = {f * T, 0.99 * T, T};
      penalty.add(g(liquid), penaltyBounds(g, liquidBounds, breaks, 3, V, penalty.steps));
    }
  }
  // Row by row: the fit norm and the error, then the inequality penalties
  // (each sum in row order, as on the CPU).
  for (int r = 0; r < R; ++r) {
    if (m->rowFinite[r] == 0) continue;
    const double prediction = rowPrediction(a, m, r, v.fractions), observed = observedValue(a, m, values, r);
    if (!gx::isFiniteBits(observed) || !gx::isFiniteBits(prediction)) continue;
    const double D = prediction - observed, tolerance = rowTolerance(a, values, weights, r);
    const int relation = a->rowRelation[r];
    if (gx::isFiniteBits(weights[r])) {
      const double d = weights[r] < 0.0 ? 0.0 : weightedResidual(relation, observed, prediction, weights[r]);
      if (a->rowInFitNorm[r] != 0) fit += d * d;
      if (inUse && a->rowInError[r] != 0) error += errorOf343(D, tolerance, relation, bonus);
    }
    if (!inUse || relation == 0 || !inMask(m->explainedRowMask, r) || !gx::isFiniteBits(tolerance)) continue;
    const Interval modelled = modelledBounds(a, m, r, bounds, prediction);
    const Interval Db = modelled.lo == modelled.hi ? Interval{D, D} : Interval{modelled.lo - observed, modelled.hi - observed};
    for (int p = 4; p <= 5; ++p) {
      const double threshold = pairs[p][0], V = pairs[p][1], T = ::fabs(threshold * tolerance);
      const auto g = [ramp, threshold, V, tolerance, relation](double y) {
        return inequalityPenalty343(ramp, threshold, V, y, tolerance, relation);
      };
      const double breaks[5] = {0.0, T, -T, 0.99 * T, -0.99 * T};
      penalty.add(g(D), penaltyBounds(g, Db, breaks, 5, V, penalty.steps));
    }
  }
  v.errors[0] = fit;
  v.errors[1] = inUse ? error : 0.0;
  v.errors[2] = inUse ? penalty.p : 0.0;
  v.errors[3] = inUse ? error * penalty.p : 0.0;
  *v.violations = violatedRows(v, values);
  std::uint8_t flags = fractionsExact(bounds) ? kExactFractions : 0;
  // The sample counts as penalised on the CPU when its total is above 1e-11.
  if (inUse && (penalty.steps || (a->countsPenalisedSamples != 0 && penalty.straddles(kPenalised343))))
    flags |= kPenaltyByRounding;
  return flags;
}

}  // namespace tx4::gpu
