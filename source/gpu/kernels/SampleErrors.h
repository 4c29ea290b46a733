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

// The right-hand side of a Hashin-Shtrikman bound row: weight / (value +
// term) when that sum is finite and above 1e-7, as the row observes it;
// otherwise the row observes its value and keeps value x weight. A row
// outside 0..n-1 is no row.
TX4_HOST_DEVICE inline void fixHsRhs(int n, int row, const double* values, const double* weights, double term,
                                     double* b) {
  if (row < 0 || row >= n) return;
  const double d = values[row] + term;
  if (gx::isFiniteBits(d) && d > kModulusZero) b[row] = weights[row] / d;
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

// The ramp penalty of metric 343: `low` before `start`, `high` past `end`,
// in between `low`, or the straight line between them when interpolating.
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
};

// Weighted, relation-signed misfit of row r under `f`; `prediction` is the
// model row times f.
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

// The Hashin-Shtrikman bound rows of MU and K (lower MU, upper MU, lower K,
// upper K; -1 none) and their terms: such a row's sample value is the
// sample's modulus, and the row observes 1 / (modulus + term).
struct HsRows {
  int rows[4];
  double terms[4];
};

TX4_HOST_DEVICE inline HsRows hsRowsOf(const Analysis* a, const Matrix* m) {
  const RockPhysicsRowTable& t = *a->rockPhysicsRows;
  return HsRows{{t.rows[2][1], t.rows[3][1], t.rows[2][2], t.rows[3][2]},
                {m->hsMuLowerTerm, m->hsMuUpperTerm, (4.0 / 3.0) * m->hsKLowerTerm, (4.0 / 3.0) * m->hsKUpperTerm}};
}

// The sample's value of row r as the CPU's search and metric observe it: a
// Hashin-Shtrikman row observes 1 / (modulus + term) when that sum is finite
// and above 1e-7; then a finite value above 1e-7 in magnitude in a row the
// candidate does not explain observes 0 (so the row adds nothing).
TX4_HOST_DEVICE inline double observedValue(const Analysis* a, const Matrix* m, int r, double value) {
  const HsRows hs = hsRowsOf(a, m);
  for (int h = 0; h < 4; ++h) {
    if (hs.rows[h] != r) continue;
    const double x = value + hs.terms[h];
    if (gx::isFiniteBits(x) && x > kModulusZero) value = 1.0 / x;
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
    const double d = ::fabs(rowPrediction(a, m, r, f) - observedValue(a, m, r, values[r])) * weights[r];
    fit += d * d;
  }
  return fit;
}

