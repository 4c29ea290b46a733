// The metric of one solved sample: a penalty total, an error, and a metric
// combining them through the five METRIC_ coefficients
//   m = BP e p + P p + BE e  +  (FP when penalised, else FNP),
// with e the error (misfit of the final solution in tolerances over the
// rows in the error) and p the penalty total.
//
// The standard metric takes its penalties from the per-row violation table
// of the model analysis: set 1 on the rows modelled from the raw fractions,
// set 2 on those modelled from the final fractions. The version-343 metric
// takes them straight from the penalty table (fractions, liquid fraction,
// inequality rows and the rock bounds), optionally along linear ramps.
//
// Both run on the sample loop's threads with the caller's arrays; they read
// only data that do not change during an evaluation and allocate nothing.
#pragma once

#include <cstdint>

#include "evaluation/CandidateView.h"

namespace tx4 {

// The outputs of a sample metric.
struct SampleMetricResult {
  double metric = 0.0;
  double penalty = 0.0;  // the penalty total
  double error = 0.0;
  double flag = 0.0;     // 1.0 when the metric counts the sample as penalised
};

// The arrays of one solved sample, R rows and nC mineral columns.
struct SolvedSample {
  std::int32_t sample = 0;          // 1-based sample number (not read by the metrics)
  const double* DDXRAW = nullptr;   // nC raw fractions
  const double* DDXNRM = nullptr;   // nC final (truncated and scaled) fractions
  const double* DDBOBS = nullptr;   // R observed values
  const double* DDBRAW = nullptr;   // R values modelled from the raw fractions
  const double* DDBSLV = nullptr;   // R values modelled from the final fractions
  const double* DDTOLS = nullptr;   // R tolerances of the sample
  const double* rpq = nullptr;      // 6 values: rho, Vp, Vs, M, K, MU
  double solveResult = 0.0;         // best residual norm of the solve (not read by the metrics)
};

// The values of rows 1..R modelled from the raw fractions (DDBRAW) and from
// the final ones (DDBSLV): sums over the nC columns of the model matrix A
// (column-major, leading dimension MAXMODELROWS), added in column order.
void modelSampleRows(const double* A, int R, int nC, const double* DDXRAW, const double* DDXNRM, double* DDBRAW,
                     double* DDBSLV);

// COMPUTESAMPLEMETRIC: the standard metric of a sample over the view's R
// rows. Fills DDROCKPARMS (14 values) with not-a-number except the observed
// M, MU and K (entries 2, 7, 12) where available and finite. A penalty total
// that is not a number counts as not penalised.
SampleMetricResult COMPUTESAMPLEMETRIC(const CandidateView& view, const SolvedSample& s, double* DDROCKPARMS);

// COMPUTESAMPLEMETRICV343: the version-343 metric (DDBRAW is not read).
// Fills DDROCKPARMS with the rock bounds of the sample. The sample counts as
// penalised when the total exceeds 1e-11.
SampleMetricResult COMPUTESAMPLEMETRICV343(const CandidateView& view, const SolvedSample& s, double* DDROCKPARMS);

// The metric the settings select: version 343 or the standard one.
SampleMetricResult computeSelectedSampleMetric(const CandidateView& view, const SolvedSample& s,
                                               double* DDROCKPARMS);

// PENALTYRAMP: the penalty of value v that is `base` before the ramp start
// and `full` at and beyond the threshold T. When T lies above the start high
// values are penalised, when below low values; in between the penalty rises
// linearly while interpolate is true and stays base otherwise. A start within
// 1e-5 of T moves to 0.99 T; a ramp narrower than 1e-7 gives full.
double PENALTYRAMP(double base, double full, double start, double T, double v, bool interpolate);

// PENALTYRAMPFROMZERO: PENALTYRAMP with the start 0.
double PENALTYRAMPFROMZERO(double base, double full, double T, double v, bool interpolate);

}  // namespace tx4
