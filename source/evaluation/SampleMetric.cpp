#include "evaluation/SampleMetric.h"

#include <cmath>

#include "core/NanRules.h"
#include "evaluation/RockBounds.h"
#include "core/MissingValues.h"

namespace tx4 {

namespace {

constexpr double TOLERANCE_ZERO = 1e-8;
constexpr double RAMP_START_SNAP = 1e-5;   // a start this close to T moves to 0.99 T
constexpr double RAMP_WIDTH_ZERO = 1e-5;   // narrower ramps take the full position
constexpr double RAMP_DIRECTION_ZERO = 1e-7;
constexpr double PENALISED_V343 = 1e-11;

// Misfit (observed - modelled) / tolerance oriented so that a breach of the
// row's relation is positive: times the relation, or its magnitude for an
// equality row.
double orientedMisfit(double observed, double modelled, double tolerance, std::int32_t relation) {
  const double t = (observed - modelled) / tolerance;
  return relation != 0 ? t * relation : std::fabs(t);
}

// Error of a row in tolerances, squared within one tolerance when the bonus
// is on.
double applyBonus(double e, bool bonus, bool withinOne) { return bonus && withinOne ? e * e : e; }

// Metric of the penalty total p and error e; penalised selects FP, else FNP.
double combineMetricStandard(const MetricSettings& m, double e, double p, bool penalised) {
  const double combined = (m.METRIC_BASE_TIMES_PENALTY_COEFF * e + m.METRIC_PENALTY_COEFF) * p +
                          m.METRIC_BASE_ERROR_COEFF * e;
  return (penalised ? m.METRIC_FLAG_PENALTY_COEFF : m.METRIC_FLAG_NO_PENALTY_COEFF) + combined;
}

double combineMetricV343(const MetricSettings& m, double e, double p, bool penalised) {
  const double combined = (m.METRIC_BASE_TIMES_PENALTY_COEFF * p + m.METRIC_BASE_ERROR_COEFF) * e +
                          m.METRIC_PENALTY_COEFF * p;
  return (penalised ? m.METRIC_FLAG_PENALTY_COEFF : m.METRIC_FLAG_NO_PENALTY_COEFF) + combined;
}

// Entries 1 and 2: a raw fraction at or below the threshold (along the ramp
// from 0 for fractions not above 0 when interpolating).
double fractionPenalty(const PenaltyTable& p, int e, double x, bool interpolate) {
  if (!p.inUse(e)) return 0.0;
  const double T = p.DDCMTPNLTYTHRSH[e - 1], V = p.DDCMTPNLTYVAL[e - 1];
  if (interpolate && x <= 0.0) return PENALTYRAMPFROMZERO(0.0, V, T, x, interpolate);
  return x <= T ? V : 0.0;
}

// Entries 3 and 4: a liquid fraction above the threshold, ramped from
// startFactor x T when interpolating.
double liquidPenalty(const PenaltyTable& p, int e, double startFactor, double L, bool interpolate) {
  if (!p.inUse(e)) return 0.0;
  const double T = p.DDCMTPNLTYTHRSH[e - 1], V = p.DDCMTPNLTYVAL[e - 1];
  if (interpolate && L >= startFactor * T) return PENALTYRAMP(0.0, V, startFactor * T, T, L, interpolate);
  return L > T ? V : 0.0;
}

// Entries 8 and 9: a breached inequality row, thresholds in tolerances of
// the row.
double inequalityPenalty(const PenaltyTable& p, int e, double D, double tolerance, std::int32_t relation,
                         bool interpolate) {
  if (!p.inUse(e)) return 0.0;
  const double T = std::fabs(p.DDCMTPNLTYTHRSH[e - 1] * tolerance), V = p.DDCMTPNLTYVAL[e - 1];
  const bool broken = (relation < 0 && D > 0.0) || (relation > 0 && D < 0.0);
  if (interpolate && broken) return PENALTYRAMPFROMZERO(0.0, V, T, std::fabs(D), interpolate);
  return (relation < 0 && D > T) || (relation > 0 && D < -T) ? V : 0.0;
}

// Error of one row of the version-343 metric: the part of D = modelled -
// observed that breaks the relation, in tolerances when the tolerance is
// above 1e-8 in magnitude.
double errorV343(double D, double tolerance, std::int32_t relation, bool bonus) {
  double e = 0.0;
  if (relation == 0) e = std::fabs(D);
  else if (relation == 1) e = D < 0.0 ? std::fabs(D) : 0.0;
  else if (relation == -1) e = D > 0.0 ? D : 0.0;
  if (std::fabs(tolerance) > TOLERANCE_ZERO) e = e / std::fabs(tolerance);
  return applyBonus(e, bonus, e <= 1.0);
}

}  // namespace

double PENALTYRAMP(double base, double full, double start, double T, double v, bool interpolate) {
  double s = start;
  if (std::fabs(T - s) <= RAMP_START_SNAP) s = 0.99 * T;
  const double d = T - s;
  const double f = unitRampFractionNaNAsOne(std::fabs(d) > RAMP_WIDTH_ZERO ? (v - s) / d : 1.0);
  const double between = interpolate ? base + (full - base) * f : base;
  if (d < -RAMP_DIRECTION_ZERO) {
    if (v >= s) return base;
    if (v <= T) return full;
    return between;
  }
  if (d > RAMP_DIRECTION_ZERO) {
    if (v <= s) return base;
    if (v >= T) return full;
    return between;
  }
  return full;
}

double PENALTYRAMPFROMZERO(double base, double full, double T, double v, bool interpolate) {
  return PENALTYRAMP(base, full, 0.0, T, v, interpolate);
}

void modelSampleRows(const double* A, int R, int nC, const double* DDXRAW, const double* DDXNRM, double* DDBRAW,
                     double* DDBSLV) {
  for (int row = 0; row < R; ++row) {
    double braw = 0.0, bslv = 0.0;
    for (int j = 0; j < nC; ++j) {
      const double a = A[static_cast<std::size_t>(row) + static_cast<std::size_t>(MAXMODELROWS) * j];
      braw += DDXRAW[j] * a;
      bslv += DDXNRM[j] * a;
    }
    DDBRAW[row] = braw;
    DDBSLV[row] = bslv;
  }
}

SampleMetricResult COMPUTESAMPLEMETRIC(const CandidateView& view, const SolvedSample& s, double* DDROCKPARMS) {
  const OptimisationSettings& settings = view.settings;
  const ModelDefinition& model = settings.model;
  const PenaltyTable& penalties = settings.penalties;
  const bool bonus = settings.metric.METRIC_BONUS_WITHIN_1_TOL > 0;
  clearRockParms(DDROCKPARMS);
  double p = 0.0, e = 0.0;

  // Set 1 on the raw solution: rows with a threshold and a tolerance.
  for (int r = 1; r <= view.R; ++r) {
    const double tol = s.DDTOLS[r - 1];
    const double thr = penalties.rowViolation(r, 1, 1), val = penalties.rowViolation(r, 2, 1);
    if (!(minKeepingNaN(tol, thr) > TOLERANCE_ZERO)) continue;
    const double t = orientedMisfit(s.DDBOBS[r - 1], s.DDBRAW[r - 1], tol, model.IICROWRELN[r - 1]);
    if (t > 0.0) p += val * minKeepingNaN(1.0, t / thr);
  }
  // Set 2 and the error on the final solution.
  for (int r = 1; r <= view.R; ++r) {
    const double tol = s.DDTOLS[r - 1];
    if (!(tol > TOLERANCE_ZERO)) continue;
    const double thr = penalties.rowViolation(r, 1, 2), val = penalties.rowViolation(r, 2, 2);
    double v = maxKeepingNaN(0.0, orientedMisfit(s.DDBOBS[r - 1], s.DDBSLV[r - 1], tol, model.IICROWRELN[r - 1]));
    if (thr > TOLERANCE_ZERO) p += val * minKeepingNaN(1.0, v / thr);
    if (model.BBCISINERROR[r - 1]) {
      v = applyBonus(v, bonus, v < 1.0);
      e += v;
    }
  }

  storeObservedModuli(view.moduli, s.rpq, DDROCKPARMS);
  const bool penalised = isAboveZeroNaNIsNot(p);
  return {combineMetricStandard(settings.metric, e, p, penalised), p, e, penalised ? 1.0 : 0.0};
}

SampleMetricResult COMPUTESAMPLEMETRICV343(const CandidateView& view, const SolvedSample& s, double* DDROCKPARMS) {
  const OptimisationSettings& settings = view.settings;
  const ModelDefinition& model = settings.model;
  const PenaltyTable& penalties = settings.penalties;
  const bool interpolate = settings.metric.METRIC_INTERPOLATE_PENALTIES;
  const bool bonus = settings.metric.METRIC_BONUS_WITHIN_1_TOL > 0;
  clearRockParms(DDROCKPARMS);

  // Fractions look at the raw solution; the liquid fraction at the final one.
  double fractionSum = 0.0, solids = 0.0;
  for (int i = 1; i <= view.nC; ++i) {
    const double x = s.DDXRAW[i - 1];
    fractionSum += fractionPenalty(penalties, 1, x, interpolate);
    fractionSum += fractionPenalty(penalties, 2, x, interpolate);
    if (model.IICSOLIDS[i - 1] > 0) solids += std::fabs(s.DDXNRM[i - 1]);
  }
  const double liquid = maxKeepingNaN(0.0, 1.0 - solids);

  double error = 0.0;
  for (int j = 1; j <= view.R; ++j) {
    if (!model.BBCISINERROR[j - 1]) continue;
    error += errorV343(s.DDBSLV[j - 1] - s.DDBOBS[j - 1], s.DDTOLS[j - 1], model.IICROWRELN[j - 1], bonus);
  }

  double p = EVALUATEROCKBOUNDS(view, view.nC, s.DDXNRM, DDROCKPARMS, s.rpq) + fractionSum;
  p += liquidPenalty(penalties, 3, 0.98, liquid, interpolate);
  p += liquidPenalty(penalties, 4, 0.9, liquid, interpolate);

  for (int j = 1; j <= view.R; ++j) {
    if (!view.rowScoredAsInequality[j - 1]) continue;
    const double modelled = s.DDBSLV[j - 1], observed = s.DDBOBS[j - 1], tolerance = s.DDTOLS[j - 1];
    if (!ISFINITE(modelled) || !ISFINITE(observed) || !ISFINITE(tolerance)) continue;
    const double D = modelled - observed;
    const std::int32_t relation = model.IICROWRELN[j - 1];
    p += inequalityPenalty(penalties, 8, D, tolerance, relation, interpolate);
    p += inequalityPenalty(penalties, 9, D, tolerance, relation, interpolate);
  }

  const bool penalised = p > PENALISED_V343;
  return {combineMetricV343(settings.metric, error, p, penalised), p, error, penalised ? 1.0 : 0.0};
}

SampleMetricResult computeSelectedSampleMetric(const CandidateView& view, const SolvedSample& s,
                                               double* DDROCKPARMS) {
  if (view.settings.metric.METRIC_COMPUTE_VERSION == 343) return COMPUTESAMPLEMETRICV343(view, s, DDROCKPARMS);
  return COMPUTESAMPLEMETRIC(view, s, DDROCKPARMS);
}

}  // namespace tx4