// The CPU's second truncation: when the first one changed the fractions (a
// negative one, or a sum more than 1e-7 from 1) and a least-squares fraction
// is above 1.0000001, the least-squares fractions clipped to [0, 1] and
// scaled to sum 1 replace the first truncation's when they fit strictly
// better. `clipped` holds columnCount doubles.
TX4_HOST_DEVICE inline void secondTruncation(const Analysis* a, const Matrix* m, int sample, const double* raw,
                                             double* fractions, double* clipped) {
  const int L = a->columnCount;
  bool changed = false, above = false;
  double sum = 0.0;
  for (int j = 0; j < L; ++j) {
    changed = changed || raw[j] < 0.0;
    above = above || raw[j] > 1.0000001;
    sum += raw[j] > 0.0 ? raw[j] : 0.0;
  }
  if (::fabs(sum - 1.0) > 1e-7) changed = true;
  if (!changed || !above) return;
  double sum2 = 0.0;
  for (int j = 0; j < L; ++j) {
    clipped[j] = raw[j] < 0.0 ? 0.0 : (raw[j] > 1.0 ? 1.0 : raw[j]);
    sum2 += clipped[j];
  }
  for (int j = 0; j < L; ++j) clipped[j] /= sum2;
  const double* values = a->sampleValues + std::int64_t(sample) * a->sampleStride;
  const double* weights = a->weightSets + std::int64_t(a->sampleWeightSet[sample]) * a->rowCount;
  if (fitOf(a, m, values, weights, fractions) > fitOf(a, m, values, weights, clipped))
    for (int j = 0; j < L; ++j) fractions[j] = clipped[j];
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
  double largest = 0.0;
  for (int c = 0; c < a->columnCount; ++c) largest = ::fabs(v.raw[c]) > largest ? ::fabs(v.raw[c]) : largest;
  std::uint64_t violated = 0;
  bool byRounding = false;
  for (int r = 0; r < a->rowCount; ++r) {
    if (v.m->rowFinite[r] == 0 || !mayEnforce(v, r)) continue;
    const double lhs = rowPrediction(a, v.m, r, v.raw), observed = observedValue(a, v.m, r, values[r]);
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

// Whether row r under fractions `f` misses `observed` by rounding only: by
// no more than 1e-12 of the magnitudes its value is formed from (a row the
// fractions meet exactly, whose sign of misfit is the last bits').
TX4_HOST_DEVICE inline bool metByRounding(const Analysis* a, const Matrix* m, int r, const double* f, double observed) {
  double p = 0.0, scale = ::fabs(observed);
  for (int c = 0; c < a->columnCount; ++c) {
    const double term = m->modelMatrix[std::int64_t(c) * a->rowCount + r] * f[c];
    p += term;
    scale += ::fabs(term);
  }
  return ::fabs(observed - p) <= 1e-12 * scale;
}

// The four errors (fit norm as the sum of squares over the fit-norm rows,
// error, penalty, error x penalty) and the violated rows, standard metric.
// True when whether the sample counts as penalised hangs on rounding: no
// row's violation penalty applies for certain, and a penalised row misses
// by rounding only.
TX4_HOST_DEVICE inline bool computeSolveErrors(const SlotView& v) {
  const Analysis* a = v.a;
  const Matrix* m = v.m;
  const int R = a->rowCount;
  const double T = a->penaltyThreshold;
  const double* values = a->sampleValues + std::int64_t(v.sample) * a->sampleStride;
  const double* weights = a->weightSets + std::int64_t(a->sampleWeightSet[v.sample]) * R;
  const bool inUse = a->sampleInUse[v.sample] != 0;
  const double* planes = a->rowPenalty;
  double fit = 0.0, error = 0.0, penalty = 0.0;
  bool rounding = false, certain = false;
  if (inUse)
    for (int r = 0; r < R; ++r) {
      if (m->rowFinite[r] == 0 || !(planes[r] > T && planes[R + r] > T)) continue;
      const double observed = observedValue(a, m, r, values[r]);
      const double d = weightedResidual(a->rowRelation[r], observed, rowPrediction(a, m, r, v.raw), weights[r]);
      if (d > T) penalty += (d / planes[r] < 1.0 ? d / planes[r] : 1.0) * planes[R + r];
      const bool byRounding = metByRounding(a, m, r, v.raw, observed);
      rounding = rounding || byRounding;
      certain = certain || (!byRounding && d > T);
    }
  for (int r = 0; r < R; ++r) {
    if (m->rowFinite[r] == 0) continue;
    const bool inError = inUse && a->rowInError[r] != 0;
    const bool finalPenalty = inUse && planes[2 * R + r] > T && planes[3 * R + r] > T;
    const bool fitRow = a->rowInFitNorm[r] != 0;
    if (!inError && !finalPenalty && !fitRow) continue;
    const double observed = observedValue(a, m, r, values[r]);
    const double d = weightedResidual(a->rowRelation[r], observed, rowPrediction(a, m, r, v.fractions), weights[r]);
    if (fitRow) fit += d * d;
    if (inError && d > 0.0) error += (a->squareWithinTolerance != 0 && d < 1.0) ? d * d : d;
    if (finalPenalty && d > T) penalty += (d / planes[2 * R + r] < 1.0 ? d / planes[2 * R + r] : 1.0) * planes[3 * R + r];
    if (finalPenalty) {
      const bool byRounding = metByRounding(a, m, r, v.fractions, observed);
      rounding = rounding || byRounding;
      certain = certain || (!byRounding && d > T);
    }
  }
  v.errors[0] = fit;
  v.errors[1] = error;
  v.errors[2] = penalty;
  v.errors[3] = error * penalty;
  *v.violations = violatedRows(v, values);
  return rounding && !certain;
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

// The errors of metric 343: ramped fraction, liquid and inequality
// penalties and the step penalties of the rock bounds.
TX4_HOST_DEVICE inline void computeSolveErrors343(const SlotView& v) {
  const Analysis* a = v.a;
  const Matrix* m = v.m;
  const int R = a->rowCount, L = a->columnCount;
  const double* values = a->sampleValues + std::int64_t(v.sample) * a->sampleStride;
  const double* weights = a->weightSets + std::int64_t(a->sampleWeightSet[v.sample]) * R;
  const bool inUse = a->sampleInUse[v.sample] != 0;
  const bool ramp = a->interpolatePenalties != 0;
  const double(*pairs)[2] = a->penaltyPairs->pairs;
  bool anyBoundRow = false;
  for (int t = 0; t < 2; ++t)
    for (int k = 0; k < 4; ++k) anyBoundRow = anyBoundRow || detail::validRow(a, a->rockPhysicsRows->rows[t][k]);
  bool anyBoundPenalty = false;
  for (int p = 6; p <= 12; ++p) anyBoundPenalty = anyBoundPenalty || pairs[p][1] > 0.0;
  double fit = 0.0, error = 0.0, penalty = 0.0;
  if (inUse) {
    for (int p = 0; p <= 1; ++p)
      if (pairs[p][1] > 0.0)
        for (int c = 0; c < L; ++c) {
          const double add = computePenalty343(ramp, 0.0, pairs[p][1], 0.0, pairs[p][0], v.raw[c]);
          if (add > 0.0) penalty += add;
        }
    double liquid = 0.0, solid = 0.0;
    for (int c = 0; c < L; ++c) (a->columnIsSolid[c] != 0 ? solid : liquid) += ::fabs(v.fractions[c]);
    const double x = liquid > 1.0 - solid ? liquid : 1.0 - solid;
    const double starts[2] = {0.98, 0.9};
    for (int p = 2; p <= 3; ++p)
      if (pairs[p][1] > 0.0) {
        const double add = computePenalty343(ramp, 0.0, pairs[p][1], starts[p - 2] * pairs[p][0], pairs[p][0], x);
        if (add > 0.0) penalty += add;
      }
  }
  const bool inequalityPenalties = inUse && (pairs[4][1] > 0.0 || pairs[5][1] > 0.0);
  for (int r = 0; r < R; ++r) {
    if (m->rowFinite[r] == 0) continue;
    const double prediction = rowPrediction(a, m, r, v.fractions), observed = observedValue(a, m, r, values[r]);
    if (!gx::isFiniteBits(observed) || !gx::isFiniteBits(prediction) || !gx::isFiniteBits(weights[r])) continue;
    const double d = weights[r] < 0.0 ? 0.0 : weightedResidual(a->rowRelation[r], observed, prediction, weights[r]);
    if (a->rowInFitNorm[r] != 0) fit += d * d;
    if (a->rowInError[r] != 0) error += (a->squareWithinTolerance != 0 && d <= 1.0) ? d * d : d;
    if (inequalityPenalties && a->rowRelation[r] != 0 && inMask(m->explainedRowMask, r)) {
      for (int p = 4; p <= 5; ++p) {
        const double add = computePenalty343(ramp, 0.0, pairs[p][1], 0.0, pairs[p][0], d);
        if (add > 0.0) penalty += add;
      }
    }
  }
  if (inUse && anyBoundPenalty && anyBoundRow) penalty += detail::rockBoundPenalty(a, m, values, v.fractions);
  v.errors[0] = fit;
  v.errors[1] = inUse ? error : 0.0;
  v.errors[2] = inUse ? penalty : 0.0;
  v.errors[3] = inUse ? error * penalty : 0.0;
  *v.violations = violatedRows(v, values);
}

}  // namespace tx4::gpu
